// The recording window on the headless backend: the fake host answers the host calls and the
// posts, a loopback HTTPS stand-in answers the provider profile, and a stand-in summary window is
// reached by name like the real one.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/json/Json.h"
#include "platform/ui/System.h"
#include "remote/Remote.h"
#include "recording/VornalTalvoxSpeech2TextViewFormUnit.h"
#include "tests/support/ModuleFixture.h"
#include "tests/support/TestHttps.h"
#include "tests/support/TestSettings.h"
#include "utils/VisitLookup.h"
#include "utils/VornalTalvoxUtilsUnit.h"

namespace recordingtest {

namespace unit = VornalTalvoxSpeech2TextViewFormUnit;

// The recording window's consultation as the module holds it (an empty one before the first).
inline const consultation::TConsultation& Consultation() {
  static const consultation::TConsultation none("");
  const auto c = consultation::Recording();
  return c ? *c : none;
}
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using unit::TVornalTalvoxSpeech2TextViewForm;
using TAlerts = std::vector<std::pair<std::string, std::string>>;

inline const std::string LastVNKey = "TVornalTalvoxSpeech2TextViewForm:LastVN";
inline const std::string LastSummaryKey = "TVornalTalvoxSpeech2TextViewForm:LastSummary";
inline const std::string LastNameKey = "TVornalTalvoxSpeech2TextViewForm:LastName";
inline const std::string TxnPath = "/tlx/vornal/getTxnID";
inline const std::string RecorderPath = "/talvox-api/vornal/recorder-screen";
inline const std::string StopPath = "/talvox-api/vornal/stop-recorder";
inline const std::string ProviderHost = "provider.vornal.test";

inline const std::string GoodProfile = R"({"message":"OK","data":{"provider_id":"PRV-77"}})";
inline const std::string GoodTxn = R"({"status":"OK","result":{"txnID":"TXN-1","vornal_token":"session-token-1"}})";
inline const std::string PageUrl = "https://rec.talvox.test/recorder/TXN-1";
inline const std::string GoodPage = R"({"status":"completed","web_url":"https://rec.talvox.test/recorder/TXN-1"})";
inline const std::string PatientName = "นายสมชาย ใจดี";  // the fake host's default visit row: queue 12
inline const std::string Question = "คุณต้องการบันทึกข้อมูล เสียงของผู้รับบริการ \n\r";
inline const std::string LoaderFailedText = "ไม่สามารถเปิดหน้าบันทึกเสียงได้ เพราะโหลดโปรแกรมแสดงหน้าเว็บไม่สำเร็จ\n";
inline const std::string QuestionEnd = " ก่อนใช่หรือไม่";

// --- the summary window as the recording window reaches it: by name, shown modally ---------------

struct THandOff {
  std::vector<std::string> Args;
  std::int64_t AtMs;
};
inline std::vector<THandOff> handOffs;
// What the doctor does while the summary is being fetched, before its window shows.
inline std::function<void()> whileSummarising;
// Where the stand-in leaves the consultation when it closes: applied, as after the doctor's apply,
// or pending, as after a fetch that failed.
inline consultation::TState summaryEnds = consultation::TState::Applied;
// The stand-in's opening fails as the real window's visit lookup may.
inline bool summaryOpeningFails = false;

class TSummaryStandIn : public vcl::TForm {
public:
  using vcl::TForm::TForm;
  static void DoShowForm(const std::string& xVN, const std::string& xTranID, const std::string& xToken,
                         const std::string& xCRVToken) {
    handOffs.push_back({{xVN, xTranID, xToken, xCRVToken}, vcl::Headless().NowMs()});
    if (summaryOpeningFails) throw std::runtime_error("no column ptname");
    if (whileSummarising) whileSummarising();
    const auto c = consultation::OfTransaction(xVN, xTranID, xToken, xCRVToken);
    c->MoveTo(consultation::TState::Summarising);
    std::unique_ptr<TSummaryStandIn> form(vcl::CreateForm<TSummaryStandIn>(vcl::Application));
    form->ShowModal();
    c->MoveTo(summaryEnds);
  }
};

inline const rtti::TRttiClass& SummaryStandInClass() {
  static const rtti::TRttiClass cls{
      "VornalTalvoxSpeech2TextSummarizeFormUnit",
      "TVornalTalvoxSpeech2TextSummarizeForm",
      typeid(TSummaryStandIn),
      {rtti::ClassMethod("DoShowForm", {"xVN", "xTranID", "xToken", "xCRVToken"}, &TSummaryStandIn::DoShowForm)},
      {}};
  return cls;
}

// --- the provider identity service: answers the profile GET over loopback HTTPS -----------------------

class TProviderService {
public:
  TProviderService() {
    SetAnswer(200, GoodProfile);
    FServer.Start();
  }
  std::string ConnectTo() const { return FServer.ConnectTo(ProviderHost); }
  void SetAnswer(int status, std::string body) { FServer.On("GET", "*", {.Status = status, .Body = std::move(body)}); }
  std::vector<testhttps::TReceived> Received() { return FServer.Received(); }

private:
  testhttps::TServer FServer;
};

// --- fixture ------------------------------------------------------------------------------------------

class RecordingTest : public fakehost::TModuleTest {
protected:
  void SetUp() override {
    TModuleTest::SetUp();
    Settings = std::make_unique<testsettings::TScope>();
    testsettings::TScope::Set("CaFile", testhttps::Pki().CaFile.string());
    testsettings::TScope::Set("ConnectTo", Provider.ConnectTo());
    testsettings::TScope::Set("ProviderClientId", testsettings::ClientId);
    testsettings::TScope::Set("ProviderSecretKey", testsettings::SecretKey);

    Host.SystemSettings["CRV_TLX_APIKEY"] = "talvox-key-1";
    Host.ProviderToken = "provider-token-1";
    Host.PostAnswers[TxnPath] = {GoodTxn};
    Host.PostAnswers[RecorderPath] = {GoodPage};
    UI().WorkAreaRect = {100, 0, 1920, 1000};

    handOffs.clear();
    whileSummarising = nullptr;
    summaryEnds = consultation::TState::Applied;
    summaryOpeningFails = false;
    ASSERT_TRUE(rtti::TRttiContext::Global().Register(SummaryStandInClass()));

    // The package's start-up order for these units.
    Browser().LoaderStart = LoaderStart();
    VornalTalvoxUtilsUnit::initialization();
    wv::WVLoaderUnit::initialization();
    wv::WVLibFunctionsUnit::initialization();
    unit::initialization();
  }

  void TearDown() override {
    unit::Finalization();
    wv::WVLibFunctionsUnit::Finalization();
    wv::WVLoaderUnit::Finalization();
    VornalTalvoxUtilsUnit::Finalization();
    rtti::TRttiContext::Global().Unregister(SummaryStandInClass());
    Settings.reset();
    TModuleTest::TearDown();
  }

  virtual wv::THeadlessBrowser::TStart LoaderStart() { return wv::THeadlessBrowser::TStart::Ready; }

  static void Open(const std::string& vn) { TVornalTalvoxSpeech2TextViewForm::DoShowForm(vn); }

  static std::vector<TVornalTalvoxSpeech2TextViewForm*> Windows() {
    std::vector<TVornalTalvoxSpeech2TextViewForm*> found;
    for (int i = 0; i < vcl::Screen->FormCount(); ++i)
      if (auto* w = dynamic_cast<TVornalTalvoxSpeech2TextViewForm*>(vcl::Screen->Forms(i))) found.push_back(w);
    return found;
  }
  static TVornalTalvoxSpeech2TextViewForm* Window() {
    auto all = Windows();
    return all.empty() ? nullptr : all.front();
  }

  // Runs the loop a millisecond at a time until no recording window is left; the time then, or
  // nothing when one is still open at `limitMs`.
  std::optional<std::int64_t> FreedWithin(std::int64_t limitMs) {
    for (UI().RunFor(0); Now() <= limitMs; UI().RunFor(1))
      if (!Window()) return Now();
    return std::nullopt;
  }

  // Remembers, in the fake host's call list, when a window is destroyed.
  void MarkDestruction(TVornalTalvoxSpeech2TextViewForm* w, bool* destroyed = nullptr) {
    w->OnDestroy = [this, destroyed](rtti::TObject*) {
      Host.Calls.push_back({"(window destroyed)", {}});
      if (destroyed) *destroyed = true;
    };
  }

  // Index of the first recorded call at or after `from` that fits; -1 when none does.
  std::ptrdiff_t IndexWhere(const std::function<bool(const fakehost::TCall&)>& fits, std::size_t from = 0) const {
    for (std::size_t i = from; i < Host.Calls.size(); ++i)
      if (fits(Host.Calls[i])) return static_cast<std::ptrdiff_t>(i);
    return -1;
  }
  // ... with this name and, when given, this first argument.
  std::ptrdiff_t CallIndex(const std::string& op, const std::string& firstArg = {}, std::size_t from = 0) const {
    return IndexWhere(
        [&](const fakehost::TCall& c) {
          return c.Op == op && (firstArg.empty() || (!c.Args.empty() && c.Args[0] == firstArg));
        },
        from);
  }

  std::vector<std::string> PostPaths() const {
    std::vector<std::string> paths;
    for (const auto& p : Host.Posts) paths.push_back(p.Path);
    return paths;
  }
  std::vector<const fakehost::TPost*> PostsTo(const std::string& path) const {
    std::vector<const fakehost::TPost*> posts;
    for (const auto& p : Host.Posts)
      if (p.Path == path) posts.push_back(&p);
    return posts;
  }
  std::string UserVariable(const std::string& key) const {
    auto it = Host.UserVariables.find(key);
    return it == Host.UserVariables.end() ? std::string() : it->second;
  }
  bool Logged(const std::string& text, const std::string& level = "message") const {
    const auto lines = Host.LogTexts(level);
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }

  TProviderService Provider;
  std::unique_ptr<testsettings::TScope> Settings;
};

}  // namespace recordingtest
