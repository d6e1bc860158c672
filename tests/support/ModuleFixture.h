// A test fixture with the platform started on the headless backend (virtual clock, scripted
// dialogs, fake browser) and the fake host installed.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/headless/HeadlessBrowser.h"
#include "platform/ui/Application.h"
#include "platform/headless/Headless.h"
#include "tests/support/FakeHost.h"
#include "tests/support/Posix.h"

namespace fakehost {

class THeadlessTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A configuration folder of the test's own: the module keeps files there (the outbox).
    ConfigHome = testposix::MakeTempFolder("vornal-config-");
    ::setenv(testposix::ConfigHomeVariable, ConfigHome.string().c_str(), 1);
    vcl::InitPlatform(Services());
  }
  void TearDown() override {
    vcl::ShutdownPlatform();
    std::error_code ec;
    std::filesystem::remove_all(ConfigHome, ec);
  }
  // The headless services with settings in memory (testsettings::TScope gives them).
  virtual vcl::TPlatformServices Services() { return vcl::HeadlessServices(); }
  std::filesystem::path ConfigHome;
  vcl::THeadlessBackend& UI() { return vcl::Headless(); }
  wv::THeadlessBrowser& Browser() { return wv::HeadlessBrowser(); }
  std::int64_t Now() { return vcl::Headless().NowMs(); }
};

class TModuleTest : public THeadlessTest {
protected:
  TFakeHost Host;
};

}  // namespace fakehost
