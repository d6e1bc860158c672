#include "remote/Failure.h"

#include <stdexcept>

#include "platform/text/Text.h"
#include "utils/VornalTalvoxUtilsUnit.h"

namespace remote {

std::string ServiceHost(const TEndpoint& endpoint) {
  try {
    const auto& s = VornalTalvoxUtilsUnit::ModuleSettings();
    switch (endpoint.Service) {
      case TService::Exchange: return s.ExchangeHost;
      case TService::Transcription: return s.TranscriptionHost;
      case TService::ProviderIdentity: return s.ProviderHost;
    }
  } catch (const std::invalid_argument&) {
  }
  // Also reached when reading the settings threw invalid_argument; NoAnswerText then puts a
  // general word in place of the host.
  return {};
}

std::string ServiceName(const TEndpoint& endpoint) {
  switch (endpoint.Service) {
    case TService::Exchange: return "CRV Server";
    case TService::Transcription: return "Talvox Server";
    case TService::ProviderIdentity: return "Provider ID";
  }
  return {};
}

std::string NoAnswerText(const TEndpoint& endpoint) {
  const std::string host = ServiceHost(endpoint);
  return "ไม่ได้รับคำตอบจาก " + (host.empty() ? ServiceName(endpoint) : host);
}

std::string NotSentForSettingsText(const TEndpoint& endpoint) {
  return "ระบบไม่ได้ส่งคำขอไปยัง " + ServiceName(endpoint) + " เพราะตั้งค่าโมดูล Talvox AI ไม่ถูกต้อง";
}

std::string FailureText(const TEndpoint& endpoint, const TAnswer& answer, std::string_view title) {
  switch (answer.Outcome) {
    case TOutcome::Invalid:
      if (!text::Trim(answer.Text).empty()) return ConnectionProblemText(title, answer.Text);
      return ConnectionProblemText(title, answer.Cause.empty() ? NoAnswerText(endpoint) : answer.Cause);
    case TOutcome::NoStatus: return answer.Text;
    case TOutcome::Bad: {
      std::string message = answer.Field("message");
      if (!text::Trim(message).empty()) return message;
      const json::TNode status = answer.Doc[endpoint.StatusField];
      if (status.IsString() && text::Trim(status.AsText()).empty())
        return std::string(title) + " ตอบกลับสถานะว่าง โดยไม่มีข้อความแจ้ง";
      if (status.IsString()) return std::string(title) + " ตอบกลับสถานะ \"" + status.AsText() + "\" โดยไม่มีข้อความแจ้ง";
      return std::string(title) + " ตอบกลับสถานะที่อ่านไม่ได้ โดยไม่มีข้อความแจ้ง";
    }
    case TOutcome::Good: break;
  }
  return {};
}

}  // namespace remote
