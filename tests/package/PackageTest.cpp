// The module package as a host sees it: loaded with the system loader, its table read, its types
// registered, started and stopped by its plain C entry points.
#include <functional>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "package/PackageInfo.h"
#include "platform/os/Os.h"
#include "tests/support/ModuleFixture.h"

namespace {

// The unit name, a dot and the class name, as the table's Types give them in two fields; FindType
// and Invoke take this joined form. A change of a unit's or a class's name must be repeated here.
constexpr const char* SummaryClass = "VornalTalvoxSpeech2TextSummarizeFormUnit.TVornalTalvoxSpeech2TextSummarizeForm";
constexpr const char* RecordingClass = "VornalTalvoxSpeech2TextViewFormUnit.TVornalTalvoxSpeech2TextViewForm";

// Each test gets the package loaded and its classes registered but not started: the tests call
// Init and Fini themselves, because the counting of those calls is part of what they check.
class PackageTest : public fakehost::TModuleTest {
protected:
  // The asserts leave this method at the first failure, so a library that does not load, or lacks
  // an entry point, leaves Table null, and TearDown relies on that.
  void SetUp() override {
    TModuleTest::SetUp();
    Package = std::make_unique<os::TLibrary>(os::PathFromUtf8(VORNAL_PACKAGE_PATH));
    ASSERT_TRUE(Package->Loaded()) << Package->Error();
    auto get = reinterpret_cast<TGetPackageInfoTable>(Package->Symbol("GetPackageInfoTable"));
    Init = reinterpret_cast<TInitialize>(Package->Symbol("Initialize"));
    Fini = reinterpret_cast<TFinalize>(Package->Symbol("Finalize"));
    LastError = reinterpret_cast<TGetPackageLastError>(Package->Symbol("GetPackageLastError"));
    ASSERT_TRUE(get && Init && Fini && LastError);
    Table = get();
    ASSERT_NE(Table, nullptr);
    // The table hands out its class descriptions as untyped pointers, and the cast below is right
    // only when both sides lay out TRttiClass alike. So the layout names are compared before the
    // first description is touched.
    ASSERT_STREQ(Table->TypeInfoAbi, rtti::TypeInfoAbi());
    for (uint32_t i = 0; i < Table->TypeCount; ++i)
      ASSERT_TRUE(Registry().Register(*static_cast<const rtti::TRttiClass*>(Table->Types[i].TypeInfo)));
  }
  // Taken down in the reverse order of SetUp. The class descriptions are reached through the
  // library's own table, so they leave the registry before the library is released; the other way
  // round, this loop would read a table that is gone.
  void TearDown() override {
    if (Table)
      for (uint32_t i = 0; i < Table->TypeCount; ++i)
        Registry().Unregister(*static_cast<const rtti::TRttiClass*>(Table->Types[i].TypeInfo));
    Package.reset();
    TModuleTest::TearDown();
  }
  static rtti::TRttiContext& Registry() { return rtti::TRttiContext::Global(); }
  // The platform again, with another browser runtime.
  static void Restart(std::unique_ptr<wv::TBrowserBackend> browser) {
    // The running platform goes down before the next one comes up. The headless services fill in
    // everything but the browser, which is replaced even when the argument is null: that is how a
    // host without a browser is made.
    vcl::ShutdownPlatform();
    auto services = vcl::HeadlessServices();
    services.Browser = std::move(browser);
    vcl::InitPlatform(std::move(services));
  }

  // Holds the library open. Table and the four function pointers below come out of it and are of
  // use only as long as it is held.
  std::unique_ptr<os::TLibrary> Package;
  const TPackageInfoTable* Table = nullptr;
  TInitialize Init = nullptr;
  TFinalize Fini = nullptr;
  TGetPackageLastError LastError = nullptr;
};

// A browser runtime that cannot start, as on a machine without one.
class TMissingRuntime : public wv::THeadlessBrowser {
public:
  // Everything else stays as in the headless browser; only the start of the loader fails. The text
  // thrown here is expected again at the end of what LastError returns.
  void StartLoader(wv::TWVLoader&) override { throw std::runtime_error("no browser runtime on this machine"); }
};

TEST_F(PackageTest, TableListsUnitsInStartUpOrderAndTheTwoWindowClasses) {
  // Size and version are compared with the header this test was built with, since the fields read
  // afterwards sit where that header puts them.
  EXPECT_EQ(Table->StructSize, sizeof(TPackageInfoTable));
  EXPECT_EQ(Table->Version, VORNAL_PACKAGE_TABLE_VERSION);
  std::vector<std::string> units;
  for (uint32_t i = 0; i < Table->UnitCount; ++i) units.emplace_back(Table->Units[i].UnitName);
  // The order matters to the failure test below: WVLoaderUnit stands before the recording window's
  // unit, so it has already started when that one fails and has to be shut down again.
  EXPECT_EQ(units, (std::vector<std::string>{
                       "SysInit", "VornalTalvoxUtilsUnit", "VornalTalvoxSpeech2TextSummarizeFormUnit", "WVLoaderUnit",
                       "WVLibFunctionsUnit", "VornalTalvoxSpeech2TextViewFormUnit", "VornalTalvoxAIModulePackage"}));
  ASSERT_EQ(Table->TypeCount, 2u);
  EXPECT_EQ(std::string(Table->Types[0].UnitName) + "." + Table->Types[0].ClassName, RecordingClass);
  EXPECT_EQ(std::string(Table->Types[1].UnitName) + "." + Table->Types[1].ClassName, SummaryClass);
  // A second list with its own count and order: four names here against the seven units above, so
  // the one cannot be derived from the other by position.
  std::vector<std::string> names(Table->UnitNames, Table->UnitNames + Table->UnitNameCount);
  EXPECT_EQ(names, (std::vector<std::string>{"VornalTalvoxUtilsUnit", "SysInit", "VornalTalvoxSpeech2TextViewFormUnit",
                                             "VornalTalvoxSpeech2TextSummarizeFormUnit"}));
}

TEST_F(PackageTest, StartUpWorksOnceAndShutDownOnlyAtTheLastCall) {
  // Start-ups are counted, and two calls of Init need two of Fini. The count goes 1, 2, 1, 0: the
  // loader is made at the first step and freed at the last, and the two steps between leave the
  // same pointer in place.
  EXPECT_EQ(Init(), 0);
  ASSERT_NE(wv::GlobalWebView2Loader, nullptr);
  wv::TWVLoader* loader = wv::GlobalWebView2Loader;
  EXPECT_EQ(Browser().LoaderStarts, 1);
  EXPECT_TRUE(loader->UserDataFolder.ends_with("CustomCache"));

  EXPECT_EQ(Init(), 0);  // a second start-up does no work: no second loader
  EXPECT_EQ(wv::GlobalWebView2Loader, loader);
  EXPECT_EQ(Browser().LoaderStarts, 1);

  EXPECT_EQ(Fini(), 0);  // not the last shut-down: everything stays
  EXPECT_EQ(wv::GlobalWebView2Loader, loader);
  EXPECT_EQ(Fini(), 0);
  EXPECT_EQ(wv::GlobalWebView2Loader, nullptr);
}

TEST_F(PackageTest, AFailingUnitStopsTheStartUpAndTheUnitsStartedBeforeItAreShutDown) {
  // Browser is a function and not a ready object because a unique_ptr cannot be copied out of the
  // constant table; each case makes its own runtime when its turn comes.
  struct TCase {
    const char* Name;
    std::function<std::unique_ptr<wv::TBrowserBackend>()> Browser;
    const char* Why;
  };
  const TCase cases[] = {
      {"the runtime cannot start", [] { return std::make_unique<TMissingRuntime>(); },
       "no browser runtime on this machine"},
      {"the host installed no browser", [] { return nullptr; }, "no browser backend is installed on the platform"},
  };
  for (const auto& c : cases) {
    Restart(c.Browser());
    EXPECT_NE(Init(), 0) << c.Name;
    // The whole message is compared: a fixed part naming the unit that failed, then the text of
    // the error itself, such as "no browser runtime on this machine". The host's only way to the
    // reason is this text, as Init returns just a number.
    EXPECT_EQ(LastError(), "the start-up of the unit VornalTalvoxSpeech2TextViewFormUnit failed: " + std::string(c.Why))
        << c.Name;
    EXPECT_EQ(wv::GlobalWebView2Loader, nullptr) << c.Name;  // the loader unit, started before, freed it

    // Everything is as before the call: one start-up and one shut-down do the whole work again.
    Restart(std::make_unique<wv::THeadlessBrowser>());
    EXPECT_EQ(Init(), 0) << c.Name;
    // A start-up that works also clears the message the failed one left.
    EXPECT_STREQ(LastError(), "") << c.Name;
    // Browser() is by now the runtime installed by the second Restart, so the 1 counts this
    // start-up alone.
    EXPECT_EQ(Browser().LoaderStarts, 1) << c.Name;  // the failed unit's counter is back at its start
    ASSERT_NE(wv::GlobalWebView2Loader, nullptr) << c.Name;
    EXPECT_EQ(Fini(), 0) << c.Name;
    EXPECT_EQ(wv::GlobalWebView2Loader, nullptr) << c.Name;  // the loader unit's counter too
  }
}

TEST_F(PackageTest, ShutDownRunsOnlyWhatAStartUpStarted) {
  EXPECT_EQ(Fini(), 0);  // nothing started: no unit runs
  Restart(std::make_unique<TMissingRuntime>());
  EXPECT_NE(Init(), 0);
  EXPECT_EQ(Fini(), 0);  // after a failed start-up: nothing left to stop
  // The failed Init had set a message; the shut-down that found nothing to do cleared it.
  EXPECT_STREQ(LastError(), "");

  Restart(std::make_unique<wv::THeadlessBrowser>());
  ASSERT_EQ(Init(), 0);
  // Had the two surplus calls of Fini taken a counter below zero, say to -2, this Init would only
  // have raised it to -1 and made no loader.
  ASSERT_NE(wv::GlobalWebView2Loader, nullptr);  // the shut-downs above left no counter behind
  EXPECT_EQ(Fini(), 0);
  EXPECT_EQ(wv::GlobalWebView2Loader, nullptr);
  EXPECT_EQ(Fini(), 0);  // a second one has nothing to stop
}

TEST_F(PackageTest, TheRecordingWindowPublishesItsEventHandlers) {
  const rtti::TRttiClass* recording = Registry().FindType(RecordingClass);
  ASSERT_NE(recording, nullptr);
  struct THandler {
    const char* Name;
    std::vector<std::string> Parameters;
  };
  const THandler handlers[] = {
      {"cxButton1Click", {"Sender"}},
      {"WVBrowser1AfterCreated", {"Sender"}},
      {"WVBrowser1InitializationError", {"Sender", "aErrorCode", "aErrorMessage"}},
      {"Timer1Timer", {"Sender"}},
      {"cxButton2Click", {"Sender"}},
      {"FormShow", {"Sender"}},
      {"Timer2Timer", {"Sender"}},
      {"FormClose", {"Sender", "Action"}},
      {"FormCreate", {"Sender"}},
      {"Timer3Timer", {"Sender"}},
  };
  // Class methods are left out, and the rest is kept in the order of the class description.
  // Comparing the whole list at the end also catches a handler that was added or moved, which
  // looking up each name would miss.
  std::vector<std::string> listed;
  for (const auto& m : recording->Methods)
    if (!m.IsClassMethod) listed.push_back(m.Name);
  std::vector<std::string> expected;
  for (const auto& h : handlers) {
    expected.emplace_back(h.Name);
    const rtti::TRttiMethod* m = recording->FindMethod(h.Name);
    ASSERT_NE(m, nullptr) << h.Name;
    std::vector<std::string> names;
    for (const auto& p : m->Parameters) names.push_back(p.Name);
    EXPECT_EQ(names, h.Parameters) << h.Name;
  }
  EXPECT_EQ(listed, expected);
}

TEST_F(PackageTest, WindowsAreFoundByQualifiedNameWithTheirParameters) {
  const rtti::TRttiClass* summary = Registry().FindType(SummaryClass);
  ASSERT_NE(summary, nullptr);
  const rtti::TRttiMethod* show = summary->FindMethod("DoShowForm");
  ASSERT_NE(show, nullptr);
  EXPECT_TRUE(show->IsClassMethod);
  std::vector<std::string> params;
  for (const auto& p : show->Parameters) {
    EXPECT_EQ(p.Kind, rtti::TTypeKind::String) << p.Name;
    params.push_back(p.Name);
  }
  // The order counts as much as the names, because Invoke is given a plain list of values without
  // names.
  EXPECT_EQ(params, (std::vector<std::string>{"xVN", "xTranID", "xToken", "xCRVToken"}));

  const rtti::TRttiClass* recording = Registry().FindType(RecordingClass);
  ASSERT_NE(recording, nullptr);
  ASSERT_NE(recording->FindMethod("DoShowForm"), nullptr);
  EXPECT_EQ(recording->FindMethod("DoShowForm")->Parameters.size(), 1u);
  EXPECT_EQ(recording->FindMethod("DoShowForm")->Parameters[0].Name, "xVN");
}

TEST_F(PackageTest, BadCallsByNameAreRefusedClearly) {
  // Four strings, as DoShowForm of the summary window takes them, so the first two calls can be
  // refused only for the wrong name.
  const std::vector<rtti::TValue> four{std::string("vn"), std::string("t"), std::string("k"), std::string("")};
  auto noClass = Registry().Invoke("VornalTalvoxSpeech2TextSummarizeFormUnit.TNoSuchForm", "DoShowForm", four);
  EXPECT_EQ(noClass.Status, rtti::TInvokeStatus::NoSuchClass);
  EXPECT_NE(noClass.Error.find("TNoSuchForm"), std::string::npos);
  // Two letters of DoShowForm are swapped: a near miss must not find the method.
  auto noMethod = Registry().Invoke(SummaryClass, "DoShowFrom", four);
  EXPECT_EQ(noMethod.Status, rtti::TInvokeStatus::NoSuchMethod);
  EXPECT_NE(noMethod.Error.find("DoShowFrom"), std::string::npos);
  // Both names are right here, and one value is given where four are needed; the error has to say
  // how many are expected.
  auto wrongCount = Registry().Invoke(SummaryClass, "DoShowForm", std::vector<rtti::TValue>{std::string("vn")});
  EXPECT_EQ(wrongCount.Status, rtti::TInvokeStatus::WrongArguments);
  EXPECT_NE(wrongCount.Error.find("4 argument"), std::string::npos);
}

}  // namespace
