// The module's settings as a host gives them: "Key = value" files, with environment variables that
// win. Shared by the hosts that install it and by their own readers of the same settings.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/settings/Settings.h"

namespace settings {

inline constexpr const char* SettingsFileName = "VornalTalvoxAIModule.ini";
// The one settings file to read in place of the usual ones (tests and scripted runs use it).
inline constexpr const char* SettingsFileVariable = "VORNAL_TALVOX_SETTINGS";

// The longest settings file read: a few dozen lines are all the module knows.
inline constexpr std::size_t SettingsFileMaxBytes = 256 * 1024;

// Reads "Key = value" lines into `read`: blank lines, "#" and ";" comments and [section] lines are
// skipped, a UTF-8 byte order mark is allowed, an empty value is no value. A line without "=" or a
// file that cannot be read (missing, not a regular file, longer than SettingsFileMaxBytes) is an
// error of `read`.
void ReadSettingsFile(const std::filesystem::path& file, TSettingsRead& read);

// The variable that overrides a key: "VORNAL_TALVOX_" and the key's words in capitals, joined by
// "_" (CaFile: VORNAL_TALVOX_CA_FILE, SummaryMaxWaitMs: VORNAL_TALVOX_SUMMARY_MAX_WAIT_MS).
std::string VariableOf(std::string_view key);

// The user's configuration folder of the module: $XDG_CONFIG_HOME/Vornal, else ~/.config/Vornal
// (%APPDATA%\Vornal on Windows); empty when none is known. As the XDG rules say, a relative
// XDG_CONFIG_HOME is ignored; so is a relative HOME.
std::filesystem::path UserConfigFolder();

// The same folder, made (owner-only) when it is not there yet; empty, with `error` saying why, when
// there is none or it cannot be made. Folders are made only inside a home that exists (HOME,
// %APPDATA%, or the folder that holds XDG_CONFIG_HOME): a home that is not there is not made.
std::filesystem::path MakeUserConfigFolder(std::string& error);

// A value that names a file: relative to the folder of the file that gave it.
std::filesystem::path PathOf(const TSetting& setting);

// The settings files beside the module package, then the user's (or the one file that
// VORNAL_TALVOX_SETTINGS names), then the variables of the keys asked for; later ones win.
class TFileSettings : public TSettingsSource {
public:
  explicit TFileSettings(std::filesystem::path packageFolder) : FPackageFolder(std::move(packageFolder)) {}
  TSettingsRead Read(std::span<const std::string_view> keys) override;

private:
  std::filesystem::path FPackageFolder;
};

}  // namespace settings
