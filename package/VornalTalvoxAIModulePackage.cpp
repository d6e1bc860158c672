// The module package: its unit table (start-up order), its type table (the two window classes) and
// the plain C entry points the host calls.
#include <exception>
#include <iterator>
#include <string>

#include "package/LastError.h"
#include "package/PackageInfo.h"
#include "platform/browser/WebView.h"
#include "platform/redact/Redact.h"
#include "recording/VornalTalvoxSpeech2TextViewFormUnit.h"
#include "summary/VornalTalvoxSpeech2TextSummarizeFormUnit.h"
#include "utils/VornalTalvoxUtilsUnit.h"

namespace {

std::string lastError;  // why the last Initialize or Finalize (or unit routine) failed
int starts = 0;         // successful start-ups not yet matched by a shut-down

// Runs a unit routine so that no exception leaves the package: a failure is the last error.
template <void (*Routine)()> int VORNAL_PACKAGE_CALL Guarded() noexcept {
  try {
    Routine();
    return 0;
  } catch (const std::exception& e) {
    package::SetLastError(e.what());
  } catch (...) {
    package::SetLastError("unknown error");
  }
  return 1;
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

#define UNIT(ns, name) \
  { name, &Guarded<&ns::initialization>, &Guarded<&ns::Finalization> }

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

void package::SetLastError(const std::string& why) noexcept {
  try {
    lastError = redact::Redact(why);  // the host shows or logs it
  } catch (...) {
    lastError.clear();
  }
}

const TPackageInfoTable* VORNAL_PACKAGE_CALL GetPackageInfoTable() {
  try {
    static const TPackageInfoTable table{sizeof(TPackageInfoTable),
                                         VORNAL_PACKAGE_TABLE_VERSION,
                                         Count(units),
                                         units,
                                         2,
                                         Types(),
                                         rtti::TypeInfoAbi(),
                                         Count(unitNames),
                                         unitNames};
    return &table;
  } catch (...) {
    return nullptr;
  }
}

int VORNAL_PACKAGE_CALL Initialize() {
  try {
    lastError.clear();
    for (std::size_t i = 0; i < std::size(units); ++i) {
      if (units[i].Initialization() == 0) continue;
      const std::string why = std::string("the start-up of the unit ") + units[i].UnitName + " failed: " + lastError;
      // That unit's start-up was entered and moved its counter, so it is shut down with the others.
      for (std::size_t j = i + 1; j-- > 0;) units[j].Finalization();
      lastError = why;
      return 1;
    }
    ++starts;
    return 0;
  } catch (...) {  // only running out of memory for the text
    return 1;
  }
}

int VORNAL_PACKAGE_CALL Finalize() {
  try {
    lastError.clear();
    if (starts == 0) return 0;
    --starts;
    std::string failures;
    for (auto it = std::rbegin(units); it != std::rend(units); ++it)
      if (it->Finalization() != 0)
        failures += (failures.empty() ? "" : "; ") + std::string("the shut-down of the unit ") + it->UnitName +
                    " failed: " + lastError;
    lastError = failures;
    return failures.empty() ? 0 : 1;
  } catch (...) {
    return 1;
  }
}

int VORNAL_PACKAGE_CALL PackageLoad() { return Initialize(); }
int VORNAL_PACKAGE_CALL PackageUnload() { return Finalize(); }
const char* VORNAL_PACKAGE_CALL GetPackageLastError() { return lastError.c_str(); }
