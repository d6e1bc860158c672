#include "platform/settings/SettingsFile.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/os/Files.h"
#include "platform/os/Os.h"

namespace settings {

namespace fs = std::filesystem;

namespace {

// Also takes off the "\r" that a CRLF file leaves on each line, as files are opened in binary
// mode. The casts matter: isspace is undefined for negative char values.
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
    // Every capital after the first character starts a new word, so a key "CaID" would become
    // CA_I_D.
    if (i > 0 && std::isupper(c)) name += '_';
    name += static_cast<char>(std::toupper(c));
  }
  return name;
}

namespace {

// The folder the user's configuration lies in, and the existing folder it must lie in: folders are
// made only below that one (the home, or the folder of XDG_CONFIG_HOME, which the user named).
struct TConfigBase {
  std::string Base, Within, Unknown;  // Unknown: why there is none
};

TConfigBase ConfigBase() {
#ifdef _WIN32
  const std::string appData = Env("APPDATA");
  if (appData.empty()) return {{}, {}, "APPDATA is not set"};
  return {appData, appData, {}};
#else
  const auto absolute = [](const std::string& p) { return !p.empty() && p.front() == '/'; };
  const std::string home = Env("HOME"), xdg = Env("XDG_CONFIG_HOME");
  if (absolute(xdg)) return {xdg, fs::path(xdg).parent_path().string(), {}};
  if (!absolute(home)) return {{}, {}, home.empty() ? "HOME is not set" : "HOME is not an absolute path"};
  return {home + "/.config", home, {}};
#endif
}

}  // namespace

fs::path UserConfigFolder() {
  const TConfigBase base = ConfigBase();
  return base.Base.empty() ? fs::path() : os::PathFromUtf8(base.Base) / "Vornal";
}

fs::path MakeUserConfigFolder(std::string& error) {
  const TConfigBase base = ConfigBase();
  if (base.Base.empty()) {
    error = "there is no user configuration folder: " + base.Unknown;
    return {};
  }
  const fs::path folder = os::PathFromUtf8(base.Base) / "Vornal", within = os::PathFromUtf8(base.Within);
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return folder;
  if (!fs::is_directory(within, ec)) {
    error = "the folder " + os::Utf8(within) + (fs::exists(within, ec) ? " is not a folder" : " does not exist") +
            ", so " + os::Utf8(folder) + " is not made";
    return {};
  }
  fs::create_directories(folder, ec);
  if (ec) {
    error = "the folder " + os::Utf8(folder) + " cannot be made: " + ec.message();
    return {};
  }
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  return folder;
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
