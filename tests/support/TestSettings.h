// Module settings for a test: a settings file of the test's own and no environment override
// but those the test sets, for the life of the scope.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <unistd.h>

namespace testsettings {

inline constexpr const char* ClientId = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr const char* SecretKey = "A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6";

class TScope {
public:
  explicit TScope(const std::string& content = "") {
    static int serial = 0;
    File = std::filesystem::temp_directory_path() /
           ("vornal-test-settings-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".ini");
    Write(content);
    ClearOverrides();
    ::setenv("VORNAL_TALVOX_SETTINGS", File.c_str(), 1);
  }
  ~TScope() {
    ClearOverrides();
    ::unsetenv("VORNAL_TALVOX_SETTINGS");
    std::error_code ec;
    std::filesystem::remove(File, ec);
  }
  TScope(const TScope&) = delete;
  TScope& operator=(const TScope&) = delete;

  void Write(const std::string& content) const { std::ofstream(File, std::ios::binary) << content; }
  static void Set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

  std::filesystem::path File;

private:
  static void ClearOverrides() {
    for (const char* name :
         {"VORNAL_TALVOX_EXCHANGE_HOST", "VORNAL_TALVOX_TRANSCRIPTION_HOST", "VORNAL_TALVOX_PROVIDER_HOST",
          "VORNAL_TALVOX_PROVIDER_CLIENT_ID", "VORNAL_TALVOX_PROVIDER_SECRET_KEY", "VORNAL_TALVOX_CA_FILE",
          "VORNAL_TALVOX_CONNECT_TO", "VORNAL_TALVOX_SYSTEM_CODE_PAGE", "VORNAL_TALVOX_SUMMARY_MAX_WAIT_MS",
          "VORNAL_TALVOX_OUTBOX", "VORNAL_TALVOX_OUTBOX_RETRY_PAUSE_MS", "VORNAL_TALVOX_OUTBOX_MAX_AGE_HOURS",
          "VORNAL_TALVOX_ASK_BEFORE_DISCARD", "VORNAL_TALVOX_EDIT_MARKS", "VORNAL_TALVOX_WAITING_CAPTION",
          "VORNAL_TALVOX_KEYBOARD_SHORTCUTS", "VORNAL_TALVOX_MAX_ANSWER_BYTES",
          "VORNAL_TALVOX_MAX_SUMMARY_ANSWER_BYTES", "VORNAL_TALVOX_LOG_LINE_MAX_BYTES",
          "VORNAL_TALVOX_CALL_DEADLINE_MS"})
      ::unsetenv(name);
  }
};

}  // namespace testsettings
