// Where settings come from: a source the host installs with the platform. The program's readers
// (the module's settings table, the host's own) ask it for the keys they know.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace settings {

struct TSetting {
  std::string Key, Value;
  std::string Origin;            // where it was given, for messages: "file:line" or a variable's name
  std::filesystem::path Folder;  // what a relative path in it is relative to
};

struct TSettingsRead {
  std::vector<TSetting> Values;     // in the order they apply: a later value of a key wins
  std::vector<std::string> Errors;  // what could not be read (a file, a line), for messages
  std::string Source;               // the last settings file read, empty when none
};

class TSettingsSource {
public:
  virtual ~TSettingsSource() = default;
  // Every value given, of the keys asked for and of any other key a file names (so that a reader
  // can refuse a key it does not know). Read afresh on every call.
  virtual TSettingsRead Read(std::span<const std::string_view> keys) = 0;
};

}  // namespace settings
