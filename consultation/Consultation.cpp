#include "consultation/Consultation.h"

#include <stdexcept>
#include <vector>

#include "consultation/Pending.h"
#include "host/ApplicationSupportPackage.h"
#include "platform/ui/Application.h"
#include "platform/ui/System.h"
#include "utils/VornalTalvoxUtilsUnit.h"

namespace consultation {

namespace {
std::shared_ptr<TConsultation> recording;
std::vector<std::weak_ptr<TConsultation>> live;  // every consultation some window or step holds
vcl::TTimer* offerTimer = nullptr;
bool offering = false;

constexpr const char* SummaryWindowClass =
    "VornalTalvoxSpeech2TextSummarizeFormUnit.TVornalTalvoxSpeech2TextSummarizeForm";

std::string ThaiAge(std::int64_t ms) {
  const std::int64_t minutes = std::max<std::int64_t>(0, ms / 60000);
  if (minutes < 120) return std::to_string(minutes) + " นาที";
  if (minutes < 48 * 60) return std::to_string(minutes / 60) + " ชั่วโมง";
  return std::to_string(minutes / (24 * 60)) + " วัน";
}

std::string OfferText(const pending::TEntry& e) {
  return "มีสรุปการบันทึกเสียงที่ยังไม่ได้นำไปใช้ของ VN " + e.VN + " (หยุดบันทึกเมื่อ " + ThaiAge(pending::NowMs() - e.StoppedAtMs) +
         "ที่แล้ว" + (e.Written.Any() ? " นำไปใช้แล้วบางส่วน" : "") +
         ")\r\nต้องการเรียกสรุปนี้มาแสดงตอนนี้หรือไม่ (ถ้าไม่ ระบบจะเก็บไว้ให้เรียกได้อีกครั้ง)";
}

// Forgets itself when the application frees it first.
class TOfferTimer : public vcl::TTimer {
public:
  using vcl::TTimer::TTimer;
  ~TOfferTimer() override {
    if (offerTimer == this) offerTimer = nullptr;
  }
};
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

void TConsultation::MoveTo(TState next) {
  FState = next;
  if (FKept && (next == TState::Applied || next == TState::Discarded)) {
    pending::Forget(TranID);
    FKept = false;
  }
}

void TConsultation::Keep() {
  pending::Keep(*this);
  FKept = true;
}

bool TConsultation::Busy() const {
  return FState == TState::HandingOff || FState == TState::Summarising || FState == TState::Reviewing;
}

std::shared_ptr<TConsultation> Recording() { return recording; }

std::shared_ptr<TConsultation> BeginRecording(const std::string& vn) {
  recording = std::make_shared<TConsultation>(vn);
  live.push_back(recording);
  return recording;
}

std::shared_ptr<TConsultation> OfTransaction(const std::string& vn, const std::string& tranID, const std::string& token,
                                             const std::string& crvToken) {
  // The one already under way for the transaction: the recording's, or one a window works on.
  std::erase_if(live, [](const std::weak_ptr<TConsultation>& w) { return w.expired(); });
  for (const auto& w : live)
    if (const auto c = w.lock(); c->TranID == tranID && c->VN == vn && c->access_token == token) return c;
  auto c = std::make_shared<TConsultation>(vn);
  live.push_back(c);
  c->TranID = tranID;
  c->access_token = token;
  c->crv_token = crvToken;
  if (const auto kept = pending::OfTransaction(tranID); kept && kept->VN == vn) {
    c->Written = kept->Written;
    c->FKept = true;
    c->MoveTo(TState::Pending);
  } else {
    c->MoveTo(TState::HandingOff);
  }
  c->Keep();
  return c;
}

namespace {
// After a fetch that failed or ran out of time; the visit number stands between the two.
const std::string FetchAgainText = "ยังไม่ได้รับสรุปข้อมูลการบันทึกเสียงของ VN ";
const std::string FetchAgainTextEnd =
    " จาก Talvox Server ระบบเก็บการบันทึกเสียงนี้ไว้แล้ว\r\nต้องการเรียกข้อมูลอีกครั้งตอนนี้หรือไม่ (ถ้าไม่ "
    "เรียกได้อีกครั้งจากปุ่ม \"วิเคราะห์ผล\" หรือเมื่อเปิดการบันทึกเสียงของ VN นี้อีกครั้ง)";

// After the question when the service answered and would not give the summary; its words between.
const std::string RefusedText = "\r\nTalvox Server ตอบว่า: ";
const std::string RefusedTextEnd =
    "\r\nTalvox Server อาจไม่รู้จักรายการหรือโทเคนของการบันทึกเสียงนี้แล้ว (เช่น หมดอายุ) จึงอาจเรียกสรุปไม่ได้อีก";
const std::string ForgetQuestion = "ต้องการลบการบันทึกเสียงของ VN ";
const std::string ForgetQuestionEnd =
    " ที่ยังไม่ได้รับสรุปออกจากรายการที่เก็บไว้หรือไม่ (ถ้าไม่ ระบบจะเก็บไว้และเสนอให้เรียกอีกครั้งเมื่อเปิดการบันทึกเสียงของ VN นี้)";

void OpenSummaryWindow(TConsultation& c) {
  try {
    c.SummaryHad = false;
    c.Refusal.clear();
    // At the module's start no recording window has read the settings yet: the fetch needs the key.
    if (VornalTalvoxUtilsUnit::CRV_TLX_APIKEY.empty()) VornalTalvoxUtilsUnit::Initvariables();
    ApplicationSupportPackage::ApplicationSupport().ExecuteRTTIFunction(SummaryWindowClass, "DoShowForm",
                                                                        {c.VN, c.TranID, c.access_token, c.crv_token});
  } catch (const std::exception& e) {
    VornalTalvoxUtilsUnit::LogError("TVornalTalvoxSpeech2TextViewForm:hand-off failed:" + std::string(e.what()));
    if (c.State() != TState::Applied && c.State() != TState::Discarded) c.MoveTo(TState::Pending);
    VornalTalvoxUtilsUnit::DoShowErrorMessage(
        "Talvox AI",
        "เปิดหน้าต่างสรุปข้อมูลของ VN " + c.VN +
            " ไม่สำเร็จ ระบบเก็บการบันทึกเสียงนี้ไว้แล้ว กด \"วิเคราะห์ผล\" หรือเปิดการบันทึกเสียงของ VN นี้อีกครั้งเพื่อเรียกสรุปข้อมูล");
  }
}
}  // namespace

void HandOver(TConsultation& c) {
  OpenSummaryWindow(c);
  // The summary of a stopped recording can always be fetched again: the doctor says when.
  while (c.State() == TState::Pending && !c.SummaryHad) {
    const std::string said = c.Refusal.empty() ? std::string() : RefusedText + c.Refusal + RefusedTextEnd;
    if (vcl::MessageDlg(FetchAgainText + c.VN + FetchAgainTextEnd + said, vcl::TMsgDlgType::mtWarning,
                        vcl::mbYes | vcl::mbNo, 0, vcl::mbNo) == vcl::mrYes) {
      OpenSummaryWindow(c);
      continue;
    }
    // A service that would not give it may no longer know the recording: the doctor may let it go.
    if (!c.Refusal.empty() &&
        vcl::MessageDlg(ForgetQuestion + c.VN + ForgetQuestionEnd, vcl::TMsgDlgType::mtConfirmation,
                        vcl::mbYes | vcl::mbNo, 0, vcl::mbNo) == vcl::mrYes) {
      VornalTalvoxUtilsUnit::LogMessage("pending:discarded after a refusal, VN:" + c.VN);
      c.MoveTo(TState::Discarded);
    }
    return;
  }
}

void OfferPending(const std::string& vn) {
  if (offering) return;
  offering = true;
  struct TEnd {
    ~TEnd() { offering = false; }
  } end;
  for (const pending::TEntry& e : pending::List()) {
    if (!vn.empty() && e.VN != vn) continue;
    if (recording && recording->TranID == e.TranID && recording->Busy()) continue;  // its window is up
    if (vcl::MessageDlg(OfferText(e), vcl::TMsgDlgType::mtConfirmation, vcl::mbYes | vcl::mbNo, 0, vcl::mbNo) !=
        vcl::mrYes)
      continue;
    auto c = OfTransaction(e.VN, e.TranID, e.Token, e.CRVToken);
    HandOver(*c);
  }
}

void Start() {
  if (!vcl::Application || offerTimer) return;
  offerTimer = new TOfferTimer(vcl::Application);
  offerTimer->Name = "PendingOfferTimer";
  offerTimer->SetEnabled(false);
  offerTimer->SetInterval(1);  // the host's next pass of its message loop
  offerTimer->OnTimer = [](vcl::TObject*) {
    offerTimer->SetEnabled(false);
    try {
      OfferPending("");
    } catch (const std::exception& e) {
      VornalTalvoxUtilsUnit::LogError(std::string("pending:") + e.what());
    }
  };
  offerTimer->SetEnabled(true);
}

void Stop() {
  delete offerTimer;
  offerTimer = nullptr;
  recording.reset();
}

}  // namespace consultation
