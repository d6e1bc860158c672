// The recording page's first paint: in the recording window, opened by the host's record action in
// the reference host on the desktop (under a window manager), against headless Chromium opening the
// same page from the same sandbox in a new tab. Both sides in turn, N times, in one run; the sandbox
// runs in this process, and the time a page says it is painted is when its note reaches the
// sandbox, on this process's monotonic clock. The start of either browser (this process to its
// first window with the web engine running; Chromium to its first tab) is counted separately.
// Not a test: run it by hand with bench/page-first-paint.sh [N].
#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devhost/desktop/DesktopWindows.h"
#include "platform/browser/WebView.h"
#include "platform/browser/qt/EngineLog.h"
#include "platform/browser/qt/QtBrowser.h"
#include "platform/ui/Application.h"
#include "sandbox/Journal.h"
#include "sandbox/Sandbox.h"
#include "tests/desktop/QtTestSupport.h"
#include "tests/sandbox/SandboxTestSupport.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using desktoptest::Framed;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs the event loop as a host program does, asleep until something comes, until the condition
// holds or the time is up. The condition is looked at every few milliseconds, which does not change
// the figures: they are the times at which the sandbox received the requests.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
  if (done()) return true;
  QEventLoop loop;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  look.start(5);
  loop.exec();
  return done();
}
void Spin(int ms) {
  WaitUntil([] { return false; }, ms);
}

// How long ago the kernel started this process (to 10 ms): the loading of the program and its
// libraries before main().
double MsSinceExec() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  const double startedMs = std::atof(field.c_str()) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  return now.tv_sec * 1000.0 + now.tv_nsec / 1e6 - startedMs;
}

// What the pages asked of the sandbox, with the time each request arrived.
class TArrivals {
public:
  struct TArrival {
    std::string Endpoint, Target;
    Clock::time_point At;
  };
  void Add(const sandbox::JournalEntry& e) {
    std::lock_guard lock(FMutex);
    FSeen.push_back({e.endpoint, e.path, Clock::now()});
  }
  // Every request that came after `since`, in order.
  std::vector<TArrival> Since(Clock::time_point since) const {
    std::lock_guard lock(FMutex);
    std::vector<TArrival> out;
    for (const TArrival& a : FSeen)
      if (a.At >= since) out.push_back(a);
    return out;
  }
  // The first request to the endpoint that came after `since`.
  std::optional<TArrival> First(const std::string& endpoint, Clock::time_point since) const {
    std::lock_guard lock(FMutex);
    for (const TArrival& a : FSeen)
      if (a.At >= since && a.Endpoint == endpoint) return a;
    return std::nullopt;
  }

private:
  mutable std::mutex FMutex;
  std::vector<TArrival> FSeen;
};

// One opening: from its start to the page asked for and to the page painted, in ms.
struct TOpening {
  double Requested = 0, Painted = 0;
};

struct TStats {
  double Median, Min, Max;
};
TStats StatsOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
}

// The tab side: headless Chromium driven through its DevTools HTTP endpoint on the loopback.
class TChromium {
public:
  // Empty once it runs; otherwise what went wrong.
  std::string Start(const fs::path& dir, const fs::path& caFile) {
    const auto chromium = sandbox::test::findChromium();
    if (!chromium) return "no chromium binary on PATH (nor VORNAL_CHROMIUM); scripts/setup.sh installs it";
    const fs::path home = dir / "home";
    if (!sandbox::test::trustCaForChromium(home, caFile))
      return "certutil could not make Chromium trust the sandbox's CA";
    FProfile = dir / "profile";
    QStringList args = {"--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0"};
    for (const std::string& flag : sandbox::test::headlessChromiumFlags(FProfile)) args << QString::fromStdString(flag);
    args << "about:blank";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(home.string()));
    FProcess.setProcessEnvironment(env);
    FProcess.setStandardOutputFile(QString::fromStdString((dir / "chromium.out").string()));
    FProcess.setStandardErrorFile(QString::fromStdString((dir / "chromium.err").string()));
    FProcess.start(QString::fromStdString(chromium->string()), args);
    if (!FProcess.waitForStarted(5000)) return "chromium did not start: " + FProcess.errorString().toStdString();
    // It writes its DevTools port into the profile once it takes commands.
    const bool up = WaitUntil(
        [&] {
          std::ifstream in(FProfile / "DevToolsActivePort");
          int port = 0;
          if (in >> port && port > 0) FPort = port;
          return FPort > 0 || FProcess.state() == QProcess::NotRunning;
        },
        30000);
    if (!up || FPort == 0) return "chromium gave no DevTools port (see chromium.err beside its profile)";
    return Get("/json/version").empty() ? "chromium's DevTools endpoint does not answer" : std::string();
  }
  ~TChromium() {
    if (FProcess.state() == QProcess::NotRunning) return;
    FProcess.terminate();
    if (!FProcess.waitForFinished(5000)) FProcess.kill();
    FProcess.waitForFinished(5000);
  }

  // Opens a tab on the address; returns its id, empty on failure.
  std::string Open(const std::string& url) {
    char* escaped = curl_easy_escape(nullptr, url.c_str(), static_cast<int>(url.size()));
    const std::string answer = Get("/json/new?" + std::string(escaped), "PUT");
    curl_free(escaped);
    const auto doc = nlohmann::json::parse(answer, nullptr, false);
    return doc.is_object() ? doc.value("id", "") : "";
  }
  void Close(const std::string& id) { Get("/json/close/" + id); }

private:
  std::string Get(const std::string& path, const char* method = "GET") {
    std::string body;
    CURL* curl = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(FPort) + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* out) {
          static_cast<std::string*>(out)->append(p, size * n);
          return size * n;
        });
    const bool ok = curl_easy_perform(curl) == CURLE_OK;
    curl_easy_cleanup(curl);
    return ok ? body : std::string();
  }

  QProcess FProcess;
  fs::path FProfile;
  int FPort = 0;
};

vcl::TForm* RecordingWindow() {
  for (int i = 0; vcl::Screen && i < vcl::Screen->FormCount(); ++i)
    if (vcl::TForm* form = vcl::Screen->Forms(i); form->Name == "VornalTalvoxSpeech2TextViewForm") return form;
  return nullptr;
}

constexpr int PageLimitMs = 30000;
// Between openings, so that a closed page's renderer has gone before the next one starts.
constexpr int SettleMs = 1000;

// With VORNAL_BENCH_VERBOSE, while a window opens: the events that held the main thread, which is
// also the web engine's browser thread, for more than a few milliseconds.
bool timeEvents = false;
class TApplication : public QApplication {
public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    if (!timeEvents) return QApplication::notify(receiver, event);
    const Clock::time_point start = Clock::now();
    const int type = event->type();
    const bool done = QApplication::notify(receiver, event);
    if (const double ms = Ms(Clock::now() - start); ms > 5)
      std::printf("     event %d to %s \"%s\" held the main thread %.1f ms\n", type,
                  receiver->metaObject()->className(), qPrintable(receiver->objectName()), ms);
    return done;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const double beforeMain = MsSinceExec();
  const Clock::time_point processStart = Clock::now() - std::chrono::microseconds(static_cast<long>(beforeMain * 1000));
  const int repetitions = std::max(argc > 1 ? std::atoi(argv[1]) : 10, 1);
  const bool verbose = std::getenv("VORNAL_BENCH_VERBOSE") != nullptr;  // each opening's requests and events
  QTemporaryDir work;
  const fs::path dir = work.path().toStdString();
  // The web engine's own lines go to a file, as in the host program.
  wv::RouteEngineLog((dir / "browser-engine.log").string());
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--use-fake-device-for-media-stream " + qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"));
  wv::PrepareBrowserProcess();
  TApplication app(argc, argv);
  const Clock::time_point appMade = Clock::now();
  desktoptest::TWindowManager manager;
  if (const std::string failed = manager.Start(); !failed.empty()) {
    std::fprintf(stderr, "page_first_paint: %s\n", failed.c_str());
    return 1;
  }
  TArrivals arrivals;
  sandbox::SandboxOptions options;
  options.dataDir = dir / "sandbox";
  options.scenariosDir = VORNAL_SANDBOX_SCENARIOS_DIR;
  options.onRequest = [&](const sandbox::JournalEntry& e) { arrivals.Add(e); };
  sandbox::Sandbox services(options);
  services.start();
  std::ofstream(dir / "module.ini").flush();
  setenv("VORNAL_TALVOX_SETTINGS", (dir / "module.ini").c_str(), 1);
  setenv("VORNAL_TALVOX_CA_FILE", services.certificates().caFile.c_str(), 1);
  setenv("VORNAL_TALVOX_CONNECT_TO", services.connectTo().c_str(), 1);
  setenv("VORNAL_TALVOX_PROVIDER_CLIENT_ID", "3f6c2a9e-1b7d-4c5e-8a2f-9d0e4b6c7a18", 1);
  setenv("VORNAL_TALVOX_PROVIDER_SECRET_KEY", "Sbx7Kq2Lm9Pz4Rt6Vw8Xy1Ab3Cd5Ef0G", 1);

  int status = 0;
  {
    devhost::THostOptions hostOptions = devhost::OptionsFromModuleSettings(dir / "host");
    hostOptions.Settings = {{"CRV_TLX_APIKEY", "sandbox-tlx-key-4f9c2e7a1b3d"}};
    const Clock::time_point desktopStart = Clock::now();
    devhost::TReferenceHost host(hostOptions);
    devhost::TDesktop desktop(host, {devhost::TModulePackage::DefaultLibrary()});
    devhost::TMainForm& main = desktop.MainForm();
    const Clock::time_point moduleLoaded = Clock::now();
    const bool ready = WaitUntil(
        [&] { return wv::GlobalWebView2Loader && wv::GlobalWebView2Loader->Initialized() && Framed(*main.Window()); },
        PageLimitMs);
    const Clock::time_point loaderReady = Clock::now();
    if (!ready) {
      std::fprintf(stderr, "page_first_paint: the browser's loader or the main window did not come up\n");
      return 1;
    }
    // Signed in beforehand, so that no sign-in dialog is timed.
    if (devhost::TReferenceHost::TSignInError error; !host.SignIn("doctor", "sandbox-doctor-1", error)) {
      std::fprintf(stderr, "page_first_paint: sign-in failed: %s\n", error.Cause.c_str());
      return 1;
    }
    const std::string vn = host.Visits().at(0).VN;
    main.SelectVisit(vn);
    // Closing a window whose page records asks whether to stop and summarise first; the benchmark
    // times openings, so it answers No and the window closes.
    vcl::QtBackend().DialogOpened = [](QMessageBox& box) {
      if (QAbstractButton* no = box.button(QMessageBox::No)) no->click();
    };

    TChromium chromium;
    const Clock::time_point chromiumStart = Clock::now();
    if (const std::string failed = chromium.Start(dir / "chromium", services.certificates().caFile); !failed.empty()) {
      std::fprintf(stderr, "page_first_paint: %s\n", failed.c_str());
      return 1;
    }
    const Clock::time_point chromiumReady = Clock::now();

    std::printf(
        "start: this process to its first window with the web engine running %.0f ms (to main %.0f, QApplication %.0f, "
        "host and module loaded with the browser's loader %.0f, main window framed %.0f); headless Chromium "
        "to taking commands %.0f ms\n",
        Ms(loaderReady - processStart), beforeMain, Ms(appMade - processStart), Ms(moduleLoaded - desktopStart),
        Ms(loaderReady - moduleLoaded), Ms(chromiumReady - chromiumStart));
    const QByteArray drawing = qgetenv("QT_QUICK_BACKEND");
    std::printf("the window's pages drawn by: %s\n", drawing.isEmpty() ? "OpenGL (Qt's default)" : drawing.constData());
    std::printf("%-4s %-40s %-40s\n", "", "window: page asked / painted (ms)",
                "chromium tab: page asked / painted (ms)");

    // Waits for the page opened at `start` to be painted; empty when it is not.
    const auto opening = [&](Clock::time_point start) -> std::optional<TOpening> {
      std::optional<TArrivals::TArrival> painted;
      WaitUntil([&] { return (painted = arrivals.First("recorder painted", start)).has_value(); }, PageLimitMs);
      const auto requested = arrivals.First("recorder page", start);
      if (!painted || !requested) return std::nullopt;
      return TOpening{Ms(requested->At - start), Ms(painted->At - start)};
    };

    std::vector<TOpening> windows, tabs;
    for (int i = 0; i < repetitions && status == 0; ++i) {
      // The host's record action, as the visit screen's button runs it.
      const Clock::time_point windowStart = Clock::now();
      main.RecordVisit(vn);
      const Clock::time_point recordReturned = Clock::now();
      timeEvents = verbose;
      const auto window = opening(windowStart);
      timeEvents = false;
      if (verbose) {
        std::printf("     record action returned %.1f ms; requests:", Ms(recordReturned - windowStart));
        for (const auto& a : arrivals.Since(windowStart))
          std::printf(" %s %.1f,", a.Endpoint.c_str(), Ms(a.At - windowStart));
        std::printf("\n");
      }
      const auto page = arrivals.First("recorder page", windowStart);
      if (vcl::TForm* form = RecordingWindow()) form->Close();
      WaitUntil([] { return RecordingWindow() == nullptr; }, PageLimitMs);
      Spin(SettleMs);
      if (!window || !page) {
        std::fprintf(stderr, "page_first_paint: the recording window's page was not painted within %d ms\n",
                     PageLimitMs);
        status = 1;
        break;
      }
      // The same page, from the same sandbox, in a new tab.
      const Clock::time_point tabStart = Clock::now();
      const std::string tab = chromium.Open(services.baseUrl() + page->Target);
      const auto inTab = tab.empty() ? std::nullopt : opening(tabStart);
      if (verbose) {
        std::printf("     tab requests:");
        for (const auto& a : arrivals.Since(tabStart))
          std::printf(" %s %.1f,", a.Endpoint.c_str(), Ms(a.At - tabStart));
        std::printf("\n");
      }
      if (!tab.empty()) chromium.Close(tab);
      Spin(SettleMs);
      if (!inTab) {
        std::fprintf(stderr, "page_first_paint: Chromium's tab was not painted within %d ms\n", PageLimitMs);
        status = 1;
        break;
      }
      windows.push_back(*window);
      tabs.push_back(*inTab);
      std::printf("%-4d %8.1f / %-30.1f %8.1f / %-30.1f\n", i + 1, window->Requested, window->Painted, inTab->Requested,
                  inTab->Painted);
      std::fflush(stdout);
    }
    if (verbose) std::printf("certificate checks of the window's browser: %zu\n", wv::QtBrowser().Certificates.size());
    if (status == 0) {
      // The first opening of each starts the engine's page processes; the rest are the doctor's day.
      std::printf("first opening: window %.1f ms, tab %.1f ms\n", windows.front().Painted, tabs.front().Painted);
      const std::size_t from = windows.size() > 1 ? 1 : 0;
      const auto column = [from](const std::vector<TOpening>& v, double TOpening::*field) {
        std::vector<double> out;
        for (std::size_t i = from; i < v.size(); ++i) out.push_back(v[i].*field);
        return StatsOf(out);
      };
      const TStats a = column(windows, &TOpening::Painted), b = column(tabs, &TOpening::Painted);
      const TStats aAsked = column(windows, &TOpening::Requested), bAsked = column(tabs, &TOpening::Requested);
      std::printf("openings %zu to %zu (median, min, max):\n", from + 1, windows.size());
      std::printf("  window: page asked %.1f (%.1f, %.1f) ms, painted %.1f (%.1f, %.1f) ms\n", aAsked.Median,
                  aAsked.Min, aAsked.Max, a.Median, a.Min, a.Max);
      std::printf("  tab:    page asked %.1f (%.1f, %.1f) ms, painted %.1f (%.1f, %.1f) ms\n", bAsked.Median,
                  bAsked.Min, bAsked.Max, b.Median, b.Min, b.Max);
      std::printf("ratio felt/page-first-paint: %.2f (%.1f ms vs %.1f ms in headless Chromium)\n", a.Median / b.Median,
                  a.Median, b.Median);
      std::printf("(%u cores)\n", std::thread::hardware_concurrency());
    }
  }
  services.stop();
  return status;
}
