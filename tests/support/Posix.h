// The few POSIX calls the tests use, on Windows too: environment variables (through the platform's
// UTF-8 shim, so the C library's getenv sees them), a fresh temporary folder, the process id; and
// the variable naming the user's configuration folder, which differs between the systems.
#pragma once

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#ifdef _WIN32
#include <process.h>

#include <optional>

#include "platform/os/Os.h"

inline int setenv(const char* name, const char* value, int) {
  os::SetEnvironment(name, std::string(value));
  return 0;
}
inline int unsetenv(const char* name) {
  os::SetEnvironment(name, std::nullopt);
  return 0;
}
inline int getpid() { return _getpid(); }
// Fills the XXXXXX at the end of the pattern (whose folder part is ignored: the system's temporary
// folder is used) and makes the folder; returns the pattern, or nullptr.
inline char* mkdtemp(char* pattern) {
  std::string name = std::filesystem::path(pattern).filename().string();
  static std::mt19937 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (std::size_t k = name.size() - 6; k < name.size(); ++k)
      name[k] = "abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36];
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / name;
    std::error_code ec;
    if (std::filesystem::create_directory(folder, ec)) {
      static thread_local std::string made;
      made = folder.string();
      return made.data();
    }
  }
  return nullptr;
}
#else
#include <stdlib.h>
#include <unistd.h>
#endif

namespace testposix {

// A fresh folder in PARENT named PREFIX and six lowercase letters or digits. Lowercase on every
// system: the road tests' secrets are written in capitals, and four of them in a folder's name
// (as mkdtemp may choose) would read as a leaked secret in every log line naming the folder.
inline std::filesystem::path MakeTempFolder(
    const std::string& prefix, const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
  static std::mt19937 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int k = 0; k < 6; ++k) name += "abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36];
    std::error_code ec;
    if (std::filesystem::create_directory(parent / name, ec)) {
      std::filesystem::permissions(parent / name, std::filesystem::perms::owner_all, ec);
      return parent / name;
    }
  }
  throw std::runtime_error("cannot make a temporary folder in " + parent.string());
}

#ifdef _WIN32
inline constexpr const char* ConfigHomeVariable = "APPDATA";
#else
inline constexpr const char* ConfigHomeVariable = "XDG_CONFIG_HOME";
#endif
}  // namespace testposix
