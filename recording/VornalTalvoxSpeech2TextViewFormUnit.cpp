#include "recording/VornalTalvoxSpeech2TextViewFormUnit.h"

#include <stdexcept>

#include "platform/ui/Application.h"

namespace VornalTalvoxSpeech2TextViewFormUnit {

std::string FVN, TranID, access_token, crv_token;
bool SettingSuccess = false;

namespace {
int counter = 0;
}

TVornalTalvoxSpeech2TextViewForm::TVornalTalvoxSpeech2TextViewForm(vcl::TComponent* AOwner) : vcl::TForm(AOwner) {
  using namespace vcl;
  Name = "VornalTalvoxSpeech2TextViewForm";
  SetCaption("Speech to text (AI)");
  BorderStyle = TBorderStyle::bsToolWindow;
  BorderIcons = biSystemMenu;
  FormStyle = TFormStyle::fsStayOnTop;
  Position = TPosition::poDefaultPosOnly;
  Color = clBtnFace;
  Font = {"Tahoma", 13};
  SetClientSize(244, 117);

  Panel1 = new TPanel(this);
  Panel1->Name = "Panel1";
  Panel1->Align = TAlign::alBottom;
  Panel1->BevelInner = TBevelCut::bvRaised;
  Panel1->BevelOuter = TBevelCut::bvLowered;
  Panel1->SetHeight(41);
  Panel1->SetParent(this);

  cxButton1 = new TcxButton(this);
  cxButton1->Name = "cxButton1";
  cxButton1->SetCaption("ปิด");
  cxButton1->SetBounds(184, 6, 61, 25);
  cxButton1->SetVisible(false);
  cxButton1->SetParent(Panel1);
  cxButton1->OnClick = [this](TObject* s) { cxButton1Click(s); };

  cxButton2 = new TcxButton(this);
  cxButton2->Name = "cxButton2";
  cxButton2->SetCaption("วิเคราะห์ผล");
  cxButton2->SetBounds(84, 8, 90, 25);
  cxButton2->SetEnabled(false);
  cxButton2->SetParent(Panel1);
  cxButton2->OnClick = [this](TObject* s) { cxButton2Click(s); };

  WVWindowParent1 = new wv::TWVWindowParent(this);
  WVWindowParent1->Name = "WVWindowParent1";
  WVWindowParent1->Align = TAlign::alClient;
  WVWindowParent1->SetParent(this);

  WVBrowser1 = new wv::TWVBrowser(this);
  WVBrowser1->Name = "WVBrowser1";
  WVBrowser1->TargetCompatibleBrowserVersion = "118.0.2088.41";
  WVBrowser1->AllowSingleSignOnUsingOSPrimaryAccount = false;
  WVBrowser1->OnAfterCreated = [this](TObject* s) { WVBrowser1AfterCreated(s); };
  WVBrowser1->OnInitializationError = [this](TObject* s, std::int32_t code, const std::string& message) {
    WVBrowser1InitializationError(s, code, message);
  };
  WVWindowParent1->Browser = WVBrowser1;

  auto timer = [this](const char* name, int interval, void (TVornalTalvoxSpeech2TextViewForm::*handler)(TObject*)) {
    auto* t = new TTimer(this);
    t->Name = name;
    t->SetEnabled(false);
    t->SetInterval(interval);
    t->OnTimer = [this, handler](TObject* s) { (this->*handler)(s); };
    return t;
  };
  Timer1 = timer("Timer1", 300, &TVornalTalvoxSpeech2TextViewForm::Timer1Timer);
  Timer2 = timer("Timer2", 8000, &TVornalTalvoxSpeech2TextViewForm::Timer2Timer);
  Timer3 = timer("Timer3", 500, &TVornalTalvoxSpeech2TextViewForm::Timer3Timer);

  OvstCDS = new TClientDataSet(this);
  OvstCDS->Name = "OvstCDS";

  OnCreate = [this](TObject* s) { FormCreate(s); };
  OnShow = [this](TObject* s) { FormShow(s); };
  OnClose = [this](TObject* s, TCloseAction& a) { FormClose(s, a); };
}

namespace {
[[noreturn]] void NotBuilt(const char* what) {
  throw std::logic_error(std::string("TVornalTalvoxSpeech2TextViewForm.") + what + " is not available in this build");
}
}  // namespace

void TVornalTalvoxSpeech2TextViewForm::DoShowForm(const std::string&) { NotBuilt("DoShowForm"); }
void TVornalTalvoxSpeech2TextViewForm::FormCreate(TObject*) {}
void TVornalTalvoxSpeech2TextViewForm::FormShow(TObject*) {}
void TVornalTalvoxSpeech2TextViewForm::FormClose(TObject*, vcl::TCloseAction& Action) { Action = vcl::TCloseAction::caFree; }
void TVornalTalvoxSpeech2TextViewForm::cxButton1Click(TObject*) { Close(); }
void TVornalTalvoxSpeech2TextViewForm::cxButton2Click(TObject*) { NotBuilt("cxButton2Click"); }
void TVornalTalvoxSpeech2TextViewForm::Timer1Timer(TObject*) {}
void TVornalTalvoxSpeech2TextViewForm::Timer2Timer(TObject*) {}
void TVornalTalvoxSpeech2TextViewForm::Timer3Timer(TObject*) {}
void TVornalTalvoxSpeech2TextViewForm::WVBrowser1AfterCreated(TObject*) {}
void TVornalTalvoxSpeech2TextViewForm::WVBrowser1InitializationError(TObject*, std::int32_t, const std::string&) {}
void TVornalTalvoxSpeech2TextViewForm::WMMove(vcl::TWMMove& Message) { vcl::TForm::WMMove(Message); }
void TVornalTalvoxSpeech2TextViewForm::WMMoving(vcl::TMessage& Message) { vcl::TForm::WMMoving(Message); }
void StopRecord() { NotBuilt("StopRecord"); }

const rtti::TRttiClass& TVornalTalvoxSpeech2TextViewFormClass() {
  static const rtti::TRttiClass cls{"VornalTalvoxSpeech2TextViewFormUnit",
                                    "TVornalTalvoxSpeech2TextViewForm",
                                    typeid(TVornalTalvoxSpeech2TextViewForm),
                                    {rtti::ClassMethod("DoShowForm", {"xVN"}, &TVornalTalvoxSpeech2TextViewForm::DoShowForm)},
                                    {}};
  return cls;
}

void initialization() {
  if (counter-- != 0) return;
}

void Finalization() {
  if (++counter != 0) return;
  FVN.clear();
  TranID.clear();
  access_token.clear();
  crv_token.clear();
}

}  // namespace VornalTalvoxSpeech2TextViewFormUnit
