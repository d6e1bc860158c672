// Settings held in memory, as a test or a scripted run gives them.
#pragma once

#include <map>
#include <string>

#include "platform/settings/Settings.h"

namespace settings {

class TMemorySettings : public TSettingsSource {
public:
  // A key set to "" reads as not given.
  std::map<std::string, std::string> Values;
  void Set(const std::string& key, const std::string& value) { Values[key] = value; }

  TSettingsRead Read(std::span<const std::string_view> keys) override;
};

// The memory settings installed on the platform; throws std::logic_error when another source is.
TMemorySettings& MemorySettings();

}  // namespace settings
