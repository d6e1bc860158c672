// Benchmarks of the module through the reference host, as pairs measured side by side in one run.
// After the table each pair's ratio is printed, computed from the medians of the repetitions:
//
//   ratio call/host-post             CPU of a call through the module's remote layer, without the
//                                    host's own work on its log lines (printed beside it), vs the
//                                    host's post of the same request alone (made alternately)
//   ratio http/bare-curl             CPU of a POST through the HTTP layer vs a bare libcurl POST of
//                                    the same bytes on a kept connection (made alternately)
//   ratio road-1k/floor              CPU of a whole headless consultation of a 1 KB summary without
//                                    the reference host's own work (printed beside it) vs the same
//                                    calls made with bare libcurl on kept connections, on a
//                                    transaction of their own, so answered as the consultation was
//   ratio road-1m/floor              the same for a 1 MB summary, whose floor also parses the
//                                    summary answer and writes each pushed document once
//   ratio package-load/empty         load, register, Initialize (and back) vs loading an empty
//                                    library with the same dependencies (CPU)
//   ratio peak-rss-1m/summary        what a 1 MB summary adds to the peak resident memory of the
//                                    host program (a child process) over a 1 KB one, per byte
//   ratio growth-per-mb/1m-vs-100k   CPU per MB of summary from 100 KB to 1 MB over that from
//                                    1 KB to 100 KB (1.00: linear)
//   ratio day/rss-500-vs-100         resident memory of one headless host program (a child process)
//                                    after 500 consultations vs after 100
//
// Each road iteration starts from the same state: the visit's diagnosis text and the user
// variables are reset, and the host's records cleared, in a paused part, which also runs the
// consultation's floor. The sandbox runs in this process on its own threads; CPU times are those of
// the benchmark thread. Run with --benchmark_repetitions=N to change the default of 5; the
// repetitions are interleaved at random.
#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include "devhost/HeadlessRun.h"
#include "platform/browser/WebView.h"
#include "platform/http/Http.h"
#include "platform/settings/SettingsFile.h"
#include "platform/ui/Application.h"
#include "platform/headless/Headless.h"
#include "remote/Remote.h"
#include "tests/devhost/SandboxHost.h"
#include "utils/VornalTalvoxUtilsUnit.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

const devhosttest::TCredentials Credentials{"tlx-bench-0123456789abcdef0123", "0b1c2d3e-4f50-4a61-8b72-9c8d7e6f5a4b",
                                            "BenchSecretKey0123456789abcdefgh"};
constexpr const char* VN = "681218080001";
constexpr const char* Script = "wait 8000\nanalyse\nedit cc ไข้ ไอ เจ็บคอ\napply\nclose\n";

// One sandbox and one host for the whole run; the platform on the headless backend.
struct TWorld {
  fs::path Dir;
  std::unique_ptr<devhosttest::TSandboxHost> Services;

  TWorld() {
    Dir = fs::temp_directory_path() / ("devhost-bench-" + std::to_string(::getpid()));
    fs::create_directories(Dir);
    Services = std::make_unique<devhosttest::TSandboxHost>(Dir, Credentials);
    // The reference host's own settings source: the variables that the sandbox host sets.
    auto services = vcl::HeadlessServices();
    services.Settings = std::make_unique<settings::TFileSettings>(fs::path(VORNAL_PACKAGE_PATH).parent_path());
    vcl::InitPlatform(std::move(services));
  }
  ~TWorld() {
    Services->Host.reset();
    vcl::ShutdownPlatform();
    Services.reset();
    std::error_code ec;
    fs::remove_all(Dir, ec);
  }

  // A sandbox serving the scenario, and a host that reaches it on the same data folder as before.
  devhost::TReferenceHost& Serve(const std::string& scenario,
                                 std::function<void(const sandbox::JournalEntry&)> onRequest = {}) {
    Services->Serve(scenario, VORNAL_SANDBOX_SCENARIOS_DIR, std::move(onRequest));
    devhost::THostOptions options = Services->HostOptions();
    options.ComputerIP = "192.0.2.10";
    return Services->StartHost(options);
  }
  devhost::TReferenceHost& Host() { return *Services->Host; }
  sandbox::Sandbox& Sandbox() { return *Services->Sandbox; }
  std::string Route(const std::string& host) const {
    return host + ":443:127.0.0.1:" + std::to_string(Services->Sandbox->port());
  }
};

// Made on first use, ended in main before the program's static objects go.
std::unique_ptr<TWorld> world;
TWorld& World() {
  if (!world) world = std::make_unique<TWorld>();
  return *world;
}

// --- bare libcurl on kept connections --------------------------------------------------------------

struct TCall {
  std::string Method = "POST", Host, Path, Body;
  std::vector<std::string> Headers;
};

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// One easy handle per service host, kept for the whole run, so its connection and TLS session are.
class TKeptCurl {
public:
  ~TKeptCurl() {
    for (auto& [host, curl] : FHandles) curl_easy_cleanup(curl);
  }
  // The answer's body; empty with the error in `error` when the call failed or its status was not
  // 200.
  std::string Perform(const TCall& call, std::string& error) {
    CURL*& curl = FHandles[call.Host];
    if (!curl) curl = curl_easy_init();
    else curl_easy_reset(curl);  // options only: the connection cache stays with the handle
    curl_slist* headers = nullptr;
    for (const auto& h : call.Headers) headers = curl_slist_append(headers, h.c_str());
    headers = curl_slist_append(headers, "Expect:");
    const std::string route = World().Route(call.Host);
    curl_slist* connectTo = curl_slist_append(nullptr, route.c_str());
    const std::string url = "https://" + call.Host + ":443" + call.Path;
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo);
    curl_easy_setopt(curl, CURLOPT_CAINFO, World().Sandbox().certificates().caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (call.Method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.Body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.Body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // As a well-configured client in a program with threads: no signal handling around each call
    // (the module's transport does the same); without it every call costs a few system calls more.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    const CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(connectTo);
    curl_slist_free_all(headers);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    error = rc != CURLE_OK  ? curl_easy_strerror(rc)
            : status != 200 ? call.Path + " answered " + std::to_string(status) + ": " + body
                            : std::string();
    return body;
  }

private:
  std::map<std::string, CURL*> FHandles;
};

// --- the reference host's own work, measured apart --------------------------------------------------

std::int64_t ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// CPU time of this thread spent on the host's side: the host's services as the module calls them
// (its database, log, records of the posts, visit screens, sign-in) and the transaction each step
// of the headless run makes of its database writes, without the transport of its posts (which the
// floors have too) and without the module's code that a call by name runs.
class TMeter {
public:
  class TSide {
  public:
    TSide(TMeter& meter, bool host) : FMeter(meter), FWas(meter.FInHost) { meter.Switch(host); }
    ~TSide() { FMeter.Switch(FWas); }
    TSide(const TSide&) = delete;
    TSide& operator=(const TSide&) = delete;

  private:
    TMeter& FMeter;
    bool FWas;
  };
  TSide Host() { return TSide(*this, true); }
  TSide Away() { return TSide(*this, false); }
  std::int64_t HostNs() const { return FHostNs; }

private:
  void Switch(bool host) {
    const std::int64_t now = ThreadCpuNs();
    if (FInHost) FHostNs += now - FSince;
    FSince = now;
    FInHost = host;
  }
  std::int64_t FHostNs = 0, FSince = 0;
  bool FInHost = false;
};

// The reference host as the module sees it, each service metered: installed in the host's place
// while it lives.
class TMeteredHost final : public ApplicationDBPackage::TApplicationDB,
                           public ApplicationSupportPackage::TApplicationSupport,
                           public ApplicationSupportPackage::TSiSession,
                           public ApplicationSupportPackage::TScreenFrameList {
public:
  // What counts as the host's own work: all of its services, or only its log.
  enum class TOwn { All, LogOnly };
  TMeteredHost(devhost::TReferenceHost& host, TMeter& meter, TOwn own = TOwn::All)
      : FHost(host), FMeter(meter), FOwn(own) {
    FHost.Transport = [this](const http::TRequest& r) {
      const auto away = FMeter.Away();
      return http::Perform(r);
    };
    ApplicationDBPackage::InstallApplicationDB(this);
    ApplicationSupportPackage::InstallApplicationSupport(this);
  }
  ~TMeteredHost() override {
    FHost.Transport = nullptr;
    ApplicationDBPackage::InstallApplicationDB(&FHost);
    ApplicationSupportPackage::InstallApplicationSupport(&FHost);
  }

  std::string GetVornalVariable(const std::string& name) override {
    return Own([&] { return FHost.GetVornalVariable(name); });
  }
  std::string GetUserVariable(const std::string& key) override {
    return Own([&] { return FHost.GetUserVariable(key); });
  }
  void SetUserVariable(const std::string& key, const std::string& value) override {
    Own([&] { FHost.SetUserVariable(key, value); });
  }
  std::string Vornal_GetDataSet(const std::string& sql) override {
    return Own([&] { return FHost.Vornal_GetDataSet(sql); });
  }
  bool DoCheckAndShowProviderIDLogin() override {
    return Own([&] { return FHost.DoCheckAndShowProviderIDLogin(); });
  }
  void DoAddDiagText(const std::string& vn, const std::string& text) override {
    Own([&] { FHost.DoAddDiagText(vn, text); });
  }
  void ShowMessage(const std::string& text) override {
    Own([&] { FHost.ShowMessage(text); });
  }
  std::string fhospitalname() override {
    return Own([&] { return FHost.fhospitalname(); });
  }
  std::string fhospitalcode() override {
    return Own([&] { return FHost.fhospitalcode(); });
  }
  std::string FComputerIPAddress() override {
    return Own([&] { return FHost.FComputerIPAddress(); });
  }

  // A call by name into the module is the module's work; into the host's main form, the host's.
  void ExecuteRTTIFunction(const std::string& qualifiedClassName, const std::string& methodName,
                           const std::vector<rtti::TValue>& args) override {
    if (!qualifiedClassName.starts_with("MainFormUnit."))
      return FHost.ExecuteRTTIFunction(qualifiedClassName, methodName, args);
    Own([&] { FHost.ExecuteRTTIFunction(qualifiedClassName, methodName, args); });
  }
  void ExecuteRTTIObjectMethod(rtti::TObject* object, const std::string& methodName,
                               const std::vector<rtti::TValue>& args) override {
    Own([&] { FHost.ExecuteRTTIObjectMethod(object, methodName, args); });
  }
  std::string GetRTTIObjectProperty(rtti::TObject* object, const std::string& propertyName) override {
    return Own([&] { return FHost.GetRTTIObjectProperty(object, propertyName); });
  }
  text::TRawByteString PostCurlWithContentType(const std::string& server, const std::string& port,
                                               const std::string& path, const std::string& body,
                                               const text::TRawByteString& token, const std::string& contentType,
                                               bool useHttps, bool flag2, int connectTimeoutMs, int sendTimeoutMs,
                                               int receiveTimeoutMs) override {
    return Own([&] {
      return FHost.PostCurlWithContentType(server, port, path, body, token, contentType, useHttps, flag2,
                                           connectTimeoutMs, sendTimeoutMs, receiveTimeoutMs);
    });
  }
  text::TRawByteString PostCurlWithContentTypeCustomHeader(const std::string& server, const std::string& port,
                                                           const std::string& path, const std::string& body,
                                                           const text::TRawByteString& headerLine,
                                                           const std::string& contentType, bool useHttps, bool flag2,
                                                           int connectTimeoutMs, int sendTimeoutMs,
                                                           int receiveTimeoutMs) override {
    return Own([&] {
      return FHost.PostCurlWithContentTypeCustomHeader(server, port, path, body, headerLine, contentType, useHttps,
                                                       flag2, connectTimeoutMs, sendTimeoutMs, receiveTimeoutMs);
    });
  }
  std::string EncryptCIDMD5CRCPHR(const text::TRawByteString& cid) override {
    return Own([&] { return FHost.EncryptCIDMD5CRCPHR(cid); });
  }
  ApplicationSupportPackage::TScreenFrameList& TRQOPDScreenFrameList() override { return *this; }
  std::string FProviderIDAccessToken() override {
    return Own([&] { return FHost.FProviderIDAccessToken(); });
  }
  ApplicationSupportPackage::TSiSession& SiMain() override { return *this; }

  void LogMessage(const std::string& text) override {
    Log([&] { FHost.LogMessage(text); });
  }
  void LogDebug(const std::string& text) override {
    Log([&] { FHost.LogDebug(text); });
  }
  void LogError(const std::string& text) override {
    Log([&] { FHost.LogError(text); });
  }

  int Count() override {
    return Own([&] { return FHost.Count(); });
  }
  rtti::TObject* Items(int index) override {
    return Own([&] { return FHost.Items(index); });
  }
  void Delete(int index) override {
    Own([&] { FHost.Delete(index); });
  }

private:
  template <class F> std::invoke_result_t<F> Own(F f) {
    if (FOwn == TOwn::LogOnly) return f();
    return Log(f);
  }
  template <class F> std::invoke_result_t<F> Log(F f) {
    const auto own = FMeter.Host();
    return f();
  }
  devhost::TReferenceHost& FHost;
  TMeter& FMeter;
  TOwn FOwn;
};

// --- a remote call -------------------------------------------------------------------------------

struct TTransaction {
  std::string TranID, Token, Body;
};

const TTransaction& Transaction() {
  static const TTransaction t = [] {
    World().Serve("default");
    VornalTalvoxUtilsUnit::Initvariables();
    const remote::TAnswer txn = remote::GetTxnID(VN, "", "1103700012345");
    TTransaction result{txn.Field("result", "txnID"), txn.Field("result", "vornal_token"), {}};
    result.Body = json::parse(remote::TranscriptionRequest(result.TranID, result.Token).dump()).dump();
    return result;
  }();
  return t;
}

// Two ways of making the same call, alternately, each call's CPU time on this thread counted to its
// side: both meet the sandbox in the same moods (its answers take from a fraction of a millisecond
// to several, and a client's wait costs CPU as it grows), so the ratio is of like with like.
// Side a may return the nanoseconds of its CPU time that are not its own (the host's, measured
// apart): they are left out of a_us and shown as a_apart_us.
template <class A, class B> void Alternately(benchmark::State& state, A a, B b) {
  std::int64_t aNs = 0, bNs = 0, apartNs = 0;
  for (auto _ : state) {
    const std::int64_t t0 = ThreadCpuNs();
    std::int64_t apart = 0;
    if constexpr (std::is_void_v<std::invoke_result_t<A>>) a();
    else apart = a();
    const std::int64_t t1 = ThreadCpuNs();
    b();
    aNs += t1 - t0 - apart;
    apartNs += apart;
    bNs += ThreadCpuNs() - t1;
  }
  const auto n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["a_us"] = static_cast<double>(aNs) / 1e3 / n;
  state.counters["b_us"] = static_cast<double>(bNs) / 1e3 / n;
  if (apartNs > 0) state.counters["a_apart_us"] = static_cast<double>(apartNs) / 1e3 / n;
}

// The module's recorder-screen call (its request document, two log lines, reading the answer, and
// the host's post) vs the host's post of the same request alone. What the host does with the two
// log lines (it masks, escapes and writes them) is the host's own work: measured apart, and left
// out of the call's side.
void BM_CallVsHostPost(benchmark::State& state) {
  const TTransaction& t = Transaction();
  devhost::TReferenceHost& host = World().Host();
  TMeter meter;
  const TMeteredHost metered(host, meter, TMeteredHost::TOwn::LogOnly);
  const text::TRawByteString header = text::ToAnsi("Authorization: Key " + Credentials.Key);
  Alternately(
      state,
      [&] {
        const std::int64_t before = meter.HostNs();
        const remote::TAnswer answer = remote::RecorderScreen(t.TranID, t.Token);
        if (!answer.Good()) state.SkipWithError(("recorder-screen: " + answer.Text).c_str());
        host.Posts.clear();
        return meter.HostNs() - before;
      },
      [&] {
        benchmark::DoNotOptimize(host.PostCurlWithContentTypeCustomHeader(
            "api.talvox.test", "443", "/talvox-api/vornal/recorder-screen", t.Body, header, "application/json", true,
            false, 10000, 10000, 10000));
        if (host.Posts.back().Status != 200)
          state.SkipWithError(("recorder-screen: " + host.Posts.back().Error).c_str());
        host.Posts.clear();
      });
}

// The same request through the HTTP layer (as the host's post makes it) vs a bare libcurl POST of
// the same bytes on a kept connection.
void BM_HttpVsBareCurl(benchmark::State& state) {
  const TTransaction& t = Transaction();
  const http::TRoute route{World().Sandbox().certificates().caFile.string(), World().Route("api.talvox.test"), 60000};
  http::TRequest r = http::RoutedRequest(route, "POST", "api.talvox.test", "443", "/talvox-api/vornal/recorder-screen");
  r.Body = t.Body;
  r.HeaderLines = "Authorization: Key " + Credentials.Key;
  r.ContentType = "application/json";
  r.ConnectTimeoutMs = r.SendTimeoutMs = r.ReceiveTimeoutMs = 10000;
  TKeptCurl curl;
  const TCall call{"POST",
                   "api.talvox.test",
                   "/talvox-api/vornal/recorder-screen",
                   t.Body,
                   {"Authorization: Key " + Credentials.Key, "Content-Type: application/json"}};
  Alternately(
      state,
      [&] {
        const http::TResponse answer = http::Perform(r);
        if (!answer.Ok()) state.SkipWithError(answer.Error.c_str());
        benchmark::DoNotOptimize(answer.Body);
      },
      [&] {
        std::string error;
        benchmark::DoNotOptimize(curl.Perform(call, error));
        if (!error.empty()) state.SkipWithError(error.c_str());
      });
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

// --- a whole headless consultation -----------------------------------------------------------------

// A scenario whose four sections together hold about `bytes` bytes of Thai and Latin text.
std::string SizedScenario(std::size_t bytes) {
  const std::string unit = "ผู้ป่วยมีไข้ ไอ เจ็บคอ 3 วัน; T 38.2 °C, BP 118/76. ";
  std::string section;
  while (section.size() < bytes / 4) section += unit;
  const fs::path file = World().Dir / ("summary-" + std::to_string(bytes) + ".json");
  json doc{{"extends", "default"},
           {"description", "benchmark summary"},
           {"summary",
            {{"in_progress", 2},
             {"sections", {{{"cc", section}}, {{"hpi", section}}, {{"diag", section}}, {{"note", section}}}}}}};
  std::ofstream(file) << doc.dump();
  return file.string();
}

std::vector<devhost::TStep> RoadSteps() {
  std::vector<devhost::TStep> steps{devhost::OpenStep(VN)};
  for (auto& s : devhost::ParseScript(Script)) steps.push_back(s);
  return steps;
}

// Back to the state the host started in: no user variables, the visit's diagnosis text empty,
// nothing recorded, no screen open.
void Reset(devhost::TReferenceHost& host) {
  sqlite3* db = nullptr;
  const std::string file = host.Database().File().string();
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "delete from user_variable; update opd_diag_text set diag_text = ''", nullptr, nullptr,
                   nullptr) != SQLITE_OK)
    throw std::runtime_error("cannot reset the host database: " + std::string(sqlite3_errmsg(db)));
  sqlite3_close(db);
  host.Posts.clear();
  host.Alerts.clear();
  host.Messages.clear();
  host.SignInErrors.clear();
  while (!host.VisitScreens().empty()) host.CloseVisitScreen(*host.VisitScreens().front());
  vcl::Headless().Dialogs.clear();
}

// What one consultation sent, recorded while it ran: the calls in the order the sandbox received
// them (credentials put back as the module sent them), the summary answer and the pushed bodies.
struct TRecordedRoad {
  std::vector<TCall> Calls;
  std::string SummaryAnswer;
  std::vector<std::string> Pushed;  // summaryOrig, addSummary
};

json Journal(std::int64_t after) {
  http::TRequest r;
  r.Server = "127.0.0.1";
  r.Port = std::to_string(World().Sandbox().port());
  r.Path = "/_sandbox/journal?after=" + std::to_string(after);
  r.CaFile = World().Sandbox().certificates().caFile.string();
  r.ReceiveTimeoutMs = 10000;
  const http::TResponse answer = http::Perform(r);
  if (!answer.Ok()) throw std::runtime_error("the sandbox's journal: " + answer.Error);
  return json::parse(answer.Body)["entries"];
}

TRecordedRoad RecordRoad(devhost::TReferenceHost& host) {
  struct TPosted {
    std::string Path, Body, Answer;
  };
  std::vector<TPosted> posted;
  host.OnPostAnswered = [&](const devhost::TPostRecord& post, const std::string& sent, const std::string& answer) {
    posted.push_back({post.Path, sent, answer});
  };
  const json before = Journal(0);
  const std::int64_t after = before.empty() ? 0 : before.back()["seq"].get<std::int64_t>();
  devhost::THeadlessRun run(host);
  if (!run.Run(RoadSteps())) throw std::runtime_error("the consultation failed: " + run.Failures().front());
  host.OnPostAnswered = nullptr;
  // A consultation that went wrong measures something else.
  for (const auto& p : host.Posts)
    if (p.Status != 200) throw std::runtime_error(p.Path + " answered " + std::to_string(p.Status) + " " + p.Error);

  TRecordedRoad road;
  std::size_t next = 0;
  for (const auto& e : Journal(after)) {
    TCall call{e["method"], e["host"], e["path"], {}, {}};
    const std::string& path = call.Path;
    if (call.Method == "GET") {
      // The provider profile: the module's own GET with the provider's credentials.
      call.Headers = {"Authorization: Bearer " + host.FProviderIDAccessToken(), "client-id: " + Credentials.ClientId,
                      "secret-key: " + Credentials.Secret, "Content-Type: application/json"};
    } else {
      if (next >= posted.size() || posted[next].Path != path)
        throw std::runtime_error("the journal and the host's posts differ at " + path);
      call.Body = posted[next].Body;
      if (call.Host == "provider.vornal.test")
        call.Headers = {"client-id: " + Credentials.ClientId, "secret-key: " + Credentials.Secret};
      else if (call.Host == "api.talvox.test") call.Headers = {"Authorization: Key " + Credentials.Key};
      call.Headers.push_back("Content-Type: application/json");
      if (path.ends_with("/v2/summary")) road.SummaryAnswer = posted[next].Answer;
      if (path.ends_with("/summaryOrig") || path.ends_with("/addSummary")) road.Pushed.push_back(call.Body);
      ++next;
    }
    road.Calls.push_back(std::move(call));
  }
  return road;
}

std::map<std::size_t, TRecordedRoad> recorded;

// The floor of a consultation: its calls with bare libcurl on kept connections to the same sandbox,
// on a transaction of their own, so that the service answers them as it answered the consultation
// (the polls "in_progress" until the last): the ids are read from the getTxnID answer, each request
// that carries them is written anew (for a summary, the two pushed documents), and the summary
// answers are parsed, as the module must.
class TFloor {
public:
  explicit TFloor(const TRecordedRoad& road) {
    for (const auto& call : road.Calls) {
      TReplayed r{call, nlohmann::json::parse(call.Body, nullptr, false), nullptr};
      if (r.Doc.is_object() && r.Doc.contains("vornal_token")) r.IdField = r.Doc.contains("txnID") ? "txnID" : "txn_id";
      FCalls.push_back(std::move(r));
    }
  }
  // The error of a call that failed; empty when all went through.
  std::string Run() {
    std::string txn, token, error;
    for (auto& r : FCalls) {
      if (r.IdField) {
        r.Doc[r.IdField] = txn;
        r.Doc["vornal_token"] = token;
        r.Call.Body = r.Doc.dump();
      }
      const std::string answer = FCurl.Perform(r.Call, error);
      if (!error.empty()) return error;
      if (r.Call.Path.ends_with("/getTxnID")) {
        const auto a = nlohmann::json::parse(answer);
        txn = a["result"]["txnID"];
        token = a["result"]["vornal_token"];
      }
      if (r.Call.Path.ends_with("/v2/summary")) benchmark::DoNotOptimize(nlohmann::json::parse(answer));
    }
    return error;
  }
  std::size_t Calls() const { return FCalls.size(); }

private:
  struct TReplayed {
    TCall Call;
    nlohmann::json Doc;     // the request, when it carries the transaction's ids
    const char* IdField{};  // "txn_id" or "txnID"
  };
  std::vector<TReplayed> FCalls;
  TKeptCurl FCurl;
};

// A whole consultation, timed; after each, in the paused part, its floor, timed on this thread's
// CPU clock: the two meet the sandbox alike, one after the other.
void BM_Road(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  devhost::TReferenceHost& host = World().Serve(SizedScenario(bytes));
  TMeter meter;
  const TMeteredHost metered(host, meter);
  host.LoadModule(VORNAL_PACKAGE_PATH);
  const std::vector<devhost::TStep> steps = RoadSteps();
  try {
    Reset(host);
    recorded[bytes] = RecordRoad(host);  // also the warm-up
    Reset(host);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  TFloor floor(recorded[bytes]);
  if (const std::string error = floor.Run(); !error.empty()) state.SkipWithError(("the floor: " + error).c_str());
  std::int64_t floorNs = 0;
  const std::int64_t hostBefore = meter.HostNs();
  for (auto _ : state) {
    devhost::THeadlessRun run(host);
    run.HostWork = [&meter](const std::function<void()>& work) {
      const auto own = meter.Host();
      work();
    };
    if (!run.Run(steps)) {
      state.SkipWithError(run.Failures().front().c_str());
      break;
    }
    state.PauseTiming();
    // The account is the host's report of the run, printed for whoever ran it once the
    // consultation is over: it is not the consultation's work.
    benchmark::DoNotOptimize(run.Account());
    Reset(host);
    const std::int64_t f0 = ThreadCpuNs();
    if (const std::string error = floor.Run(); !error.empty()) state.SkipWithError(("the floor: " + error).c_str());
    floorNs += ThreadCpuNs() - f0;
    state.ResumeTiming();
  }
  host.UnloadModule();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  // The host's own work in the timed part, per consultation (the paused part has none of it: the
  // reset and the account go to the host directly).
  const auto n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["host_cpu_ms"] = static_cast<double>(meter.HostNs() - hostBefore) / 1e6 / n;
  state.counters["floor_cpu_ms"] = static_cast<double>(floorNs) / 1e6 / n;
}

// --- peak memory -------------------------------------------------------------------------------------

// The host program runs one consultation in a child process; its peak resident memory is counted
// by the kernel. The kernel counts a child's peak from the memory its parent had when it was made
// (fork and vfork both start from it), so the program is started by a small process of its own: this
// program again, which does nothing else (PeakRssOf, below).
void BM_PeakRss(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  World().Serve(SizedScenario(bytes));
  const fs::path script = World().Dir / "rss.script";
  std::ofstream(script) << Script;
  ::setenv("CRV_TLX_APIKEY", Credentials.Key.c_str(), 1);
  ::setenv("VORNAL_PROVIDER_USER", "doctor", 1);
  ::setenv("VORNAL_PROVIDER_PASSWORD", Credentials.Password.c_str(), 1);
  double peak = 0;
  static int run = 0;  // a fresh data folder for every run, also across repetitions: a used one holds the diagnosis
                       // texts of the runs before
  for (auto _ : state) {
    const std::string data = (World().Dir / ("rss-host-" + std::to_string(run++))).string();
    const fs::path report = World().Dir / "rss.txt";
    std::vector<std::string> args{"/proc/self/exe",
                                  "--peak-rss-of",
                                  VORNAL_DEVHOST_PATH,
                                  "--headless",
                                  "--vn",
                                  VN,
                                  "--script",
                                  script.string(),
                                  "--data",
                                  data};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return state.SkipWithError(std::strerror(rc));
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("the host program failed");
    long kib = 0;
    std::ifstream(report) >> kib;
    peak = std::max(peak, static_cast<double>(kib) * 1024.0);
  }
  state.counters["peak_rss_bytes"] = peak;
  state.counters["summary_bytes"] = static_cast<double>(bytes);
}

// --- memory over a clinic's day -----------------------------------------------------------------------

long RssKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// One headless host program (a child process) runs 500 consultations one after the other; its
// resident memory is read when the sandbox receives the 100th and the 500th "addSummary", while
// the host waits for that answer.
void BM_DayRss(benchmark::State& state) {
  constexpr int Early = 100, Late = 500;
  std::atomic<pid_t> child{0};
  std::atomic<int> applied{0};
  std::atomic<long> early{0}, late{0};
  World().Serve(SizedScenario(1024), [&](const sandbox::JournalEntry& e) {
    if (e.endpoint != "addSummary" || child == 0) return;
    const int n = ++applied;
    if (n == Early) early = RssKib(child);
    if (n == Late) late = RssKib(child);
  });
  std::string script = Script;
  for (int i = 1; i < Late; ++i) script += "open " + std::string(VN) + "\n" + Script;
  const fs::path scriptFile = World().Dir / "day.script";
  std::ofstream(scriptFile) << script;
  ::setenv("CRV_TLX_APIKEY", Credentials.Key.c_str(), 1);
  ::setenv("VORNAL_PROVIDER_USER", "doctor", 1);
  ::setenv("VORNAL_PROVIDER_PASSWORD", Credentials.Password.c_str(), 1);
  static int run = 0;
  for (auto _ : state) {
    applied = 0;
    const std::string data = (World().Dir / ("day-host-" + std::to_string(run++))).string();
    std::vector<std::string> args{VORNAL_DEVHOST_PATH, "--headless",        "--vn",   VN,
                                  "--script",          scriptFile.string(), "--data", data};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return state.SkipWithError(std::strerror(rc));
    child = pid;
    int status = 0;
    waitpid(pid, &status, 0);
    child = 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("the host program failed");
    if (applied != Late) return state.SkipWithError("the host program did not apply every consultation");
  }
  state.counters["rss_100_kib"] = static_cast<double>(early);
  state.counters["rss_500_kib"] = static_cast<double>(late);
}

// "--peak-rss-of PROGRAM ARGS...": runs the program (its output to /dev/null) and prints its peak
// resident memory in KiB; the exit status is 0 when the program exited with 0.
int PeakRssOf(char** argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execv(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return 1;
  std::cout << usage.ru_maxrss << std::endl;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

constexpr std::int64_t KB = 1 << 10, MB = 1 << 20;

BENCHMARK(BM_CallVsHostPost)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HttpVsBareCurl)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadThePackage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadAnEmptyLibrary)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Road)->Arg(KB)->Arg(100 * KB)->Arg(MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakRss)->Arg(KB)->Arg(MB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DayRss)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints, after the usual table, each pair's ratio of the medians over the repetitions.
class TRatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto& m = FRuns[r.run_name.str()];
      m["real"].push_back(r.GetAdjustedRealTime());
      m["cpu"].push_back(r.GetAdjustedCPUTime());
      for (const auto& [name, counter] : r.counters) m[name].push_back(counter.value);
      // A consultation's CPU without the reference host's own work.
      if (r.counters.count("host_cpu_ms"))
        m["module_cpu"].push_back(r.GetAdjustedCPUTime() - r.counters.at("host_cpu_ms").value);
      FUnit[r.run_name.str()] = benchmark::GetTimeUnitString(r.time_unit);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::cout << "\n";
    Pair("call/host-post", "BM_CallVsHostPost", "BM_CallVsHostPost", "a_us", "b_us");
    if (Has("BM_CallVsHostPost", "a_apart_us"))
      std::cout << "  beside it, the host's own work on the call's log lines: "
                << Value(Median("BM_CallVsHostPost", "a_apart_us"), "BM_CallVsHostPost", "a_apart_us") << " cpu\n";
    Pair("http/bare-curl", "BM_HttpVsBareCurl", "BM_HttpVsBareCurl", "a_us", "b_us");
    for (const auto& [name, bytes] : {std::pair{"road-1k", "1024"}, {"road-1m", "1048576"}}) {
      const std::string road = "BM_Road/" + std::string(bytes);
      Pair(std::string(name) + "/floor", road, road, "module_cpu", "floor_cpu_ms");
      if (Has(road, "host_cpu_ms"))
        std::cout << "  beside it, the reference host's own work: " << Time(Median(road, "host_cpu_ms"), road)
                  << " cpu; the consultation as a whole " << Time(Median(road, "cpu"), road) << " cpu\n";
    }
    Pair("package-load/empty", "BM_LoadThePackage", "BM_LoadAnEmptyLibrary", "cpu");
    // What a 1 MB summary adds to the host program's peak memory over a 1 KB one, per byte of summary.
    const char *peakSmall = "BM_PeakRss/1024/iterations:1/real_time",
               *peakLarge = "BM_PeakRss/1048576/iterations:1/real_time";
    if (Has(peakSmall, "peak_rss_bytes") && Has(peakLarge, "peak_rss_bytes")) {
      const double small = Median(peakSmall, "peak_rss_bytes"), large = Median(peakLarge, "peak_rss_bytes");
      const double size = Median(peakLarge, "summary_bytes") - Median(peakSmall, "summary_bytes");
      Print("peak-rss-1m/summary", (large - small) / size, Mib(large) + " vs " + Mib(small), Mib(size));
    }
    if (Has("BM_DayRss/iterations:1/real_time", "rss_500_kib")) {
      const double early = Median("BM_DayRss/iterations:1/real_time", "rss_100_kib");
      const double late = Median("BM_DayRss/iterations:1/real_time", "rss_500_kib");
      if (early > 0) Print("day/rss-500-vs-100", late / early, Mib(late * 1024), Mib(early * 1024));
    }
    // Linear growth: the cost per MB of the step from 100 KB to 1 MB over that of 1 KB to 100 KB.
    const char *small = "BM_Road/1024", *middle = "BM_Road/102400", *large = "BM_Road/1048576";
    if (Has(small, "cpu") && Has(middle, "cpu") && Has(large, "cpu")) {
      const double low = (Median(middle, "cpu") - Median(small, "cpu")) / (99.0 / 1024);
      const double high = (Median(large, "cpu") - Median(middle, "cpu")) / (1.0 - 100.0 / 1024);
      Print("growth-per-mb/1m-vs-100k", high / low, Time(high, middle) + "/MB", Time(low, middle) + "/MB");
    }
  }

private:
  bool Has(const std::string& run, const std::string& what) const {
    const auto r = FRuns.find(run);
    return r != FRuns.end() && r->second.count(what) && !r->second.at(what).empty();
  }
  double Median(const std::string& run, const std::string& what) const {
    std::vector<double> v = FRuns.at(run).at(what);
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  std::string Time(double value, const std::string& run) const {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f %s", value, FUnit.at(run).c_str());
    return text;
  }
  // A measure with its unit: counters name theirs ("_us", "_ms"), times are in the run's.
  std::string Value(double value, const std::string& run, const std::string& what) const {
    char text[96];
    const char* unit = what.ends_with("_us") ? "us" : what.ends_with("_ms") ? "ms" : FUnit.at(run).c_str();
    std::snprintf(text, sizeof text, "%.3f %s %s", value, unit, what.c_str());
    return text;
  }
  static std::string Mib(double bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1 << 20));
    return text;
  }
  static void Print(const std::string& name, double ratio, const std::string& a, const std::string& b) {
    char text[256];
    std::snprintf(text, sizeof text, "ratio %s: %.2f (%s vs %s)\n", name.c_str(), ratio, a.c_str(), b.c_str());
    std::cout << text;
  }
  // The ratio of a's median `what` to b's median `whatB` (the same unless given).
  void Pair(const std::string& name, const std::string& a, const std::string& b, const std::string& what,
            std::string whatB = {}) {
    if (whatB.empty()) whatB = what;
    if (!Has(a, what) || !Has(b, whatB) || Median(b, whatB) <= 0) {
      std::cout << "ratio " << name << ": not measured\n";
      return;
    }
    Print(name, Median(a, what) / Median(b, whatB), Value(Median(a, what), a, what), Value(Median(b, whatB), b, whatB));
  }

  std::map<std::string, std::map<std::string, std::vector<double>>> FRuns;
  std::map<std::string, std::string> FUnit;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--peak-rss-of") == 0) return PeakRssOf(argv + 2);
  // Five repetitions unless asked otherwise: the ratios are of medians. The repetitions of all
  // benchmarks run in a random order, so a change of the machine's load during the run falls on
  // both sides of a pair alike instead of on whichever ran then.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=5", interleaved = "--benchmark_enable_random_interleaving=true";
  const auto given = [&](const char* flag) {
    return std::any_of(args.begin(), args.end(), [&](const char* a) { return std::strstr(a, flag); });
  };
  if (!given("--benchmark_repetitions")) args.push_back(repetitions.data());
  if (!given("--benchmark_enable_random_interleaving")) args.push_back(interleaved.data());
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  world.reset();
  benchmark::Shutdown();
  return 0;
}
