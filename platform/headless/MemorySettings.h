// Settings as a test or a scripted run gives them: held in memory, with settings files of its own
// read as the hosts read theirs.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/settings/Settings.h"

namespace settings {

class TMemorySettings : public TSettingsSource {
public:
  std::vector<std::filesystem::path> Files;   // read first, in order
  std::map<std::string, std::string> Values;  // then these, which win; "" reads as not given
  void Set(const std::string& key, const std::string& value) { Values[key] = value; }

  TSettingsRead Read(std::span<const std::string_view> keys) override;
};

// The memory settings installed on the platform; throws std::logic_error when another source is.
TMemorySettings& MemorySettings();

}  // namespace settings
