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

// The user's folder for local application data, which stays on this machine: %LOCALAPPDATA% on
// Windows, $XDG_DATA_HOME (else ~/.local/share) elsewhere. Empty when none is known.
std::filesystem::path LocalApplicationDataFolder();

// Whether files can be made in the folder (made first when missing): a file is created in it and
// removed again, which tells what permission bits alone do not (another owner, a read-only volume).
bool FolderIsWritable(const std::filesystem::path& folder);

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
