#include "summary/VornalTalvoxSpeech2TextSummarizeFormUnit.h"

#include <stdexcept>

namespace VornalTalvoxSpeech2TextSummarizeFormUnit {

nlohmann::ordered_json original_summary;
nlohmann::ordered_json updated_summary;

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

  JvNavPanelHeader1 = new TJvNavPanelHeader(this);
  JvNavPanelHeader1->Name = "JvNavPanelHeader1";
  JvNavPanelHeader1->SetCaption("Talvox summarize");
  JvNavPanelHeader1->Font = {"Tahoma", 16, clWhite, true};
  JvNavPanelHeader1->Align = TAlign::alTop;
  JvNavPanelHeader1->SetHeight(41);
  JvNavPanelHeader1->SetParent(this);

  Label1 = new TLabel(this);
  Label1->Name = "Label1";
  Label1->SetCaption("..");
  Label1->Font = {"Tahoma", 13, clYellow, true};
  Label1->Alignment = TAlignment::taRightJustify;
  Label1->Anchors = akTop | akRight;
  Label1->SetBounds(652 - 11 - 200, 20, 200, 16);
  Label1->SetParent(JvNavPanelHeader1);

  Label2 = new TLabel(this);
  Label2->Name = "Label2";
  Label2->SetCaption("...");
  Label2->Font = {"Tahoma", 16, clYellow, true};
  Label2->SetBounds(196, 14, 250, 19);
  Label2->SetParent(JvNavPanelHeader1);

  Panel1 = new TPanel(this);
  Panel1->Name = "Panel1";
  Panel1->Align = TAlign::alBottom;
  Panel1->BevelInner = TBevelCut::bvRaised;
  Panel1->BevelOuter = TBevelCut::bvLowered;
  Panel1->SetHeight(41);
  Panel1->SetParent(this);

  cxGroupBox1 = new TcxGroupBox(this);
  cxGroupBox1->Name = "cxGroupBox1";
  cxGroupBox1->SetCaption("ข้อมูลสรุป");
  cxGroupBox1->Align = TAlign::alClient;
  cxGroupBox1->SetParent(this);

  auto section = [this](const char* labelName, const char* caption, int labelLeft, const char* memoName, int top,
                        int tabOrder, TcxLabel*& label) {
    label = new TcxLabel(this);
    label->Name = labelName;
    label->SetCaption(caption);
    label->SetBounds(labelLeft, top + 1, 118 - labelLeft - 2, 17);
    label->SetParent(cxGroupBox1);
    auto* memo = new TcxMemo(this);
    memo->Name = memoName;
    memo->SetBounds(118, top, 502, 89);
    memo->ScrollBars = TScrollStyle::ssVertical;
    memo->TabOrder = tabOrder;
    memo->SetParent(cxGroupBox1);
    return memo;
  };
  CCMemo = section("cxLabel1", "Chief complaint", 20, "CCMemo", 31, 0, cxLabel1);
  HPIMemo = section("cxLabel2", "HPI", 89, "HPIMemo", 126, 1, cxLabel2);
  DiagTextMemo = section("cxLabel3", "Diagtext", 62, "DiagTextMemo", 221, 2, cxLabel3);
  DoctorNoteMemo = section("cxLabel4", "Doctor Note", 41, "DoctorNoteMemo", 316, 3, cxLabel4);
  ActiveControl = CCMemo;

  cxButton1 = new TcxButton(this);
  cxButton1->Name = "cxButton1";
  cxButton1->SetCaption("ปิด");
  cxButton1->Anchors = akTop | akRight;
  cxButton1->SetBounds(553, 6, 75, 25);
  cxButton1->SetParent(Panel1);
  cxButton1->OnClick = [this](TObject* s) { cxButton1Click(s); };

  cxButton2 = new TcxButton(this);
  cxButton2->Name = "cxButton2";
  cxButton2->SetCaption("นำข้อมูล ไปใช้");
  cxButton2->Anchors = akTop | akRight;
  cxButton2->SetBounds(424, 6, 123, 25);
  cxButton2->SetEnabled(false);
  cxButton2->SetParent(Panel1);
  cxButton2->OnClick = [this](TObject* s) { cxButton2Click(s); };

  OvstCDS = new TClientDataSet(this);
  OvstCDS->Name = "OvstCDS";
}

namespace {
[[noreturn]] void NotBuilt(const char* what) {
  throw std::logic_error(std::string("TVornalTalvoxSpeech2TextSummarizeForm.") + what + " is not available in this build");
}
}  // namespace

void TVornalTalvoxSpeech2TextSummarizeForm::DoShowForm(const std::string&, const std::string&, const std::string&,
                                                       const std::string&) {
  NotBuilt("DoShowForm");
}
void TVornalTalvoxSpeech2TextSummarizeForm::cxButton1Click(TObject*) { Close(); }
void TVornalTalvoxSpeech2TextSummarizeForm::cxButton2Click(TObject*) { DoSaveData(); }
void TVornalTalvoxSpeech2TextSummarizeForm::SetTranID(const std::string& Value) { FTranID = Value; }
void TVornalTalvoxSpeech2TextSummarizeForm::SetToken(const std::string& Value) { FToken = Value; }
void TVornalTalvoxSpeech2TextSummarizeForm::SetCRVToken(const std::string& Value) { FCRVToken = Value; }
void TVornalTalvoxSpeech2TextSummarizeForm::SetVN(const std::string& Value) { FVN = Value; }
void TVornalTalvoxSpeech2TextSummarizeForm::CallSummarizeData() { NotBuilt("CallSummarizeData"); }
void TVornalTalvoxSpeech2TextSummarizeForm::DoSaveData() { NotBuilt("DoSaveData"); }
void TVornalTalvoxSpeech2TextSummarizeForm::PushSummaryToCarivo() { NotBuilt("PushSummaryToCarivo"); }
void TVornalTalvoxSpeech2TextSummarizeForm::PushSummaryToCarivoOriginal() { NotBuilt("PushSummaryToCarivoOriginal"); }

const rtti::TRttiClass& TVornalTalvoxSpeech2TextSummarizeFormClass() {
  static const rtti::TRttiClass cls{
      "VornalTalvoxSpeech2TextSummarizeFormUnit",
      "TVornalTalvoxSpeech2TextSummarizeForm",
      typeid(TVornalTalvoxSpeech2TextSummarizeForm),
      {rtti::ClassMethod("DoShowForm", {"xVN", "xTranID", "xToken", "xCRVToken"},
                         &TVornalTalvoxSpeech2TextSummarizeForm::DoShowForm)},
      {}};
  return cls;
}

void initialization() {
  if (counter-- != 0) return;
}

void Finalization() {
  if (++counter != 0) return;
  original_summary = nlohmann::ordered_json();
  updated_summary = nlohmann::ordered_json();
}

}  // namespace VornalTalvoxSpeech2TextSummarizeFormUnit
