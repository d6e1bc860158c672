// The module package: its unit table (start-up order), its type table (the two window classes) and
// the plain C entry points the host calls.
#include <cstdio>
#include <exception>

#include "package/PackageInfo.h"
#include "platform/browser/WebView.h"
#include "recording/VornalTalvoxSpeech2TextViewFormUnit.h"
#include "summary/VornalTalvoxSpeech2TextSummarizeFormUnit.h"
#include "utils/VornalTalvoxUtilsUnit.h"

#define VORNAL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Runs a unit routine so that no exception leaves the package; reports what failed.
template <void (*Routine)()>
void Guarded() noexcept {
  try {
    Routine();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "VornalTalvoxAIModulePackage: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "VornalTalvoxAIModulePackage: unknown error in a unit routine\n");
  }
}

namespace SysInit {
// The runtime's per-module start-up; nothing to record on this platform.
void initialization() {}
void Finalization() {}
}  // namespace SysInit

namespace VornalTalvoxAIModulePackage {
void initialization() {}
void Finalization() {}
}  // namespace VornalTalvoxAIModulePackage

#define UNIT(ns, name) {name, &Guarded<&ns::initialization>, &Guarded<&ns::Finalization>}

const TPackageUnitEntry units[] = {
    UNIT(SysInit, "SysInit"),
    UNIT(VornalTalvoxUtilsUnit, "VornalTalvoxUtilsUnit"),
    UNIT(VornalTalvoxSpeech2TextSummarizeFormUnit, "VornalTalvoxSpeech2TextSummarizeFormUnit"),
    UNIT(wv::WVLoaderUnit, "WVLoaderUnit"),
    UNIT(wv::WVLibFunctionsUnit, "WVLibFunctionsUnit"),
    UNIT(VornalTalvoxSpeech2TextViewFormUnit, "VornalTalvoxSpeech2TextViewFormUnit"),
    UNIT(VornalTalvoxAIModulePackage, "VornalTalvoxAIModulePackage"),
};
#undef UNIT

const char* const unitNames[] = {"VornalTalvoxUtilsUnit", "SysInit", "VornalTalvoxSpeech2TextViewFormUnit",
                                 "VornalTalvoxSpeech2TextSummarizeFormUnit"};

const TPackageTypeEntry* Types() {
  static const TPackageTypeEntry types[] = {
      {"VornalTalvoxSpeech2TextViewFormUnit", "TVornalTalvoxSpeech2TextViewForm",
       &VornalTalvoxSpeech2TextViewFormUnit::TVornalTalvoxSpeech2TextViewFormClass()},
      {"VornalTalvoxSpeech2TextSummarizeFormUnit", "TVornalTalvoxSpeech2TextSummarizeForm",
       &VornalTalvoxSpeech2TextSummarizeFormUnit::TVornalTalvoxSpeech2TextSummarizeFormClass()},
  };
  return types;
}

constexpr uint32_t Count(const auto& array) { return static_cast<uint32_t>(std::size(array)); }

}  // namespace

VORNAL_EXPORT const TPackageInfoTable* GetPackageInfoTable() {
  try {
    static const TPackageInfoTable table{sizeof(TPackageInfoTable), VORNAL_PACKAGE_TABLE_VERSION, Count(units), units,
                                         2, Types(), Count(unitNames), unitNames};
    return &table;
  } catch (...) {
    return nullptr;
  }
}

VORNAL_EXPORT int Initialize() {
  for (const auto& unit : units) unit.Initialization();
  return 0;
}

VORNAL_EXPORT int Finalize() {
  for (auto it = std::rbegin(units); it != std::rend(units); ++it) it->Finalization();
  return 0;
}

VORNAL_EXPORT int PackageLoad() { return Initialize(); }
VORNAL_EXPORT int PackageUnload() { return Finalize(); }
