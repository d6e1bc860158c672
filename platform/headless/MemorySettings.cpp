#include "platform/headless/MemorySettings.h"

#include <stdexcept>

#include "platform/Services.h"
#include "platform/settings/SettingsFile.h"

namespace settings {

TSettingsRead TMemorySettings::Read(std::span<const std::string_view>) {
  TSettingsRead read;
  for (const auto& file : Files) ReadSettingsFile(file, read);
  for (const auto& [key, value] : Values)
    if (!value.empty()) read.Values.push_back({key, value, "the settings given in memory", {}});
  return read;
}

TMemorySettings& MemorySettings() {
  auto* memory = dynamic_cast<TMemorySettings*>(&vcl::Settings());
  if (!memory) throw std::logic_error("the memory settings are not installed");
  return *memory;
}

}  // namespace settings
