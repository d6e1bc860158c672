// Cost of the JSON work of each endpoint: building and writing the request, the validity test and
// reading the answer, and how it grows with the size of the summary's section text.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/json/Json.h"
#include "platform/redact/Redact.h"
#include "remote/Remote.h"
#include "tests/support/FakeHost.h"

namespace {

// Section text of the given total size in bytes, Thai with line breaks and characters that need escaping.
std::string SectionText(std::size_t bytes) {
  const std::string piece = "ผู้ป่วยมีไข้ \"38.5\" C\\ ปวดศีรษะ\n";
  std::string text;
  text.reserve(bytes + piece.size());
  while (text.size() < bytes) text += piece;
  return text;
}

// Four sections sharing the total size.
json::TDocument SummaryDocument(std::size_t bytes) {
  const std::string section = SectionText(bytes / 4);
  json::TDocument items = json::TDocument::array();
  for (const char* key : {"cc", "hpi", "diag", "note"}) items.push_back(json::TDocument::object({{key, section}}));
  json::TDocument doc = json::TDocument::object();
  doc["summary"] = std::move(items);
  return doc;
}

std::string SummaryAnswer(std::size_t bytes) {
  json::TDocument answer = json::TDocument::object();
  answer["status"] = "completed";
  answer["summary"] = SummaryDocument(bytes)["summary"];
  return json::Write(answer);
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(100 << 10)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
}

// --- small documents: getTxnID, recorder-screen, stop-recorder, profile -------------------------------

void BM_GetTxnIDRequest(benchmark::State& state) {
  fakehost::TFakeHost host;  // answers the hospital name, code, address and digest
  for (auto _ : state)
    benchmark::DoNotOptimize(json::Write(remote::GetTxnIDRequest("6701010001", "PRV-1", "1103700012345")));
}
BENCHMARK(BM_GetTxnIDRequest);

void BM_TranscriptionRequest(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::Write(remote::TranscriptionRequest("TXN-0001", "session-token")));
}
BENCHMARK(BM_TranscriptionRequest);

void BM_ReadAnswer(benchmark::State& state, const remote::TEndpoint* endpoint, std::string answer,
                   std::string_view outer, std::string_view inner) {
  for (auto _ : state) {
    const remote::TAnswer a = remote::ReadAnswer(*endpoint, answer);
    benchmark::DoNotOptimize(inner.empty() ? a.Field(outer) : a.Field(outer, inner));
  }
}
BENCHMARK_CAPTURE(BM_ReadAnswer, profile, &remote::ProfileEndpoint,
                  std::string(R"({"message":"OK","data":{"provider_id":"PRV-1","name":"นพ. ทดสอบ"}})"), "data",
                  "provider_id");
BENCHMARK_CAPTURE(BM_ReadAnswer, getTxnID, &remote::GetTxnIDEndpoint,
                  std::string(R"({"status":"OK","message":"","result":{"txnID":"TXN-0001","vornal_token":"abc"}})"),
                  "result", "vornal_token");
BENCHMARK_CAPTURE(BM_ReadAnswer, recorderScreen, &remote::RecorderScreenEndpoint,
                  std::string(R"({"status":"completed","web_url":"https://api.talvox.test/recorder?txn=1"})"),
                  "web_url", "");
BENCHMARK_CAPTURE(BM_ReadAnswer, stopRecorder, &remote::StopRecorderEndpoint, std::string(R"({"status":"stopped"})"),
                  "error", "");
BENCHMARK_CAPTURE(BM_ReadAnswer, summaryPush, &remote::AddSummaryEndpoint,
                  std::string(R"({"status":" OK ","message":"saved"})"), "status", "");

void BM_Redact(benchmark::State& state) {
  const std::string line = R"({"status":"OK","result":{"txnID":"TXN-0001","vornal_token":"abcdefabcdef"}})";
  for (auto _ : state) benchmark::DoNotOptimize(redact::Redact(line));
}
BENCHMARK(BM_Redact);

// A log line of a small answer in a process that has remembered `n` secrets (a long-running host
// keeps the newest 64: its keys and the session tokens of its consultations).
void BM_RedactLogLine(benchmark::State& state) {
  redact::ForgetAll();
  for (std::int64_t k = 0; k < state.range(0); ++k) redact::Remember("Tk" + std::to_string(k * 7919) + "qZ8wLm3Rv");
  const std::string line = "response talvox summary:" + SummaryAnswer(1024);
  for (auto _ : state) benchmark::DoNotOptimize(redact::ForLog(line, redact::DefaultLogBytes));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
  redact::ForgetAll();
}
BENCHMARK(BM_RedactLogLine)->Arg(2)->Arg(64);

// --- summaries: v2/summary answers, summaryOrig and addSummary requests -------------------------------

void BM_SummaryPushBuildAndWrite(benchmark::State& state) {
  const json::TDocument summary = SummaryDocument(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(json::Write(remote::SummaryPushRequest("TXN-0001", "token", summary)));
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SummaryPushBuildAndWrite)->Apply(Sizes);

void BM_SummaryValidate(benchmark::State& state) {
  const std::string answer = SummaryAnswer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(json::IsValid(answer));
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SummaryValidate)->Apply(Sizes);

// What a completed poll costs the module: mask the log line, test and parse the answer, read the
// "summary" field as text, parse it again and take each item's first value.
void BM_SummaryAnswerRead(benchmark::State& state) {
  const std::string answer = SummaryAnswer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(redact::Redact(answer));
    const remote::TAnswer a = remote::ReadAnswer(remote::SummaryEndpoint, answer);
    const json::TNode items = remote::SummaryItems(a);
    for (std::size_t i = 0; i < items.Count(); ++i) benchmark::DoNotOptimize(items[i].First().AsText());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SummaryAnswerRead)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
