// The smallest host: loads the installed module package, checks its table, registers its window
// classes, starts it, finds the recording window's way in by name, and stops and unloads it. Built
// with INSTALLED_DESKTOP it runs on the installed desktop backends and shows a window on them.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "package/PackageInfo.h"
#include "platform/browser/WebView.h"
#include "platform/rtti/Rtti.h"
#include "platform/ui/Application.h"
#ifdef INSTALLED_DESKTOP
#include <QApplication>
#include <QWidget>
#include <filesystem>

#include "platform/browser/qt/QtBrowser.h"
#include "platform/settings/SettingsFile.h"
#include "platform/ui/qt/QtBackend.h"
#else
#include "platform/headless/Headless.h"
#endif

namespace {

int Fail(const std::string& why) {
  std::fprintf(stderr, "installed host: %s\n", why.c_str());
  return 1;
}

// A missing name gives null, which the cast keeps, so main can test all four results at once. The
// cast checks nothing else: F must be the true signature of the entry point.
template <class F> F Entry(void* library, const char* name) { return reinterpret_cast<F>(dlsym(library, name)); }

}  // namespace

#ifdef INSTALLED_DESKTOP
// The settings are kept in the directory of the package: for a package at /a/b/m.so that is /a/b.
// The Qt backends are built here, so main calls this only after it has made the QApplication.
vcl::TPlatformServices Services() {
  vcl::TPlatformServices services;
  services.UI = std::make_unique<vcl::TQtBackend>();
  services.Browser = std::make_unique<wv::TQtBrowser>();
  services.Settings = std::make_unique<settings::TFileSettings>(std::filesystem::path(MODULE_PACKAGE).parent_path());
  services.Clock = std::make_shared<vcl::TSteadyClock>();
  return services;
}

// A form of the platform, mirrored by a window of the installed Qt backend.
bool ShowsAWindow() {
  // The form lives only within this function, so it is gone before the package is stopped and the
  // platform shut down.
  vcl::TForm form(nullptr);
  form.Show();
  const QWidget* window = vcl::QtBackend().WidgetOf(form);
  return window && window->isVisible();
}
#else
vcl::TPlatformServices Services() { return vcl::HeadlessServices(); }
#endif

int main(int argc, char** argv) {
#ifdef INSTALLED_DESKTOP
  // Done before the QApplication exists, which in turn must exist before any widget is made.
  wv::PrepareBrowserProcess();
  QApplication app(argc, argv);
#else
  (void)argc, (void)argv;
#endif
  vcl::InitPlatform(Services());

  // RTLD_NOW makes an unresolved symbol fail here, with a message, and not at some later call;
  // RTLD_LOCAL keeps the package's symbols to this handle, through which Entry looks them up.
  void* library = dlopen(MODULE_PACKAGE, RTLD_NOW | RTLD_LOCAL);
  if (!library) return Fail(dlerror());
  auto table = Entry<TGetPackageInfoTable>(library, "GetPackageInfoTable");
  auto initialize = Entry<TInitialize>(library, "Initialize");
  auto finalize = Entry<TFinalize>(library, "Finalize");
  auto lastError = Entry<TGetPackageLastError>(library, "GetPackageLastError");
  if (!table || !initialize || !finalize || !lastError) return Fail("an entry point is missing");

  const TPackageInfoTable* info = table();
  // Null, size and version are tested in this order before any other field is read, as the later
  // fields can be trusted to be in place only then.
  if (!info || info->StructSize != sizeof(TPackageInfoTable) || info->Version != VORNAL_PACKAGE_TABLE_VERSION)
    return Fail("a package table this host does not read");
  // Must come before the casts to TRttiClass below.
  if (!info->TypeInfoAbi || std::strcmp(info->TypeInfoAbi, rtti::TypeInfoAbi()) != 0)
    return Fail("class information of another layout");

  auto& registry = rtti::TRttiContext::Global();
  for (uint32_t i = 0; i < info->TypeCount; ++i)
    if (!registry.Register(*static_cast<const rtti::TRttiClass*>(info->Types[i].TypeInfo)))
      return Fail("a class is registered already");
  if (initialize() != 0) return Fail(std::string("start-up failed: ") + lastError());

  // A class that is not found gives a null method as well, so one test below covers both.
  const rtti::TRttiClass* recording =
      registry.FindType("VornalTalvoxSpeech2TextViewFormUnit.TVornalTalvoxSpeech2TextViewForm");
  const rtti::TRttiMethod* show = recording ? recording->FindMethod("DoShowForm") : nullptr;
  if (!show || show->Parameters.size() != 1 || show->Parameters[0].Name != "xVN")
    return Fail("the recording window's DoShowForm(xVN) is not there");
#ifdef INSTALLED_DESKTOP
  if (!ShowsAWindow()) return Fail("a form shows no window");
#endif

  if (finalize() != 0) return Fail(std::string("shut-down failed: ") + lastError());
  // The table and the class descriptions belong to the library, so they are used for the last time
  // here, before dlclose.
  for (uint32_t i = 0; i < info->TypeCount; ++i)
    registry.Unregister(*static_cast<const rtti::TRttiClass*>(info->Types[i].TypeInfo));
  dlclose(library);
  vcl::ShutdownPlatform();
  std::printf("installed host: loaded, started and stopped %s\n", MODULE_PACKAGE);
  return 0;
}
