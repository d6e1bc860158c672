// The recording window: a small always-on-top tool window showing the transcription service's
// recording page, with one button below it to stop the recording and analyse it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "consultation/Consultation.h"

#include "platform/browser/WebView.h"
#include "platform/rtti/Rtti.h"
#include "platform/ui/Controls.h"
#include "platform/ui/DataSet.h"

namespace VornalTalvoxSpeech2TextViewFormUnit {

using vcl::TObject;

// The visit of the window being opened, and whether the module's settings are complete. The
// recording identifiers (TranID, access_token, crv_token) are the consultation's
// (consultation/Consultation.h).
extern std::string FVN;
extern bool SettingSuccess;

class TVornalTalvoxSpeech2TextViewForm : public vcl::TForm {
public:
  explicit TVornalTalvoxSpeech2TextViewForm(vcl::TComponent* AOwner);

  static void DoShowForm(const std::string& xVN);

  vcl::TPanel* Panel1;
  vcl::TcxButton* cxButton1;  // close (hidden)
  vcl::TcxButton* cxButton2;  // analyse result
  vcl::TLabel* StateLabel;    // the recording's state, readable whatever the title bar shows of the caption
  wv::TWVWindowParent* WVWindowParent1;
  wv::TWVBrowser* WVBrowser1;
  vcl::TTimer* Timer1;  // browser-creation retry, 300 ms
  vcl::TTimer* Timer2;  // analyse-button delay, 8000 ms
  vcl::TTimer* Timer3;  // self-close, 500 ms
  vcl::TClientDataSet* OvstCDS;

  void FormCreate(TObject* Sender);
  void FormShow(TObject* Sender);
  void FormClose(TObject* Sender, vcl::TCloseAction& Action);
  void FormCloseQuery(TObject* Sender, bool& CanClose);
  // Closes the window without asking about its recording: the caller has asked already, or the
  // window closes itself after a failed start.
  void CloseAsked();
  void cxButton1Click(TObject* Sender);
  void cxButton2Click(TObject* Sender);
  void Timer1Timer(TObject* Sender);
  void Timer2Timer(TObject* Sender);
  void Timer3Timer(TObject* Sender);
  void WVBrowser1AfterCreated(TObject* Sender);
  void WVBrowser1InitializationError(TObject* Sender, std::int32_t aErrorCode, const std::string& aErrorMessage);
  void WMMove(vcl::TWMMove& Message) override;
  void WMMoving(vcl::TMessage& Message) override;

private:
  void LoaderFailed();
  // The consultation this window records; null until its session start begins one.
  std::shared_ptr<consultation::TConsultation> FConsultation;
  bool FCloseAsked = false;
};

// Tells the transcription service to stop the recording consultation's recording, then opens the
// summary window for the visit of its transaction. False when nothing was handed over (nothing
// recording, or the stop failed and the doctor was told why): the recording then still runs at the
// service.
bool StopRecord();

// The class as the type table publishes it.
const rtti::TRttiClass& TVornalTalvoxSpeech2TextViewFormClass();

// The browser's data folder: "CustomCache" beside the executable when files can be made there;
// otherwise (a program folder a standard user may not write) in the user's local application
// data, "Vornal\CustomCache", with one log line that says so.
std::filesystem::path BrowserDataFolder(const std::filesystem::path& exeFolder);

void initialization();
void Finalization();

}  // namespace VornalTalvoxSpeech2TextViewFormUnit
