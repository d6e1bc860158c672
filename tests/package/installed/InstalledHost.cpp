// The smallest host: loads the installed module package, checks its table, registers its window
// classes, starts it, finds the recording window's way in by name, and stops and unloads it.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "package/PackageInfo.h"
#include "platform/browser/WebView.h"
#include "platform/rtti/Rtti.h"
#include "platform/ui/Application.h"
#include "platform/ui/Headless.h"

namespace {

int Fail(const std::string& why) {
  std::fprintf(stderr, "installed host: %s\n", why.c_str());
  return 1;
}

template <class F> F Entry(void* library, const char* name) { return reinterpret_cast<F>(dlsym(library, name)); }

}  // namespace

int main() {
  vcl::InitPlatform(vcl::HeadlessServices());

  void* library = dlopen(MODULE_PACKAGE, RTLD_NOW | RTLD_LOCAL);
  if (!library) return Fail(dlerror());
  auto table = Entry<TGetPackageInfoTable>(library, "GetPackageInfoTable");
  auto initialize = Entry<TInitialize>(library, "Initialize");
  auto finalize = Entry<TFinalize>(library, "Finalize");
  auto lastError = Entry<TGetPackageLastError>(library, "GetPackageLastError");
  if (!table || !initialize || !finalize || !lastError) return Fail("an entry point is missing");

  const TPackageInfoTable* info = table();
  if (!info || info->StructSize != sizeof(TPackageInfoTable) || info->Version != VORNAL_PACKAGE_TABLE_VERSION)
    return Fail("a package table this host does not read");
  if (!info->TypeInfoAbi || std::strcmp(info->TypeInfoAbi, rtti::TypeInfoAbi()) != 0)
    return Fail("class information of another layout");

  auto& registry = rtti::TRttiContext::Global();
  for (uint32_t i = 0; i < info->TypeCount; ++i)
    if (!registry.Register(*static_cast<const rtti::TRttiClass*>(info->Types[i].TypeInfo)))
      return Fail("a class is registered already");
  if (initialize() != 0) return Fail(std::string("start-up failed: ") + lastError());

  const rtti::TRttiClass* recording =
      registry.FindType("VornalTalvoxSpeech2TextViewFormUnit.TVornalTalvoxSpeech2TextViewForm");
  const rtti::TRttiMethod* show = recording ? recording->FindMethod("DoShowForm") : nullptr;
  if (!show || show->Parameters.size() != 1 || show->Parameters[0].Name != "xVN")
    return Fail("the recording window's DoShowForm(xVN) is not there");

  if (finalize() != 0) return Fail(std::string("shut-down failed: ") + lastError());
  for (uint32_t i = 0; i < info->TypeCount; ++i)
    registry.Unregister(*static_cast<const rtti::TRttiClass*>(info->Types[i].TypeInfo));
  dlclose(library);
  vcl::ShutdownPlatform();
  std::printf("installed host: loaded, started and stopped %s\n", MODULE_PACKAGE);
  return 0;
}
