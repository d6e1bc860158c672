// Module settings for a test, given through the platform's memory settings (the headless
// services install them): values by key, and a settings file of the test's own when it writes one.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/headless/MemorySettings.h"
#include "tests/support/Posix.h"

namespace testsettings {

inline constexpr const char* ClientId = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr const char* SecretKey = "A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6";

// It may be made before the platform starts (as a fixture's member); it reaches the platform's
// settings only when it is used.
class TScope {
public:
  TScope() {
    static int serial = 0;
    File = std::filesystem::temp_directory_path() /
           ("vornal-test-settings-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".ini");
  }
  ~TScope() {
    std::error_code ec;
    std::filesystem::remove(File, ec);
  }
  TScope(const TScope&) = delete;
  TScope& operator=(const TScope&) = delete;

  // The test's settings file holds `content` from now on, read before the values set by key.
  void Write(const std::string& content) const {
    std::ofstream(File, std::ios::binary) << content;
    settings::MemorySettings().Files = {File};
  }
  static void Set(const std::string& key, const std::string& value) { settings::MemorySettings().Set(key, value); }

  std::filesystem::path File;
};

}  // namespace testsettings
