// The platform runs on the services the host installs: one that was not installed is an error that
// names it, never a stand-in.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "platform/headless/Headless.h"
#include "platform/headless/HeadlessBrowser.h"
#include "platform/headless/MemorySettings.h"
#include "platform/ui/Application.h"
#include "platform/ui/System.h"

namespace {

// Removes one service per round from a full headless set, installs the rest and checks that using
// the gap throws a logic_error with that service's name in it. A second test installs the complete
// set and shows that sleeping, running the loop and reading the time all work on the same clock.
// The installed services are global state, so each InitPlatform here is paired with a
// ShutdownPlatform.
TEST(ServicesTest, AServiceThatWasNotInstalledIsAnErrorNamingIt) {
  struct TCase {
    const char* Missing;
    std::function<void(vcl::TPlatformServices&)> Leave;
    std::function<void()> Use;
  };
  const TCase cases[] = {
      {"UI backend", [](auto& s) { s.UI.reset(); }, [] { vcl::Application->ProcessMessages(); }},
      {"browser backend", [](auto& s) { s.Browser.reset(); }, [] { wv::TWVLoader().StartWebView2(); }},
      {"settings source", [](auto& s) { s.Settings.reset(); }, [] { vcl::Settings(); }},
      {"clock", [](auto& s) { s.Clock.reset(); }, [] { vcl::NowMs(); }},
  };
  for (const auto& c : cases) {
    // Built anew each round, because the set is moved into the platform and just one service may
    // be absent at a time.
    auto services = vcl::HeadlessServices();
    c.Leave(services);
    vcl::InitPlatform(std::move(services));
    try {
      c.Use();
      ADD_FAILURE() << "no error without the " << c.Missing;
    } catch (const std::logic_error& e) {
      EXPECT_EQ(e.what(), "no " + std::string(c.Missing) + " is installed on the platform");
    }
    vcl::ShutdownPlatform();
  }
}

TEST(ServicesTest, TheHeadlessServicesShareOneVirtualClock) {
  vcl::InitPlatform(vcl::HeadlessServices());
  EXPECT_EQ(vcl::NowMs(), 0);
  vcl::Sleep(3500);
  vcl::Headless().RunFor(250);
  // 3500 slept plus 250 run gives 3750, all of it virtual time.
  EXPECT_EQ(vcl::NowMs(), 3750);
  EXPECT_EQ(vcl::Headless().NowMs(), 3750);
  settings::MemorySettings().Set("CaFile", "ca.pem");
  EXPECT_EQ(vcl::Settings().Read({}).Values.size(), 1u);
  EXPECT_NO_THROW(wv::HeadlessBrowser());
  vcl::ShutdownPlatform();
  EXPECT_THROW(vcl::NowMs(), std::logic_error);  // stopping takes the services away
}

}  // namespace
