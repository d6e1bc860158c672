// Benchmarks of the reference host, each a ratio of two measurements side by side in one run:
//   - a remote call through the module's remote layer and the host's post, against the sandbox,
//     vs a bare libcurl POST of the same bytes to the same endpoint;
//   - loading the package (load, register, Initialize, and back) vs loading an empty shared library
//     with the same dependencies;
//   - the CPU time of a whole headless road on the virtual clock, for summaries of 1 KB, 100 KB, 10 MB.
// The sandbox runs in this process on its own threads; CPU times are those of the benchmark thread.
#include <curl/curl.h>
#include <dlfcn.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>

#include "Sandbox.h"
#include "devhost/HeadlessRun.h"
#include "platform/browser/WebView.h"
#include "platform/ui/Application.h"
#include "platform/ui/Backend.h"
#include "platform/ui/Headless.h"
#include "remote/Remote.h"
#include "utils/VornalTalvoxUtilsUnit.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

const std::string Key = "tlx-bench-0123456789abcdef0123";
const std::string ClientId = "0b1c2d3e-4f50-4a61-8b72-9c8d7e6f5a4b";
const std::string Secret = "BenchSecretKey0123456789abcdefgh";

// One sandbox, one host and one loaded package for the whole run.
struct TWorld {
  fs::path Dir;
  std::unique_ptr<sandbox::Sandbox> Sandbox;
  std::unique_ptr<devhost::TReferenceHost> Host;
  std::string ConnectTo;

  TWorld() {
    Dir = fs::temp_directory_path() / ("devhost-bench-" + std::to_string(::getpid()));
    fs::create_directories(Dir);
    std::ofstream(Dir / "settings.ini") << "";
    ::setenv("VORNAL_TALVOX_SETTINGS", (Dir / "settings.ini").c_str(), 1);
    wv::SetBrowserBackend(std::make_unique<wv::THeadlessBrowser>());
    vcl::InitPlatform();
  }
  ~TWorld() {
    Host.reset();
    vcl::ShutdownPlatform();
    wv::SetBrowserBackend(nullptr);
    if (Sandbox) Sandbox->stop();
    std::error_code ec;
    fs::remove_all(Dir, ec);
  }

  // A sandbox serving the given scenario, and a host (with the package) that reaches it.
  void Serve(const std::string& scenario) {
    Host.reset();
    if (Sandbox) Sandbox->stop();
    sandbox::SandboxOptions o;
    o.port = 0;
    o.dataDir = Dir / "sandbox";
    o.scenariosDir = VORNAL_SANDBOX_SCENARIOS_DIR;
    o.scenario = scenario;
    o.credentials = {Key, ClientId, Secret};
    Sandbox = std::make_unique<sandbox::Sandbox>(o);
    Sandbox->start();
    const std::string port = std::to_string(Sandbox->port());
    ConnectTo.clear();
    for (const auto& host : {"api.carivo.test", "api.talvox.test", "provider.vornal.test"})
      ConnectTo += (ConnectTo.empty() ? "" : ",") + std::string(host) + ":443:127.0.0.1:" + port;
    ::setenv("VORNAL_TALVOX_CA_FILE", Sandbox->certificates().caFile.c_str(), 1);
    ::setenv("VORNAL_TALVOX_CONNECT_TO", ConnectTo.c_str(), 1);
    ::setenv("VORNAL_TALVOX_PROVIDER_CLIENT_ID", ClientId.c_str(), 1);
    ::setenv("VORNAL_TALVOX_PROVIDER_SECRET_KEY", Secret.c_str(), 1);
    devhost::THostOptions options = devhost::OptionsFromModuleSettings(Dir / "host");
    options.Settings = {{"CRV_TLX_APIKEY", Key}};
    options.SignIn.UserName = "doctor";
    options.SignIn.Password = "sandbox-doctor-1";
    Host = std::make_unique<devhost::TReferenceHost>(options);
  }
};

// Made on first use, ended in main before the program's static objects go.
std::unique_ptr<TWorld> world;
TWorld& World() {
  if (!world) world = std::make_unique<TWorld>();
  return *world;
}

// --- a remote call -------------------------------------------------------------------------------

struct TTransaction {
  std::string TranID, Token, Body;
};

const TTransaction& Transaction() {
  static const TTransaction t = [] {
    World().Serve("default");
    VornalTalvoxUtilsUnit::Initvariables();
    const remote::TAnswer txn = remote::GetTxnID("681218080001", "", "1103700012345");
    TTransaction result{txn.Field("result", "txnID"), txn.Field("result", "vornal_token"), {}};
    result.Body = json::parse(remote::TranscriptionRequest(result.TranID, result.Token).dump()).dump();
    return result;
  }();
  return t;
}

void BM_RemoteCallThroughTheModule(benchmark::State& state) {
  const TTransaction& t = Transaction();
  for (auto _ : state) {
    remote::TAnswer answer = remote::RecorderScreen(t.TranID, t.Token);
    if (!answer.Good()) state.SkipWithError(("recorder-screen: " + answer.Text).c_str());
    World().Host->Posts.clear();
  }
}

std::size_t Discard(char*, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(static_cast<std::size_t>(size * count), '\0');
  return size * count;
}

void BM_BareLibcurlPost(benchmark::State& state) {
  const TTransaction& t = Transaction();
  const std::string authorization = "Authorization: Key " + Key;
  for (auto _ : state) {
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, authorization.c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    const std::string route = "api.talvox.test:443:127.0.0.1:" + std::to_string(World().Sandbox->port());
    curl_slist* connectTo = curl_slist_append(nullptr, route.c_str());
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, "https://api.talvox.test:443/talvox-api/vornal/recorder-screen");
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo);
    curl_easy_setopt(curl, CURLOPT_CAINFO, World().Sandbox->certificates().caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, t.Body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(t.Body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    const CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(connectTo);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) state.SkipWithError(curl_easy_strerror(rc));
  }
}

// --- loading the package ---------------------------------------------------------------------------

void BM_LoadThePackage(benchmark::State& state) {
  World();
  for (auto _ : state) devhost::TModulePackage package(VORNAL_PACKAGE_PATH);
  // A library that stays mapped after dlclose would make the next load a mere reference count.
  state.counters["unloaded"] = dlopen(VORNAL_PACKAGE_PATH, RTLD_NOW | RTLD_NOLOAD) == nullptr;
}

void BM_LoadAnEmptyLibrary(benchmark::State& state) {
  World();
  for (auto _ : state) {
    void* handle = dlopen(EMPTY_PACKAGE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!handle) state.SkipWithError(dlerror());
    dlclose(handle);
  }
  state.counters["unloaded"] = dlopen(EMPTY_PACKAGE_PATH, RTLD_NOW | RTLD_NOLOAD) == nullptr;
}

// --- a whole headless road -----------------------------------------------------------------------

// A scenario whose four sections together hold about `bytes` bytes of Thai and Latin text.
std::string BigScenario(std::size_t bytes) {
  const std::string unit = "ผู้ป่วยมีไข้ ไอ เจ็บคอ 3 วัน; T 38.2 °C, BP 118/76. ";
  std::string section;
  while (section.size() < bytes / 4) section += unit;
  const fs::path file = World().Dir / ("summary-" + std::to_string(bytes) + ".json");
  json doc{{"extends", "default"},
           {"description", "benchmark summary"},
           {"summary", {{"in_progress", 2}, {"sections", {{{"cc", section}}, {{"hpi", section}}, {{"diag", section}}, {{"note", section}}}}}}};
  std::ofstream(file) << doc.dump();
  return file.string();
}

void BM_HeadlessRoad(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  World().Serve(BigScenario(bytes));
  devhost::TReferenceHost& host = *World().Host;
  host.LoadModule(VORNAL_PACKAGE_PATH);
  std::vector<devhost::TStep> steps{devhost::OpenStep("681218080001")};
  for (auto& s : devhost::ParseScript("wait 8000\nanalyse\nedit cc ไข้ ไอ เจ็บคอ\napply\nclose\n")) steps.push_back(s);
  for (auto _ : state) {
    devhost::THeadlessRun run(host);
    if (!run.Run(steps)) state.SkipWithError(run.Failures().front().c_str());
    benchmark::DoNotOptimize(run.Account());
    state.PauseTiming();
    host.Posts.clear();
    while (!host.VisitScreens().empty()) host.CloseVisitScreen(*host.VisitScreens().front());
    vcl::Headless().Dialogs.clear();
    state.ResumeTiming();
  }
  host.UnloadModule();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_RemoteCallThroughTheModule)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareLibcurlPost)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadThePackage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadAnEmptyLibrary)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeadlessRoad)->Arg(1 << 10)->Arg(100 << 10)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

// Prints, after the usual table, each pair's ratio.
class TRatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      FReal[r.benchmark_name()] = r.GetAdjustedRealTime();
      FCpu[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto ratio = [&](const char* what, const std::string& a, const std::string& b, bool cpu) {
      auto& m = cpu ? FCpu : FReal;
      if (m.count(a) && m.count(b) && m[b] > 0) std::cout << what << ": " << m[a] / m[b] << "\n";
    };
    ratio("remote call through the module / bare libcurl POST (wall)", "BM_RemoteCallThroughTheModule/real_time",
          "BM_BareLibcurlPost/real_time", false);
    ratio("package load / empty library load (CPU)", "BM_LoadThePackage", "BM_LoadAnEmptyLibrary", true);
    ratio("headless road CPU, 100 KB / 1 KB", "BM_HeadlessRoad/102400", "BM_HeadlessRoad/1024", true);
    ratio("headless road CPU, 10 MB / 1 KB", "BM_HeadlessRoad/10485760", "BM_HeadlessRoad/1024", true);
  }

private:
  std::map<std::string, double> FReal, FCpu;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  world.reset();
  benchmark::Shutdown();
  return 0;
}
