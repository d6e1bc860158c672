// Shared pieces of the desktop tests: the platform on the Qt backend, and waiting on the event loop.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QWindow>
#include <QWidget>

#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/settings/MemorySettings.h"
#include "platform/ui/Application.h"
#include "platform/ui/qt/QtBackend.h"

namespace desktoptest {

// Runs the event loop until the condition holds or the time is up; returns the condition.
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeoutMs) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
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
    const bool framed = WaitUntil(
        [&] { return FProcess.state() != QProcess::Running || Framed(probe); }, StartMs);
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
