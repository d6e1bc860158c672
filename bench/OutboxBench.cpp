// Opening a recording window while the outbox holds many kept pushes, against the same opening with
// none kept, through the reference host and the module's package against the sandbox. The opening
// is the host's record action (the session start's calls, the window shown) and the message loop's
// first passes after it, where the kept pushes start to go out: one per pass, so the opening costs
// what it always does plus at most a call or two, however many are kept.
//
//   ratio opening-600-kept/opening-none   wall time, medians of the repetitions
//
// Run by hand: bin/outbox_bench (a Release build gives meaningful numbers).
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>

#include "devhost/HeadlessRun.h"
#include "platform/headless/Headless.h"
#include "platform/os/Files.h"
#include "platform/settings/SettingsFile.h"
#include "platform/ui/Application.h"
#include "tests/devhost/SandboxHost.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

const devhosttest::TCredentials Credentials{"tlx-bench-0123456789abcdef0123", "0b1c2d3e-4f50-4a61-8b72-9c8d7e6f5a4b",
                                            "BenchSecretKey0123456789abcdefgh"};
constexpr const char* VN = "681218080001";

struct TWorld {
  fs::path Dir;
  std::unique_ptr<devhosttest::TSandboxHost> Services;
  TWorld() {
    Dir = fs::temp_directory_path() / ("outbox-bench-" + std::to_string(::getpid()));
    fs::create_directories(Dir);
    Services = std::make_unique<devhosttest::TSandboxHost>(Dir, Credentials);
    auto services = vcl::HeadlessServices();
    services.Settings = std::make_unique<settings::TFileSettings>(fs::path(VORNAL_PACKAGE_PATH).parent_path());
    vcl::InitPlatform(std::move(services));
    Services->Serve("default", VORNAL_SANDBOX_SCENARIOS_DIR);
    devhost::THostOptions options = Services->HostOptions();
    options.ComputerIP = "192.0.2.10";
    Services->StartHost(options).LoadModule(VORNAL_PACKAGE_PATH);
  }
  ~TWorld() {
    Services->Host->UnloadModule();
    Services->Host.reset();
    vcl::ShutdownPlatform();
    Services.reset();
    std::error_code ec;
    fs::remove_all(Dir, ec);
  }
  fs::path Outbox() const { return Dir / "config" / "Vornal" / "VornalTalvoxOutbox.json"; }

  // An outbox of `count` kept addSummary pushes, as the module writes it.
  void Keep(int count) const {
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    json entries = json::array();
    for (int i = 0; i < count; ++i) {
      json request = {{"txnID", "00000000-0000-4000-8000-" + std::to_string(100000000000 + i)},
                      {"vornal_token", "kept-token"},
                      {"clientResponse", {{"summary", json::array({{{"cc", "ไข้ 3 วัน"}}})}}}};
      entries.push_back({{"endpoint", "addSummary"},
                         {"queued_at_ms", now},
                         {"tries", 1},
                         {"token", ""},
                         {"request", std::move(request)}});
    }
    fs::create_directories(Outbox().parent_path());
    std::string error;
    if (count > 0 &&
        !os::WriteFileAtomically(Outbox().string(), json{{"version", 1}, {"entries", entries}}.dump(), error))
      throw std::runtime_error(error);
    if (count == 0) fs::remove(Outbox());
  }
};

std::unique_ptr<TWorld> world;
TWorld& World() {
  if (!world) world = std::make_unique<TWorld>();
  return *world;
}

// The record action and the message loop's first millisecond after it.
const std::vector<devhost::TStep>& Opening() {
  static const std::vector<devhost::TStep> steps = [] {
    std::vector<devhost::TStep> s{devhost::OpenStep(VN)};
    for (auto& step : devhost::ParseScript("wait 1\n")) s.push_back(std::move(step));
    return s;
  }();
  return steps;
}

void BM_Opening(benchmark::State& state) {
  TWorld& w = World();
  devhost::TReferenceHost& host = *w.Services->Host;
  const auto closing = devhost::ParseScript("close\n");
  for (auto _ : state) {
    state.PauseTiming();
    w.Keep(static_cast<int>(state.range(0)));
    state.ResumeTiming();
    devhost::THeadlessRun run(host);
    if (!run.Run(Opening())) {
      state.SkipWithError(run.Failures().front().c_str());
      break;
    }
    state.PauseTiming();
    devhost::THeadlessRun close(host);
    close.Run(closing);
    w.Keep(0);
    host.Posts.clear();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_Opening)->Arg(0)->Arg(600)->Unit(benchmark::kMillisecond)->UseRealTime();

class TRatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        FReal[r.run_name.str()].push_back(r.GetAdjustedRealTime());
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto median = [&](const std::string& name) {
      std::vector<double> v = FReal[name];
      std::sort(v.begin(), v.end());
      return v.empty() ? 0.0 : v[v.size() / 2];
    };
    const double kept = median("BM_Opening/600/real_time"), none = median("BM_Opening/0/real_time");
    if (kept > 0 && none > 0)
      std::cout << "\nratio opening-600-kept/opening-none " << kept / none << "  (" << kept << " ms vs " << none
                << " ms)\n";
  }

private:
  std::map<std::string, std::vector<double>> FReal;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=5";
  if (std::none_of(args.begin(), args.end(), [](const char* a) { return std::strstr(a, "--benchmark_repetitions"); }))
    args.push_back(repetitions.data());
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  world.reset();
  benchmark::Shutdown();
  return 0;
}
