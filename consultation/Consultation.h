// Where one consultation stands, from the opening of its recording window to the apply of its
// summary. The two windows keep their published names and handlers; what they do is a step of this
// object, and what a failure leaves behind is a state from which the doctor can go on.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace consultation {

enum class TState {
  Opening,      // the recording window is starting the session
  Recording,    // the recording page runs at the transcription service
  HandingOff,   // the recording is being stopped and handed to the summary window
  Summarising,  // the summary window fetches the summary
  Reviewing,    // the summary window shows the summary
  Pending,      // stopped at the service, the summary neither applied nor discarded, no window on it
  Applied,      // every section the doctor filled reached the host
  Discarded,    // closed with nothing kept: never started, closed unstopped, or the summary thrown away
};
std::string_view StateName(TState state);

// What an apply has written to the host: the chief complaint to the visit's screens, the history
// (with the note as its tail when there was one), the diagnosis text. Nothing is written twice.
struct TWritten {
  bool CC = false, HPI = false, Note = false, Diag = false;
  bool Any() const { return CC || HPI || Diag; }
};

class TConsultation {
public:
  explicit TConsultation(std::string vn) : VN(std::move(vn)) {}

  TState State() const { return FState; }
  // Applied or discarded, a kept consultation leaves the pending summaries.
  void MoveTo(TState next);
  // Keeps it among the pending summaries, or brings its entry up to date: from the moment the
  // recording is stopped at the service until the summary is applied or discarded.
  void Keep();
  // The hand-off or the summary window works on it now.
  bool Busy() const;

  std::string VN;            // the visit the transaction was issued for
  std::string PatientName;   // the visit's patient, as the questions about this recording name it
  std::string TranID;        // transaction id issued by the exchange service
  std::string access_token;  // session token issued with TranID; never logged
  std::string crv_token;     // the exchange-service token; nothing in the module fills it
  TWritten Written;
  bool SummaryHad = false;  // the last fetch brought a summary with text
  std::string Refusal;      // what the service said when it would not give the summary; empty: it did not say

private:
  TState FState = TState::Opening;
  bool FKept = false;
  friend std::shared_ptr<TConsultation> OfTransaction(const std::string&, const std::string&, const std::string&,
                                                      const std::string&);
};

// The recording window's consultation (at most one window is open): begun by each session start,
// handed to the summary window by the stop. Null before the first one.
std::shared_ptr<TConsultation> Recording();
std::shared_ptr<TConsultation> BeginRecording(const std::string& vn);

// The consultation a summary window is opened for: the recording's when the transaction is its, a
// pending one's (with what of it reached the host already), else one of its own, already stopped (a
// host that opens the summary window itself), kept from now on.
std::shared_ptr<TConsultation> OfTransaction(const std::string& vn, const std::string& tranID, const std::string& token,
                                             const std::string& crvToken);

// Offers the pending summaries of the visit (of every visit when empty), oldest first, each in a
// question; one the doctor accepts is fetched and shown in the summary window, one declined stays.
void OfferPending(const std::string& vn);

// Sends a stopped consultation's identifiers to the summary window, through the host's late-bound
// call; returns when the window has been closed. An error of the window's opening is logged and
// told to the doctor, and the consultation stays pending. When the summary could not be had, the
// doctor is told so and may fetch it again at once.
void HandOver(TConsultation& c);

// Module start-up: the host's next message loop offers what earlier sessions left pending. Shut-down
// stops that and forgets the recording's consultation.
void Start();
void Stop();

}  // namespace consultation
