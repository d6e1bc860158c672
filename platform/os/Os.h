// The operating system's process services that differ between Windows and POSIX, each in one place.
// Text crosses this boundary as UTF-8; on Windows it is turned into UTF-16 here, never into the ANSI
// code page, so Thai folder and file names survive.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace os {

// A path from UTF-8 text, and a path's UTF-8 text (std::filesystem::path::string() is the ANSI code
// page on Windows).
std::filesystem::path PathFromUtf8(std::string_view utf8);
std::string Utf8(const std::filesystem::path& path);

// The running program's executable file; empty when the system cannot tell.
std::filesystem::path ExecutablePath();
// The file of the executable or shared library that holds the given address.
std::filesystem::path ModulePath(const void* address);

// An environment variable as UTF-8; nullopt when it is not set.
std::optional<std::string> Environment(std::string_view name);
// Sets (or, with nullopt, removes) an environment variable of this process.
void SetEnvironment(std::string_view name, const std::optional<std::string>& value);

// A shared library loaded by its path, unloaded with the object.
class TLibrary {
public:
  explicit TLibrary(const std::filesystem::path& file);
  ~TLibrary();
  TLibrary(const TLibrary&) = delete;
  TLibrary& operator=(const TLibrary&) = delete;
  bool Loaded() const { return FHandle != nullptr; }
  const std::string& Error() const { return FError; }  // why it did not load
  void* Symbol(const char* name) const;

private:
  void* FHandle = nullptr;
  std::string FError;
};

}  // namespace os
