// A test fixture with the platform started on the headless backend (virtual clock, scripted
// dialogs, fake browser) and the fake host installed.
#pragma once

#include <gtest/gtest.h>

#include "platform/browser/WebView.h"
#include "platform/ui/Application.h"
#include "platform/ui/Headless.h"
#include "tests/support/FakeHost.h"

namespace fakehost {

class THeadlessTest : public ::testing::Test {
protected:
  void SetUp() override {
    wv::SetBrowserBackend(std::make_unique<wv::THeadlessBrowser>());
    vcl::InitPlatform();
  }
  void TearDown() override {
    vcl::ShutdownPlatform();
    wv::SetBrowserBackend(nullptr);
  }
  vcl::THeadlessBackend& UI() { return vcl::Headless(); }
  wv::THeadlessBrowser& Browser() { return wv::HeadlessBrowser(); }
  std::int64_t Now() { return vcl::Headless().NowMs(); }
};

class TModuleTest : public THeadlessTest {
protected:
  TFakeHost Host;
};

}  // namespace fakehost
