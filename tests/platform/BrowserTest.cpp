/*
 * Drives the browser component on the headless runtime: a test sets how the loader starts or
 * whether the next browser fails, calls the component, and reads its events and the runtime's
 * records. The fixture's form owns the browser and its parent window, while each test makes the
 * global loader itself. A browser can be asked for only once loading has finished, and the outcome
 * arrives only when messages are processed.
 */
#include <gtest/gtest.h>

#include "tests/support/ModuleFixture.h"

namespace {

using namespace vcl;

class BrowserTest : public fakehost::THeadlessTest {
protected:
  void SetUp() override {
    THeadlessTest::SetUp();
    Form = CreateForm<TForm>(Application);
    Parent = new wv::TWVWindowParent(Form);
    Parent->SetParent(Form);
    Web = new wv::TWVBrowser(Form);
    Web->DefaultURL = "https://127.0.0.1/recorder/1";
    Web->OnAfterCreated = [this](TObject*) { ++AfterCreated; };
    Web->OnInitializationError = [this](TObject*, std::int32_t, const std::string& m) { Errors.push_back(m); };
  }
  void TearDown() override {
    // The tests make the loader with new and leave it in the global pointer; a test that made none
    // leaves null, which delete accepts.
    delete wv::GlobalWebView2Loader;
    THeadlessTest::TearDown();
  }
  TForm* Form;
  wv::TWVWindowParent* Parent;
  wv::TWVBrowser* Web;
  int AfterCreated = 0;
  std::vector<std::string> Errors;
};

TEST_F(BrowserTest, LoaderStatesAreControlledByTheTest) {
  Browser().LoaderStart = wv::THeadlessBrowser::TStart::StayLoading;
  wv::GlobalWebView2Loader = new wv::TWVLoader;
  EXPECT_TRUE(wv::GlobalWebView2Loader->StartWebView2());
  // A start that was accepted is not yet a finished one: with StayLoading the loader waits until
  // the test calls LoadingFinished.
  EXPECT_FALSE(wv::GlobalWebView2Loader->Initialized());
  EXPECT_FALSE(Web->CreateBrowser(Parent->Handle(), true));  // not ready yet

  wv::GlobalWebView2Loader->LoadingFinished();
  EXPECT_TRUE(Web->CreateBrowser(Parent->Handle(), true));
  EXPECT_EQ(AfterCreated, 0);  // reported through the message loop
  Application->ProcessMessages();
  EXPECT_EQ(AfterCreated, 1);
  ASSERT_EQ(Browser().Browsers.size(), 1u);
  EXPECT_EQ(Browser().Browsers[0].Url, "https://127.0.0.1/recorder/1");

  Web->NotifyParentWindowPositionChanged();
  Parent->UpdateSize();
  EXPECT_EQ(Browser().Browsers[0].PositionNotices, 1);
  EXPECT_EQ(Browser().Browsers[0].SizeUpdates, 1);
}

TEST_F(BrowserTest, FailuresCarryTheirMessages) {
  Browser().LoaderStart = wv::THeadlessBrowser::TStart::Fail;
  wv::GlobalWebView2Loader = new wv::TWVLoader;
  EXPECT_FALSE(wv::GlobalWebView2Loader->StartWebView2());
  EXPECT_TRUE(wv::GlobalWebView2Loader->InitializationError());
  EXPECT_EQ(wv::GlobalWebView2Loader->ErrorMessage(), Browser().LoaderFailure);

  wv::GlobalWebView2Loader->LoadingFinished();
  Browser().NextCreateFails = true;
  // True means only that the request was taken; the failure comes later, through
  // OnInitializationError.
  EXPECT_TRUE(Web->CreateBrowser(Parent->Handle(), true));
  Application->ProcessMessages();
  EXPECT_EQ(AfterCreated, 0);
  EXPECT_EQ(Errors, std::vector<std::string>{Browser().CreateErrorMessage});
}

}  // namespace
