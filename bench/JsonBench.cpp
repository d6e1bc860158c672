// Reading answers of any shape: time and peak memory of json::Parse against the length of the text.
// A wide object and an array of numbers of the same length should cost about the same, and every
// shape's parsed tree should stay within a small multiple of the text. After the table it prints the
// time ratio of the pair and, per shape, the peak heap of one parse divided by the text's length.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <new>
#include <string>

#include "platform/json/Json.h"

// --- heap accounting: live bytes and their peak, over the whole program ---------------------------------

namespace {
std::atomic<std::size_t> liveBytes{0}, peakBytes{0};

void* Counted(void* p) {
  if (!p) throw std::bad_alloc();
  const std::size_t now = liveBytes += malloc_usable_size(p);
  std::size_t peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void Uncounted(void* p) {
  if (p) liveBytes -= malloc_usable_size(p), std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return Counted(std::malloc(n ? n : 1)); }
void* operator new[](std::size_t n) { return Counted(std::malloc(n ? n : 1)); }
void operator delete(void* p) noexcept { Uncounted(p); }
void operator delete[](void* p) noexcept { Uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { Uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { Uncounted(p); }

namespace {

// Texts of about the given length, each a different shape.
std::string Repeated(std::size_t bytes, char open, const std::string& item, char close) {
  std::string text(1, open);
  for (std::size_t i = 0; text.size() + item.size() + 2 <= bytes; ++i) text += (i ? "," : "") + item;
  return text + close;
}

std::string WideObject(std::size_t bytes) {
  std::string text = "{";
  for (std::size_t i = 0; text.size() + 16 <= bytes; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  return text + "}";
}

std::string LongString(std::size_t bytes) { return "\"" + std::string(bytes - 2, 'a') + "\""; }

// A completed summary answer: four sections of Thai text that needs escaping.
std::string SummaryAnswer(std::size_t bytes) {
  const std::string piece = "ผู้ป่วยมีไข้ \\\"38.5\\\" C\\\\ ปวดศีรษะ\\n";
  std::string section;
  while (section.size() < bytes / 4) section += piece;
  std::string text = R"({"status":"completed","summary":[)";
  const char* keys[] = {"cc", "hpi", "diag", "note"};
  for (int i = 0; i < 4; ++i) text += std::string(i ? "," : "") + "{\"" + keys[i] + "\":\"" + section + "\"}";
  return text + "]}";
}

const std::map<std::string, std::function<std::string(std::size_t)>>& Shapes() {
  static const std::map<std::string, std::function<std::string(std::size_t)>> shapes = {
      {"ArrayOfNumbers", [](std::size_t n) { return Repeated(n, '[', "0", ']'); }},
      {"WideObject", WideObject},
      {"ArrayOfEmptyObjects", [](std::size_t n) { return Repeated(n, '[', "{}", ']'); }},
      {"ArrayOfEmptyArrays", [](std::size_t n) { return Repeated(n, '[', "[]", ']'); }},
      {"ArrayOfEmptyStrings", [](std::size_t n) { return Repeated(n, '[', "\"\"", ']'); }},
      {"ArrayOfOneMemberObjects", [](std::size_t n) { return Repeated(n, '[', R"({"a":1})", ']'); }},
      {"LongString", LongString},
      {"SummaryAnswer", SummaryAnswer},
  };
  return shapes;
}

std::map<std::string, double> peakMultiple;  // by benchmark name

void BM_Parse(benchmark::State& state, const std::string& shape) {
  const std::string text = Shapes().at(shape)(static_cast<std::size_t>(state.range(0)));
  {
    const std::size_t before = liveBytes.load();
    peakBytes = before;
    const auto doc = json::Parse(text);
    if (!doc) state.SkipWithError("the text is not read");
    peakMultiple[shape + "/" + std::to_string(state.range(0))] =
        static_cast<double>(peakBytes.load() - before) / static_cast<double>(text.size());
  }
  for (auto _ : state) benchmark::DoNotOptimize(json::Parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void Register() {
  for (const auto& [shape, make] : Shapes()) {
    auto* b = benchmark::RegisterBenchmark(("BM_Parse/" + shape).c_str(), BM_Parse, shape);
    // Under the cap on values for every shape (a million values is two bytes each at 2 MB).
    b->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
    if (shape == "LongString" || shape == "SummaryAnswer") b->Arg(16 << 20);
  }
}

class TRatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) FCpu[r.benchmark_name()] = r.GetAdjustedCPUTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* size : {"262144", "1048576"}) {
      const std::string a = std::string("BM_Parse/WideObject/") + size,
                        b = std::string("BM_Parse/ArrayOfNumbers/") + size;
      if (FCpu.count(a) && FCpu.count(b) && FCpu[b] > 0)
        std::cout << "wide object / array of numbers of the same length (" << size
                  << " bytes, CPU): " << FCpu[a] / FCpu[b] << "\n";
    }
    std::cout << "peak heap of one parse / length of the text:\n";
    for (const auto& [name, multiple] : peakMultiple) std::cout << "  " << name << ": " << multiple << "\n";
  }

private:
  std::map<std::string, double> FCpu;
};

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
