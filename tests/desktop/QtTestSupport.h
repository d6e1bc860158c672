// Shared pieces of the desktop tests: the platform on the Qt backend, and waiting on the event loop.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QTimer>
#include <QWindow>
#include <QWidget>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/headless/MemorySettings.h"
#include "platform/ui/Application.h"
#include "platform/ui/qt/QtBackend.h"

namespace desktoptest {

// How often a wait looks at its condition when no event comes: what it waits for may change beside
// the event loop (a child process, a thread, a file).
constexpr int LookMs = 10;

// Runs the event loop until the condition holds or the time is up; returns the condition. Between
// events the thread sleeps in the event loop, as a host program's does, and a short timer wakes it to
// look again. (processEvents given a time would not wait for events: it spins, and this thread is
// also the web engine's.) No nested QEventLoop: once anything has called QCoreApplication::exit(),
// as the host's main window does when it closes, every later QEventLoop::exec() returns at once.
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  QTimer look;
  look.start(LookMs);
  while (!done()) {
    if (clock.elapsed() > timeoutMs) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

inline void Spin(int ms) {
  WaitUntil([] { return false; }, ms);
}

// How many different colours a picture has: a blank or one-colour picture has one or two.
inline int Colours(const QImage& image) {
  std::set<QRgb> seen;
  for (int y = 0; y < image.height(); y += 2)
    for (int x = 0; x < image.width(); x += 2) seen.insert(image.pixel(x, y));
  return static_cast<int>(seen.size());
}

constexpr int StartMs = 5000;

// The last lines of a text file, for a report of where a run stuck.
inline std::string Tail(const std::filesystem::path& file, std::size_t lines) {
  std::ifstream in(file, std::ios::binary);
  std::deque<std::string> kept;
  for (std::string line; std::getline(in, line);) {
    kept.push_back(line);
    if (kept.size() > lines) kept.pop_front();
  }
  std::string out;
  for (const auto& l : kept) out += "  " + l + "\n";
  return out.empty() ? "  (nothing)\n" : out;
}

// Ends the process with a report when what it watches has not finished in time. The desktop tests
// run on the user-interface thread, which a module's blocking wait or a stuck call holds: then no
// check of the test's own can run, and only a thread beside it can tell which step stuck, what the
// services and the module last did, and where the user-interface thread stands.
class TWatchdog {
public:
  // Files whose last lines go into the report (the sandbox's journal, the host's log).
  std::vector<std::filesystem::path> Files;

  explicit TWatchdog(int timeoutMs) : FThread([this, timeoutMs] { Watch(timeoutMs); }) {}
  ~TWatchdog() {
    {
      std::lock_guard lock(FMutex);
      FDone = true;
    }
    FWake.notify_all();
    FThread.join();
  }
  // The step the user-interface thread waits for (a static text), or runs when acting.
  void At(const char* step, bool acting) {
    FAt.store(step);
    FActing.store(acting);
  }

private:
  void Watch(int timeoutMs) {
    std::unique_lock lock(FMutex);
    if (FWake.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return FDone; })) return;
    std::string report = "[watchdog] stuck after " + std::to_string(timeoutMs) + " ms " +
                         (FActing.load() ? "in the step: " : "waiting for the step: ") + FAt.load() + "\n";
    for (const auto& file : Files)
      report += "[watchdog] the last lines of " + file.filename().string() + ":\n" + Tail(file, 12);
    std::fputs(report.c_str(), stderr);
    std::fputs("[watchdog] the user-interface thread:\n", stderr);
    std::fflush(stderr);
    // The stack of the main thread, where gdb is at hand; bounded, as everything here.
    const std::string gdb = "timeout 60 gdb -p " + std::to_string(getpid()) +
                            " -batch -ex 'thread apply 1 bt 30' </dev/null 2>/dev/null | grep '^#' 1>&2";
    if (std::system("command -v gdb >/dev/null 2>&1") == 0) (void)std::system(gdb.c_str());
    std::fflush(stderr);
    std::_Exit(3);
  }

  std::atomic<const char*> FAt{"the first"};
  std::atomic<bool> FActing{false};
  std::mutex FMutex;
  std::condition_variable FWake;
  bool FDone = false;
  std::thread FThread;
};

// Whether the window system has put a frame around the window. (The widget's own frame geometry
// follows only with the window's next move or resize.)
bool Framed(const QWidget& w) { return w.windowHandle() && !w.windowHandle()->frameMargins().isNull(); }

// A window manager of the test's own on the test's display.
class TWindowManager {
public:
  // Empty once it runs and frames windows; otherwise what went wrong.
  std::string Start() {
    FProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    FProcess.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    if (!FProcess.waitForStarted(StartMs)) return "openbox did not start: " + FProcess.errorString().toStdString();
    // It runs once it frames a window.
    QWidget probe;
    probe.setGeometry(10, 10, 50, 30);
    probe.show();
    const bool framed = WaitUntil([&] { return FProcess.state() != QProcess::Running || Framed(probe); }, StartMs);
    if (FProcess.state() != QProcess::Running)
      return "openbox stopped at once (exit code " + std::to_string(FProcess.exitCode()) + ")";
    if (!framed) return "openbox framed no window within " + std::to_string(StartMs) + " ms";
    return {};
  }
  ~TWindowManager() {
    if (FProcess.state() == QProcess::NotRunning) return;
    FProcess.terminate();
    if (!FProcess.waitForFinished(StartMs)) FProcess.kill();
    FProcess.waitForFinished(StartMs);
  }

private:
  QProcess FProcess;
};

class TQtTest : public ::testing::Test {
protected:
  void SetUp() override { StartPlatform(); }
  // The platform on the Qt backend and the system's clock, settings in memory (none given: the
  // defaults), and a browser when the test needs one.
  void StartPlatform(std::unique_ptr<wv::TBrowserBackend> browser = nullptr) {
    vcl::TPlatformServices services;
    services.UI = std::make_unique<vcl::TQtBackend>();
    services.Browser = std::move(browser);
    services.Settings = std::make_unique<settings::TMemorySettings>();
    services.Clock = std::make_shared<vcl::TSteadyClock>();
    vcl::InitPlatform(std::move(services));
    Qt().ShowUnhandledErrors = false;
  }
  void TearDown() override {
    vcl::ShutdownPlatform();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  vcl::TQtBackend& Qt() { return vcl::QtBackend(); }
  QWidget* W(vcl::TControl* c) { return Qt().WidgetOf(*c); }
};

}  // namespace desktoptest
