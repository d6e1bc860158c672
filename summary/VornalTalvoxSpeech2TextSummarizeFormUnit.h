// The summary window: fetches the transcription service's summary of one recording, shows it as
// four editable sections and applies them to the host's visit screens.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "consultation/Consultation.h"

#include "platform/json/Json.h"
#include "platform/rtti/Rtti.h"
#include "platform/ui/Controls.h"
#include "platform/ui/DataSet.h"

namespace remote {
struct TAnswer;
struct TEndpoint;
}  // namespace remote

namespace VornalTalvoxSpeech2TextSummarizeFormUnit {

using vcl::TObject;

// The summary as delivered and as applied: {"summary":[{"cc":...},{"hpi":...},{"diag":...},{"note":...}]}.
// Module-wide: they carry over from one window to the next and are cleared at shut-down.
extern json::TDocument original_summary;
extern json::TDocument updated_summary;

// How a push went: taken by the exchange service, waiting in the outbox for a later try, neither
// (refused, or the outbox is switched off), or without an answer and not kept because the outbox
// could not be written (it must be sent again by hand).
enum class TPushResult { Taken, Waits, NotReported, NotKept };

class TVornalTalvoxSpeech2TextSummarizeForm : public vcl::TForm {
public:
  explicit TVornalTalvoxSpeech2TextSummarizeForm(vcl::TComponent* AOwner);
  ~TVornalTalvoxSpeech2TextSummarizeForm() override;

  // Creates the window hidden, fetches the summary, shows the window modally and destroys it when
  // it has been closed (also when a step failed; the error then passes on).
  static void DoShowForm(const std::string& xVN, const std::string& xTranID, const std::string& xToken,
                         const std::string& xCRVToken);

  const std::string& TranID() const { return FTranID; }
  const std::string& Token() const { return FToken; }
  const std::string& CRVToken() const { return FCRVToken; }
  const std::string& VN() const { return FVN; }

  vcl::TJvNavPanelHeader* JvNavPanelHeader1;
  vcl::TLabel* Label1;  // the fetch's status line
  vcl::TLabel* Label2;  // the patient line
  vcl::TcxGroupBox* cxGroupBox1;
  vcl::TcxLabel* cxLabel1;
  vcl::TcxMemo* CCMemo;
  vcl::TcxLabel* cxLabel2;
  vcl::TcxMemo* HPIMemo;
  vcl::TcxLabel* cxLabel3;
  vcl::TcxMemo* DiagTextMemo;
  vcl::TcxLabel* cxLabel4;
  vcl::TcxMemo* DoctorNoteMemo;
  vcl::TPanel* Panel1;
  vcl::TcxButton* cxButton1;  // close
  vcl::TcxButton* cxButton2;  // apply the data
  vcl::TcxButton* cxButton3;  // keep for later
  vcl::TClientDataSet* OvstCDS;

  void cxButton1Click(TObject* Sender);
  void cxButton2Click(TObject* Sender);
  void KeepForLaterClick(TObject* Sender);
  void FormCloseQuery(TObject* Sender, bool& CanClose);

  // The four sections share the height the window gives them: enlarged, the memos grow with it;
  // on a screen smaller than the design they shrink, so every control stays on screen.
  void SetBounds(int left, int top, int width, int height) override;

  // One section's view of the doctor's edits: a mark under the memo's label while its text is not
  // the service's, and the ways to set it back (a button under the mark, the memo's context menu
  // and its shortcut). Null when edit marks are switched off.
  struct TSectionEdits {
    vcl::TcxMemo* Memo = nullptr;
    vcl::TcxLabel* Mark = nullptr;
    vcl::TcxButton* Revert = nullptr;
    vcl::TPopupMenu* Menu = nullptr;
  };
  std::array<TSectionEdits, 4> Sections;
  void LayOutSections();
  bool FSectionsBuilt = false;
  // The service's text of a section, as the fetch left it in the memo.
  const std::string& ServiceText(std::size_t section) const;
  bool Edited(std::size_t section) const;
  void RevertSection(std::size_t section);

private:
  void SetTranID(const std::string& Value);
  void SetToken(const std::string& Value);
  void SetCRVToken(const std::string& Value);
  void SetVN(const std::string& Value);
  void CallSummarizeData();
  void ShowWritten();  // the status line tells what an earlier apply wrote
  void CompleteSummary(const remote::TAnswer& answer);
  void DoSaveData();
  TPushResult PushSummaryToCarivo();
  TPushResult PushSummaryToCarivoOriginal();
  // valid: the summary's texts are valid UTF-8 already, so its write does not check them again.
  TPushResult Push(const remote::TEndpoint& endpoint, const json::TDocument& summary, const std::string& title,
                   bool valid);
  bool MemoTextsValid() const;

  void AddEditMarks();
  void SectionsChanged();
  void UpdateApply();
  bool AnySectionHoldsText() const;
  void UpdateEditMarks();
  void UseKeyboard();

  std::string FTranID, FVN, FToken, FCRVToken;
  // The consultation whose summary this window shows: where it stands and what of it has reached
  // the host already.
  std::shared_ptr<consultation::TConsultation> FConsultation;
  // The service's texts, as the fetch left them in the memos: edits are measured against them.
  std::array<std::string, 4> FServiceTexts;
  bool FCompleted = false;     // the service answered "completed"
  bool FHasSummary = false;    // the fetch completed with sections to lose
  bool FSaved = false;         // an apply has told the doctor what it saved
  bool FKeepForLater = false;  // closed by the doctor to go on later
  bool FDiscarded = false;     // the doctor chose to throw the summary away
};

const rtti::TRttiClass& TVornalTalvoxSpeech2TextSummarizeFormClass();

void initialization();
void Finalization();

}  // namespace VornalTalvoxSpeech2TextSummarizeFormUnit
