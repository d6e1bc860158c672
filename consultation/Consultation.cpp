#include "consultation/Consultation.h"

namespace consultation {

namespace {
std::shared_ptr<TConsultation> recording;
}  // namespace

std::string_view StateName(TState state) {
  switch (state) {
    case TState::Opening: return "opening";
    case TState::Recording: return "recording";
    case TState::HandingOff: return "handing off";
    case TState::Summarising: return "summarising";
    case TState::Reviewing: return "reviewing";
    case TState::Pending: return "pending";
    case TState::Applied: return "applied";
    case TState::Discarded: return "discarded";
  }
  return "?";
}

void TConsultation::MoveTo(TState next) { FState = next; }

bool TConsultation::Busy() const {
  return FState == TState::HandingOff || FState == TState::Summarising || FState == TState::Reviewing;
}

std::shared_ptr<TConsultation> Recording() { return recording; }

std::shared_ptr<TConsultation> BeginRecording(const std::string& vn) {
  recording = std::make_shared<TConsultation>(vn);
  return recording;
}

std::shared_ptr<TConsultation> OfTransaction(const std::string& vn, const std::string& tranID, const std::string& token,
                                             const std::string& crvToken) {
  if (recording && recording->TranID == tranID && recording->VN == vn && recording->access_token == token)
    return recording;
  auto c = std::make_shared<TConsultation>(vn);
  c->TranID = tranID;
  c->access_token = token;
  c->crv_token = crvToken;
  c->MoveTo(TState::HandingOff);
  return c;
}

void Clear() { recording.reset(); }

}  // namespace consultation
