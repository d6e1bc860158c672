#include "platform/os/Files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/os/Os.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace os {

namespace {

std::string Named(const std::string& path) { return "the file \"" + path + "\""; }

TFileText Refuse(TReadStatus status, const std::string& path, const std::string& why) {
  return {status, {}, Named(path) + " " + why};
}

std::string TooLarge(std::size_t maxBytes) { return "is larger than " + SizeText(maxBytes) + ", it is not read"; }

constexpr auto LockRetry = std::chrono::milliseconds(10);

}  // namespace

std::string SizeText(std::size_t bytes) {
  constexpr std::size_t KiB = 1024, MiB = KiB * 1024;
  if (bytes >= MiB && bytes % MiB == 0) return std::to_string(bytes / MiB) + " MiB";
  if (bytes >= KiB && bytes % KiB == 0) return std::to_string(bytes / KiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

#ifdef _WIN32

namespace {

std::string ErrorText(DWORD code) {
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = text ? Utf8(std::filesystem::path(std::wstring(text))) : std::string();
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  return message.empty() ? "error " + std::to_string(code) : message;
}

struct THandle {
  HANDLE H;
  ~THandle() {
    if (H != INVALID_HANDLE_VALUE) CloseHandle(H);
  }
};

// What a handle that is not a file on a disk is, for messages.
const char* KindOf(HANDLE h) {
  switch (GetFileType(h)) {
    case FILE_TYPE_PIPE: return "is a pipe, not a regular file";
    case FILE_TYPE_CHAR: return "is a device, not a regular file";
    case FILE_TYPE_DISK: {
      BY_HANDLE_FILE_INFORMATION info{};
      if (!GetFileInformationByHandle(h, &info)) return "is not a regular file";
      if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return "is a folder, not a file";
      return nullptr;
    }
    default: return "is not a regular file";
  }
}

}  // namespace

TFileText ReadRegularFile(const std::string& utf8Path, std::size_t maxBytes) {
  // Backup semantics let a folder be opened, so that it is named as one; a pipe or a device opens
  // without waiting and is refused by its type.
  THandle file{CreateFileW(PathFromUtf8(utf8Path).wstring().c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (file.H == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
      return Refuse(TReadStatus::Missing, utf8Path, "does not exist");
    return Refuse(TReadStatus::Unreadable, utf8Path, "cannot be opened: " + ErrorText(code));
  }
  if (const char* kind = KindOf(file.H)) return Refuse(TReadStatus::Refused, utf8Path, kind);
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.H, &size))
    return Refuse(TReadStatus::Unreadable, utf8Path, "cannot be read: " + ErrorText(GetLastError()));
  if (static_cast<unsigned long long>(size.QuadPart) > maxBytes)
    return Refuse(TReadStatus::Refused, utf8Path, TooLarge(maxBytes));
  TFileText read{TReadStatus::Read, {}, {}};
  read.Text.resize(static_cast<std::size_t>(size.QuadPart) + 1);  // one more: a file that grew shows it
  std::size_t done = 0;
  for (;;) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(read.Text.size() - done, 1u << 20));
    if (!ReadFile(file.H, read.Text.data() + done, want, &n, nullptr))
      return Refuse(TReadStatus::Unreadable, utf8Path, "cannot be read: " + ErrorText(GetLastError()));
    if (n == 0) break;
    done += n;
    if (done > maxBytes) return Refuse(TReadStatus::Refused, utf8Path, TooLarge(maxBytes));
    if (done == read.Text.size()) read.Text.resize(std::min(read.Text.size() * 2, maxBytes + 1));
  }
  read.Text.resize(done);
  return read;
}

bool WriteFileAtomically(const std::string& utf8Path, const std::string& text, std::string& error) {
  const std::filesystem::path file = PathFromUtf8(utf8Path);
  // Of this process: two hosts of the same user never write into one temporary file.
  std::filesystem::path temp = file;
  temp += ".tmp-" + std::to_string(GetCurrentProcessId());
  THandle out{
      CreateFileW(temp.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (out.H == INVALID_HANDLE_VALUE) {
    error = Named(utf8Path) + " cannot be written: " + ErrorText(GetLastError());
    return false;
  }
  bool ok = true;
  for (std::size_t done = 0; ok && done < text.size();) {
    DWORD n = 0;
    ok = WriteFile(out.H, text.data() + done, static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 20)),
                   &n, nullptr) &&
         n > 0;
    done += n;
  }
  ok = ok && FlushFileBuffers(out.H);
  DWORD code = ok ? 0 : GetLastError();
  CloseHandle(out.H);
  out.H = INVALID_HANDLE_VALUE;
  if (ok &&
      !MoveFileExW(temp.wstring().c_str(), file.wstring().c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    ok = false, code = GetLastError();
  if (!ok) {
    DeleteFileW(temp.wstring().c_str());
    error = Named(utf8Path) + " cannot be written: " + ErrorText(code);
  }
  return ok;
}

TFileLock::TFileLock(const std::string& utf8Path, std::chrono::milliseconds wait) {
  HANDLE h = CreateFileW(PathFromUtf8(utf8Path).wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    FError = Named(utf8Path) + " cannot be opened to lock: " + ErrorText(GetLastError());
    return;
  }
  FHandle = h;
  if (const char* kind = KindOf(h)) {
    FError = Named(utf8Path) + " " + kind;
    return;
  }
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    OVERLAPPED at{};
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      FHeld = true;
      return;
    }
    const DWORD code = GetLastError();
    if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) {
      FError = Named(utf8Path) + " cannot be locked: " + ErrorText(code);
      return;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(LockRetry);
  }
  FBusy = true;
  FError = Named(utf8Path) + " is locked by another owner";
}

TFileLock::~TFileLock() {
  if (!FHandle) return;
  if (FHeld) {
    OVERLAPPED at{};
    UnlockFileEx(FHandle, 0, 1, 0, &at);
  }
  CloseHandle(FHandle);
}

#else

namespace {

const char* KindOf(mode_t mode) {
  if (S_ISREG(mode)) return nullptr;
  if (S_ISDIR(mode)) return "is a folder, not a file";
  if (S_ISFIFO(mode)) return "is a FIFO, not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device, not a regular file";
  if (S_ISSOCK(mode)) return "is a socket, not a regular file";
  return "is not a regular file";
}

struct TFd {
  int Fd;
  ~TFd() {
    if (Fd >= 0) ::close(Fd);
  }
};

}  // namespace

TFileText ReadRegularFile(const std::string& utf8Path, std::size_t maxBytes) {
  // Without O_NONBLOCK the open of a FIFO waits for a writer; with it the open returns at once, and
  // the kind is then read from the descriptor, so no file swapped in between is read either.
  TFd file{::open(utf8Path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (file.Fd < 0) {
    if (errno == ENOENT) return Refuse(TReadStatus::Missing, utf8Path, "does not exist");
    return Refuse(TReadStatus::Unreadable, utf8Path, std::string("cannot be opened: ") + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(file.Fd, &st) != 0)
    return Refuse(TReadStatus::Unreadable, utf8Path, std::string("cannot be read: ") + std::strerror(errno));
  if (const char* kind = KindOf(st.st_mode)) return Refuse(TReadStatus::Refused, utf8Path, kind);
  if (static_cast<unsigned long long>(st.st_size) > maxBytes)
    return Refuse(TReadStatus::Refused, utf8Path, TooLarge(maxBytes));
  TFileText read{TReadStatus::Read, {}, {}};
  read.Text.resize(static_cast<std::size_t>(st.st_size) + 1);  // one more: a file that grew shows it
  std::size_t done = 0;
  for (;;) {
    const ssize_t n = ::read(file.Fd, read.Text.data() + done, read.Text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Refuse(TReadStatus::Unreadable, utf8Path, std::string("cannot be read: ") + std::strerror(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
    if (done > maxBytes) return Refuse(TReadStatus::Refused, utf8Path, TooLarge(maxBytes));
    if (done == read.Text.size()) read.Text.resize(std::min(read.Text.size() * 2, maxBytes + 1));
  }
  read.Text.resize(done);
  return read;
}

bool WriteFileAtomically(const std::string& utf8Path, const std::string& text, std::string& error) {
  // Of this process: two hosts of the same user never write into one temporary file.
  const std::string temp = utf8Path + ".tmp-" + std::to_string(::getpid());
  ::unlink(temp.c_str());
  const auto fail = [&](const char* what) {
    error = Named(utf8Path) + " cannot be written (" + what + "): " + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  };
  TFd out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, S_IRUSR | S_IWUSR)};
  if (out.Fd < 0) return fail("a temporary file");
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(out.Fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("its text");
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(out.Fd) != 0) return fail("its text to the disk");
  const int fd = out.Fd;
  out.Fd = -1;
  if (::close(fd) != 0) return fail("its text to the disk");
  if (::rename(temp.c_str(), utf8Path.c_str()) != 0) return fail("its new name");
  // The rename itself must reach the disk too.
  const std::string folder = std::filesystem::path(utf8Path).parent_path().string();
  TFd dir{::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.Fd >= 0) ::fsync(dir.Fd);
  return true;
}

TFileLock::TFileLock(const std::string& utf8Path, std::chrono::milliseconds wait) {
  FFd = ::open(utf8Path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (FFd < 0) {
    FError = Named(utf8Path) + (errno == EISDIR ? std::string(" ") + KindOf(S_IFDIR)
                                                : std::string(" cannot be opened to lock: ") + std::strerror(errno));
    return;
  }
  struct stat st {};
  if (::fstat(FFd, &st) != 0 || KindOf(st.st_mode)) {
    FError = Named(utf8Path) + " " + (KindOf(st.st_mode) ? KindOf(st.st_mode) : "cannot be read");
    return;
  }
  // flock, not fcntl: its lock belongs to the open file, so it excludes within one process as well,
  // and closing another descriptor of the same file does not drop it.
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(FFd, LOCK_EX | LOCK_NB) == 0) {
      FHeld = true;
      return;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      FError = Named(utf8Path) + " cannot be locked: " + std::strerror(errno);
      return;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(LockRetry);
  }
  FBusy = true;
  FError = Named(utf8Path) + " is locked by another owner";
}

TFileLock::~TFileLock() {
  if (FFd >= 0) ::close(FFd);  // closing the descriptor releases the lock
}

#endif

bool TLockedFile::Write(const std::string& text, std::string& error) const {
  if (!Held()) {
    error = "the file \"" + FPath + "\" is not locked";
    return false;
  }
  if (text.size() > FMaxBytes) {
    error = "the file \"" + FPath + "\" would be larger than " + SizeText(FMaxBytes);
    return false;
  }
  return WriteFileAtomically(FPath, text, error);
}

TLockedFile::TLockedFile(std::string utf8Path, std::size_t maxBytes, std::chrono::milliseconds wait)
    : FPath(std::move(utf8Path)), FMaxBytes(maxBytes), FLock(FPath + ".lock", wait) {}

bool TLockedFile::Remove(std::string& error) const {
  if (!Held()) {
    error = "the file \"" + FPath + "\" is not locked";
    return false;
  }
  std::error_code ec;
  std::filesystem::remove(PathFromUtf8(FPath), ec);
  if (ec) error = "the file \"" + FPath + "\" cannot be removed: " + ec.message();
  return !ec;
}

}  // namespace os
