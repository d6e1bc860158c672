// The recording window: a small always-on-top tool window showing the transcription service's
// recording page, with one button below it to stop the recording and analyse it.
#pragma once

#include <string>

#include "platform/browser/WebView.h"
#include "platform/rtti/Rtti.h"
#include "platform/ui/Controls.h"
#include "platform/ui/DataSet.h"

namespace VornalTalvoxSpeech2TextViewFormUnit {

using vcl::TObject;

// Module-wide recording identifiers; they live from start-up to shut-down.
extern std::string FVN;     // visit number of the window being opened
extern std::string TranID;  // transaction id issued by the exchange service
// The visit TranID was issued for: set and cleared with TranID, and the visit a stop hands over.
// The host keeps LastVN per user, not per workstation, so only this value is sure to belong to TranID.
extern std::string TranVN;
extern std::string access_token;  // session token issued with TranID
extern std::string crv_token;     // exchange-service token; nothing in the module fills it
extern bool SettingSuccess;       // the module's settings are complete

class TVornalTalvoxSpeech2TextViewForm : public vcl::TForm {
public:
  explicit TVornalTalvoxSpeech2TextViewForm(vcl::TComponent* AOwner);

  static void DoShowForm(const std::string& xVN);

  vcl::TPanel* Panel1;
  vcl::TcxButton* cxButton1;  // close (hidden)
  vcl::TcxButton* cxButton2;  // analyse result
  wv::TWVWindowParent* WVWindowParent1;
  wv::TWVBrowser* WVBrowser1;
  vcl::TTimer* Timer1;  // browser-creation retry, 300 ms
  vcl::TTimer* Timer2;  // analyse-button delay, 8000 ms
  vcl::TTimer* Timer3;  // self-close, 500 ms
  vcl::TClientDataSet* OvstCDS;

  void FormCreate(TObject* Sender);
  void FormShow(TObject* Sender);
  void FormClose(TObject* Sender, vcl::TCloseAction& Action);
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
};

// Tells the transcription service to stop recording, then opens the summary window for the visit
// of the transaction. False when nothing was handed over (no transaction, or the stop failed and
// the doctor was told why): the recording then still runs at the service.
bool StopRecord();

// The class as the type table publishes it.
const rtti::TRttiClass& TVornalTalvoxSpeech2TextViewFormClass();

void initialization();
void Finalization();

}  // namespace VornalTalvoxSpeech2TextViewFormUnit
