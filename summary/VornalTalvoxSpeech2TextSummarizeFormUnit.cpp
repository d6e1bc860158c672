#include "summary/VornalTalvoxSpeech2TextSummarizeFormUnit.h"

#include <memory>
#include <stdexcept>
#include <vector>

#include "host/ApplicationDBPackage.h"
#include "host/ApplicationSupportPackage.h"
#include "platform/text/Text.h"
#include "platform/ui/Application.h"
#include "platform/ui/Backend.h"
#include "platform/ui/System.h"
#include "remote/Outbox.h"
#include "remote/Remote.h"
#include "utils/Glyphs.h"
#include "utils/VisitLookup.h"
#include "utils/VornalTalvoxUtilsUnit.h"

namespace VornalTalvoxSpeech2TextSummarizeFormUnit {

json::TDocument original_summary;
json::TDocument updated_summary;

namespace {
int counter = 0;
}

TVornalTalvoxSpeech2TextSummarizeForm::TVornalTalvoxSpeech2TextSummarizeForm(vcl::TComponent* AOwner)
    : vcl::TForm(AOwner) {
  using namespace vcl;
  Name = "VornalTalvoxSpeech2TextSummarizeForm";
  SetCaption("VornalTalvoxSpeech2TextSummarizeForm V.67.10.29");
  BorderStyle = TBorderStyle::bsSizeable;
  Position = TPosition::poMainFormCenter;
  Color = clBtnFace;
  Font = {"Tahoma", 13};
  SetClientSize(652, 515);

  const TFont headerFont{"Tahoma", 16, clWhite, true}, statusFont{"Tahoma", 13, clYellow, true},
      patientFont{"Tahoma", 16, clYellow, true};
  JvNavPanelHeader1 = Place<TJvNavPanelHeader>(
      this, "JvNavPanelHeader1", this,
      {.Caption = "Talvox summarize", .Height = 41, .Align = TAlign::alTop, .Font = headerFont});
  // The status line is right-justified, its right edge 11 px from the header's.
  Label1 = Place<TLabel>(this, "Label1", JvNavPanelHeader1,
                         {.Caption = "..", .Left = 652 - 11 - 200, .Top = 20, .Width = 200, .Height = 16,
                          .Anchors = akTop | akRight, .Font = statusFont});
  Label1->Alignment = TAlignment::taRightJustify;
  Label2 = Place<TLabel>(this, "Label2", JvNavPanelHeader1,
                         {.Caption = "...", .Left = 196, .Top = 14, .Width = 250, .Height = 19, .Font = patientFont});
  Panel1 = Place<TPanel>(this, "Panel1", this, {.Height = 41, .Align = TAlign::alBottom});
  Panel1->BevelInner = TBevelCut::bvRaised;
  Panel1->BevelOuter = TBevelCut::bvLowered;
  cxGroupBox1 = Place<TcxGroupBox>(this, "cxGroupBox1", this, {.Caption = "ข้อมูลสรุป", .Align = TAlign::alClient});

  // The four sections: a label ending just left of the memo column, then the memo.
  auto section = [this](const char* labelName, const char* caption, int labelLeft, const char* memoName, int top,
                        int tabOrder, TcxLabel*& label) {
    label = Place<TcxLabel>(this, labelName, cxGroupBox1,
                            {.Caption = caption, .Left = labelLeft, .Top = top + 1, .Width = 118 - labelLeft - 2, .Height = 17});
    auto* memo = Place<TcxMemo>(this, memoName, cxGroupBox1,
                                {.Left = 118, .Top = top, .Width = 502, .Height = 89, .TabOrder = tabOrder});
    memo->ScrollBars = TScrollStyle::ssVertical;
    return memo;
  };
  CCMemo = section("cxLabel1", "Chief complaint", 20, "CCMemo", 31, 0, cxLabel1);
  HPIMemo = section("cxLabel2", "HPI", 89, "HPIMemo", 126, 1, cxLabel2);
  DiagTextMemo = section("cxLabel3", "Diagtext", 62, "DiagTextMemo", 221, 2, cxLabel3);
  DoctorNoteMemo = section("cxLabel4", "Doctor Note", 41, "DoctorNoteMemo", 316, 3, cxLabel4);
  ActiveControl = CCMemo;

  // Both buttons keep their distance to the panel's right edge.
  cxButton1 = Place<TcxButton>(this, "cxButton1", Panel1,
                               {.Caption = "ปิด", .Left = 553, .Top = 6, .Width = 75, .Height = 25, .Anchors = akTop | akRight});
  cxButton1->SetGlyph(glyphs::Close);
  cxButton1->OnClick = Bind(this, &TVornalTalvoxSpeech2TextSummarizeForm::cxButton1Click);
  cxButton2 = Place<TcxButton>(this, "cxButton2", Panel1,
                               {.Caption = "นำข้อมูล ไปใช้", .Left = 424, .Top = 6, .Width = 123, .Height = 25,
                                .Anchors = akTop | akRight, .Enabled = false});
  cxButton2->SetGlyph(glyphs::Apply);
  cxButton2->OnClick = Bind(this, &TVornalTalvoxSpeech2TextSummarizeForm::cxButton2Click);

  OvstCDS = new TClientDataSet(this);
  OvstCDS->Name = "OvstCDS";
}

namespace {

using ApplicationDBPackage::ApplicationDB;
using ApplicationSupportPackage::ApplicationSupport;

const std::string NoDataText = "ไม่พบข้อมูล!!";
const std::string InProgressText = " ระบบกำลังเรียกข้อมูลอีก ครั้ง";
// Shown when the service keeps answering "in_progress" past the module's bound on the total wait.
const std::string SummaryTimedOutText = "ระบบยังสรุปข้อมูลไม่เสร็จภายในเวลาที่กำหนด กรุณาติดต่อผู้ดูแลระบบ";
const std::string SavedText = "บันทึกสำเร็จ!";
// After the saved text when the exchange service did not take the report: it waits in the outbox.
const std::string ReportWaitsText =
    "\r\nยังส่งรายงานสรุปไปยัง CRV Server ไม่สำเร็จ ระบบเก็บรายงานไว้และจะส่งให้อีกครั้งโดยอัตโนมัติ";
constexpr int PollWaitMs = 2000;

void ShowDialog(const std::string& text, vcl::TMsgDlgType type) { vcl::MessageDlg(text, type, vcl::mbOK, 0); }

// One section of a summary document: {key: text}.
json::TDocument Section(const char* key, const std::string& text) {
  json::TDocument section = json::TDocument::object();
  section[key] = text;
  return section;
}

// Empty or "-" once stripped: the doctor left the section out.
bool IsEmptySection(const vcl::TcxMemo& memo) {
  const std::string_view stripped = text::Trim(memo.Text());
  return stripped.empty() || stripped == "-";
}

// The first value of each item of the answer's "summary", by position; the items' keys are not read.
// Throws when the summary is missing, does not parse, is not a list, or holds an item without a value.
std::vector<std::string> ExtractValuesFromJSONArray(const remote::TAnswer& answer) {
  const json::TNode summary = remote::SummaryItems(answer);
  if (summary.IsNull()) throw std::runtime_error("the summary is missing or does not parse");
  VornalTalvoxUtilsUnit::LogDebug("doc:" + json::Write(summary.Value()));
  if (!summary.IsArray()) throw std::runtime_error("the summary is not a list of sections");
  std::vector<std::string> values;
  for (std::size_t i = 0; i < summary.Count(); ++i) {
    const json::TNode item = summary[i];
    if (!(item.IsObject() || item.IsArray()) || item.Count() == 0)
      throw std::runtime_error("summary item " + std::to_string(i) + " holds no section text");
    values.push_back(item.First().AsText());
  }
  return values;
}

// What both pushes do with the exchange service's answer: the done line is the call's own.
void ReportPush(const remote::TAnswer& answer, const std::string& title) {
  switch (answer.Outcome) {
    case remote::TOutcome::Invalid:
      VornalTalvoxUtilsUnit::DoShowErrorMessage(title, remote::ConnectionProblemText(title, answer.Text));
      break;
    case remote::TOutcome::Bad: VornalTalvoxUtilsUnit::DoShowErrorMessage(title, answer.Field("message")); break;
    case remote::TOutcome::NoStatus:
    case remote::TOutcome::Good: break;
  }
}

}  // namespace

void TVornalTalvoxSpeech2TextSummarizeForm::DoShowForm(const std::string& xVN, const std::string& xTranID,
                                                       const std::string& xToken, const std::string& xCRVToken) {
  const std::unique_ptr<TVornalTalvoxSpeech2TextSummarizeForm> form(
      vcl::CreateForm<TVornalTalvoxSpeech2TextSummarizeForm>(vcl::Application));
  form->SetVN(xVN);
  form->SetToken(xToken);
  form->SetCRVToken(xCRVToken);
  form->SetTranID(xTranID);
  form->ShowModal();
}

void TVornalTalvoxSpeech2TextSummarizeForm::cxButton1Click(TObject*) { Close(); }
void TVornalTalvoxSpeech2TextSummarizeForm::cxButton2Click(TObject*) { DoSaveData(); }

void TVornalTalvoxSpeech2TextSummarizeForm::SetTranID(const std::string& Value) {
  FTranID = Value;
  CallSummarizeData();
}
void TVornalTalvoxSpeech2TextSummarizeForm::SetToken(const std::string& Value) { FToken = Value; }
void TVornalTalvoxSpeech2TextSummarizeForm::SetCRVToken(const std::string& Value) { FCRVToken = Value; }

void TVornalTalvoxSpeech2TextSummarizeForm::SetVN(const std::string& Value) {
  FVN = Value;
  VornalTalvoxUtilsUnit::LogMessage("TVornalTalvoxSpeech2TextSummarizeForm:" + FVN);
  OvstCDS->SetData(ApplicationDB().Vornal_GetDataSet(VornalTalvoxUtilsUnit::VisitLookupSQL(FVN)));
  Label2->SetCaption("ชื่อ:" + OvstCDS->FieldByName("ptname").AsString() + " Q:" +
                     OvstCDS->FieldByName("oqueue").AsString());
}

void TVornalTalvoxSpeech2TextSummarizeForm::CallSummarizeData() {
  // Whatever fails here ends the fetch quietly; the window then opens in the state it has reached.
  try {
    const std::int64_t started = vcl::Backend().NowMs();
    for (;;) {
      const remote::TAnswer answer = remote::Summary(FTranID, FToken);
      if (!answer.Valid) return ShowDialog(NoDataText, vcl::TMsgDlgType::mtError);
      const std::string status = answer.Field("status");
      if (status == "completed") return CompleteSummary(answer);
      if (status != "in_progress") return ShowDialog(answer.Text, vcl::TMsgDlgType::mtError);

      Label1->SetCaption(status + InProgressText);
      cxButton2->SetEnabled(false);
      // The user-interface thread is blocked while we wait, so the wait has a bound.
      const std::int64_t waited = vcl::Backend().NowMs() - started;
      if (waited + PollWaitMs > VornalTalvoxUtilsUnit::ModuleSettings().SummaryMaxWaitMs)
        return ShowDialog(SummaryTimedOutText, vcl::TMsgDlgType::mtError);
      {
        vcl::TBusyCursor busy;
        vcl::Sleep(PollWaitMs);
      }
      vcl::Application->ProcessMessages();
    }
  } catch (...) {
  }
}

void TVornalTalvoxSpeech2TextSummarizeForm::CompleteSummary(const remote::TAnswer& answer) {
  cxButton2->SetEnabled(true);
  Label1->SetCaption("");
  const std::vector<std::string> values = ExtractValuesFromJSONArray(answer);
  std::string listText;
  for (const std::string& value : values) listText += value + "\r\n";
  VornalTalvoxUtilsUnit::LogMessage("ExtractValuesFromJSONArray:" + listText);
  VornalTalvoxUtilsUnit::LogMessage("ExtractValuesFromJSONArray Count:" + std::to_string(values.size()));
  if (values.empty()) return ShowDialog(NoDataText, vcl::TMsgDlgType::mtWarning);

  // The sections present fill their memos in order; a summary of fewer than four ends here.
  vcl::TcxMemo* const memos[] = {CCMemo, HPIMemo, DiagTextMemo, DoctorNoteMemo};
  for (std::size_t i = 0; i < std::size(memos); ++i) {
    if (i == values.size()) return;
    memos[i]->SetText(values[i]);
  }
  original_summary = json::TDocument::object();
  original_summary["summary"] = json::TDocument::array(
      {Section("cc", values[0]), Section("hpi", values[1]), Section("diag", values[2]), Section("note", values[3])});
  PushSummaryToCarivoOriginal();
}

void TVornalTalvoxSpeech2TextSummarizeForm::DoSaveData() {
  updated_summary = json::TDocument::object();
  json::TDocument sections = json::TDocument::array();

  if (!IsEmptySection(*CCMemo)) {
    sections.push_back(Section("cc", CCMemo->Text()));
    auto& screens = ApplicationSupport().TRQOPDScreenFrameList();
    // From the last entry to the first, so deleting an entry never moves one still to be visited.
    for (int i = screens.Count() - 1; i >= 0; --i) {
      rtti::TObject* screen = screens.Items(i);
      if (!screen) continue;
      std::string vn;
      try {
        vn = ApplicationSupport().GetRTTIObjectProperty(screen, "VN");
      } catch (...) {
        screens.Delete(i);  // a screen that cannot say which visit it shows is gone
        continue;
      }
      if (vn != FVN) continue;
      ApplicationSupport().ExecuteRTTIObjectMethod(screen, "AddCCText", {std::string(text::Trim(CCMemo->Text()))});
      if (!IsEmptySection(*HPIMemo)) {
        std::string hpi = HPIMemo->Text();
        if (!IsEmptySection(*DoctorNoteMemo)) hpi += "\n\r" + DoctorNoteMemo->Text();
        ApplicationSupport().ExecuteRTTIObjectMethod(screen, "AddHPIText", {hpi});
      }
    }
  }
  if (!IsEmptySection(*HPIMemo)) sections.push_back(Section("hpi", HPIMemo->Text()));
  if (!IsEmptySection(*DiagTextMemo)) {
    sections.push_back(Section("diag", DiagTextMemo->Text()));
    ApplicationDB().DoAddDiagText(FVN, DiagTextMemo->Text());
  }
  if (!IsEmptySection(*DoctorNoteMemo)) sections.push_back(Section("note", DoctorNoteMemo->Text()));
  updated_summary["summary"] = std::move(sections);

  const bool waits = PushSummaryToCarivo();
  ShowDialog(waits ? SavedText + ReportWaitsText : SavedText, vcl::TMsgDlgType::mtInformation);
  Close();
}

bool TVornalTalvoxSpeech2TextSummarizeForm::PushSummaryToCarivo() {
  const auto delivery = remote::outbox::Deliver(remote::AddSummaryEndpoint,
                                                remote::SummaryPushRequest(FTranID, FToken, updated_summary), FCRVToken);
  ReportPush(delivery.Answer, "CRV Server ! [addSummary]");
  return delivery.Kept;
}

bool TVornalTalvoxSpeech2TextSummarizeForm::PushSummaryToCarivoOriginal() {
  const auto delivery = remote::outbox::Deliver(remote::SummaryOrigEndpoint,
                                                remote::SummaryPushRequest(FTranID, FToken, original_summary), FCRVToken);
  ReportPush(delivery.Answer, "CRV Server ! [summaryOriginal]");
  return delivery.Kept;
}

const rtti::TRttiClass& TVornalTalvoxSpeech2TextSummarizeFormClass() {
  static const rtti::TRttiClass cls{
      "VornalTalvoxSpeech2TextSummarizeFormUnit",
      "TVornalTalvoxSpeech2TextSummarizeForm",
      typeid(TVornalTalvoxSpeech2TextSummarizeForm),
      {rtti::ClassMethod("DoShowForm", {"xVN", "xTranID", "xToken", "xCRVToken"},
                         &TVornalTalvoxSpeech2TextSummarizeForm::DoShowForm),
       rtti::Method("cxButton1Click", {"Sender"}, &TVornalTalvoxSpeech2TextSummarizeForm::cxButton1Click),
       rtti::Method("cxButton2Click", {"Sender"}, &TVornalTalvoxSpeech2TextSummarizeForm::cxButton2Click)},
      {}};
  return cls;
}

void initialization() {
  if (counter-- != 0) return;
  remote::outbox::Start();  // what earlier pushes left is sent once the host's message loop runs
}

void Finalization() {
  if (++counter != 0) return;
  remote::outbox::Stop();
  original_summary = json::TDocument();
  updated_summary = json::TDocument();
}

}  // namespace VornalTalvoxSpeech2TextSummarizeFormUnit
