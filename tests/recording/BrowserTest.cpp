// The embedded browser: it follows the loader's state, its errors are shown while the window stays,
// and it hears when the window moves.
#include "tests/recording/RecordingFixture.h"

#include <fstream>
#include <optional>

#include "platform/os/Os.h"
#include "tests/support/Posix.h"

namespace {

using namespace recordingtest;

// Opens the recording window with a headless browser loader that is ready, late or failed, and
// checks when the page's browser appears and which errors the host shows. Time is virtual: RunFor
// moves it on and lets timers fire, so ticks can be counted exactly. Further tests cover a failing
// browser creation, a self-close that comes due inside a modal message, the notices sent while the
// window is dragged, and repeated start-up of the unit.
struct TLoaderCase {
  std::string Name;
  wv::THeadlessBrowser::TStart Start;
};

// Lets the test framework print a failing case by its name in place of its raw bytes.
std::ostream& operator<<(std::ostream& os, const TLoaderCase& c) { return os << c.Name; }

class LoaderTest : public RecordingTest, public ::testing::WithParamInterface<TLoaderCase> {
protected:
  wv::THeadlessBrowser::TStart LoaderStart() override { return GetParam().Start; }
};

TEST_P(LoaderTest, BrowserFollowsTheLoaderState) {
  using TStart = wv::THeadlessBrowser::TStart;
  Open("6701-0001");
  auto* w = Window();
  ASSERT_NE(w, nullptr);
  int ticks = 0;
  // Wraps the window's own handler to count ticks. The capture takes the old handler before the
  // assignment replaces it, and the wrapper still calls it, so the retry works as before. Ticks
  // during Open are not counted.
  w->Timer1->OnTimer = [&ticks, inner = w->Timer1->OnTimer](rtti::TObject* s) {
    ++ticks;
    inner(s);
  };

  switch (GetParam().Start) {
    case TStart::Ready:
      ASSERT_EQ(Browser().Browsers.size(), 1u);  // created within the opening
      EXPECT_FALSE(w->Timer1->Enabled());
      break;
    case TStart::StayLoading:
      EXPECT_TRUE(Browser().Browsers.empty());
      EXPECT_TRUE(w->Timer1->Enabled());
      UI().RunFor(1000);
      EXPECT_EQ(ticks, 3);
      EXPECT_TRUE(Browser().Browsers.empty());
      // Finishing the load creates nothing by itself. The window notices at its next tick: 1000
      // plus 199 is still too early, and one more millisecond brings the fourth tick at 1200.
      wv::GlobalWebView2Loader->LoadingFinished();
      UI().RunFor(199);
      EXPECT_TRUE(Browser().Browsers.empty());
      UI().RunFor(1);
      EXPECT_EQ(ticks, 4);
      ASSERT_EQ(Browser().Browsers.size(), 1u);
      EXPECT_FALSE(w->Timer1->Enabled());
      break;
    case TStart::Fail:
      EXPECT_EQ(Host.Messages, std::vector<std::string>{LoaderFailedText + Browser().LoaderFailure});
      EXPECT_TRUE(Browser().Browsers.empty());
      EXPECT_FALSE(w->Timer1->Enabled());
      break;
  }

  UI().RunFor(8000);
  ASSERT_EQ(Window(), w) << "the window stays open";
  EXPECT_EQ(w->cxButton2->Enabled(), GetParam().Start != TStart::Fail)
      << "a window without a page has nothing to analyse";
  // The late case stays at the four ticks counted above even after 8000 more milliseconds, so the
  // timer really stopped once the browser was there.
  EXPECT_EQ(ticks, GetParam().Start == TStart::StayLoading ? 4 : 0);
  if (GetParam().Start != TStart::Fail) {
    ASSERT_EQ(Browser().Browsers.size(), 1u);
    EXPECT_EQ(Browser().Browsers[0].Url, PageUrl);
    EXPECT_EQ(Browser().Browsers[0].SizeUpdates, 1);  // the page fills its area once created
    EXPECT_TRUE(w->WVBrowser1->Created());
    EXPECT_THAT(Host.Messages, IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(States, LoaderTest,
                         ::testing::Values(TLoaderCase{"Ready", wv::THeadlessBrowser::TStart::Ready},
                                           TLoaderCase{"Late", wv::THeadlessBrowser::TStart::StayLoading},
                                           TLoaderCase{"Failed", wv::THeadlessBrowser::TStart::Fail}),
                         [](const auto& info) { return info.param.Name; });

TEST_F(RecordingTest, BrowserCreationErrorIsShownAndTheWindowStays) {
  Browser().NextCreateFails = true;
  Open("6701-0001");
  // Runs the work that is already due without moving the clock.
  UI().RunFor(0);
  EXPECT_EQ(Host.Messages, std::vector<std::string>{Browser().CreateErrorMessage});
  EXPECT_NE(Window(), nullptr);
}

// The host's message box as a real host shows it: modal, with the message loop running while it is up.
class TModalMessageHost final : public ApplicationDBPackage::TApplicationDB {
public:
  explicit TModalMessageHost(fakehost::TFakeHost& host) : FHost(host) {
    // Takes the fake host's place for the lifetime of this object. The destructor reinstalls the
    // fake, which must therefore outlive it.
    ApplicationDBPackage::InstallApplicationDB(this);
  }
  ~TModalMessageHost() override { ApplicationDBPackage::InstallApplicationDB(&FHost); }
  std::function<void()> WhileShown;

  std::string GetVornalVariable(const std::string& name) override { return FHost.GetVornalVariable(name); }
  std::string GetUserVariable(const std::string& key) override { return FHost.GetUserVariable(key); }
  void SetUserVariable(const std::string& key, const std::string& value) override { FHost.SetUserVariable(key, value); }
  std::string Vornal_GetDataSet(const std::string& sql) override { return FHost.Vornal_GetDataSet(sql); }
  bool DoCheckAndShowProviderIDLogin() override { return FHost.DoCheckAndShowProviderIDLogin(); }
  void DoAddDiagText(const std::string& vn, const std::string& text) override { FHost.DoAddDiagText(vn, text); }
  void ShowMessage(const std::string& text) override {
    FHost.ShowMessage(text);
    // Runs after the text is recorded and before the call returns, so whatever it triggers happens
    // while the caller's handler is still on the stack. With no callback set, the message returns
    // at once.
    if (WhileShown) WhileShown();
  }
  std::string fhospitalname() override { return FHost.fhospitalname(); }
  std::string fhospitalcode() override { return FHost.fhospitalcode(); }
  std::string FComputerIPAddress() override { return FHost.FComputerIPAddress(); }

private:
  fakehost::TFakeHost& FHost;
};

TEST_F(RecordingTest, SelfCloseInsideTheBrowserErrorMessageWaitsUntilItsHandlerReturns) {
  // Installed before the window opens, so that the window's messages go through the modal version.
  TModalMessageHost host(Host);
  Provider.SetAnswer(200, R"({"message":"token expired"})");  // arms the self-close, the page still comes
  Browser().NextCreateFails = true;
  Open("6701-0001");
  auto* w = Window();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(w->Timer3->Enabled());
  bool destroyed = false;
  MarkDestruction(w, &destroyed);
  host.WhileShown = [&] {
    UI().RunFor(1000);  // the self-close comes due while the message is up
    // Freeing the window here would leave the handler that is showing the message running on a
    // destroyed object.
    EXPECT_FALSE(destroyed);
  };

  UI().RunFor(0);

  EXPECT_EQ(Host.Messages, std::vector<std::string>{Browser().CreateErrorMessage});
  const std::int64_t now = Now();
  // The window is freed at the very time the handler returned, so the close was only held back and
  // needed no further timer.
  EXPECT_EQ(FreedWithin(now), now);
  EXPECT_TRUE(destroyed);
}

TEST_F(RecordingTest, MovingTheWindowNotifiesTheBrowser) {
  Open("6701-0001");
  UI().RunFor(0);
  auto* w = Window();
  ASSERT_EQ(Browser().Browsers.size(), 1u);
  // Creating the browser counts as no position notice, so the later count comes from the drag
  // alone.
  EXPECT_EQ(Browser().Browsers[0].PositionNotices, 0);
  UI().DragForm(*w, 400, 300, 3);
  // Three steps with two notices each make 6.
  EXPECT_EQ(Browser().Browsers[0].PositionNotices, 6);  // each moving message and each move
  EXPECT_EQ(w->Left(), 400);
  EXPECT_EQ(w->Top(), 300);
}

// Where the program's folder can be written the browser's data lies beside the executable, and
// nothing is logged; where it cannot (here: a "folder" that is a file), in the user's local
// application data, said in one log line.
TEST_F(RecordingTest, TheBrowserDataFolderIsBesideTheExecutableOnlyWhereTheUserMayWrite) {
  const auto temp = std::filesystem::temp_directory_path() / ("vornal-browser-data-" + std::to_string(::getpid()));
  std::filesystem::remove_all(temp);
  std::filesystem::create_directories(temp / "program");
  std::ofstream(temp / "locked") << "a file where a folder should be";
#ifdef _WIN32
  const char* variable = "LOCALAPPDATA";
#else
  const char* variable = "XDG_DATA_HOME";
#endif
  const std::optional<std::string> before = os::Environment(variable);
  os::SetEnvironment(variable, os::Utf8(temp / "local"));
  const std::size_t lines = Host.LogTexts().size();

  EXPECT_EQ(unit::BrowserDataFolder(temp / "program"), temp / "program" / "CustomCache");
  EXPECT_TRUE(std::filesystem::is_directory(temp / "program" / "CustomCache"));
  EXPECT_EQ(Host.LogTexts().size(), lines);

  EXPECT_EQ(unit::BrowserDataFolder(temp / "locked"), temp / "local" / "Vornal" / "CustomCache");
  ASSERT_EQ(Host.LogTexts().size(), lines + 1);
  EXPECT_TRUE(Host.LogTexts().back().starts_with("CustomCache:" + os::Utf8(temp / "local" / "Vornal" / "CustomCache")))
      << Host.LogTexts().back();
  os::SetEnvironment(variable, before);
  std::filesystem::remove_all(temp);
}

TEST_F(RecordingTest, UnitStartupStartsOneLoaderBesideTheExecutable) {
  const auto folder = std::filesystem::path(vcl::ExeName()).parent_path();
  wv::TWVLoader* loader = wv::GlobalWebView2Loader;
  ASSERT_NE(loader, nullptr);
  EXPECT_EQ(loader->LoaderDllPath, (folder / "WebView2Loader_trq.dll").string());
  EXPECT_EQ(loader->UserDataFolder, (folder / "CustomCache").string());
  EXPECT_EQ(Browser().LoaderStarts, 1);

  unit::initialization();  // a second start-up does nothing
  EXPECT_EQ(wv::GlobalWebView2Loader, loader);
  EXPECT_EQ(Browser().LoaderStarts, 1);

  Open("6701-0001");
  unit::Finalization();  // not the last shut-down: the globals stay
  EXPECT_EQ(Consultation().TranID, "TXN-1");
  EXPECT_EQ(unit::FVN, "6701-0001");
}

}  // namespace
