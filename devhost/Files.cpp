#include "devhost/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace devhost {

namespace fs = std::filesystem;

namespace {

std::runtime_error Failure(const char* what, const fs::path& path) {
  return std::runtime_error(std::string("cannot ") + what + " " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

void MakePrivateFolder(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  // mkdir's mode is narrowed by the umask only, never widened: 0700 is at most owner-only.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw Failure("create the folder", folder);
  if (!fs::is_directory(folder, ec)) throw std::runtime_error("cannot create the folder " + folder.string());
}

void MakePrivateFile(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw Failure("open the file", file);
  // A file that is not ours cannot be tightened; it is refused only when others may read it.
  struct stat st {};
  const bool ok = ::fchmod(fd, 0600) == 0 || (::fstat(fd, &st) == 0 && (st.st_mode & 077) == 0);
  const int error = errno;
  ::close(fd);
  errno = error;
  if (!ok) throw Failure("make owner-only the file", file);
}

void WritePrivateFile(const fs::path& file, std::string_view text) {
  MakePrivateFile(file);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write the file " + file.string());
}

}  // namespace devhost
