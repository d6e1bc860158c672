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
  void MoveTo(TState next);
  // The hand-off or the summary window works on it now.
  bool Busy() const;

  std::string VN;            // the visit the transaction was issued for
  std::string PatientName;   // the visit's patient, as the questions about this recording name it
  std::string TranID;        // transaction id issued by the exchange service
  std::string access_token;  // session token issued with TranID; never logged
  std::string crv_token;     // the exchange-service token; nothing in the module fills it
  TWritten Written;

private:
  TState FState = TState::Opening;
};

// The recording window's consultation (at most one window is open): begun by each session start,
// handed to the summary window by the stop. Null before the first one.
std::shared_ptr<TConsultation> Recording();
std::shared_ptr<TConsultation> BeginRecording(const std::string& vn);

// The consultation a summary window is opened for: the recording's when the transaction is its,
// else one of its own, already stopped (a host that opens the summary window itself).
std::shared_ptr<TConsultation> OfTransaction(const std::string& vn, const std::string& tranID, const std::string& token,
                                             const std::string& crvToken);

// Unit shut-down: forgets the recording's consultation.
void Clear();

}  // namespace consultation
