#include "platform/os/Os.h"

#include <cstdlib>
#include <fstream>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace os {

namespace fs = std::filesystem;

fs::path PathFromUtf8(std::string_view utf8) {
  // The char8_t type makes the path constructor read the bytes as UTF-8; plain char would mean the
  // native narrow encoding.
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string Utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

#ifdef _WIN32

namespace {

std::wstring Wide(std::string_view utf8) { return PathFromUtf8(utf8).wstring(); }

// The file of a loaded module (nullptr: the executable), however long its path is.
fs::path ModuleFile(HMODULE module) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    // A full buffer means the name was cut, since a complete one returns its length without the
    // terminator. The size then doubles and the call repeats: 260, 520, 1040.
    if (n < buffer.size()) return fs::path(std::wstring(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
}

std::string LastErrorText() {
  // Read first, because later system calls may overwrite the thread's error code.
  const DWORD code = GetLastError();
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system stores its own allocation in text, hence the cast and the
  // LocalFree below. IGNORE_INSERTS is needed because no insert arguments are passed.
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = text ? Utf8(fs::path(std::wstring(text))) : std::string();
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  return "error " + std::to_string(code) + (message.empty() ? "" : ": " + message);
}

}  // namespace

fs::path ExecutablePath() { return ModuleFile(nullptr); }

fs::path ModulePath(const void* address) {
  HMODULE module = nullptr;
  // UNCHANGED_REFCOUNT takes no reference, so there is no handle to release.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &module))
    return {};
  return ModuleFile(module);
}

std::optional<std::string> Environment(std::string_view name) {
  const std::wstring wideName = Wide(name);
  const wchar_t* value = _wgetenv(wideName.c_str());
  if (!value) return std::nullopt;
  return Utf8(fs::path(std::wstring(value)));
}

void SetEnvironment(std::string_view name, const std::optional<std::string>& value) {
  // _wputenv_s keeps the C library's copy (read by getenv) and the process's one in step.
  _wputenv_s(Wide(name).c_str(), value ? Wide(*value).c_str() : L"");
}

TLibrary::TLibrary(const fs::path& file) {
  FHandle = LoadLibraryW(file.wstring().c_str());
  if (!FHandle) FError = LastErrorText();
}

TLibrary::~TLibrary() {
  if (FHandle) FreeLibrary(static_cast<HMODULE>(FHandle));
}

void* TLibrary::Symbol(const char* name) const {
  return FHandle ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(FHandle), name)) : nullptr;
}

#else

fs::path ExecutablePath() {
  // The program's file stays where it was started from; it is looked up once.
  static const fs::path path = [] {
    std::error_code ec;
    fs::path file = fs::read_symlink("/proc/self/exe", ec);
    // A failure is kept too: later calls return the same empty path.
    return ec ? fs::path() : file;
  }();
  return path;
}

fs::path ModulePath(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) && info.dli_fname) return fs::absolute(fs::path(info.dli_fname));
  return {};
}

std::optional<std::string> Environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

void SetEnvironment(std::string_view name, const std::optional<std::string>& value) {
  if (value) ::setenv(std::string(name).c_str(), value->c_str(), 1);
  else ::unsetenv(std::string(name).c_str());
}

TLibrary::TLibrary(const fs::path& file) {
  // RTLD_NOW makes an unresolved function fail here rather than at its first call; RTLD_LOCAL
  // keeps the library's symbols from resolving references in libraries loaded later.
  FHandle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!FHandle) {
    const char* error = dlerror();
    FError = error ? error : "not loaded";
  }
}

TLibrary::~TLibrary() {
  if (FHandle) dlclose(FHandle);
}

// The address must not be used after this object is destroyed, as the destructor closes the
// handle.
void* TLibrary::Symbol(const char* name) const { return FHandle ? dlsym(FHandle, name) : nullptr; }

#endif

fs::path LocalApplicationDataFolder() {
#ifdef _WIN32
  const auto base = Environment("LOCALAPPDATA");
  return base && !base->empty() ? PathFromUtf8(*base) : fs::path();
#else
  if (const auto data = Environment("XDG_DATA_HOME"); data && !data->empty()) return PathFromUtf8(*data);
  if (const auto home = Environment("HOME"); home && !home->empty()) return PathFromUtf8(*home) / ".local" / "share";
  return {};
#endif
}

bool FolderIsWritable(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!fs::is_directory(folder, ec)) return false;
  const fs::path probe = folder / ".write-probe";
  bool made = false;
  {
    std::ofstream out(probe, std::ios::binary);
    made = static_cast<bool>(out << 'x') && static_cast<bool>(out.flush());
  }
  fs::remove(probe, ec);
  return made;
}

}  // namespace os
