// The summary window opened the way the recording window opens it: by the host's late-bound call
// through the class registry, on the headless platform with the fake host as the services' stand-in.
#pragma once

#include <array>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/Application.h"
#include "remote/Remote.h"
#include "summary/VornalTalvoxSpeech2TextSummarizeFormUnit.h"
#include "tests/support/ModuleFixture.h"
#include "tests/support/TestSettings.h"
#include "utils/VornalTalvoxUtilsUnit.h"

namespace summarytest {

using VornalTalvoxSpeech2TextSummarizeFormUnit::TVornalTalvoxSpeech2TextSummarizeForm;
using TDialog = std::pair<vcl::TMsgDlgType, std::string>;

inline const std::string QualifiedName =
    "VornalTalvoxSpeech2TextSummarizeFormUnit.TVornalTalvoxSpeech2TextSummarizeForm";
inline const std::string SummaryPath = "/talvox-api/vornal/v2/summary";
inline const std::string OrigPath = "/tlx/vornal/summaryOrig";
inline const std::string AddPath = "/tlx/vornal/addSummary";
inline const std::string MaxWaitKey = "SummaryMaxWaitMs";

inline const std::string VN = "V001", TranID = "T-1", Token = "tok-secret";
inline const std::string NoData = "ไม่พบข้อมูล!!";
inline const std::string InProgressCaption = "in_progress ระบบกำลังเรียกข้อมูลอีก ครั้ง";
inline const std::string TimedOut = "ระบบยังสรุปข้อมูลไม่เสร็จภายในเวลาที่กำหนด กรุณาติดต่อผู้ดูแลระบบ";
inline const std::string Saved = "บันทึกสำเร็จ!";
inline const std::string PatientLine = "ชื่อ:นายสมชาย ใจดี Q:12";

inline const std::string InProgress = R"({"status":"in_progress"})";
inline const std::string OK = R"({"status":"OK"})";
// Four sections with Thai text, quotes and a backslash, as the service writes them.
inline const std::string FourItems =
    R"([{"cc":"ไข้ 3 วัน"},{"hpi":"ไอ \"แห้ง\""},{"diag":"J00"},{"note":"นัด 1\\ สัปดาห์"}])";
inline const std::array<std::string, 4> FourTexts = {"ไข้ 3 วัน", "ไอ \"แห้ง\"", "J00", "นัด 1\\ สัปดาห์"};

inline std::string Completed(const std::string& summary) {
  return R"({"status":"completed","summary":)" + summary + "}";
}
inline std::string SummaryDocument(const std::string& items) { return R"({"summary":)" + items + "}"; }
inline std::string PushBody(const std::string& document) {
  return R"({"txnID":"T-1","vornal_token":"tok-secret","clientResponse":)" + document + "}";
}

// What the doctor sees when the window comes up.
struct TWindowState {
  std::array<std::string, 4> Memos;
  std::string Label1, Label2;
  bool ApplyEnabled = false;
  std::size_t Dialogs = 0, Posts = 0;
  std::int64_t At = 0;
};

class SummaryTest : public fakehost::TModuleTest {
protected:
  void SetUp() override {
    TModuleTest::SetUp();
    Host.SystemSettings["CRV_TLX_APIKEY"] = "tlx-key";
    VornalTalvoxUtilsUnit::Initvariables();
    ASSERT_TRUE(rtti::TRttiContext::Global().Register(
        VornalTalvoxSpeech2TextSummarizeFormUnit::TVornalTalvoxSpeech2TextSummarizeFormClass()));
    VornalTalvoxSpeech2TextSummarizeFormUnit::original_summary = json::TDocument();
    VornalTalvoxSpeech2TextSummarizeFormUnit::updated_summary = json::TDocument();
  }
  void TearDown() override {
    rtti::TRttiContext::Global().Unregister(
        VornalTalvoxSpeech2TextSummarizeFormUnit::TVornalTalvoxSpeech2TextSummarizeFormClass());
    TModuleTest::TearDown();
  }

  // The recording window's hand-off: the late-bound call with four text values.
  void Open(const std::string& vn = VN, const std::string& crvToken = "") {
    Host.ExecuteRTTIFunction(QualifiedName, "DoShowForm", {vn, TranID, Token, crvToken});
  }

  // Queues the doctor for the next modal showing: looks at the window, then does `act`.
  void Doctor(std::function<void(TVornalTalvoxSpeech2TextSummarizeForm&)> act = {}) {
    UI().ModalHandlers.push_back([this, act](vcl::TForm& form) {
      auto& window = dynamic_cast<TVornalTalvoxSpeech2TextSummarizeForm&>(form);
      Shown.push_back(State(window));
      if (act) act(window);
    });
  }

  TWindowState State(const TVornalTalvoxSpeech2TextSummarizeForm& w) {
    return {{w.CCMemo->Text(), w.HPIMemo->Text(), w.DiagTextMemo->Text(), w.DoctorNoteMemo->Text()},
            w.Label1->Caption(),
            w.Label2->Caption(),
            w.cxButton2->Enabled(),
            UI().Dialogs.size(),
            Host.Posts.size(),
            Now()};
  }

  // The summary window while it exists (hidden during the fetch), else null.
  static TVornalTalvoxSpeech2TextSummarizeForm* Window() {
    for (int i = 0; i < vcl::Screen->FormCount(); ++i)
      if (auto* w = dynamic_cast<TVornalTalvoxSpeech2TextSummarizeForm*>(vcl::Screen->Forms(i))) return w;
    return nullptr;
  }

  std::vector<std::string> PostPaths() const {
    std::vector<std::string> paths;
    for (const auto& p : Host.Posts) paths.push_back(p.Path);
    return paths;
  }
  std::vector<TDialog> DialogList(std::size_t from = 0) {
    std::vector<TDialog> list;
    for (std::size_t i = from; i < UI().Dialogs.size(); ++i) {
      const auto& d = UI().Dialogs[i];
      EXPECT_EQ(d.Buttons, vcl::mbOK) << d.Text;
      list.emplace_back(d.Type, d.Text);
    }
    return list;
  }

  // A visit screen of the window's visit, open in the host, so an apply has somewhere to write.
  fakehost::TFakeVisitScreen& OpenVisitScreen() {
    VisitScreens.push_back(std::make_unique<fakehost::TFakeVisitScreen>(VN));
    Host.Screens.push_back(VisitScreens.back().get());
    return *VisitScreens.back();
  }

  std::vector<TWindowState> Shown;
  std::vector<std::unique_ptr<fakehost::TFakeVisitScreen>> VisitScreens;
};

inline std::string Text(const json::TDocument& document) { return json::Write(document); }

// A host call as the table writes it.
inline std::string Render(const fakehost::TCall& call) {
  const auto& a = call.Args;
  if (call.Op == "TRQOPDScreenFrameList.Count") return "Count";
  if (call.Op == "TRQOPDScreenFrameList.Items") return "Items(" + a[0] + ")";
  if (call.Op == "TRQOPDScreenFrameList.Delete") return "Delete(" + a[0] + ")";
  if (call.Op == "GetRTTIObjectProperty") return a[0];
  if (call.Op == "ExecuteRTTIObjectMethod") return a[0] + "(" + a[1] + ")";
  if (call.Op == "DoAddDiagText") return "DoAddDiagText(" + a[0] + "|" + a[1] + ")";
  if (call.Op == "PostCurlWithContentType") return "Post(" + a[2] + ")";
  std::string all = call.Op + "(";
  for (const auto& arg : a) all += arg + "|";
  return all + ")";
}

}  // namespace summarytest
