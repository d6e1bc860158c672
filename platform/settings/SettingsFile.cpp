#include "platform/settings/SettingsFile.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/os/Files.h"
#include "platform/os/Os.h"

namespace settings {

namespace fs = std::filesystem;

namespace {

std::string_view Strip(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Env(const std::string& name) { return os::Environment(name).value_or(""); }

}  // namespace

namespace {

// Reads the file when it is there; false when there is nothing of that name.
bool ReadIfPresent(const fs::path& file, TSettingsRead& read) {
  const os::TFileText got = os::ReadRegularFile(os::Utf8(file), SettingsFileMaxBytes);
  if (got.Status == os::TReadStatus::Missing) return false;
  if (!got.Ok()) {
    read.Errors.push_back("Cannot read the settings file: " + got.Error);
    return true;
  }
  read.Source = os::Utf8(file);
  std::string_view text = got.Text;
  for (int number = 1; !text.empty(); ++number) {
    const auto end = std::min(text.find('\n'), text.size());
    std::string_view l = Strip(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    if (number == 1 && l.substr(0, 3) == "\xEF\xBB\xBF") l = Strip(l.substr(3));
    if (l.empty() || l.front() == '#' || l.front() == ';' || l.front() == '[') continue;
    const auto eq = l.find('=');
    const std::string origin = os::Utf8(file) + ":" + std::to_string(number);
    if (eq == std::string_view::npos) {
      read.Errors.push_back("Settings line without \"=\" (" + origin + ")");
      continue;
    }
    std::string value(Strip(l.substr(eq + 1)));
    if (value.empty()) continue;  // an empty value keeps the default
    read.Values.push_back({std::string(Strip(l.substr(0, eq))), std::move(value), origin, file.parent_path()});
  }
  return true;
}

}  // namespace

void ReadSettingsFile(const fs::path& file, TSettingsRead& read) {
  if (!ReadIfPresent(file, read)) read.Errors.push_back("Cannot read the settings file " + os::Utf8(file));
}

std::string VariableOf(std::string_view key) {
  std::string name = "VORNAL_TALVOX_";
  for (std::size_t i = 0; i < key.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (i > 0 && std::isupper(c)) name += '_';
    name += static_cast<char>(std::toupper(c));
  }
  return name;
}

fs::path UserConfigFolder() {
#ifdef _WIN32
  const std::string base = Env("APPDATA");
#else
  std::string base = Env("XDG_CONFIG_HOME");
  if (base.empty() && !Env("HOME").empty()) base = Env("HOME") + "/.config";
#endif
  return base.empty() ? fs::path() : os::PathFromUtf8(base) / "Vornal";
}

fs::path PathOf(const TSetting& setting) {
  fs::path path = os::PathFromUtf8(setting.Value);
  return path.is_relative() && !setting.Folder.empty() ? setting.Folder / path : path;
}

TSettingsRead TFileSettings::Read(std::span<const std::string_view> keys) {
  TSettingsRead read;
  std::vector<fs::path> files;
  if (const std::string named = Env(SettingsFileVariable); !named.empty()) {
    files.push_back(os::PathFromUtf8(named));
  } else {
    // Either is optional; one that is there but is no readable file is an error.
    for (const fs::path& folder : {FPackageFolder, UserConfigFolder()})
      if (!folder.empty()) ReadIfPresent(folder / SettingsFileName, read);
  }
  for (const auto& file : files) ReadSettingsFile(file, read);
  for (std::string_view key : keys) {
    const std::string variable = VariableOf(key);
    if (std::string value = Env(variable); !value.empty())
      read.Values.push_back({std::string(key), std::move(value), variable, fs::current_path()});
  }
  return read;
}

}  // namespace settings
