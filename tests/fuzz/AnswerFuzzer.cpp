// Every endpoint's answer reader on any text: no error of its own, the outcome follows validity,
// and each field the callers read reads as text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/json/Json.h"
#include "remote/Remote.h"
#include "tests/fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool valid = json::IsValid(text);
  for (const remote::TEndpoint* endpoint :
       {&remote::ProfileEndpoint, &remote::GetTxnIDEndpoint, &remote::RecorderScreenEndpoint,
        &remote::StopRecorderEndpoint, &remote::SummaryEndpoint, &remote::SummaryOrigEndpoint,
        &remote::AddSummaryEndpoint}) {
    const remote::TAnswer a = remote::ReadAnswer(*endpoint, text);
    FUZZ_CHECK(a.Valid == valid);
    FUZZ_CHECK((a.Outcome == remote::TOutcome::Invalid) == !valid);
    FUZZ_CHECK(a.Text == text);
    (void)a.Field("status"), (void)a.Field("message"), (void)a.Field("web_url"), (void)a.HasField("error");
    (void)a.Field("result", "txnID"), (void)a.Field("result", "vornal_token"), (void)a.Field("data", "provider_id");
  }
  return 0;
}
