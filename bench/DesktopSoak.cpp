// A desktop soak: consultations one after the other in one reference-host process, on a virtual
// display under a window manager, driven by real X input (the record action, Return on the
// sign-in, the analyse button, the apply button, Return on the information dialog). After the
// warm-up and at the end it prints the resident memory, open files and threads of the host process
// and of the web engine's processes; at the end, the doctor's wait from the analyse click to the
// summary window against the waits the module makes in that time, and the host's memory at the
// end against after the 100th. Not a test: run it by hand with
// bench/desktop-soak.sh [CONSULTATIONS] [WARM_UP].
#include <QApplication>
#include <QEvent>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "devhost/desktop/DesktopWindows.h"
#include "platform/browser/qt/QtBrowser.h"
#include "platform/ui/Application.h"
#include "tests/desktop/QtTestSupport.h"
#include "tests/desktop/XInput.h"

namespace {

namespace fs = std::filesystem;
using namespace desktoptest;

struct TProcessUse {
  long RssKb = 0;
  int Files = 0, Threads = 0;
};

std::string Field(int pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name, 0) == 0) return line.substr(std::string(name).size());
  return {};
}

TProcessUse UseOf(int pid) {
  TProcessUse u;
  u.RssKb = std::atol(Field(pid, "VmRSS:").c_str());
  u.Threads = std::atoi(Field(pid, "Threads:").c_str());
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++u.Files;
  return u;
}

// This process's descendants: the web engine's zygote, renderers and utilities.
std::vector<int> Descendants(int root) {
  std::vector<int> found{root};
  for (std::size_t i = 0; i < found.size(); ++i)
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (std::atoi(Field(std::stoi(name), "PPid:").c_str()) == found[i]) found.push_back(std::stoi(name));
    }
  found.erase(found.begin());
  return found;
}

// The services run in a process of their own, so that the host's memory is the host's, the
// module's and the web engine's alone; the journal's entries and size on disk are shown beside.
class TSandboxProcess {
public:
  // Empty once it listens; otherwise what went wrong.
  std::string Start(const fs::path& data) {
    FProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    FProcess.start(QStringLiteral(VORNAL_SANDBOX_PROGRAM),
                   {"start", "--port", "0", "--data", QString::fromStdString(data.string())});
    if (!FProcess.waitForStarted(StartMs)) return "the sandbox did not start: " + FProcess.errorString().toStdString();
    // It prints what a client needs once it listens, the journal last but one.
    QByteArray out;
    const bool listening = WaitUntil(
        [&] {
          out += FProcess.readAllStandardOutput();
          return out.contains("\n  control ") || FProcess.state() != QProcess::Running;
        },
        30000);
    for (const QByteArray& line : out.split('\n')) {
      const QByteArray l = line.trimmed();
      const auto value = [&](const char* key) { return l.mid(int(qstrlen(key))).trimmed().toStdString(); };
      if (l.startsWith("CA file ")) CaFile = value("CA file ");
      else if (l.startsWith("ConnectTo ")) ConnectTo = value("ConnectTo ");
      else if (l.startsWith("journal ")) Journal = value("journal ");
    }
    if (!listening || CaFile.empty() || ConnectTo.empty()) return "the sandbox did not listen:\n" + out.toStdString();
    return {};
  }
  ~TSandboxProcess() {
    if (FProcess.state() == QProcess::NotRunning) return;
    FProcess.terminate();
    if (!FProcess.waitForFinished(10000)) FProcess.kill();
    FProcess.waitForFinished(5000);
  }
  int Pid() const { return static_cast<int>(FProcess.processId()); }
  std::string CaFile, ConnectTo, Journal;

private:
  QProcess FProcess;
};

std::string JournalUse(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  long entries = 0, bytes = 0;
  for (std::string line; std::getline(in, line); ++entries) bytes += static_cast<long>(line.size()) + 1;
  return "; sandbox journal " + std::to_string(entries) + " entries, " + std::to_string(bytes / 1024) + " KB";
}

// The heap of this process as the C library's allocator has it: what is in use, what it holds free.
std::string HeapUse() {
  const struct mallinfo2 m = mallinfo2();
  return "; heap in use " + std::to_string((m.uordblks + m.hblkhd) / 1024) + " KB, held free " +
         std::to_string(m.fordblks / 1024) + " KB";
}

// Prints the figures and returns the host's resident memory.
long Report(int done, const TSandboxProcess& sandbox) {
  const TProcessUse host = UseOf(getpid());
  TProcessUse engine;
  std::vector<int> children = Descendants(getpid());
  children.erase(std::remove(children.begin(), children.end(), sandbox.Pid()), children.end());
  for (int pid : children) {
    const TProcessUse u = UseOf(pid);
    engine.RssKb += u.RssKb;
    engine.Files += u.Files;
    engine.Threads += u.Threads;
  }
  const TProcessUse services = UseOf(sandbox.Pid());
  std::printf(
      "after %3d: host RSS %6ld KB, %3d files, %3d threads%s; engine (%zu processes) RSS %7ld KB, %3d files, "
      "%3d threads; sandbox process RSS %ld KB%s\n",
      done, host.RssKb, host.Files, host.Threads, HeapUse().c_str(), children.size(), engine.RssKb, engine.Files,
      engine.Threads, services.RssKb, JournalUse(sandbox.Journal).c_str());
  std::fflush(stdout);
  return host.RssKb;
}

vcl::TForm* OpenForm(const char* name) {
  for (int i = 0; vcl::Screen && i < vcl::Screen->FormCount(); ++i)
    if (vcl::TForm* form = vcl::Screen->Forms(i); form->Name == name && form->Showing()) return form;
  return nullptr;
}
template <class T> T* Child(vcl::TComponent* owner, const char* name) {
  for (vcl::TComponent* c : owner->Components())
    if (c->Name == name) return dynamic_cast<T*>(c);
  return nullptr;
}
// The centre of a control on the screen: the window's place from the X server, the control's from the form.
QPoint Centre(vcl::TControl& control) {
  vcl::TForm* form = control.OwnerForm();
  const TXRect client = Geometry(vcl::QtBackend().WidgetOf(*form));
  int x = control.Left() + control.Width() / 2, y = control.Top() + control.Height() / 2;
  for (vcl::TControl* p = control.Parent(); p && p != form; p = p->Parent()) {
    x += p->Left();
    y += p->Top();
  }
  return {client.X + x, client.Y + y};
}

// The doctor's wait for the summary: from the analyse button's release (before its handler runs)
// to the summary window's first paint.
class TFeltWait : public QObject {
public:
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> Clicked, Painted;
  void Reset() { Clicked.reset(), Painted.reset(); }
  std::optional<double> Ms() const {
    if (!Clicked || !Painted) return std::nullopt;
    return std::chrono::duration<double, std::milli>(*Painted - *Clicked).count();
  }

protected:
  bool eventFilter(QObject* receiver, QEvent* event) override {
    const auto* widget = qobject_cast<QWidget*>(receiver);
    if (!widget) return false;
    if (event->type() == QEvent::MouseButtonRelease && !Clicked && widget->objectName() == "cxButton2" &&
        widget->window()->objectName() == "VornalTalvoxSpeech2TextViewForm")
      Clicked = Clock::now();
    else if (event->type() == QEvent::Paint && Clicked && !Painted &&
             widget->window()->objectName() == "VornalTalvoxSpeech2TextSummarizeForm")
      Painted = Clock::now();
    return false;
  }
};

// The summary polls the sandbox has received so far.
int SummaryPolls(const fs::path& journal) {
  std::ifstream in(journal, std::ios::binary);
  int polls = 0;
  for (std::string line; std::getline(in, line);)
    polls += line.find("\"endpoint\":\"v2/summary\"") != std::string::npos;
  return polls;
}

// The module's own waits between the analyse click and the summary window: the pause after the
// stop, then one between each summary poll and the next.
constexpr double StopPauseMs = 3500, PollPauseMs = 2000;

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct TStep {
  const char* Name;
  std::function<bool()> Ready;
  std::function<void()> Act;
};

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100;
  const int warmUp = argc > 2 ? std::atoi(argv[2]) : 10;
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--use-fake-device-for-media-stream " + qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"));
  wv::PrepareBrowserProcess();
  QApplication app(argc, argv);
  TWindowManager manager;
  if (const std::string failed = manager.Start(); !failed.empty()) {
    std::fprintf(stderr, "desktop_soak: %s\n", failed.c_str());
    return 1;
  }
  QTemporaryDir work;
  const fs::path dir = work.path().toStdString();
  TSandboxProcess services;
  if (const std::string failed = services.Start(dir / "sandbox"); !failed.empty()) {
    std::fprintf(stderr, "desktop_soak: %s\n", failed.c_str());
    return 1;
  }
  std::ofstream(dir / "module.ini").flush();
  setenv("VORNAL_TALVOX_SETTINGS", (dir / "module.ini").c_str(), 1);
  setenv("VORNAL_TALVOX_CA_FILE", services.CaFile.c_str(), 1);
  setenv("VORNAL_TALVOX_CONNECT_TO", services.ConnectTo.c_str(), 1);
  setenv("VORNAL_TALVOX_PROVIDER_CLIENT_ID", "3f6c2a9e-1b7d-4c5e-8a2f-9d0e4b6c7a18", 1);
  setenv("VORNAL_TALVOX_PROVIDER_SECRET_KEY", "Sbx7Kq2Lm9Pz4Rt6Vw8Xy1Ab3Cd5Ef0G", 1);
  int status = 0;
  {
    devhost::THostOptions hostOptions = devhost::OptionsFromModuleSettings(dir / "host");
    hostOptions.Settings = {{"CRV_TLX_APIKEY", "sandbox-tlx-key-4f9c2e7a1b3d"}};
    hostOptions.SignIn.UserName = "doctor";
    hostOptions.SignIn.Password = "sandbox-doctor-1";
    devhost::TReferenceHost host(hostOptions);
    devhost::TDesktop desktop(host, {devhost::TModulePackage::DefaultLibrary()});
    devhost::TMainForm& main = desktop.MainForm();
    const std::string vn = host.Visits().at(0).VN;
    main.SelectVisit(vn);

    vcl::TForm* recording = nullptr;
    int done = 0;
    TFeltWait felt;
    app.installEventFilter(&felt);
    std::vector<double> feltMs, waitsMs;
    int polls = 0;
    long rssAt100 = 0, rssAtEnd = 0;
    const auto modalBox = [] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); };
    // A consultation that does not end within two minutes, its thread held by a wait that never
    // returns, ends the run with the step it stuck at and the last lines of the journal and the log.
    std::unique_ptr<TWatchdog> watchdog;
    const auto watch = [&] {
      watchdog.reset();
      watchdog = std::make_unique<TWatchdog>(120000);
      watchdog->Files = {services.Journal, host.LogFile()};
    };
    watch();
    const std::vector<TStep> steps = {
        {"record",
         [&] {
           return InputSent() && Framed(*main.Window()) && !OpenForm("VornalTalvoxSpeech2TextSummarizeForm") &&
                  !modalBox();
         },
         [&] {
           const TXRect w = Geometry(main.Window());
           const QPoint p = main.RecordButton->mapTo(main.Window(), main.RecordButton->rect().center());
           Input(Click(w.X + p.x(), w.Y + p.y()));
         }},
        {"sign in with Return where asked",
         [&] {
           for (QWidget* w : QApplication::topLevelWidgets())
             if (w->isVisible() && w->objectName() == "ProviderSignIn")
               return InputSent() && Framed(*w) && w->isActiveWindow();
           return InputSent() && OpenForm("VornalTalvoxSpeech2TextViewForm") != nullptr;
         },
         [&] {
           for (QWidget* w : QApplication::topLevelWidgets())
             if (w->isVisible() && w->objectName() == "ProviderSignIn")
               Input({"windowactivate", "--sync", QString::number(w->winId()), "key", "Return"});
         }},
        {"analyse",
         [&] {
           recording = OpenForm("VornalTalvoxSpeech2TextViewForm");
           auto* analyse = recording ? Child<vcl::TcxButton>(recording, "cxButton2") : nullptr;
           return InputSent() && analyse && analyse->Enabled();
         },
         [&] {
           Input(Click(Centre(*Child<vcl::TcxButton>(recording, "cxButton2")).x(),
                       Centre(*Child<vcl::TcxButton>(recording, "cxButton2")).y()));
         }},
        {"apply",
         [&] {
           vcl::TForm* summary = OpenForm("VornalTalvoxSpeech2TextSummarizeForm");
           auto* apply = summary ? Child<vcl::TcxButton>(summary, "cxButton2") : nullptr;
           return InputSent() && apply && apply->Enabled() && Geometry(vcl::QtBackend().WidgetOf(*summary)).Valid();
         },
         [&] {
           vcl::TForm* summary = OpenForm("VornalTalvoxSpeech2TextSummarizeForm");
           const QPoint c = Centre(*Child<vcl::TcxButton>(summary, "cxButton2"));
           Input(Click(c.x(), c.y()));
         }},
        {"Return on the information", [&] { return InputSent() && modalBox(); }, [&] { Input(Key("Return")); }},
        {"done", [&] { return InputSent() && !OpenForm("VornalTalvoxSpeech2TextSummarizeForm") && !modalBox(); },
         [&] {
           ++done;
           const int pollsNow = SummaryPolls(services.Journal);
           if (const auto ms = felt.Ms(); ms && done > warmUp) {
             feltMs.push_back(*ms);
             waitsMs.push_back(StopPauseMs + PollPauseMs * std::max(pollsNow - polls - 1, 0));
           }
           polls = pollsNow;
           felt.Reset();
           if (done == warmUp || done == count || done % 25 == 0) {
             const long rss = Report(done, services);
             if (done == 100) rssAt100 = rss;
             if (done == count) rssAtEnd = rss;
           }
           watch();
         }},
    };
    std::size_t next = 0;
    bool acting = false;
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
      if (acting || done >= count) return;
      watchdog->At(steps[next].Name, false);
      if (!steps[next].Ready()) return;
      acting = true;
      QTimer::singleShot(0, [&] {
        const TStep& step = steps[next];
        next = (next + 1) % steps.size();
        acting = false;
        if (std::getenv("VORNAL_SOAK_VERBOSE")) std::fprintf(stderr, "[%d] %s\n", done + 1, step.Name);
        step.Act();
      });
    });
    driver.start(100);
    const int limitMs = count * 60000;
    if (!WaitUntil([&] { return done >= count && !acting; }, limitMs)) {
      std::fprintf(stderr, "desktop_soak: stuck after %d consultations, before the step \"%s\"\n", done,
                   steps[next].Name);
      status = 1;
    }
    driver.stop();
    watchdog.reset();
    if (status == 0 && !feltMs.empty()) {
      const auto [least, most] = std::minmax_element(feltMs.begin(), feltMs.end());
      std::printf("analyse click to the summary window, consultations %d to %d: median %.0f ms (%.0f to %.0f)\n",
                  warmUp + 1, count, Median(feltMs), *least, *most);
      std::printf("ratio felt/analyse-to-summary: %.3f (%.0f ms vs %.0f ms of the module's waits)\n",
                  Median(feltMs) / Median(waitsMs), Median(feltMs), Median(waitsMs));
    }
    if (status == 0 && rssAt100 > 0 && count > 100)
      std::printf("ratio desktop/rss-%d-vs-100: %.3f (%.1f MiB vs %.1f MiB)\n", count,
                  static_cast<double>(rssAtEnd) / static_cast<double>(rssAt100), rssAtEnd / 1024.0, rssAt100 / 1024.0);
  }
  return status;
}
