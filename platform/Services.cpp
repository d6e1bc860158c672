// The installed services and the platform's start and stop. It sits above the parts it installs
// (the forms, the browser, the settings sources), which reach the services only through
// platform/Services.h.
#include "platform/Services.h"

#include <chrono>
#include <stdexcept>
#include <string>

#include "platform/browser/WebView.h"
#include "platform/settings/Settings.h"
#include "platform/ui/Application.h"
#include "platform/ui/Backend.h"

namespace vcl {

namespace {
TPlatformServices installed;
bool started = false;

template <class T> T& Installed(T* service, const char* what) {
  if (!service) throw std::logic_error(std::string("no ") + what + " is installed on the platform");
  return *service;
}
}  // namespace

TPlatformServices::TPlatformServices() = default;
TPlatformServices::TPlatformServices(TPlatformServices&&) noexcept = default;
TPlatformServices& TPlatformServices::operator=(TPlatformServices&&) noexcept = default;
TPlatformServices::~TPlatformServices() = default;

std::int64_t TSteadyClock::NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void InitPlatform(TPlatformServices services) {
  if (started) throw std::logic_error("the platform is started already");
  installed = std::move(services);
  started = true;
  StartApplication();
}

void ShutdownPlatform() {
  StopApplication();  // destroys the forms it owns
  // The browser's pages go before the windows' backend, the clock last: both may read it.
  installed.Browser.reset();
  installed.UI.reset();
  installed.Settings.reset();
  installed.Clock.reset();
  started = false;
}

TBackend& Backend() { return Installed(installed.UI.get(), "UI backend"); }
TClock& Clock() { return Installed(installed.Clock.get(), "clock"); }
settings::TSettingsSource& Settings() { return Installed(installed.Settings.get(), "settings source"); }
std::int64_t NowMs() { return Clock().NowMs(); }

}  // namespace vcl

namespace wv {
TBrowserBackend& BrowserBackend() { return vcl::Installed(vcl::installed.Browser.get(), "browser backend"); }
}  // namespace wv
