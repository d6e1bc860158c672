#include "summary/VornalTalvoxSpeech2TextSummarizeFormUnit.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "host/ApplicationDBPackage.h"
#include "host/ApplicationSupportPackage.h"
#include "platform/text/Text.h"
#include "platform/ui/Application.h"
#include "platform/ui/System.h"
#include "remote/Failure.h"
#include "remote/Outbox.h"
#include "remote/Remote.h"
#include "summary/SummarySections.h"
#include "utils/Glyphs.h"
#include "utils/VisitLookup.h"
#include "utils/VornalTalvoxUtilsUnit.h"

namespace VornalTalvoxSpeech2TextSummarizeFormUnit {

json::TDocument original_summary;
json::TDocument updated_summary;

namespace {
int counter = 0;
}  // namespace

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
                         {.Caption = "..",
                          .Left = 652 - 11 - 200,
                          .Top = 20,
                          .Width = 200,
                          .Height = 16,
                          .Anchors = akTop | akRight,
                          .Font = statusFont});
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
    label = Place<TcxLabel>(
        this, labelName, cxGroupBox1,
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
  cxButton1 =
      Place<TcxButton>(this, "cxButton1", Panel1,
                       {.Caption = "ปิด", .Left = 553, .Top = 6, .Width = 75, .Height = 25, .Anchors = akTop | akRight});
  cxButton1->SetGlyph(glyphs::Close);
  cxButton1->OnClick = Bind(this, &TVornalTalvoxSpeech2TextSummarizeForm::cxButton1Click);
  cxButton2 = Place<TcxButton>(this, "cxButton2", Panel1,
                               {.Caption = "นำข้อมูล ไปใช้",
                                .Left = 424,
                                .Top = 6,
                                .Width = 123,
                                .Height = 25,
                                .Anchors = akTop | akRight,
                                .Enabled = false});
  cxButton2->SetGlyph(glyphs::Apply);
  cxButton2->OnClick = Bind(this, &TVornalTalvoxSpeech2TextSummarizeForm::cxButton2Click);
  // Closes without applying or throwing away: the summary waits for the next opening of the visit.
  cxButton3 = Place<TcxButton>(this, "cxButton3", Panel1,
                               {.Caption = "เก็บไว้ก่อน",
                                .Left = 318,
                                .Top = 6,
                                .Width = 100,
                                .Height = 25,
                                .Anchors = akTop | akRight,
                                .Enabled = false});
  cxButton3->Hint = "ปิดหน้าต่างโดยเก็บสรุปไว้ เรียกได้อีกครั้งเมื่อเปิดการบันทึกเสียงของ VN นี้";
  cxButton3->OnClick = Bind(this, &TVornalTalvoxSpeech2TextSummarizeForm::KeepForLaterClick);

  OvstCDS = new TClientDataSet(this);
  OvstCDS->Name = "OvstCDS";

  for (TcxMemo* memo : {CCMemo, HPIMemo, DiagTextMemo, DoctorNoteMemo})
    memo->OnChange = [this](TObject*) { SectionsChanged(); };

  const auto settings = VornalTalvoxUtilsUnit::ModuleSettingsOrDefaults();
  if (settings.EditMarks) AddEditMarks();
  if (settings.KeyboardShortcuts) UseKeyboard();
  if (settings.AskBeforeDiscard) OnCloseQuery = [this](TObject* s, bool& canClose) { FormCloseQuery(s, canClose); };
  // The design size is the smallest, unless the screen is smaller still.
  MinClientWidth = 652;
  MinClientHeight = 515;
  FSectionsBuilt = true;
}

namespace {
// The sections as designed: the first memo's top, a memo's height and the step from one to the
// next, in a group box of the design's height; memos keep 32 px to the box's right edge.
constexpr int DesignGroupHeight = 515 - 41 - 41, FirstMemoTop = 31, MemoHeight = 89, MemoStep = 95;
constexpr int MemoLeft = 118, MemoRightGap = 652 - 118 - 502, SmallestMemoHeight = 36;
}  // namespace

void TVornalTalvoxSpeech2TextSummarizeForm::SetBounds(int left, int top, int width, int height) {
  vcl::TForm::SetBounds(left, top, width, height);
  if (FSectionsBuilt) LayOutSections();
}

void TVornalTalvoxSpeech2TextSummarizeForm::LayOutSections() {
  const int change = (cxGroupBox1->Height() - DesignGroupHeight) / 4;
  const int height = std::max(SmallestMemoHeight, MemoHeight + change), step = height + MemoStep - MemoHeight;
  const int width = std::max(120, cxGroupBox1->Width() - MemoLeft - MemoRightGap);
  vcl::TcxMemo* const memos[] = {CCMemo, HPIMemo, DiagTextMemo, DoctorNoteMemo};
  vcl::TcxLabel* const labels[] = {cxLabel1, cxLabel2, cxLabel3, cxLabel4};
  for (std::size_t i = 0; i < 4; ++i) {
    const int top = FirstMemoTop + static_cast<int>(i) * step;
    memos[i]->SetBounds(MemoLeft, top, width, height);
    labels[i]->SetBounds(labels[i]->Left(), top + 1, labels[i]->Width(), labels[i]->Height());
    if (vcl::TcxLabel* mark = Sections[i].Mark) mark->SetBounds(mark->Left(), top + 20, mark->Width(), mark->Height());
    if (vcl::TcxButton* revert = Sections[i].Revert)
      revert->SetBounds(revert->Left(), top + 38, revert->Width(), revert->Height());
  }
}

namespace {
const std::string EditedMarkText = "(แก้ไขแล้ว)";
const std::string RevertText = "คืนค่า";
const std::string RevertHint = "คืนข้อความเดิมจากระบบ";
const vcl::TShortCut RevertKey{'R', vcl::ssCtrl};
const vcl::TShortCut ApplyKey{vcl::KeyReturn, vcl::ssCtrl};
const std::string DiscardQuestion = "ยังไม่ได้นำข้อมูลสรุปไปใช้ ต้องการปิดหน้าต่างและทิ้งข้อมูลสรุปนี้หรือไม่";
// The status line of a summary applied in part before.
const std::string WrittenText = "นำไปใช้แล้ว: ";
}  // namespace

void TVornalTalvoxSpeech2TextSummarizeForm::AddEditMarks() {
  using namespace vcl;
  TcxMemo* const memos[] = {CCMemo, HPIMemo, DiagTextMemo, DoctorNoteMemo};
  const TFont markFont{"Tahoma", 11, 0x0000A0, true};  // dark red, small
  const std::string keyText = " (" + ShortCutToText(RevertKey) + ")";
  for (std::size_t i = 0; i < Sections.size(); ++i) {
    TcxMemo* memo = memos[i];
    TSectionEdits& s = Sections[i];
    s.Memo = memo;
    // Under the section's label, right-aligned with it at the memo column.
    s.Mark = Place<TcxLabel>(this, memo->Name + "Edited", cxGroupBox1,
                             {.Caption = EditedMarkText,
                              .Left = 4,
                              .Top = memo->Top() + 20,
                              .Width = 112,
                              .Height = 15,
                              .Visible = false,
                              .Font = markFont});
    s.Mark->Alignment = TAlignment::taRightJustify;
    s.Revert = Place<TcxButton>(
        this, memo->Name + "Revert", cxGroupBox1,
        {.Caption = RevertText, .Left = 56, .Top = memo->Top() + 38, .Width = 60, .Height = 22, .Visible = false});
    s.Revert->Hint = RevertHint + keyText;
    s.Revert->OnClick = [this, i](TObject*) { RevertSection(i); };
    s.Menu = new TPopupMenu(this);
    s.Menu->Name = memo->Name + "Menu";
    s.Menu->Items.push_back({RevertHint, RevertKey, [this, i](TObject*) { RevertSection(i); }, false});
    memo->PopupMenu = s.Menu;
  }
}

void TVornalTalvoxSpeech2TextSummarizeForm::UseKeyboard() {
  cxButton1->Cancel = true;  // Escape closes, with the question when a summary would be lost
  cxButton2->Default = true;
  cxButton2->ShortCut = ApplyKey;
  cxButton2->Hint = cxButton2->Caption() + " (" + vcl::ShortCutToText(ApplyKey) + ")";
}

TVornalTalvoxSpeech2TextSummarizeForm::~TVornalTalvoxSpeech2TextSummarizeForm() = default;

const std::string& TVornalTalvoxSpeech2TextSummarizeForm::ServiceText(std::size_t section) const {
  return FServiceTexts.at(section);
}

bool TVornalTalvoxSpeech2TextSummarizeForm::Edited(std::size_t section) const {
  return FHasSummary && Sections.at(section).Memo && Sections[section].Memo->Text() != ServiceText(section);
}

void TVornalTalvoxSpeech2TextSummarizeForm::UpdateEditMarks() {
  for (std::size_t i = 0; i < Sections.size(); ++i) {
    TSectionEdits& s = Sections[i];
    if (!s.Memo) continue;
    const bool edited = Edited(i);
    s.Mark->SetVisible(edited);
    s.Revert->SetVisible(edited);
    s.Menu->Items[0].Enabled = edited;
  }
}

void TVornalTalvoxSpeech2TextSummarizeForm::SectionsChanged() {
  UpdateApply();
  UpdateEditMarks();
}

void TVornalTalvoxSpeech2TextSummarizeForm::RevertSection(std::size_t section) {
  TSectionEdits& s = Sections.at(section);
  if (!s.Memo || !FHasSummary) return;
  s.Memo->SetText(ServiceText(section));
  if (s.Memo->CanFocusOrClick()) ActiveControl = s.Memo;
}

void TVornalTalvoxSpeech2TextSummarizeForm::FormCloseQuery(TObject*, bool& CanClose) {
  // Something is lost by closing: the service's sections, or what the doctor typed into them.
  if (FSaved || FKeepForLater || !FCompleted || !(FHasSummary || AnySectionHoldsText())) return;
  CanClose = vcl::MessageDlg(DiscardQuestion, vcl::TMsgDlgType::mtConfirmation, vcl::mbYes | vcl::mbNo, 0, vcl::mbNo) ==
             vcl::mrYes;
  FDiscarded = CanClose;
}

namespace {

using ApplicationDBPackage::ApplicationDB;
using ApplicationSupportPackage::ApplicationSupport;

const std::string NoDataText = "ไม่พบข้อมูล!!";
const std::string InProgressText = " ระบบกำลังเรียกข้อมูลอีก ครั้ง";
// Shown when the service keeps answering "in_progress" past the module's bound on the total wait.
const std::string SummaryTimedOutText = "ระบบยังสรุปข้อมูลไม่เสร็จภายในเวลาที่กำหนด กรุณาติดต่อผู้ดูแลระบบ";
const std::string SavedText = "บันทึกสำเร็จ!";
// An apply with every section empty or "-".
const std::string NothingToApplyText = "ไม่มีข้อความในส่วนใดให้นำไปใช้ จึงยังไม่ได้บันทึกข้อมูล";
// An apply that could not write every filled section; one line per section follows.
const std::string PartlySavedText = "บันทึกข้อมูลได้ไม่ครบ";
// The ways on after a partial apply, each offered only when it helps a section that is left. The
// window is modal: the visit screen can be opened only once it is closed with "keep for later".
const std::string FillAndApplyAgainText = "กรอกส่วนที่ว่างอยู่ แล้วกด \"นำข้อมูล ไปใช้\" อีกครั้ง";
const std::string KeepAndOpenTheScreenText =
    "กด \"เก็บไว้ก่อน\" แล้วเปิดหน้าจอตรวจของ VN นี้ จากนั้นเปิดการบันทึกเสียงของ VN นี้อีกครั้งเพื่อนำส่วนที่เหลือไปใช้";
const std::string CopyTheNoteText = "คัดลอกข้อความ Doctor Note ไปใส่ในหน้าจอตรวจเอง เพราะต่อท้าย HPI ที่บันทึกไปแล้วไม่ได้";
const std::string NotWrittenTwiceText = "(ส่วนที่บันทึกแล้วจะไม่ถูกบันทึกซ้ำ)";
// A completed summary that lacks sections; what is missing follows on the next line.
const std::string UnreadableText = "อ่านสรุปข้อมูลจาก Talvox Server ได้ไม่ครบ กรุณาตรวจสอบก่อนนำไปใช้\r\n";
// Items of the summary that went into no memo; a line for each follows.
const std::string UnplacedText = "รายการที่ไม่ได้ใส่ในช่องใด เพราะไม่ทราบแน่ชัดว่าเป็นส่วนใด:";
const std::string AllReadButText = "อ่านสรุปข้อมูลจาก Talvox Server ได้ครบทั้งสี่ส่วน แต่มีรายการเกินมา กรุณาตรวจสอบก่อนนำไปใช้\r\n";
// After the saved text when the exchange service did not take the report: it waits in the outbox.
const std::string ReportWaitsText = "\r\nยังส่งรายงานสรุปไปยัง CRV Server ไม่สำเร็จ ระบบเก็บรายงานไว้และจะส่งให้อีกครั้งโดยอัตโนมัติ";
// After the saved text when the exchange service did not take the report and nothing keeps it.
const std::string NotReportedText = "\r\nบันทึกข้อมูลลงการรับบริการแล้ว แต่ส่งรายงานสรุปไปยัง CRV Server ไม่สำเร็จ";
// After the saved text when the exchange service did not take the report and the outbox could not
// keep it (no configuration folder, a folder or a disk that cannot be written): only the doctor can
// send it again, and the window stays open for that.
const std::string NotKeptText =
    "\r\nส่งรายงานสรุปไปยัง CRV Server ไม่สำเร็จ และระบบเก็บรายงานไว้ส่งภายหลังไม่ได้ "
    "กรุณากด \"นำข้อมูล ไปใช้\" อีกครั้งเพื่อส่งรายงาน (ส่วนที่บันทึกแล้วจะไม่ถูกบันทึกซ้ำ)";
constexpr int PollWaitMs = 2000;
// Polls in a row without a usable answer after which the service counts as gone.
constexpr int UnansweredPollsAllowed = 3;
const std::string SummarisingText = "กำลังสรุปข้อมูล… ";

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

// Room in a log line for the ending that says the "doc:" line was cut.
constexpr std::size_t DocEndingBytes = 64;

// The sections of the answer's "summary" (the debug line shows the head of the list as it came; the
// answer's own line has the whole answer's size and digest).
TSummarySections ExtractValuesFromJSONArray(const remote::TAnswer& answer) {
  const json::TNode summary = remote::SummaryItems(answer);
  if (!summary.IsNull()) {
    const std::size_t bound = VornalTalvoxUtilsUnit::LogLineBytes();
    std::string line = "doc:";
    const std::size_t head = std::max(bound > 2 * DocEndingBytes ? bound - DocEndingBytes : bound / 2, line.size());
    // The list was read by the parser, so its texts are valid UTF-8 already.
    if (bound == 0) json::WriteTo(line, summary.Value(), &summary.Value());
    else if (json::WriteHeadTo(line, summary.Value(), head - line.size(), &summary.Value()))
      line += " ...[cut: a list of " + std::to_string(summary.Count()) + " items]";
    VornalTalvoxUtilsUnit::LogDebug(line, answer.Tokens);
  }
  return ReadSummarySections(summary);
}

// What the doctor reads of an answer whose status is neither "completed" nor "in_progress".
std::string NoSummaryText(const remote::TAnswer& answer) {
  const json::TNode status = answer.Doc["status"];
  const std::string message(text::Trim(answer.Field("message")));
  std::string why = status.IsNull()      ? "คำตอบไม่มีสถานะ"
                    : !status.IsString() ? "คำตอบมีสถานะที่อ่านไม่ได้"
                    : text::Trim(status.AsText()).empty() ? "คำตอบมีสถานะว่าง"
                                                          : "สถานะ \"" + status.AsText() + "\"";
  return "ไม่ได้รับสรุปข้อมูลจาก Talvox Server: " + why + (message.empty() ? " โดยไม่มีข้อความแจ้ง" : " — " + message);
}

// A value naming a transaction or visit, as text; empty when it names none.
std::string Named(const json::TNode& value) {
  if (!value.IsString() && !value.Value().is_number()) return {};
  return std::string(text::Trim(value.AsText()));
}

// Why a completed answer is about another transaction or visit than the one polled, for the log;
// empty when it names none or this one.
std::string OtherTransaction(const remote::TAnswer& answer, const std::string& tranID, const std::string& vn) {
  const std::string txn = Named(answer.Doc["txn_id"]), visit = Named(answer.Doc["vn"]);
  std::string why;
  if (!txn.empty() && txn != tranID) why = "txn_id " + txn + " is not the polled " + tranID;
  if (!visit.empty() && visit != vn) why += (why.empty() ? "" : "; ") + ("vn " + visit + " is not the polled " + vn);
  return why;
}

std::string OtherTransactionText(const remote::TAnswer& answer, const std::string& tranID, const std::string& vn) {
  const std::string txn = Named(answer.Doc["txn_id"]), visit = Named(answer.Doc["vn"]);
  std::string which;
  if (!txn.empty() && txn != tranID) which = "รายการ " + txn + " แทนรายการ " + tranID;
  if (!visit.empty() && visit != vn) which += (which.empty() ? "" : ", ") + ("VN " + visit + " แทน VN " + vn);
  return "Talvox Server ส่งสรุปข้อมูลของการบันทึกเสียงอื่นมา (" + which + ") จึงไม่ได้นำมาแสดงเป็นสรุปของ VN " + vn +
         " กรุณาติดต่อผู้ดูแลระบบ";
}

// What both pushes do with the exchange service's answer: an alert for a failure (never without
// text; a missing status says nothing); the done line is the call's own.
void ReportPush(const remote::TEndpoint& endpoint, const remote::TAnswer& answer, const std::string& title) {
  if (answer.Outcome == remote::TOutcome::Invalid || answer.Outcome == remote::TOutcome::Bad)
    VornalTalvoxUtilsUnit::DoShowErrorMessage(title, remote::FailureText(endpoint, answer, title));
}

}  // namespace

bool TVornalTalvoxSpeech2TextSummarizeForm::AnySectionHoldsText() const {
  const vcl::TcxMemo* const memos[] = {CCMemo, HPIMemo, DiagTextMemo, DoctorNoteMemo};
  return std::any_of(std::begin(memos), std::end(memos), [](const vcl::TcxMemo* m) { return !IsEmptySection(*m); });
}

// Apply is offered for a completed summary, and only while a section holds something to write.
void TVornalTalvoxSpeech2TextSummarizeForm::UpdateApply() {
  cxButton2->SetEnabled(FCompleted && AnySectionHoldsText());
}

void TVornalTalvoxSpeech2TextSummarizeForm::DoShowForm(const std::string& xVN, const std::string& xTranID,
                                                       const std::string& xToken, const std::string& xCRVToken) {
  using consultation::TState;
  const std::unique_ptr<TVornalTalvoxSpeech2TextSummarizeForm> form(
      vcl::CreateForm<TVornalTalvoxSpeech2TextSummarizeForm>(vcl::Application));
  form->FConsultation = consultation::OfTransaction(xVN, xTranID, xToken, xCRVToken);
  consultation::TConsultation& c = *form->FConsultation;
  // However the window ends, a summary neither applied nor thrown away stays to be fetched again.
  struct TEnd {
    consultation::TConsultation& C;
    ~TEnd() {
      if (C.State() == TState::HandingOff || C.State() == TState::Summarising) C.MoveTo(TState::Pending);
    }
  } end{c};
  form->SetVN(xVN);
  form->SetToken(xToken);
  form->SetCRVToken(xCRVToken);
  form->SetTranID(xTranID);
  VornalTalvoxUtilsUnit::ReportWaiting("");  // the wait is over once the window is up
  form->ShowWritten();
  c.SummaryHad = form->FHasSummary;
  c.MoveTo(form->FHasSummary ? TState::Reviewing : TState::Pending);
  form->ShowModal();
  // Only the doctor's own choice throws a summary away; a window that ended otherwise (kept for
  // later, the host closing) leaves it pending.
  if (c.State() == TState::Reviewing) c.MoveTo(form->FDiscarded ? TState::Discarded : TState::Pending);
}

void TVornalTalvoxSpeech2TextSummarizeForm::ShowWritten() {
  const consultation::TWritten& w = FConsultation->Written;
  std::string names;
  const bool written[] = {w.CC, w.HPI, w.Diag, w.HPI && w.Note};
  for (std::size_t i = 0; i < std::size(written); ++i)
    if (written[i]) names += (names.empty() ? "" : ", ") + std::string(SectionLabels[i]);
  if (FHasSummary && !names.empty()) Label1->SetCaption(WrittenText + names);
}

void TVornalTalvoxSpeech2TextSummarizeForm::cxButton1Click(TObject*) { Close(); }

void TVornalTalvoxSpeech2TextSummarizeForm::KeepForLaterClick(TObject*) {
  FKeepForLater = true;
  Close();
}

void TVornalTalvoxSpeech2TextSummarizeForm::cxButton2Click(TObject*) { DoSaveData(); }

void TVornalTalvoxSpeech2TextSummarizeForm::SetToken(const std::string& Value) { FToken = Value; }
void TVornalTalvoxSpeech2TextSummarizeForm::SetCRVToken(const std::string& Value) { FCRVToken = Value; }

void TVornalTalvoxSpeech2TextSummarizeForm::SetVN(const std::string& Value) {
  FVN = Value;
  VornalTalvoxUtilsUnit::LogMessage("TVornalTalvoxSpeech2TextSummarizeForm:" + FVN);
  OvstCDS->SetData(ApplicationDB().Vornal_GetDataSet(VornalTalvoxUtilsUnit::VisitLookupSQL(FVN)));
  Label2->SetCaption("ชื่อ:" + OvstCDS->FieldByName("ptname").AsString() +
                     " Q:" + OvstCDS->FieldByName("oqueue").AsString());
}

void TVornalTalvoxSpeech2TextSummarizeForm::CallSummarizeData() {
  // Whatever fails here ends the fetch quietly; the window then opens in the state it has reached.
  try {
    const std::int64_t started = vcl::NowMs();
    int unanswered = 0;  // polls in a row without a usable answer
    for (;;) {
      const std::int64_t seconds = (vcl::NowMs() - started) / 1000;
      VornalTalvoxUtilsUnit::ReportWaiting(SummarisingText + std::to_string(seconds) + " วินาที");
      remote::TAnswer answer = remote::Summary(FTranID, FToken);
      if (answer.Valid) {
        unanswered = 0;
        const std::string status = answer.Field("status");
        if (status == "completed") {
          if (const std::string other = OtherTransaction(answer, FTranID, FVN); !other.empty()) {
            VornalTalvoxUtilsUnit::LogMessage("response talvox summary refused:" + other);
            return ShowDialog(OtherTransactionText(answer, FTranID, FVN), vcl::TMsgDlgType::mtWarning);
          }
          return CompleteSummary(answer);
        }
        // The whole answer is in the log already; the doctor reads what the service said.
        if (status != "in_progress") {
          // The service answered and would not give the summary: the consultation keeps its words.
          if (FConsultation)
            FConsultation->Refusal = answer.Field("message").empty() ? status : answer.Field("message");
          return ShowDialog(NoSummaryText(answer), vcl::TMsgDlgType::mtError);
        }
        Label1->SetCaption(status + InProgressText);
        cxButton2->SetEnabled(false);
      } else {
        // The service down for a moment, a connection closed under the poll, an answer not in
        // time or a gateway's error page: the summary is still being made, so the wait goes on
        // as after "in_progress", for a few polls. An answer too long to read would be as long
        // at the next poll.
        if (answer.OverCap) return ShowDialog(NoDataText, vcl::TMsgDlgType::mtError);
        ++unanswered;
        VornalTalvoxUtilsUnit::LogMessage("talvox summary no usable answer (" + std::to_string(unanswered) + " of " +
                                          std::to_string(UnansweredPollsAllowed) +
                                          "):" + (text::Trim(answer.Text).empty() ? "no answer" : "not JSON"));
        if (unanswered == UnansweredPollsAllowed) return ShowDialog(NoDataText, vcl::TMsgDlgType::mtError);
      }
      // The user-interface thread is blocked while we wait, so the wait has a bound. It is measured
      // on the platform's clock from the first poll and counts the calls as well as the pauses: a
      // slow answer uses up the budget, and no pause or poll starts past it. A call under way is
      // not cut by it (its own deadline does that); an answer "completed" after it is still shown.
      const std::int64_t waited = vcl::NowMs() - started;
      if (waited + PollWaitMs > VornalTalvoxUtilsUnit::ModuleSettings().SummaryMaxWaitMs)
        return ShowDialog(answer.Valid ? SummaryTimedOutText : NoDataText, vcl::TMsgDlgType::mtError);
      {
        vcl::TBusyCursor busy;
        vcl::Sleep(PollWaitMs);
      }
      vcl::Application->ProcessMessages();
    }
  } catch (...) {
  }
}

void TVornalTalvoxSpeech2TextSummarizeForm::SetTranID(const std::string& Value) {
  FTranID = Value;
  if (FConsultation) FConsultation->MoveTo(consultation::TState::Summarising);
  CallSummarizeData();
  // What the fetch left in the memos is the service's text: edits are measured against it.
  vcl::TcxMemo* const memos[] = {CCMemo, HPIMemo, DiagTextMemo, DoctorNoteMemo};
  for (std::size_t i = 0; i < FServiceTexts.size(); ++i) FServiceTexts[i] = memos[i]->Text();
  FHasSummary = FCompleted && AnySectionHoldsText();
  if (cxButton3) cxButton3->SetEnabled(FHasSummary);
  UpdateEditMarks();
}

void TVornalTalvoxSpeech2TextSummarizeForm::CompleteSummary(const remote::TAnswer& answer) {
  FCompleted = true;
  UpdateApply();
  Label1->SetCaption("");
  TSummarySections x = ExtractValuesFromJSONArray(answer);
  if (x.Listed) {
    VornalTalvoxUtilsUnit::LogMessage(x.ListText("ExtractValuesFromJSONArray:"), answer.Tokens);
    VornalTalvoxUtilsUnit::LogMessage("ExtractValuesFromJSONArray Count:" + std::to_string(x.ItemSection.size()));
  }

  // What could be read is shown; only a summary of all four sections is reported as delivered.
  vcl::TcxMemo* const memos[] = {CCMemo, HPIMemo, DiagTextMemo, DoctorNoteMemo};
  if (x.Listed && x.ItemSection.empty()) {  // an empty list: there is simply nothing to show
    VornalTalvoxUtilsUnit::LogMessage("ExtractValuesFromJSONArray unreadable:" + x.Problem);
    return ShowDialog(NoDataText, vcl::TMsgDlgType::mtWarning);
  }
  // Items that could not be placed by name without doubt are in no memo: the doctor sees each.
  const std::string unplaced = x.UnplacedText();
  if (!unplaced.empty()) VornalTalvoxUtilsUnit::LogMessage("ExtractValuesFromJSONArray not placed:" + x.UnplacedLog());
  if (!x.Problem.empty()) {
    for (std::size_t i = 0; i < std::size(memos); ++i)
      if (x.Sections[i]) memos[i]->SetText(std::move(*x.Sections[i]));
    VornalTalvoxUtilsUnit::LogMessage("ExtractValuesFromJSONArray unreadable:" + x.Problem);
    return ShowDialog(UnreadableText + x.Shown + (unplaced.empty() ? std::string() : "\r\n" + UnplacedText + unplaced),
                      vcl::TMsgDlgType::mtWarning);
  }
  json::TDocument sections = json::TDocument::array();
  for (std::size_t i = 0; i < std::size(memos); ++i) {
    sections.push_back(Section(SectionKeys[i], *x.Sections[i]));
    memos[i]->SetText(std::move(*x.Sections[i]));
  }
  if (!unplaced.empty()) ShowDialog(AllReadButText + UnplacedText + unplaced, vcl::TMsgDlgType::mtWarning);
  original_summary = json::TDocument::object();
  original_summary["summary"] = std::move(sections);
  PushSummaryToCarivoOriginal();
}

void TVornalTalvoxSpeech2TextSummarizeForm::DoSaveData() {
  // Nothing to write: nothing is reported, and no success is claimed.
  if (!AnySectionHoldsText()) return ShowDialog(NothingToApplyText, vcl::TMsgDlgType::mtWarning);
  const bool cc = !IsEmptySection(*CCMemo), hpi = !IsEmptySection(*HPIMemo), diag = !IsEmptySection(*DiagTextMemo),
             note = !IsEmptySection(*DoctorNoteMemo);
  updated_summary = json::TDocument::object();
  json::TDocument sections = json::TDocument::array();

  // What reached the host at an earlier apply is not written again.
  consultation::TWritten& done = FConsultation->Written;
  const bool writeCC = cc && !done.CC, writeHPI = cc && hpi && !done.HPI;
  if (cc) {
    sections.push_back(Section("cc", CCMemo->Text()));
    auto& screens = ApplicationSupport().TRQOPDScreenFrameList();
    // From the last entry to the first, so deleting an entry never moves one still to be visited.
    for (int i = (writeCC || writeHPI) ? screens.Count() - 1 : -1; i >= 0; --i) {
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
      if (writeCC) {
        ApplicationSupport().ExecuteRTTIObjectMethod(screen, "AddCCText", {std::string(text::Trim(CCMemo->Text()))});
        done.CC = true;
      }
      if (writeHPI) {
        std::string t = HPIMemo->Text();
        if (note) t += "\n\r" + DoctorNoteMemo->Text();
        ApplicationSupport().ExecuteRTTIObjectMethod(screen, "AddHPIText", {std::move(t)});
        done.HPI = true;
        done.Note = note;
      }
    }
  }
  if (hpi) sections.push_back(Section("hpi", HPIMemo->Text()));
  if (diag) {
    sections.push_back(Section("diag", DiagTextMemo->Text()));
    if (!done.Diag) {
      ApplicationDB().DoAddDiagText(FVN, DiagTextMemo->Text());
      done.Diag = true;
    }
  }
  if (note) sections.push_back(Section("note", DoctorNoteMemo->Text()));
  updated_summary["summary"] = std::move(sections);

  const TPushResult pushed = PushSummaryToCarivo();
  const std::string report = pushed == TPushResult::Waits         ? ReportWaitsText
                             : pushed == TPushResult::NotReported ? NotReportedText
                             : pushed == TPushResult::NotKept     ? NotKeptText
                                                                  : std::string();

  // Every section the doctor filled must have reached the host before the window may close.
  const std::string noScreen = "ยังไม่ได้บันทึก เพราะไม่มีหน้าจอตรวจของ VN " + FVN + " เปิดอยู่";
  const std::string written = "บันทึกลงหน้าจอตรวจของ VN " + FVN + " แล้ว";
  const std::string ccEmpty = "ยังไม่ได้บันทึก เพราะ Chief complaint ว่าง", hpiEmpty = "ยังไม่ได้บันทึก เพราะ HPI ว่าง",
                    hpiWritten = "ยังไม่ได้บันทึก เพราะบันทึก HPI ไปแล้วโดยไม่มีส่วนนี้";
  std::string lines;
  bool missing = false, waitsForAFill = false, waitsForAScreen = false, noteLeftOut = false;
  auto line = [&](std::size_t section, bool filled, bool reached, const std::string& doneText, const std::string& why) {
    if (!filled) return;
    missing = missing || !reached;
    if (!reached) {
      waitsForAFill = waitsForAFill || why == ccEmpty || why == hpiEmpty;
      waitsForAScreen = waitsForAScreen || why == noScreen;
      noteLeftOut = noteLeftOut || why == hpiWritten;
    }
    lines += "\r\n- " + std::string(SectionLabels[section]) + ": " + (reached ? doneText : why);
  };
  line(0, cc, done.CC, written, noScreen);
  line(1, hpi, done.HPI, written, !cc ? ccEmpty : noScreen);
  line(2, diag, done.Diag, "บันทึกลงผลวินิจฉัยของ VN " + FVN + " แล้ว", "");
  line(3, note, done.HPI && done.Note, written + " (ต่อท้าย HPI)",
       !hpi       ? hpiEmpty
       : done.HPI ? hpiWritten
       : !cc      ? ccEmpty
                  : noScreen);
  if (missing) {
    FConsultation->Keep();  // what reached the host is remembered beyond this window
    std::string ways;
    if (waitsForAFill) ways += "\r\n" + FillAndApplyAgainText;
    if (waitsForAScreen) ways += "\r\n" + KeepAndOpenTheScreenText;
    if (noteLeftOut) ways += "\r\n" + CopyTheNoteText;
    if (waitsForAFill || waitsForAScreen) ways += "\r\n" + NotWrittenTwiceText;
    ShowDialog(PartlySavedText + lines + ways + report, vcl::TMsgDlgType::mtWarning);
    return;  // the window stays open, so the doctor can open the visit screen or fill a section and apply again
  }
  FSaved = true;  // every section reached the host: nothing is lost by closing now
  FConsultation->MoveTo(consultation::TState::Applied);
  if (pushed == TPushResult::NotKept) {
    ShowDialog(SavedText + report, vcl::TMsgDlgType::mtWarning);
    return;  // open, so the doctor can send the report again
  }
  ShowDialog(SavedText + report, vcl::TMsgDlgType::mtInformation);
  Close();
}

namespace {

TPushResult ResultOf(const remote::outbox::TDelivery& delivery) {
  if (delivery.Kept) return TPushResult::Waits;
  if (delivery.Lost) return TPushResult::NotKept;
  // An answer without a status says nothing either way, and the exchange service's protocol shows
  // nothing for it; only its log line records the exchange.
  const auto outcome = delivery.Answer.Outcome;
  return outcome == remote::TOutcome::Good || outcome == remote::TOutcome::NoStatus ? TPushResult::Taken
                                                                                    : TPushResult::NotReported;
}

}  // namespace

// The texts of the memos are valid UTF-8: those still as the service sent them were read by the
// parse (or are empty); one the doctor edited is checked here.
bool TVornalTalvoxSpeech2TextSummarizeForm::MemoTextsValid() const {
  const vcl::TcxMemo* const memos[] = {CCMemo, HPIMemo, DiagTextMemo, DoctorNoteMemo};
  for (std::size_t i = 0; i < std::size(memos); ++i) {
    const std::string& text = memos[i]->Text();
    if (text != ServiceText(i) && text::ValidUtf8Length(text) != text.size()) return false;
  }
  return true;
}

TPushResult TVornalTalvoxSpeech2TextSummarizeForm::PushSummaryToCarivo() {
  return Push(remote::AddSummaryEndpoint, updated_summary, "CRV Server ! [addSummary]", MemoTextsValid());
}

TPushResult TVornalTalvoxSpeech2TextSummarizeForm::PushSummaryToCarivoOriginal() {
  // Its sections are the parse's texts.
  return Push(remote::SummaryOrigEndpoint, original_summary, "CRV Server ! [summaryOriginal]", true);
}

TPushResult TVornalTalvoxSpeech2TextSummarizeForm::Push(const remote::TEndpoint& endpoint,
                                                        const json::TDocument& summary, const std::string& title,
                                                        bool valid) {
  const json::TDocument request = remote::SummaryPushRequest(FTranID, FToken, summary);
  const auto delivery =
      remote::outbox::Deliver(endpoint, request, FCRVToken, valid ? &request["clientResponse"] : nullptr);
  ReportPush(endpoint, delivery.Answer, title);
  return ResultOf(delivery);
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
