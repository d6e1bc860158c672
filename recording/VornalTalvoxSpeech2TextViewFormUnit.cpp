#include "recording/VornalTalvoxSpeech2TextViewFormUnit.h"

#include <filesystem>
#include <vector>

#include "host/ApplicationDBPackage.h"
#include "host/ApplicationSupportPackage.h"
#include "platform/os/Os.h"
#include "platform/redact/Redact.h"
#include "platform/ui/Application.h"
#include "platform/text/Text.h"
#include "platform/ui/System.h"
#include "remote/Failure.h"
#include "remote/Outbox.h"
#include "remote/Remote.h"
#include "utils/Glyphs.h"
#include "utils/VisitLookup.h"
#include "utils/VornalTalvoxUtilsUnit.h"

namespace VornalTalvoxSpeech2TextViewFormUnit {

std::string FVN;
bool SettingSuccess = false;

namespace {
int counter = 0;
const vcl::TShortCut AnalyseKey{vcl::KeyF(9), 0};
using consultation::TState;

// A recording is being stopped and handed to the summary window. The hand-off pumps messages (the
// summary's polls), so the host's record action or an analyse press can arrive inside it; neither
// may start while the recording's consultation is under way.
bool HandingOff() {
  const auto c = consultation::Recording();
  return c && c->Busy();
}

// The host's last record action: the same visit again while its window opens, or within a second
// after, is the same action twice (a double-click), not a second recording.
struct {
  std::string VN;
  bool Opening = false;
  std::int64_t EndedAt = 0;
} lastRecordAction;
constexpr std::int64_t RepeatedActionMs = 1000;
const std::string RecordingText = "กำลังบันทึกเสียง";
const std::string StoppedText = "หยุดบันทึกเสียงแล้ว";
}  // namespace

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
  cxButton2 =
      Place<TcxButton>(this, "cxButton2", Panel1,
                       {.Caption = "วิเคราะห์ผล", .Left = 84, .Top = 8, .Width = 90, .Height = 25, .Enabled = false});
  cxButton2->SetGlyph(glyphs::Analyse);
  cxButton2->OnClick = Bind(this, &TVornalTalvoxSpeech2TextViewForm::cxButton2Click);
  if (VornalTalvoxUtilsUnit::ModuleSettingsOrDefaults().KeyboardShortcuts) {
    cxButton2->ShortCut = AnalyseKey;
    cxButton2->Hint = "วิเคราะห์ผล (" + vcl::ShortCutToText(AnalyseKey) + ")";
  }
  // Above the buttons, the state in full: a window manager shortens a narrow window's caption.
  StateLabel = Place<TLabel>(this, "StateLabel", this, {.Height = 18, .Align = TAlign::alBottom});
  StateLabel->Alignment = TAlignment::taCenter;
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
  OnCloseQuery = [this](TObject* s, bool& canClose) { FormCloseQuery(s, canClose); };
}

namespace {

using ApplicationDBPackage::ApplicationDB;
using ApplicationSupportPackage::ApplicationSupport;

const std::string LastVNKey = "TVornalTalvoxSpeech2TextViewForm:LastVN";
const std::string LastSummaryKey = "TVornalTalvoxSpeech2TextViewForm:LastSummary";
// Said when the open recording could not be stopped, so its window stays and the next visit waits.
const std::string KeptOpenText = "ยังไม่ได้เปิดการบันทึกเสียงของ VN ";
const std::string KeptOpenTextEnd = " เพราะยังหยุดการบันทึกเสียงเดิมไม่สำเร็จ หน้าต่างบันทึกเสียงเดิมยังเปิดอยู่";

using VornalTalvoxUtilsUnit::LogMessage;

// What is wrong with the module settings, for the doctor; empty when nothing is.
std::string ModuleSettingsProblemText() {
  std::vector<VornalTalvoxUtilsUnit::TSettingProblem> wrong = VornalTalvoxUtilsUnit::SettingsProblems();
  if (wrong.empty()) {
    // Every session start asks the provider identity service, which needs both.
    const auto& s = VornalTalvoxUtilsUnit::ModuleSettings();
    if (s.ProviderClientId.empty()) wrong.push_back({"ProviderClientId", "ยังไม่ได้ตั้งค่า"});
    if (s.ProviderSecretKey.empty()) wrong.push_back({"ProviderSecretKey", "ยังไม่ได้ตั้งค่า"});
  }
  if (wrong.empty()) return {};
  std::string text, log;
  for (const auto& p : wrong) {
    text += "ตั้งค่าโมดูล Talvox AI ไม่ถูกต้อง: " + p.Setting + " " + p.Why + "\r\n";
    log += (log.empty() ? "" : ", ") + p.Setting;
  }
  LogMessage("TVornalTalvoxSpeech2TextViewForm:module settings not usable:" + log);
  return text + "จึงยังไม่ได้เริ่มการบันทึกเสียงและไม่ได้ติดต่อบริการใด กรุณาแจ้งผู้ดูแลระบบให้แก้ไขการตั้งค่า";
}

void Alert(const std::string& title, const std::string& message) {
  VornalTalvoxUtilsUnit::DoShowErrorMessage(title, message);
}

// The alert for a failed remote step (never an empty text).
void AlertFailure(const remote::TEndpoint& endpoint, const remote::TAnswer& answer, const std::string& title) {
  Alert(title, remote::FailureText(endpoint, answer, title));
}

// Why a "web_url" is not the address of a page the browser may open; empty when it is one: an
// absolute https URL with a host and no user info, free of blanks and control characters. Its host
// need not be the transcription host: the service may serve its recording page from another one.
std::string PageUrlProblem(const json::TNode& value) {
  if (!value.IsString()) return value.IsNull() ? "web_url is missing" : "web_url is not a string";
  const std::string url = value.AsText();
  if (url.empty()) return "web_url is empty";
  for (const unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return "web_url holds a blank or control character";
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size() || !json::SameName(std::string_view(url).substr(0, scheme.size()), scheme))
    return "web_url is not an absolute https URL";
  const std::string_view rest = std::string_view(url).substr(scheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return "web_url carries user info";
  if (authority.find('\\') != std::string_view::npos) return "web_url has a backslash in its host";
  std::string_view host = authority, port;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return "web_url has an unclosed IPv6 host";
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && port.front() != ':') return "web_url has text after its IPv6 host";
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (host.empty() || host == "[]") return "web_url has no host";
  if (!port.empty()) {
    port.remove_prefix(1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
      return "web_url has a port that is not a number";
  }
  return {};
}

// The question before a window that records is closed: stop and summarise its recording first?
// It names the patient of this recording, as this workstation knows it: the per-user LastName may
// name another workstation's.
bool SaveRecordingFirst(const consultation::TConsultation& recording) {
  const std::string question = "คุณต้องการบันทึกข้อมูล เสียงของผู้รับบริการ \n\r" + recording.PatientName + " ก่อนใช่หรือไม่";
  return vcl::MessageDlg(question, vcl::TMsgDlgType::mtWarning, vcl::mbYes | vcl::mbNo, 0) == vcl::mrYes;
}

// Closes a recording window of the class that is still open, after offering to stop and summarise
// its recording, then opens a new one.
template <class TFormClass> bool DoReplaceForm() {
  TFormClass* open = nullptr;
  for (int i = 0; i < vcl::Screen->FormCount() && !open; ++i) open = dynamic_cast<TFormClass*>(vcl::Screen->Forms(i));

  // The host keeps LastSummary for itself; where the open window's recording stands is the
  // consultation's to say.
  LogMessage("LastSummary:" + ApplicationDB().GetUserVariable(LastSummaryKey));
  const auto recording = consultation::Recording();

  if (open) {
    {
      // The old window's timers may close it while the question or the summary window is up; it
      // must outlive our use of it.
      vcl::TBusyGuard keep(open);
      // Only a recording that runs at the service has something to save.
      if (recording && recording->State() == TState::Recording) {
        if (SaveRecordingFirst(*recording) && !StopRecord()) {
          // The doctor wants this recording kept but it could not be stopped: closing its window now
          // would lose it, so it stays and the new visit is not opened.
          vcl::MessageDlg(KeptOpenText + FVN + KeptOpenTextEnd, vcl::TMsgDlgType::mtWarning, vcl::mbOK, 0);
          return false;
        }
      }
      open->CloseAsked();
    }
    vcl::Application->ProcessMessages();  // destroys the old window before the new one exists
  }

  vcl::CreateForm<TFormClass>(vcl::Application)->Show();
  // Reports that earlier windows could not deliver go out once this opening has returned.
  remote::outbox::FlushSoon();
  return true;
}

}  // namespace

void TVornalTalvoxSpeech2TextViewForm::DoShowForm(const std::string& xVN) {
  if (HandingOff()) {
    // The open window cannot be closed under its own hand-off, and a new session now would take
    // over the identifiers of the recording being summarised.
    LogMessage("TVornalTalvoxSpeech2TextViewForm:not opened during a hand-off:" + xVN);
    Alert("Talvox AI",
          "ยังเปิดการบันทึกเสียงของ VN " + xVN + " ไม่ได้ เพราะกำลังสรุปข้อมูลการบันทึกเสียงเดิมอยู่ กรุณาลองอีกครั้งเมื่อสรุปข้อมูลเสร็จแล้ว");
    return;
  }
  auto& last = lastRecordAction;
  if (xVN == last.VN && (last.Opening || vcl::NowMs() - last.EndedAt < RepeatedActionMs)) {
    LogMessage("TVornalTalvoxSpeech2TextViewForm:record action repeated, ignored:" + xVN);
    return;
  }
  last = {xVN, true, 0};
  struct TEnd {
    ~TEnd() {
      lastRecordAction.Opening = false;
      lastRecordAction.EndedAt = vcl::NowMs();
    }
  } end;
  // A summary of this visit that an earlier recording left is offered before a new one starts.
  consultation::OfferPending(xVN);
  FVN = xVN;
  if (!DoReplaceForm<TVornalTalvoxSpeech2TextViewForm>()) return;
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
  // Module settings of the wrong form would stop every call; they are told as what they are, and
  // nothing is sent.
  if (const std::string wrong = ModuleSettingsProblemText(); !wrong.empty()) {
    SettingSuccess = false;
    Timer3->SetEnabled(true);
    VornalTalvoxUtilsUnit::DoShowErrorMessage("Talvox AI", wrong);
  }
}

void TVornalTalvoxSpeech2TextViewForm::FormShow(TObject*) {
  auto& support = ApplicationSupport();
  auto& db = ApplicationDB();

  std::string url;
  FConsultation = consultation::BeginRecording(FVN);
  if (!SettingSuccess) return;

  if (support.FProviderIDAccessToken().empty() && !db.DoCheckAndShowProviderIDLogin()) {
    Timer3->SetEnabled(true);
    return;
  }
  const std::string providerToken = support.FProviderIDAccessToken();
  VornalTalvoxUtilsUnit::LogDebug("FProviderIDAccessToken:" + remote::MaskToken(providerToken));

  std::string providerId;
  if (const auto profile = remote::Profile(providerToken); profile.Good()) {
    providerId = profile.Field("data", "provider_id");
  } else {
    const std::string title =
        profile.Outcome == remote::TOutcome::Invalid ? "CRV Server ! [Auth]" : "Provider ID ! [profile]";
    AlertFailure(remote::ProfileEndpoint, profile, title);
    Timer3->SetEnabled(true);
  }

  // LastVN names the visit of every session start past the sign-in, as the host has always had it;
  // the hand-off itself goes by the consultation's own visit.
  const auto rememberVisit = [&] { db.SetUserVariable(LastVNKey, FVN); };

  OvstCDS->SetData(db.Vornal_GetDataSet(VornalTalvoxUtilsUnit::VisitLookupSQL(FVN)));
  if (OvstCDS->IsEmpty()) {
    // No such visit: nothing is started for it, so nothing can later be written to it.
    Alert("Talvox AI", "ไม่พบข้อมูลการรับบริการ VN " + FVN + " ในระบบ กรุณาตรวจสอบการรับบริการของผู้ป่วย");
    Timer3->SetEnabled(true);
    rememberVisit();
    return;
  }
  const std::string ptname = OvstCDS->FieldByName("ptname").AsString();
  const std::string oqueue = OvstCDS->FieldByName("oqueue").AsString();
  const std::string cid = OvstCDS->FieldByName("cid").AsString();
  const std::string nameAndQueue = "ชื่อ:" + ptname + " Q:" + oqueue;
  FConsultation->PatientName = ptname;  // the stop-and-summarise question of the next opening names it

  // The transaction belongs to the consultation of this visit, together with the session token: a
  // recording can only ever be handed to the visit it was started for.
  const auto txn = remote::GetTxnID(FVN, providerId, cid);
  consultation::TConsultation& c = *FConsultation;
  const json::TNode id = txn.Doc["result"]["txnID"], token = txn.Doc["result"]["vornal_token"];
  if (!txn.Good()) {
    AlertFailure(remote::GetTxnIDEndpoint, txn, "CRV Server ! [getTxnID]");
  } else if (!id.IsString() || id.AsText().empty() || !token.IsString() || token.AsText().empty()) {
    Alert("CRV Server ! [getTxnID]", "ไม่ได้รับรหัสรายการ (txnID) หรือโทเคนจาก CRV Server จึงเริ่มการบันทึกเสียงไม่ได้");
  } else {
    c.TranID = id.AsText();
    c.access_token = token.AsText();
  }
  if (c.TranID.empty()) {  // no session: no recording page is asked for
    Timer3->SetEnabled(true);
    rememberVisit();
    return;
  }

  if (const auto page = remote::RecorderScreen(c.TranID, c.access_token); page.Good()) {
    if (const std::string problem = PageUrlProblem(page.Doc["web_url"]); problem.empty()) url = page.Field("web_url");
    else LogMessage("TVornalTalvoxSpeech2TextViewForm:invalid url:" + problem);
  } else {
    AlertFailure(remote::RecorderScreenEndpoint, page, "Talvox Server ! [recorder-screen]");
    Timer3->SetEnabled(true);
  }

  if (url.empty()) {
    Alert("Talvox Server", "invalid url!");
    Close();  // freed once this handler has returned; the steps below still run on the window
  } else {
    c.MoveTo(TState::Recording);
    StateLabel->SetCaption(RecordingText);
  }

  SetCaption("Recording->" + nameAndQueue);
  const vcl::TRect workArea = vcl::Screen->WorkAreaRect();
  SetBounds(workArea.Left, workArea.Bottom - 150, 250, 150);

  rememberVisit();

  // The page's address carries the page's own token in its query.
  LogMessage("TVornalTalvoxSpeech2TextViewForm:url" + redact::Url(url));
  WVBrowser1->DefaultURL = url;
  Timer2->SetEnabled(true);

  const wv::TWVLoader* loader = wv::GlobalWebView2Loader;
  if (loader && loader->InitializationError()) LoaderFailed();
  else if (loader && loader->Initialized()) WVBrowser1->CreateBrowser(WVWindowParent1->Handle(), true);
  else Timer1->SetEnabled(true);
}

// The browser runtime cannot be loaded, so this window will never show its page: the doctor is
// told once and there is nothing to analyse.
void TVornalTalvoxSpeech2TextViewForm::LoaderFailed() {
  Timer1->SetEnabled(false);
  Timer2->SetEnabled(false);
  cxButton2->SetEnabled(false);
  const std::string error = wv::GlobalWebView2Loader ? wv::GlobalWebView2Loader->ErrorMessage() : std::string();
  VornalTalvoxUtilsUnit::ShowMessage("ไม่สามารถเปิดหน้าบันทึกเสียงได้ เพราะโหลดโปรแกรมแสดงหน้าเว็บไม่สำเร็จ" +
                                     (error.empty() ? std::string() : "\n" + error));
}

void TVornalTalvoxSpeech2TextViewForm::FormClose(TObject*, vcl::TCloseAction& Action) {
  ApplicationDB().SetUserVariable(LastSummaryKey, "N");
  // A recording never stopped leaves nothing at the service to summarise; a stopped one is the
  // summary window's, or pending.
  if (FConsultation && (FConsultation->State() == TState::Opening || FConsultation->State() == TState::Recording))
    FConsultation->MoveTo(TState::Discarded);
  Action = vcl::TCloseAction::caFree;
}

// The doctor closes a window that records (its close box, Alt+F4): its recording would be lost
// unsummarised, so the doctor is asked first, as when an opening replaces it. Yes hands it over;
// when it cannot be stopped, the window stays with its recording.
void TVornalTalvoxSpeech2TextViewForm::FormCloseQuery(TObject*, bool& CanClose) {
  if (FCloseAsked || !FConsultation || FConsultation->State() != TState::Recording ||
      !SaveRecordingFirst(*FConsultation))
    return;
  CanClose = StopRecord();
}

void TVornalTalvoxSpeech2TextViewForm::CloseAsked() {
  FCloseAsked = true;
  Close();
  FCloseAsked = false;
}

void TVornalTalvoxSpeech2TextViewForm::cxButton1Click(TObject*) { Close(); }

void TVornalTalvoxSpeech2TextViewForm::cxButton2Click(TObject*) {
  ApplicationDB().SetUserVariable(LastSummaryKey, "Y");
  cxButton2->SetEnabled(false);
  if (FConsultation && FConsultation->State() == TState::Pending) {
    // Stopped already, its summary not yet had: it is fetched again.
    consultation::HandOver(*FConsultation);
  } else {
    if (!StopRecord()) {
      // The recording is still running at the service: it is not summarised yet, and can be stopped again.
      ApplicationDB().SetUserVariable(LastSummaryKey, "N");
      cxButton2->SetEnabled(true);
      return;
    }
  }
  // A summary that could not be had yet can be fetched again from here.
  if (FConsultation && FConsultation->State() == TState::Pending) cxButton2->SetEnabled(true);
}

void TVornalTalvoxSpeech2TextViewForm::Timer1Timer(TObject*) {
  Timer1->SetEnabled(false);
  const wv::TWVLoader* loader = wv::GlobalWebView2Loader;
  if (loader && loader->Initialized()) WVBrowser1->CreateBrowser(WVWindowParent1->Handle(), true);
  else if (loader && loader->InitializationError()) LoaderFailed();
  else Timer1->SetEnabled(true);
}

void TVornalTalvoxSpeech2TextViewForm::Timer2Timer(TObject*) {
  Timer2->SetEnabled(false);
  cxButton2->SetEnabled(true);
}

void TVornalTalvoxSpeech2TextViewForm::Timer3Timer(TObject*) {
  Timer3->SetEnabled(false);
  CloseAsked();  // a start that failed: the doctor has been told, there is nothing to ask
}

void TVornalTalvoxSpeech2TextViewForm::WVBrowser1AfterCreated(TObject*) { WVWindowParent1->UpdateSize(); }

void TVornalTalvoxSpeech2TextViewForm::WVBrowser1InitializationError(TObject*, std::int32_t,
                                                                     const std::string& aErrorMessage) {
  VornalTalvoxUtilsUnit::ShowMessage(aErrorMessage);
}

void TVornalTalvoxSpeech2TextViewForm::WMMove(vcl::TWMMove& Message) {
  vcl::TForm::WMMove(Message);
  if (WVBrowser1) WVBrowser1->NotifyParentWindowPositionChanged();
}

void TVornalTalvoxSpeech2TextViewForm::WMMoving(vcl::TMessage& Message) {
  vcl::TForm::WMMoving(Message);
  if (WVBrowser1) WVBrowser1->NotifyParentWindowPositionChanged();
}

namespace {

// Why a stop failed, in words, with what came back; the recording is still running at the service.
std::string StopFailureText(const remote::TAnswer& answer) {
  const std::string why =
      answer.Valid ? "Talvox Server แจ้งข้อผิดพลาด:\n" + answer.Text
                   : remote::FailureText(remote::StopRecorderEndpoint, answer, "Talvox Server ! [stop-recorder]");
  return "หยุดการบันทึกเสียงไม่สำเร็จ\n" + why + "\nกรุณากด \"วิเคราะห์ผล\" อีกครั้ง";
}

const std::string StoppingText = "กำลังหยุดบันทึก…";
const std::string RecordingPrefix = "Recording->";

// While the recording is stopped and the summary awaited, the recording window shows the state in
// its state line and, where the settings ask, in its caption before the patient's name; the
// caption comes back when the summary window is up, or when the hand-off ends early. The analyse
// button looks as refused as it is meanwhile (the hand-off may come from another window's
// question), and is usable again afterwards only when the recording still runs.
class TWaitingCaption {
public:
  explicit TWaitingCaption(const bool& stopped) : FStopped(stopped) {
    for (int i = 0; i < vcl::Screen->FormCount() && !FForm; ++i)
      if (auto* form = dynamic_cast<TVornalTalvoxSpeech2TextViewForm*>(vcl::Screen->Forms(i))) FForm = form;
    if (!FForm) return;
    FInCaption = VornalTalvoxUtilsUnit::ModuleSettingsOrDefaults().WaitingCaption;
    FCaption = FForm->Caption();
    FPatient = FCaption.starts_with(RecordingPrefix) ? FCaption.substr(RecordingPrefix.size()) : FCaption;
    FAnalyseEnabled = FForm->cxButton2->Enabled();
    FForm->cxButton2->SetEnabled(false);
    VornalTalvoxUtilsUnit::SetWaitingSink([this](const std::string& state) { Show(state); });
    Show(StoppingText);
  }
  ~TWaitingCaption() {
    if (!FForm) return;
    VornalTalvoxUtilsUnit::SetWaitingSink(nullptr);
    Show("");
    if (Open()) {
      FForm->StateLabel->SetCaption(FStopped ? StoppedText : RecordingText);
      if (!FStopped && FAnalyseEnabled) FForm->cxButton2->SetEnabled(true);
    }
  }
  TWaitingCaption(const TWaitingCaption&) = delete;
  TWaitingCaption& operator=(const TWaitingCaption&) = delete;

private:
  // The window may have been closed and freed meanwhile (a close while the summary was awaited).
  bool Open() const {
    for (int i = 0; i < vcl::Screen->FormCount(); ++i)
      if (vcl::Screen->Forms(i) == FForm) return true;
    return false;
  }
  void Show(const std::string& state) {
    // A window closed meanwhile stays on screen until the hand-off returns, so it still shows it.
    if (!Open()) return;
    if (!state.empty()) FForm->StateLabel->SetCaption(state);
    if (FInCaption) FForm->SetCaption(state.empty() ? FCaption : state + " " + FPatient);
  }
  const bool& FStopped;
  TVornalTalvoxSpeech2TextViewForm* FForm = nullptr;
  bool FInCaption = false, FAnalyseEnabled = false;
  std::string FCaption, FPatient;
};

}  // namespace

bool StopRecord() {
  const auto c = consultation::Recording();
  if (c && c->Busy()) {
    LogMessage("StopRecord:a hand-off is under way");
    return false;
  }
  if (!c || c->State() != TState::Recording) {  // no transaction, so no recording to stop
    vcl::Application->ProcessMessages();
    LogMessage("StopRecord:no transaction");
    return false;
  }
  c->MoveTo(TState::HandingOff);
  // Until the stop has been answered, a hand-off that ends early leaves the recording running.
  bool stopped = false;
  struct TEnd {
    consultation::TConsultation& C;
    const bool& Stopped;
    ~TEnd() {
      if (C.State() == TState::HandingOff) C.MoveTo(Stopped ? TState::Pending : TState::Recording);
    }
  } end{*c, stopped};
  TWaitingCaption caption(stopped);
  vcl::Application->ProcessMessages();
  const auto answer = remote::StopRecorder(c->TranID, c->access_token);
  if (!answer.Valid) {
    vcl::MessageDlg(StopFailureText(answer), vcl::TMsgDlgType::mtWarning, vcl::mbOK, 0);
    return false;
  }
  if (answer.Outcome == remote::TOutcome::Bad) {  // an "error" field, whatever it holds
    vcl::MessageDlg(StopFailureText(answer), vcl::TMsgDlgType::mtError, vcl::mbOK, 0);
    return false;
  }
  stopped = true;
  c->Keep();  // from here on the summary outlives this window and the host
  // The visit handed over is the one the transaction was issued for. LastVN is kept per user, so
  // a recording started on another workstation may have overwritten it since.
  LogMessage("LastVN:" + c->VN);
  if (const std::string lastVN = ApplicationDB().GetUserVariable(LastVNKey); lastVN != c->VN)
    LogMessage("LastVN (user variable):" + lastVN);
  {
    vcl::TBusyCursor busy;
    vcl::Sleep(3500);
  }
  consultation::HandOver(*c);
  return true;
}

namespace {
using Form = TVornalTalvoxSpeech2TextViewForm;
rtti::TRttiMethod Handler(const char* name, void (Form::*handler)(TObject*)) {
  return rtti::Method(name, {"Sender"}, handler);
}
}  // namespace

const rtti::TRttiClass& TVornalTalvoxSpeech2TextViewFormClass() {
  static const rtti::TRttiClass cls{
      "VornalTalvoxSpeech2TextViewFormUnit",
      "TVornalTalvoxSpeech2TextViewForm",
      typeid(TVornalTalvoxSpeech2TextViewForm),
      {rtti::ClassMethod("DoShowForm", {"xVN"}, &TVornalTalvoxSpeech2TextViewForm::DoShowForm),
       // the published event handlers, in the order the form declares them
       Handler("cxButton1Click", &Form::cxButton1Click),
       Handler("WVBrowser1AfterCreated", &Form::WVBrowser1AfterCreated),
       rtti::Method("WVBrowser1InitializationError", {"Sender", "aErrorCode", "aErrorMessage"},
                    &Form::WVBrowser1InitializationError),
       Handler("Timer1Timer", &Form::Timer1Timer), Handler("cxButton2Click", &Form::cxButton2Click),
       Handler("FormShow", &Form::FormShow), Handler("Timer2Timer", &Form::Timer2Timer),
       rtti::Method("FormClose", {"Sender", "Action"}, &Form::FormClose), Handler("FormCreate", &Form::FormCreate),
       Handler("Timer3Timer", &Form::Timer3Timer)},
      {}};
  return cls;
}

std::filesystem::path BrowserDataFolder(const std::filesystem::path& exeFolder) {
  const std::filesystem::path beside = exeFolder / "CustomCache";
  if (os::FolderIsWritable(beside)) return beside;
  const std::filesystem::path local = os::LocalApplicationDataFolder();
  if (local.empty()) return beside;  // nowhere better: the browser reports what it cannot write
  const std::filesystem::path folder = local / "Vornal" / "CustomCache";
  try {
    VornalTalvoxUtilsUnit::LogMessage("CustomCache:" + os::Utf8(folder) + " (the program's folder " +
                                      os::Utf8(exeFolder) + " cannot be written)");
  } catch (...) {  // a host that installs its log later still gets a browser
  }
  return folder;
}

void initialization() {
  if (counter-- != 0) return;
  // One browser runtime per process; its loader library lies beside the host's executable, and its
  // profile too where the user may write there.
  const std::filesystem::path folder = os::PathFromUtf8(vcl::ExeName()).parent_path();
  wv::GlobalWebView2Loader = new wv::TWVLoader;
  wv::GlobalWebView2Loader->LoaderDllPath = os::Utf8(folder / "WebView2Loader_trq.dll");
  wv::GlobalWebView2Loader->UserDataFolder = os::Utf8(BrowserDataFolder(folder));
  wv::GlobalWebView2Loader->StartWebView2();
  consultation::Start();  // what earlier sessions left pending is offered once the host's loop runs
}

void Finalization() {
  if (++counter != 0) return;
  FVN.clear();
  lastRecordAction = {};
  consultation::Stop();
}

}  // namespace VornalTalvoxSpeech2TextViewFormUnit
