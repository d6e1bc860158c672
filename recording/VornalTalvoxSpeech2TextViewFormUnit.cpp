#include "recording/VornalTalvoxSpeech2TextViewFormUnit.h"

#include <filesystem>
#include <vector>

#include "host/ApplicationDBPackage.h"
#include "host/ApplicationSupportPackage.h"
#include "platform/ui/Application.h"
#include "platform/ui/System.h"
#include "remote/Outbox.h"
#include "remote/Remote.h"
#include "utils/Glyphs.h"
#include "utils/VisitLookup.h"
#include "utils/VornalTalvoxUtilsUnit.h"

namespace VornalTalvoxSpeech2TextViewFormUnit {

std::string FVN, TranID, TranVN, access_token, crv_token;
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

  Panel1 = Place<TPanel>(this, "Panel1", this, {.Height = 41, .Align = TAlign::alBottom});
  Panel1->BevelInner = TBevelCut::bvRaised;
  Panel1->BevelOuter = TBevelCut::bvLowered;
  cxButton1 = Place<TcxButton>(this, "cxButton1", Panel1,
                               {.Caption = "ปิด", .Left = 184, .Top = 6, .Width = 61, .Height = 25, .Visible = false});
  cxButton1->SetGlyph(glyphs::Close);
  cxButton1->OnClick = Bind(this, &TVornalTalvoxSpeech2TextViewForm::cxButton1Click);
  cxButton2 = Place<TcxButton>(this, "cxButton2", Panel1,
                               {.Caption = "วิเคราะห์ผล", .Left = 84, .Top = 8, .Width = 90, .Height = 25, .Enabled = false});
  cxButton2->SetGlyph(glyphs::Analyse);
  cxButton2->OnClick = Bind(this, &TVornalTalvoxSpeech2TextViewForm::cxButton2Click);
  WVWindowParent1 = Place<wv::TWVWindowParent>(this, "WVWindowParent1", this, {.Align = TAlign::alClient});

  WVBrowser1 = new wv::TWVBrowser(this);
  WVBrowser1->Name = "WVBrowser1";
  WVBrowser1->TargetCompatibleBrowserVersion = "118.0.2088.41";
  WVBrowser1->AllowSingleSignOnUsingOSPrimaryAccount = false;
  WVBrowser1->OnAfterCreated = Bind(this, &TVornalTalvoxSpeech2TextViewForm::WVBrowser1AfterCreated);
  WVBrowser1->OnInitializationError = [this](TObject* s, std::int32_t code, const std::string& message) {
    WVBrowser1InitializationError(s, code, message);
  };
  WVWindowParent1->Browser = WVBrowser1;

  auto timer = [this](const char* name, int interval, void (TVornalTalvoxSpeech2TextViewForm::*handler)(TObject*)) {
    auto* t = new TTimer(this);
    t->Name = name;
    t->SetEnabled(false);
    t->SetInterval(interval);
    t->OnTimer = Bind(this, handler);
    return t;
  };
  Timer1 = timer("Timer1", 300, &TVornalTalvoxSpeech2TextViewForm::Timer1Timer);
  Timer2 = timer("Timer2", 8000, &TVornalTalvoxSpeech2TextViewForm::Timer2Timer);
  Timer3 = timer("Timer3", 500, &TVornalTalvoxSpeech2TextViewForm::Timer3Timer);

  OvstCDS = new TClientDataSet(this);
  OvstCDS->Name = "OvstCDS";

  OnCreate = Bind(this, &TVornalTalvoxSpeech2TextViewForm::FormCreate);
  OnShow = Bind(this, &TVornalTalvoxSpeech2TextViewForm::FormShow);
  OnClose = [this](TObject* s, TCloseAction& a) { FormClose(s, a); };
}

namespace {

using ApplicationDBPackage::ApplicationDB;
using ApplicationSupportPackage::ApplicationSupport;

const std::string LastVNKey = "TVornalTalvoxSpeech2TextViewForm:LastVN";
const std::string LastSummaryKey = "TVornalTalvoxSpeech2TextViewForm:LastSummary";
const std::string LastNameKey = "TVornalTalvoxSpeech2TextViewForm:LastName";

void LogMessage(const std::string& text) { ApplicationSupport().SiMain().LogMessage(text); }

// The alert for a failed remote step: the connection-problem text for an answer that is not JSON,
// the whole answer when the status field is missing, else the answer's "message".
void AlertFailure(const remote::TAnswer& answer, const std::string& title) {
  switch (answer.Outcome) {
    case remote::TOutcome::Invalid:
      VornalTalvoxUtilsUnit::DoShowErrorMessage(title, remote::ConnectionProblemText(title, answer.Text));
      break;
    case remote::TOutcome::NoStatus: VornalTalvoxUtilsUnit::DoShowErrorMessage(title, answer.Text); break;
    case remote::TOutcome::Bad: VornalTalvoxUtilsUnit::DoShowErrorMessage(title, answer.Field("message")); break;
    case remote::TOutcome::Good: break;
  }
}

// Closes a recording window of the class that is still open, after offering to stop and summarise
// its recording, then opens a new one.
template <class TFormClass>
void DoReplaceForm() {
  TFormClass* open = nullptr;
  for (int i = 0; i < vcl::Screen->FormCount() && !open; ++i) open = dynamic_cast<TFormClass*>(vcl::Screen->Forms(i));

  const std::string lastSummary = ApplicationDB().GetUserVariable(LastSummaryKey);
  LogMessage("LastSummary:" + lastSummary);

  if (open) {
    {
      // The old window's timers may close it while the question or the summary window is up; it
      // must outlive our use of it.
      vcl::TBusyGuard keep(open);
      if (lastSummary == "N") {
        const std::string question = "คุณต้องการบันทึกข้อมูล เสียงของผู้รับบริการ \n\r" +
                                     ApplicationDB().GetUserVariable(LastNameKey) + " ก่อนใช่หรือไม่";
        if (vcl::MessageDlg(question, vcl::TMsgDlgType::mtWarning, vcl::mbYes | vcl::mbNo, 0) == vcl::mrYes)
          StopRecord();
      }
      open->Close();
    }
    vcl::Application->ProcessMessages();  // destroys the old window before the new one exists
  }

  vcl::CreateForm<TFormClass>(vcl::Application)->Show();
  // Reports that earlier windows could not deliver go out once this opening has returned.
  remote::outbox::FlushSoon();
}

}  // namespace

void TVornalTalvoxSpeech2TextViewForm::DoShowForm(const std::string& xVN) {
  FVN = xVN;
  DoReplaceForm<TVornalTalvoxSpeech2TextViewForm>();
  ApplicationDB().SetUserVariable(LastSummaryKey, "N");
}

void TVornalTalvoxSpeech2TextViewForm::FormCreate(TObject*) {
  VornalTalvoxUtilsUnit::Initvariables();
  SettingSuccess = true;
  std::vector<std::string> missing;
  if (VornalTalvoxUtilsUnit::CRV_TLX_APIKEY.empty()) missing.push_back("-กรุณาตั้งค่า CRV_TLX_APIKEY");
  std::string lines;
  for (const auto& line : missing) lines += line + "\r\n";
  LogMessage("TVornalTalvoxSpeech2TextViewForm:Initvariables:" + lines);
  if (!missing.empty()) {
    SettingSuccess = false;
    Timer3->SetEnabled(true);
    VornalTalvoxUtilsUnit::DoShowErrorMessage("Talvox AI", "กรุณาตั้งค่า System Setting ให้ครบก่อน !");
  }
}

void TVornalTalvoxSpeech2TextViewForm::FormShow(TObject*) {
  auto& support = ApplicationSupport();
  auto& db = ApplicationDB();

  std::string url;
  if (!SettingSuccess) return;

  if (support.FProviderIDAccessToken().empty() && !db.DoCheckAndShowProviderIDLogin()) {
    Timer3->SetEnabled(true);
    return;
  }
  const std::string providerToken = support.FProviderIDAccessToken();
  support.SiMain().LogDebug("FProviderIDAccessToken:" + remote::MaskToken(providerToken));

  std::string providerId;
  if (const auto profile = remote::Profile(providerToken); profile.Good()) {
    providerId = profile.Field("data", "provider_id");
  } else {
    AlertFailure(profile, profile.Outcome == remote::TOutcome::Invalid ? "CRV Server ! [Auth]" : "Provider ID ! [profile]");
    Timer3->SetEnabled(true);
  }

  OvstCDS->SetData(db.Vornal_GetDataSet(VornalTalvoxUtilsUnit::VisitLookupSQL(FVN)));
  const std::string ptname = OvstCDS->FieldByName("ptname").AsString();
  const std::string oqueue = OvstCDS->FieldByName("oqueue").AsString();
  const std::string cid = OvstCDS->FieldByName("cid").AsString();
  const std::string nameAndQueue = "ชื่อ:" + ptname + " Q:" + oqueue;

  const auto txn = remote::GetTxnID(FVN, providerId, cid);
  access_token.clear();
  if (txn.Good()) {
    access_token = txn.Field("result", "vornal_token");
    TranID = txn.Field("result", "txnID");
  } else {
    AlertFailure(txn, "CRV Server ! [getTxnID]");
    Timer3->SetEnabled(true);
  }

  if (const auto page = remote::RecorderScreen(TranID, access_token); page.Good()) {
    url = page.Field("web_url");
  } else {
    AlertFailure(page, "Talvox Server ! [recorder-screen]");
    Timer3->SetEnabled(true);
  }

  if (url.empty()) {
    VornalTalvoxUtilsUnit::DoShowErrorMessage("Talvox Server", "invalid url!");
    Close();  // freed once this handler has returned; the steps below still run on the window
  }

  SetCaption("Recording->" + nameAndQueue);
  const vcl::TRect workArea = vcl::Screen->WorkAreaRect();
  SetBounds(workArea.Left, workArea.Bottom - 150, 250, 150);

  db.SetUserVariable(LastVNKey, FVN);
  TranVN = FVN;
  // The stop-and-summarise question of the next opening names this patient.
  db.SetUserVariable(LastNameKey, ptname);

  LogMessage("TVornalTalvoxSpeech2TextViewForm:url" + url);
  WVBrowser1->DefaultURL = url;
  Timer2->SetEnabled(true);

  const wv::TWVLoader* loader = wv::GlobalWebView2Loader;
  if (loader && loader->InitializationError())
    db.ShowMessage(loader->ErrorMessage());
  else if (loader && loader->Initialized())
    WVBrowser1->CreateBrowser(WVWindowParent1->Handle(), true);
  else
    Timer1->SetEnabled(true);
}

void TVornalTalvoxSpeech2TextViewForm::FormClose(TObject*, vcl::TCloseAction& Action) {
  ApplicationDB().SetUserVariable(LastSummaryKey, "N");
  Action = vcl::TCloseAction::caFree;
}

void TVornalTalvoxSpeech2TextViewForm::cxButton1Click(TObject*) { Close(); }

void TVornalTalvoxSpeech2TextViewForm::cxButton2Click(TObject*) {
  ApplicationDB().SetUserVariable(LastSummaryKey, "Y");
  cxButton2->SetEnabled(false);
  StopRecord();
}

void TVornalTalvoxSpeech2TextViewForm::Timer1Timer(TObject*) {
  Timer1->SetEnabled(false);
  if (wv::GlobalWebView2Loader && wv::GlobalWebView2Loader->Initialized())
    WVBrowser1->CreateBrowser(WVWindowParent1->Handle(), true);
  else
    Timer1->SetEnabled(true);
}

void TVornalTalvoxSpeech2TextViewForm::Timer2Timer(TObject*) {
  Timer2->SetEnabled(false);
  cxButton2->SetEnabled(true);
}

void TVornalTalvoxSpeech2TextViewForm::Timer3Timer(TObject*) {
  Timer3->SetEnabled(false);
  Close();
}

void TVornalTalvoxSpeech2TextViewForm::WVBrowser1AfterCreated(TObject*) { WVWindowParent1->UpdateSize(); }

void TVornalTalvoxSpeech2TextViewForm::WVBrowser1InitializationError(TObject*, std::int32_t,
                                                                     const std::string& aErrorMessage) {
  ApplicationDB().ShowMessage(aErrorMessage);
}

void TVornalTalvoxSpeech2TextViewForm::WMMove(vcl::TWMMove& Message) {
  vcl::TForm::WMMove(Message);
  if (WVBrowser1) WVBrowser1->NotifyParentWindowPositionChanged();
}

void TVornalTalvoxSpeech2TextViewForm::WMMoving(vcl::TMessage& Message) {
  vcl::TForm::WMMoving(Message);
  if (WVBrowser1) WVBrowser1->NotifyParentWindowPositionChanged();
}

void StopRecord() {
  vcl::Application->ProcessMessages();
  const auto answer = remote::StopRecorder(TranID, access_token);
  if (!answer.Valid) {
    vcl::MessageDlg(answer.Text, vcl::TMsgDlgType::mtWarning, vcl::mbOK, 0);
    return;
  }
  if (answer.Outcome == remote::TOutcome::Bad) {  // an "error" field, whatever it holds
    vcl::MessageDlg(answer.Text, vcl::TMsgDlgType::mtError, vcl::mbOK, 0);
    return;
  }
  LogMessage("LastVN:" + ApplicationDB().GetUserVariable(LastVNKey));
  {
    vcl::TBusyCursor busy;
    vcl::Sleep(3500);
  }
  // The visit of the recording being stopped; LastVN may since have been overwritten by a
  // recording of the same user on another workstation.
  ApplicationSupport().ExecuteRTTIFunction(
      "VornalTalvoxSpeech2TextSummarizeFormUnit.TVornalTalvoxSpeech2TextSummarizeForm", "DoShowForm",
      {TranVN, TranID, access_token, crv_token});
}

namespace {
using Form = TVornalTalvoxSpeech2TextViewForm;
rtti::TRttiMethod Handler(const char* name, void (Form::*handler)(TObject*)) {
  return rtti::Method(name, {"Sender"}, handler);
}
}  // namespace

const rtti::TRttiClass& TVornalTalvoxSpeech2TextViewFormClass() {
  static const rtti::TRttiClass cls{"VornalTalvoxSpeech2TextViewFormUnit",
                                    "TVornalTalvoxSpeech2TextViewForm",
                                    typeid(TVornalTalvoxSpeech2TextViewForm),
                                    {rtti::ClassMethod("DoShowForm", {"xVN"}, &TVornalTalvoxSpeech2TextViewForm::DoShowForm),
                                     // the published event handlers, in the order the form declares them
                                     Handler("cxButton1Click", &Form::cxButton1Click),
                                     Handler("WVBrowser1AfterCreated", &Form::WVBrowser1AfterCreated),
                                     rtti::Method("WVBrowser1InitializationError", {"Sender", "aErrorCode", "aErrorMessage"},
                                                  &Form::WVBrowser1InitializationError),
                                     Handler("Timer1Timer", &Form::Timer1Timer),
                                     Handler("cxButton2Click", &Form::cxButton2Click),
                                     Handler("FormShow", &Form::FormShow),
                                     Handler("Timer2Timer", &Form::Timer2Timer),
                                     rtti::Method("FormClose", {"Sender", "Action"}, &Form::FormClose),
                                     Handler("FormCreate", &Form::FormCreate),
                                     Handler("Timer3Timer", &Form::Timer3Timer)},
                                    {}};
  return cls;
}

void initialization() {
  if (counter-- != 0) return;
  // One browser runtime per process; its loader library and profile lie beside the host's executable.
  const std::filesystem::path folder = std::filesystem::path(vcl::ExeName()).parent_path();
  wv::GlobalWebView2Loader = new wv::TWVLoader;
  wv::GlobalWebView2Loader->LoaderDllPath = (folder / "WebView2Loader_trq.dll").string();
  wv::GlobalWebView2Loader->UserDataFolder = (folder / "CustomCache").string();
  wv::GlobalWebView2Loader->StartWebView2();
}

void Finalization() {
  if (++counter != 0) return;
  FVN.clear();
  TranID.clear();
  TranVN.clear();
  access_token.clear();
  crv_token.clear();
}

}  // namespace VornalTalvoxSpeech2TextViewFormUnit
