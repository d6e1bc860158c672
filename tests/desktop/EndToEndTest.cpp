// One consultation on the desktop, as a doctor goes through it: the reference host's main window,
// the provider sign-in, the recording window with the sandbox's recording page (a synthetic
// microphone records and uploads), the analyse button after 8 s, the summary window, an edit, the
// apply button, and the texts in the host's visit screen and in the sandbox. Runs under a virtual
// X server and saves screenshots of the three windows.
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWebEngineView>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <atomic>
#include <fstream>
#include <thread>

#include "devhost/desktop/DesktopWindows.h"
#include "platform/browser/qt/QtBrowser.h"
#include "platform/browser/WebView.h"
#include "sandbox/Journal.h"
#include "sandbox/Sandbox.h"
#include "tests/desktop/QtTestSupport.h"
#include "tests/desktop/XInput.h"

namespace {

namespace fs = std::filesystem;
using desktoptest::WaitUntil;
using nlohmann::json;
// The module's windows live inside its package; the test finds them, as a person would, by what
// they are called.
vcl::TForm* OpenForm(const char* name) {
  if (!vcl::Screen) return nullptr;
  for (int i = 0; i < vcl::Screen->FormCount(); ++i)
    if (vcl::TForm* form = vcl::Screen->Forms(i); form->Name == name && form->Showing()) return form;
  return nullptr;
}
constexpr const char* RecordingWindow = "VornalTalvoxSpeech2TextViewForm";
constexpr const char* SummaryWindow = "VornalTalvoxSpeech2TextSummarizeForm";

template <class T> T& Child(vcl::TComponent* owner, const char* name) {
  for (vcl::TComponent* c : owner->Components())
    if (c->Name == name)
      if (auto* t = dynamic_cast<T*>(c)) return *t;
  throw std::runtime_error(std::string("no ") + name);
}
vcl::TcxMemo& Memo(vcl::TForm* form, int section) {
  const char* names[] = {"CCMemo", "HPIMemo", "DiagTextMemo", "DoctorNoteMemo"};
  return Child<vcl::TcxMemo>(form, names[section]);
}

QWidget* VisibleWindow(const char* objectName) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->objectName() == QLatin1String(objectName)) return w;
  return nullptr;
}

// Saves a window's picture and tells whether it is more than a blank one.
bool Screenshot(QWidget* window, const std::string& name, const fs::path& folder) {
  const QImage image = window->grab().toImage();
  fs::create_directories(folder);
  image.save(QString::fromStdString((folder / (name + ".png")).string()));
  return !image.isNull() && desktoptest::Colours(image) > 24;
}

// The sandbox as a test reads it: its control endpoints over HTTPS, checked with its own CA.
json Control(const sandbox::Sandbox& s, const std::string& path) {
  httplib::SSLClient client("127.0.0.1", s.port());
  client.set_ca_cert_path(s.certificates().caFile.c_str());
  client.enable_server_certificate_verification(true);
  client.set_connection_timeout(5);  // the handshake too: the library waits 300 s by default
  client.set_read_timeout(5);
  client.set_write_timeout(5);
  auto answer = client.Get(path);
  if (!answer || answer->status != 200) return json();
  return json::parse(answer->body, nullptr, false);
}

// One doctor's step: it runs once its condition holds. Steps that open a modal window are started
// from a fresh event, so that the driver keeps running inside that window's loop.
struct TStep {
  const char* Name;
  std::function<bool()> Ready;
  std::function<void()> Act;
};

class EndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
    ASSERT_TRUE(Work.isValid());
    const fs::path work = Work.path().toStdString();
    sandbox::SandboxOptions options;
    options.dataDir = work / "sandbox";
    options.scenariosDir = VORNAL_SANDBOX_SCENARIOS_DIR;
    options.scenario = ScenarioName;
    Sandbox = std::make_unique<sandbox::Sandbox>(options);
    Sandbox->start();

    // The module's settings, and nothing from the machine's own settings files; the files the
    // module keeps for the user (the outbox, the pending summaries) in a folder of this test, so a
    // summary one run leaves pending is never offered to the next.
    std::ofstream(work / "module.ini").flush();
    const std::pair<const char*, std::string> env[] = {
        {"XDG_CONFIG_HOME", (work / "config").string()},
        {"VORNAL_TALVOX_SETTINGS", (work / "module.ini").string()},
        {"VORNAL_TALVOX_CA_FILE", Sandbox->certificates().caFile.string()},
        {"VORNAL_TALVOX_CONNECT_TO", Sandbox->connectTo()},
        {"VORNAL_TALVOX_PROVIDER_CLIENT_ID", "3f6c2a9e-1b7d-4c5e-8a2f-9d0e4b6c7a18"},
        {"VORNAL_TALVOX_PROVIDER_SECRET_KEY", "Sbx7Kq2Lm9Pz4Rt6Vw8Xy1Ab3Cd5Ef0G"},
        // A summary that never comes ends the module's polling with its message well within the
        // test's time, rather than after the ten minutes a doctor is given.
        {"VORNAL_TALVOX_SUMMARY_MAX_WAIT_MS", "60000"},
    };
    for (const auto& [name, value] : env) setenv(name, value.c_str(), 1);

    if (!WithHost) return;
    devhost::THostOptions host = devhost::OptionsFromModuleSettings(work / "host");
    host.Settings = {{"CRV_TLX_APIKEY", "sandbox-tlx-key-4f9c2e7a1b3d"}};
    host.SignIn.UserName = "doctor";
    host.SignIn.Password = PrefilledPassword;
    Host = std::make_unique<devhost::TReferenceHost>(host);
    Desktop =
        std::make_unique<devhost::TDesktop>(*Host, devhost::TDesktopOptions{devhost::TModulePackage::DefaultLibrary()});
    vcl::QtBackend().ShowUnhandledErrors = false;
    vcl::QtBackend().DialogOpened = [this](QMessageBox& box) {
      Dialogs.push_back(box.text().toStdString());
      box.buttons().first()->click();
    };
  }
  void TearDown() override {
    Desktop.reset();
    Host.reset();
    if (Sandbox) Sandbox->stop();
  }

  // Runs the steps in order from a timer; true when all ran before the time was up.
  bool Play(const std::vector<TStep>& steps, int timeoutMs) {
    std::size_t next = 0;
    bool acting = false;
    // Past the bound a step that holds the thread cannot be ended from here: the watchdog ends the
    // test with the step's name.
    desktoptest::TWatchdog watchdog(timeoutMs + 60000);
    watchdog.Files.push_back(Sandbox->journalFile());
    if (Host) watchdog.Files.push_back(Host->LogFile());
    QTimer driver;
    QElapsedTimer clock;
    clock.start();
    bool late = false;
    QObject::connect(&driver, &QTimer::timeout, [&] {
      // No step of a good consultation meets an error or a warning: one ends the run at once.
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!late && box && (box->icon() == QMessageBox::Critical || box->icon() == QMessageBox::Warning)) {
        late = true;
        Said = box->text().toStdString();
      }
      if (!late && clock.elapsed() > timeoutMs) late = true;
      if (late) {
        // A step that never comes may be waited for inside a modal window's loop: end those loops
        // (and those that open as the module goes on), so that the test can tell where it stuck.
        if (box) box->reject();
        for (int i = 0; vcl::Screen && i < vcl::Screen->FormCount(); ++i)
          if (vcl::TForm* form = vcl::Screen->Forms(i); form->Modal()) form->SetModalResult(vcl::mrCancel);
        return;
      }
      if (acting || next >= steps.size()) return;
      watchdog.At(steps[next].Name, false);
      if (!steps[next].Ready()) return;
      acting = true;
      QTimer::singleShot(0, [&, step = &steps[next]] {
        ++next;
        acting = false;
        watchdog.At(step->Name, true);
        Log.push_back(step->Name);
        std::printf("[step] %s\n", step->Name);
        std::fflush(stdout);
        step->Act();
      });
    });
    driver.start(100);
    const bool done = WaitUntil([&] { return late || (next >= steps.size() && !acting); }, timeoutMs + 5000) && !late;
    if (!done) {
      Failed = next < steps.size() ? steps[next].Name : "the last step";
      if (!Said.empty()) Failed += " (the module said: " + Said + ")";
      for (const auto& file : watchdog.Files)
        std::printf("the last lines of %s:\n%s", file.filename().c_str(), desktoptest::Tail(file, 12).c_str());
    }
    return done;
  }

  json Transaction() {
    const json all = Control(*Sandbox, "/_sandbox/transactions");
    return all.contains("transactions") && !all["transactions"].empty() ? all["transactions"].back() : json();
  }

  // A whole consultation: record, analyse, edit the history, apply, and the visit screen shows it.
  void Consult() {
    const std::string vn = Host->Visits().at(0).VN;
    devhost::TMainForm& main = Desktop->MainForm();
    vcl::TForm* recording = nullptr;
    vcl::TForm* summary = nullptr;
    std::int64_t analyseEnabledAt = 0, sessionAt = 0;
    bool recordingShot = false, summaryShot = false, hostShot = false;
    std::string sections[4];
    const std::string edit = " แก้ไขโดยแพทย์";

    const std::vector<TStep> steps = {
        {"press record for the visit", [] { return true; },
         [&] {
           main.SelectVisit(vn);
           main.RecordButton->click();
         }},
        {"sign in as the doctor", [] { return VisibleWindow("ProviderSignIn") != nullptr; },
         [&] {
           auto* dialog = static_cast<devhost::TSignInDialog*>(VisibleWindow("ProviderSignIn"));
           dialog->Password->setText(QStringLiteral("sandbox-doctor-1"));
           dialog->SignIn->click();
         }},
        {"the recording page loads in the window",
         [&] {
           recording = OpenForm(RecordingWindow);
           QWebEngineView* view =
               recording ? wv::QtBrowser().ViewOf(Child<wv::TWVBrowser>(recording, "WVBrowser1")) : nullptr;
           return view && view->url().toString().contains(QStringLiteral("/recorder/"));
         },
         [&] { sessionAt = vcl::NowMs(); }},
        {"the page records and uploads audio", [&] { return Transaction().value("/audio/bytes"_json_pointer, 0) > 0; },
         [] {}},
        {"the analyse button becomes usable", [&] { return Child<vcl::TcxButton>(recording, "cxButton2").Enabled(); },
         [&] {
           analyseEnabledAt = vcl::NowMs();
           recordingShot = Screenshot(vcl::QtBackend().WidgetOf(*recording), "recording-window", Shots);
           // The summary window's modal loop runs inside this press.
           QTest::mouseClick(vcl::QtBackend().WidgetOf(Child<vcl::TcxButton>(recording, "cxButton2")), Qt::LeftButton);
         }},
        {"the summary window opens with four sections",
         [&] {
           summary = OpenForm(SummaryWindow);
           return summary && !Memo(summary, 3).Text().empty();
         },
         [&] {
           for (int i = 0; i < 4; ++i) sections[i] = Memo(summary, i).Text();
           summaryShot = Screenshot(vcl::QtBackend().WidgetOf(*summary), "summary-window", Shots);
         }},
        {"the doctor edits the history", [] { return true; },
         [&] {
           auto* memo = static_cast<QPlainTextEdit*>(vcl::QtBackend().WidgetOf(Memo(summary, 1)));
           memo->setFocus();
           memo->moveCursor(QTextCursor::End);
           QTest::sendKeyEvent(QTest::Click, memo, Qt::Key_unknown, QString::fromStdString(edit), Qt::NoModifier);
         }},
        {"apply", [&] { return Memo(summary, 1).Text() == sections[1] + edit; },
         [&] {
           QTest::mouseClick(vcl::QtBackend().WidgetOf(Child<vcl::TcxButton>(summary, "cxButton2")), Qt::LeftButton);
         }},
        {"the visit screen shows the texts",
         [&] {
           auto* view = main.ScreenView(vn);
           return !OpenForm(SummaryWindow) && view && !view->HPIText->toPlainText().isEmpty();
         },
         [&] {
           main.Window()->raise();
           hostShot = Screenshot(main.Window(), "host-visit-screen", Shots);
         }},
    };
    const bool played = Play(steps, 120000);
    std::string alerts;
    for (const auto& a : Host->Alerts) alerts += a.Title + ": " + a.Message + "\n";
    ASSERT_TRUE(played) << "stuck before: " << Failed << "\nalerts:\n" << alerts;

    EXPECT_GE(analyseEnabledAt - sessionAt, 7000) << "the analyse button waits 8 s after the session start";
    for (const auto& s : sections) EXPECT_FALSE(s.empty());
    EXPECT_TRUE(recordingShot && summaryShot && hostShot) << "a screenshot is blank";
    EXPECT_NE(std::find(Dialogs.begin(), Dialogs.end(), "บันทึกสำเร็จ!"), Dialogs.end());

    devhost::TOPDScreenFrame* screen = Host->FindVisitScreen(vn);
    ASSERT_NE(screen, nullptr);
    ASSERT_FALSE(screen->HPITexts.empty());
    EXPECT_NE(screen->HPITexts.back().find(edit), std::string::npos);
    EXPECT_FALSE(screen->CCTexts.empty());

    const json txn = Transaction();
    EXPECT_GT(txn.value("/audio/bytes"_json_pointer, 0), 0);
    std::vector<std::string> pushed;
    for (const auto& s : Control(*Sandbox, "/_sandbox/summaries").value("summaries", json::array()))
      pushed.push_back(s.value("endpoint", ""));
    EXPECT_NE(std::find(pushed.begin(), pushed.end(), "summaryOrig"), pushed.end());
    EXPECT_NE(std::find(pushed.begin(), pushed.end(), "addSummary"), pushed.end());
    EXPECT_NE(Control(*Sandbox, "/_sandbox/summaries").dump().find("แก้ไขโดยแพทย์"), std::string::npos)
        << "the applied summary carries the edit";
  }

  std::string PrefilledPassword;         // as the main job fills it in
  std::string ScenarioName = "default";  // the services' behaviour
  bool WithHost = true;                  // the reference host in this process
  QTemporaryDir Work;
  std::unique_ptr<sandbox::Sandbox> Sandbox;
  std::unique_ptr<devhost::TReferenceHost> Host;
  std::unique_ptr<devhost::TDesktop> Desktop;
  std::vector<std::string> Dialogs, Log;
  std::string Failed, Said;
  const fs::path Shots = fs::current_path() / "screenshots";
};

TEST_F(EndToEnd, AConsultationFromRecordingToTheVisitScreen) { Consult(); }

// The same consultation while every summary poll is answered only after 5 s: the windows are never
// held still for long meanwhile. The longest stall is printed (a measure, not a bound).
class SlowService : public EndToEnd {
protected:
  void SetUp() override {
    ScenarioName = "summary-late-5s";
    EndToEnd::SetUp();
  }
};

TEST_F(SlowService, AConsultationWhileTheSummaryComesAfterFiveSeconds) {
  Consult();
  const std::int64_t stall = Desktop->LongestStallMs();
  std::printf("[lag] the user-interface thread's longest stall: %lld ms (goal 100 ms or less)\n",
              static_cast<long long>(stall));
  RecordProperty("longest_stall_ms", std::to_string(stall));
  // The host writes the figure to its log as the desktop ends.
  Desktop.reset();
  EXPECT_NE(desktoptest::Tail(Host->LogFile(), 40).find("[lag] the user-interface thread's longest stall: "),
            std::string::npos);
}

// The same consultation by a doctor's hand: real clicks at the points of the screen where the
// windows really are (read from the X server), typed Thai keys, a window manager framing and
// stacking the windows. What the doctor sees on the page and what reaches the services and the
// host is checked on the way.
class DoctorsHand : public EndToEnd {
protected:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
    if (const std::string failed = Manager.Start(); !failed.empty()) GTEST_SKIP() << "no window manager: " << failed;
    PrefilledPassword = "sandbox-doctor-1";
    EndToEnd::SetUp();
    // The doctor answers the dialogs by keyboard; they are only noted here.
    vcl::QtBackend().DialogOpened = [this](QMessageBox& box) { Dialogs.push_back(box.text().toStdString()); };
  }
  json Journal() { return Control(*Sandbox, "/_sandbox/journal").value("entries", json::array()); }
  desktoptest::TWindowManager Manager;
};

// The centre of a control on the screen: the window's client area from the X server, the control's
// place in it from the form's layout.
QPoint CentreOnScreen(vcl::TControl& control) {
  vcl::TForm* form = control.OwnerForm();
  const desktoptest::TXRect client = desktoptest::Geometry(vcl::QtBackend().WidgetOf(*form));
  int x = control.Left() + control.Width() / 2, y = control.Top() + control.Height() / 2;
  for (vcl::TControl* p = control.Parent(); p && p != form; p = p->Parent()) {
    x += p->Left();
    y += p->Top();
  }
  return {client.X + x, client.Y + y};
}

// Steps that type a text into a memo key by key, each key once the one before has arrived: a key is
// typed through a keyboard mapping changed for it, and one read after the next change would be lost.
void TypeInto(std::vector<TStep>& steps, std::function<vcl::TControl*()> memo, const QString& text);

// Whether the keyboard goes to the control now.
bool HasFocus(vcl::TControl& control) {
  QWidget* w = vcl::QtBackend().WidgetOf(control);
  return w && w->hasFocus() && w->window()->isActiveWindow();
}

// Pixels of one colour (within a small tolerance), e.g. the page's status dot.
int PixelsOf(const QImage& image, QRgb colour) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QRgb p = image.pixel(x, y);
      n += std::abs(qRed(p) - qRed(colour)) < 12 && std::abs(qGreen(p) - qGreen(colour)) < 12 &&
           std::abs(qBlue(p) - qBlue(colour)) < 12;
    }
  return n;
}
constexpr QRgb StoppedDot = qRgb(0x2d, 0x9d, 0x5c), AlarmDot = qRgb(0xe0, 0x8a, 0x00);

void TypeInto(std::vector<TStep>& steps, std::function<vcl::TControl*()> memo, const QString& text) {
  auto before = std::make_shared<std::size_t>(0);
  const auto length = [memo] { return static_cast<vcl::TcxMemo*>(memo())->Text().size(); };
  steps.push_back({"focus in the memo", [memo] { return desktoptest::InputSent() && HasFocus(*memo()); },
                   [before, length] { *before = length(); }});
  for (int i = 0; i < text.size(); ++i)
    steps.push_back({"type a key",
                     [before, length, typed = text.left(i).toStdString().size()] {
                       return desktoptest::InputSent() && length() == *before + typed;
                     },
                     [key = text.mid(i, 1)] { desktoptest::Input(desktoptest::Type(key)); }});
}

std::int64_t MsOf(const std::string& iso) {
  // 2026-01-31T08:15:02.123Z: the time of day is enough within one test.
  if (iso.size() < 23) return 0;
  return ((std::stoll(iso.substr(11, 2)) * 60 + std::stoll(iso.substr(14, 2))) * 60 + std::stoll(iso.substr(17, 2))) *
             1000 +
         std::stoll(iso.substr(20, 3));
}

TEST_F(DoctorsHand, RecordsAnalysesEditsAndAppliesWithTheMouseAndKeyboard) {
  using namespace desktoptest;
  const std::string vn = Host->Visits().at(0).VN;
  devhost::TMainForm& main = Desktop->MainForm();
  vcl::TForm* recording = nullptr;
  vcl::TForm* summary = nullptr;
  QImage beforeStop, duringWait;
  bool summaryAskedDuringWait = true;
  int recordingAt = -1, summaryAt = -1;
  std::int64_t clickAt = 0, shownAt = 0;
  std::string hpi, diag, typedInto[2];
  const QString typedHpi = QStringLiteral("ตรวจซ้ำ"), typedDiag = QStringLiteral("ไข้หวัด");
  const auto journalHas = [this](const char* endpoint) {
    for (const auto& e : Journal())
      if (e.value("endpoint", "") == endpoint) return true;
    return false;
  };

  std::vector<TStep> steps = {
      {"click the record action", [&] { return main.Window()->isVisible() && Geometry(main.Window()).Valid(); },
       [&] {
         main.SelectVisit(vn);
         const TXRect w = Geometry(main.Window());
         const QPoint local = main.RecordButton->mapTo(main.Window(), main.RecordButton->rect().center());
         Input(Click(w.X + local.x(), w.Y + local.y()));
       }},
      {"sign in with Return (the sign-in comes filled in)", [] { return VisibleWindow("ProviderSignIn") != nullptr; },
       [&] { Input(Key("Return")); }},
      {"the page records and uploads audio",
       [&] {
         recording = OpenForm(RecordingWindow);
         return recording && Transaction().value("/audio/chunks"_json_pointer, 0) >= 2;
       },
       [] {}},
      {"click the centre of the analyse button once it is usable",
       [&] { return Child<vcl::TcxButton>(recording, "cxButton2").Enabled(); },
       [&] {
         QWidget* window = vcl::QtBackend().WidgetOf(*recording);
         Screenshot(window, "recording-window-client", Shots);
         ScreenShot(window->winId(), true).save(QString::fromStdString((Shots / "recording-window.png").string()));
         beforeStop = ScreenShot(window->winId(), false);
         const QPoint c = CentreOnScreen(Child<vcl::TcxButton>(recording, "cxButton2"));
         clickAt = vcl::NowMs();
         Input(Click(c.x(), c.y()));
       }},
      {"the page during the module's wait before the hand-off",
       [&] { return clickAt && vcl::NowMs() - clickAt >= 3000; },
       [&] {
         const unsigned long window = vcl::QtBackend().WidgetOf(*recording)->winId();
         duringWait = ScreenShot(window, false);
         ScreenShot(window, true).save(QString::fromStdString((Shots / "recording-window-stopped.png").string()));
         summaryAskedDuringWait = journalHas("v2/summary");
       }},
      {"the summary window opens above the recording window",
       [&] {
         summary = OpenForm(SummaryWindow);
         return summary && !Memo(summary, 3).Text().empty() && vcl::QtBackend().WidgetOf(*summary)->isVisible();
       },
       [&] {
         shownAt = vcl::NowMs();
         WaitUntil([&] { return Geometry(vcl::QtBackend().WidgetOf(*summary)).Valid(); }, 5000);
         Spin(500);  // the manager has framed and stacked it
         recordingAt = StackPosition(vcl::QtBackend().WidgetOf(*recording));
         summaryAt = StackPosition(vcl::QtBackend().WidgetOf(*summary));
         hpi = Memo(summary, 1).Text();
         diag = Memo(summary, 2).Text();
         ScreenShot(vcl::QtBackend().WidgetOf(*summary)->winId(), true)
             .save(QString::fromStdString((Shots / "summary-window.png").string()));
       }},
      {"click into the history", [] { return true; },
       [&] {
         const QPoint c = CentreOnScreen(Memo(summary, 1));
         Input(Click(c.x(), c.y()));
       }},
  };
  TypeInto(
      steps, [&] { return &Memo(summary, 1); }, typedHpi);
  steps.insert(steps.end(),
               {
                   {"click into the diagnosis", [&] { return InputSent() && Memo(summary, 1).Text() != hpi; },
                    [&] {
                      const QPoint c = CentreOnScreen(Memo(summary, 2));
                      Input(Click(c.x(), c.y()));
                    }},
               });
  TypeInto(
      steps, [&] { return &Memo(summary, 2); }, typedDiag);
  steps.insert(steps.end(),
               {
                   {"click the apply button", [&] { return InputSent() && Memo(summary, 2).Text() != diag; },
                    [&] {
                      typedInto[0] = Memo(summary, 1).Text();
                      typedInto[1] = Memo(summary, 2).Text();
                      const QPoint c = CentreOnScreen(Child<vcl::TcxButton>(summary, "cxButton2"));
                      Input(Click(c.x(), c.y()));
                    }},
                   {"Return on the information dialog",
                    [&] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr; },
                    [&] {
                      Spin(300);
                      Input(Key("Return"));
                    }},
                   {"the visit screen shows the texts",
                    [&] {
                      auto* view = main.ScreenView(vn);
                      return !OpenForm(SummaryWindow) && view && !view->HPIText->toPlainText().isEmpty();
                    },
                    [&] {
                      Spin(500);
                      ScreenShot(main.Window()->winId(), true)
                          .save(QString::fromStdString((Shots / "host-visit-screen.png").string()));
                    }},
               });
  const bool played = Play(steps, 150000);
  std::string alerts;
  for (const auto& a : Host->Alerts) alerts += a.Title + ": " + a.Message + "\n";
  ASSERT_TRUE(played) << "stuck before: " << Failed << "\nalerts:\n" << alerts;

  // What the doctor saw: the page went on painting during the wait and showed the stop, no alarm.
  EXPECT_FALSE(summaryAskedDuringWait) << "the second picture was taken inside the wait";
  ASSERT_FALSE(beforeStop.isNull());
  ASSERT_FALSE(duringWait.isNull());
  EXPECT_NE(beforeStop, duringWait) << "the page's picture changed while the module waited";
  EXPECT_GT(PixelsOf(duringWait, StoppedDot), 30) << "the page shows that it has stopped";
  EXPECT_EQ(PixelsOf(duringWait, AlarmDot), 0) << "no alarm on the page";
  EXPECT_GE(recordingAt, 0);
  EXPECT_GT(summaryAt, recordingAt) << "the summary window is stacked above the recording window";
  EXPECT_NE(std::find(Dialogs.begin(), Dialogs.end(), "บันทึกสำเร็จ!"), Dialogs.end());

  // What the doctor typed arrived whole, where the doctor clicked.
  EXPECT_NE(typedInto[0].find(typedHpi.toStdString()), std::string::npos) << typedInto[0];
  EXPECT_NE(typedInto[1].find(typedDiag.toStdString()), std::string::npos) << typedInto[1];

  // What the host holds: the typed words where the doctor clicked them in.
  const auto without = [](std::string text, const std::string& typed) {
    const auto at = text.find(typed);
    if (at != std::string::npos) text.erase(at, typed.size());
    return text;
  };
  devhost::TOPDScreenFrame* screen = Host->FindVisitScreen(vn);
  ASSERT_NE(screen, nullptr);
  ASSERT_FALSE(screen->HPITexts.empty());
  EXPECT_NE(screen->HPITexts.back().find(typedHpi.toStdString()), std::string::npos) << screen->HPITexts.back();
  EXPECT_EQ(screen->HPITexts.back().find(typedInto[0]), 0u) << "the history as the doctor left it";
  const std::string stored = Host->Database().DiagText(vn).value_or("");
  EXPECT_NE(stored.find(typedDiag.toStdString()), std::string::npos) << stored;
  EXPECT_NE(without(stored, typedDiag.toStdString()).find(diag), std::string::npos) << stored;

  // What the services got: every chunk taken, the final one among them, none refused.
  const json txn = Transaction();
  EXPECT_TRUE(txn.value("/audio/final"_json_pointer, false)) << txn.dump();
  std::int64_t stopAt = 0;
  int chunks = 0, refused = 0, afterStop = 0;
  for (const auto& e : Journal()) {
    if (e.value("endpoint", "") == "stop-recorder") stopAt = MsOf(e.value("time", ""));
    if (e.value("endpoint", "") != "recorder audio") continue;
    ++chunks;
    if (e.value("http_status", 0) != 200) ++refused;
    if (stopAt && MsOf(e.value("time", "")) >= stopAt) ++afterStop;
  }
  EXPECT_GT(chunks, 0);
  EXPECT_EQ(refused, 0);
  EXPECT_GE(afterStop, 1) << "the final chunk came after the stop";
  std::printf("analyse click to summary window: %lld ms; chunks after the stop: %d of %d\n",
              static_cast<long long>(shownAt - clickAt), afterStop, chunks);
}

// The services go away for 3 s just as the first summary poll reaches them, and come back with
// what they had: the polls that find nothing are followed by the next, and the summary window
// shows the summary, applied as usual.
// On an X server of its own (see the tests' CMakeLists): one process, one window manager, one web engine.
class ServicesStopped : public DoctorsHand {};

TEST_F(ServicesStopped, ForThreeSecondsDuringTheWaitTheSummaryStillComes) {
  using namespace desktoptest;
  const std::string vn = Host->Visits().at(0).VN;
  devhost::TMainForm& main = Desktop->MainForm();
  vcl::TForm* recording = nullptr;
  vcl::TForm* summary = nullptr;

  // The same services on the same port and data, now with a hand on their first summary poll.
  sandbox::SandboxOptions options;
  options.port = Sandbox->port();
  options.dataDir = fs::path(Work.path().toStdString()) / "sandbox";
  options.scenariosDir = VORNAL_SANDBOX_SCENARIOS_DIR;
  std::atomic<bool> cut{false}, back{false};
  bool shot = false;
  std::thread cutter;
  options.onRequest = [&](const sandbox::JournalEntry& e) {
    if (e.endpoint != "v2/summary" || cut.exchange(true)) return;
    cutter = std::thread([&, options] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      Sandbox->stop();
      std::this_thread::sleep_for(std::chrono::seconds(3));
      auto again = options;
      again.onRequest = nullptr;
      auto restarted = std::make_unique<sandbox::Sandbox>(again);
      restarted->start();
      Sandbox = std::move(restarted);
      back = true;
    });
  };
  Sandbox->stop();
  Sandbox = std::make_unique<sandbox::Sandbox>(options);
  Sandbox->start();
  struct TJoin {
    std::thread& T;
    ~TJoin() {
      if (T.joinable()) T.join();
    }
  } join{cutter};

  std::vector<TStep> steps = {
      {"click the record action", [&] { return main.Window()->isVisible() && Geometry(main.Window()).Valid(); },
       [&] {
         main.SelectVisit(vn);
         const TXRect w = Geometry(main.Window());
         const QPoint local = main.RecordButton->mapTo(main.Window(), main.RecordButton->rect().center());
         Input(Click(w.X + local.x(), w.Y + local.y()));
       }},
      {"sign in with Return (the sign-in comes filled in)", [] { return VisibleWindow("ProviderSignIn") != nullptr; },
       [&] { Input(Key("Return")); }},
      {"the page records and uploads audio",
       [&] {
         recording = OpenForm(RecordingWindow);
         return recording && Transaction().value("/audio/chunks"_json_pointer, 0) >= 2;
       },
       [] {}},
      {"click the centre of the analyse button once it is usable",
       [&] { return Child<vcl::TcxButton>(recording, "cxButton2").Enabled(); },
       [&] {
         const QPoint c = CentreOnScreen(Child<vcl::TcxButton>(recording, "cxButton2"));
         Input(Click(c.x(), c.y()));
       }},
      {"the summary window opens with the summary",
       [&] {
         summary = OpenForm(SummaryWindow);
         return summary && !Memo(summary, 3).Text().empty() && vcl::QtBackend().WidgetOf(*summary)->isVisible();
       },
       [&] {
         WaitUntil([&] { return Geometry(vcl::QtBackend().WidgetOf(*summary)).Valid(); }, 5000);
         Spin(500);  // the manager has framed and stacked it
         fs::create_directories(Shots);
         ScreenShot(vcl::QtBackend().WidgetOf(*summary)->winId(), true)
             .save(QString::fromStdString((Shots / "summary-window-after-services-stopped.png").string()));
         shot = true;
       }},
      // Only after the picture: the loop runs on (and the steps with it) while the manager frames the window.
      {"click the apply button", [&] { return shot && Child<vcl::TcxButton>(summary, "cxButton2").Enabled(); },
       [&] {
         const QPoint c = CentreOnScreen(Child<vcl::TcxButton>(summary, "cxButton2"));
         Input(Click(c.x(), c.y()));
       }},
      {"Return on the information dialog",
       [&] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr; },
       [&] {
         Spin(300);
         Input(Key("Return"));
       }},
      {"the visit screen shows the texts",
       [&] {
         auto* view = main.ScreenView(vn);
         return !OpenForm(SummaryWindow) && view && !view->HPIText->toPlainText().isEmpty();
       },
       [] {}},
  };
  const bool played = Play(steps, 150000);
  if (cutter.joinable()) cutter.join();
  std::string alerts;
  for (const auto& a : Host->Alerts) alerts += a.Title + ": " + a.Message + "\n";
  ASSERT_TRUE(played) << "stuck before: " << Failed << "\nalerts:\n" << alerts;

  EXPECT_TRUE(cut && back) << "the services were stopped and came back";
  EXPECT_EQ(Dialogs, std::vector<std::string>{"บันทึกสำเร็จ!"}) << "no \"no data\" on the way";
  std::ifstream logFile(Host->LogFile());
  const std::string log(std::istreambuf_iterator<char>(logFile), {});
  EXPECT_NE(log.find("talvox summary no usable answer (1 of 3)"), std::string::npos)
      << "a poll met the stopped services";
  EXPECT_EQ(log.find("no usable answer (3 of 3)"), std::string::npos);
  EXPECT_FALSE(Host->Database().DiagText(vn).value_or("").empty());
}

// The reference host as its own program, as the main job starts it.
class HostProgram : public EndToEnd {
protected:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
    if (const std::string failed = Manager.Start(); !failed.empty()) GTEST_SKIP() << "no window manager: " << failed;
    WithHost = false;
    EndToEnd::SetUp();
  }
  void TearDown() override {
    if (Program.state() != QProcess::NotRunning) {
      Program.kill();
      Program.waitForFinished(5000);
    }
    EndToEnd::TearDown();
  }
  // The first window whose title matches, as the X server names it; 0 when there is none yet.
  // Only a window on screen, with onScreen: a closed one may keep its X window for a while.
  static unsigned long Window(const QString& title, bool onScreen = false) {
    QStringList args = {"search", "--name", title};
    if (onScreen) args.insert(1, "--onlyvisible");
    const QByteArray ids = desktoptest::RunTool("xdotool", args);
    return ids.isEmpty() ? 0 : ids.split('\n').first().trimmed().toULong();
  }
  // The buttons' centres on the screen, from the windows' client areas and the forms' layouts.
  static QStringList ClickAnalyse(const desktoptest::TXRect& recording) {
    return desktoptest::Click(recording.X + 84 + 45, recording.Y + recording.Height - 41 + 8 + 12);
  }
  static QStringList ClickApply(const desktoptest::TXRect& summary) {
    return desktoptest::Click(summary.X + summary.Width - (652 - 424 - 123) - 61,
                              summary.Y + summary.Height - 41 + 6 + 12);
  }
  // The program as the main job starts it, on a data folder of this test; the first visit there.
  QString PrepareProgram() {
    Data = fs::path(Work.path().toStdString()) / "host-program";
    fs::create_directories(Data);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("CRV_TLX_APIKEY", "sandbox-tlx-key-4f9c2e7a1b3d");
    env.insert("VORNAL_PROVIDER_USER", "doctor");
    env.insert("VORNAL_PROVIDER_PASSWORD", "sandbox-doctor-1");
    env.insert("QTWEBENGINE_CHROMIUM_FLAGS", "--use-fake-device-for-media-stream");
    Program.setProcessEnvironment(env);
    Program.setProcessChannelMode(QProcess::ForwardedChannels);
    return QString::fromLocal8Bit(desktoptest::RunTool(ProgramFile, {"--data", DataArg(), "--list-visits"}))
        .section(' ', 0, 0);
  }
  QString DataArg() const { return QString::fromStdString(Data.string()); }
  const QString ProgramFile = QStringLiteral(VORNAL_DEVHOST_PROGRAM);
  // The last lines of the program's log, for a wait that failed.
  std::string ProgramLog() const {
    std::string tail;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(Data / "logs", ec))
      tail += "\n" + entry.path().filename().string() + ":\n" + desktoptest::Tail(entry.path(), 12);
    return tail;
  }
  desktoptest::TWindowManager Manager;
  QProcess Program;
  fs::path Data;
};

struct TClosing {
  const char* Name;
  bool Analysed;  // the recording was analysed and applied before the main window is closed
};
std::ostream& operator<<(std::ostream& os, const TClosing& c) { return os << c.Name; }
class ClosingTest : public HostProgram, public ::testing::WithParamInterface<TClosing> {};

TEST_P(ClosingTest, ClosingTheMainWindowWithTheRecordingWindowOpenEndsTheProgram) {
  using namespace desktoptest;
  const QString vn = PrepareProgram();
  const fs::path data = Data;
  ASSERT_FALSE(vn.isEmpty());
  Program.start(ProgramFile, {"--data", DataArg(), "--vn", vn});
  ASSERT_TRUE(Program.waitForStarted(10000));

  unsigned long signIn = 0, recording = 0, main = 0;
  ASSERT_TRUE(WaitUntil([&] { return (signIn = Window("^เข้าสู่ระบบ Provider ID$")) != 0; }, 60000)) << ProgramLog();
  Spin(300);
  Input({"windowactivate", "--sync", QString::number(signIn), "key", "Return"});
  ASSERT_TRUE(WaitUntil([&] { return (recording = Window("^Recording->")) != 0; }, 30000))
      << "no recording window" << ProgramLog();
  ASSERT_TRUE(WaitUntil([&] { return Transaction().value("/audio/chunks"_json_pointer, 0) >= 1; }, 30000))
      << "the page does not record" << ProgramLog();
  main = Window("^Vornal - outpatient visits");
  ASSERT_NE(main, 0u);
  if (GetParam().Analysed) {
    // The analyse button's centre, then the apply button's, from the windows' client areas.
    Spin(9500);  // the analyse button is usable 8 s after the session start
    Input(ClickAnalyse(Geometry(recording)));
    unsigned long summary = 0;
    ASSERT_TRUE(WaitUntil([&] { return (summary = Window("^VornalTalvoxSpeech2TextSummarizeForm")) != 0; }, 30000))
        << ProgramLog();
    Spin(1000);
    Input(ClickApply(Geometry(summary)));
    unsigned long information = 0;
    ASSERT_TRUE(WaitUntil([&] { return (information = Window("^แจ้งให้ทราบ$")) != 0; }, 15000)) << ProgramLog();
    Spin(300);
    Input({"windowactivate", "--sync", QString::number(information), "key", "Return"});
    ASSERT_TRUE(
        WaitUntil([&] { return !Window("^VornalTalvoxSpeech2TextSummarizeForm") && !Window("^แจ้งให้ทราบ$"); }, 15000))
        << ProgramLog();
    Spin(500);
  }

  // The main window's close box, through the window manager.
  QElapsedTimer closing;
  closing.start();
  ASSERT_TRUE(Runs("wmctrl", {"-i", "-c", "0x" + QString::number(main, 16)}));
  if (!GetParam().Analysed) {
    // A recording that is not summarised yet: the doctor is asked first, and lets it go by the
    // question's close box (its No).
    unsigned long question = 0;
    ASSERT_TRUE(WaitUntil([&] { return (question = Window("^คำเตือน$")) != 0; }, 15000))
        << "no question about the recording" << ProgramLog();
    Spin(300);
    closing.restart();
    ASSERT_TRUE(Runs("wmctrl", {"-i", "-c", "0x" + QString::number(question, 16)}));
  }
  const bool ended = WaitUntil([&] { return Program.state() == QProcess::NotRunning; }, 15000);
  const qint64 tookMs = closing.elapsed();
  ASSERT_TRUE(ended) << "the program still runs 15 s after its main window was closed";
  EXPECT_EQ(Program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(Program.exitCode(), 0);
  std::printf("%s: main window closed to program ended: %lld ms\n", GetParam().Name, static_cast<long long>(tookMs));

  std::string log;
  for (const auto& entry : fs::directory_iterator(data / "logs")) {
    std::ifstream in(entry.path());
    log += std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(log.find("module package unloaded"), std::string::npos) << "the module's shut-down ran";
  EXPECT_EQ(log.find("[crash]"), std::string::npos) << "an ordinary end leaves no crash report";
}

// A host that dies (here of a fatal signal, while the sign-in is on screen) leaves the stack of
// where it was in its log, not only an ended process.
TEST_F(HostProgram, ACrashLeavesItsStackInTheLog) {
  using namespace desktoptest;
  const fs::path data = Data = fs::path(Work.path().toStdString()) / "host-program";
  fs::create_directories(data);
  Program.setProcessChannelMode(QProcess::ForwardedChannels);
  const QString program = QStringLiteral(VORNAL_DEVHOST_PROGRAM);
  Program.start(program, {"--data", QString::fromStdString(data.string())});
  ASSERT_TRUE(Program.waitForStarted(10000));
  ASSERT_TRUE(WaitUntil([&] { return Window("^Vornal - outpatient visits") != 0; }, 60000)) << ProgramLog();
  ASSERT_EQ(::kill(static_cast<pid_t>(Program.processId()), SIGSEGV), 0);
  ASSERT_TRUE(WaitUntil([&] { return Program.state() == QProcess::NotRunning; }, 15000));
  EXPECT_EQ(Program.exitStatus(), QProcess::CrashExit);
  std::string log;
  for (const auto& entry : fs::directory_iterator(data / "logs")) {
    std::ifstream in(entry.path());
    log += std::string(std::istreambuf_iterator<char>(in), {});
  }
  const std::size_t report = log.find("[crash] fatal signal ");
  ASSERT_NE(report, std::string::npos) << ProgramLog();
  const std::size_t end = log.find("[crash] end of the stack", report);
  ASSERT_NE(end, std::string::npos) << log.substr(report);
  EXPECT_GE(std::count(log.begin() + report, log.begin() + end, '\n'), 4) << "a stack of several frames";
  EXPECT_NE(log.find("vornal-devhost", report), std::string::npos) << log.substr(report);
}

// The host's main window closed while the summary is polled for, and the host started again on
// the same data and configuration folder: its start offers the summary, the doctor takes it, and
// one apply writes the visit's texts once.
TEST_F(HostProgram, ClosedDuringTheSummaryPollsItsNextStartOffersTheSummaryAndAppliesItOnce) {
  using namespace desktoptest;
  const QString vn = PrepareProgram();
  ASSERT_FALSE(vn.isEmpty());
  // The module's own folder for the user (XDG_CONFIG_HOME of this test), the same at both starts.
  const fs::path pendingFile =
      fs::path(Work.path().toStdString()) / "config" / "Vornal" / "VornalTalvoxPendingSummaries.json";
  const auto polls = [&] {
    int n = 0;
    for (const auto& e : Control(*Sandbox, "/_sandbox/journal").value("entries", json::array()))
      n += e.value("endpoint", "") == "v2/summary";
    return n;
  };
  const auto activate = [](unsigned long window, const QString& keys) {
    QStringList chain = {"windowactivate", "--sync", QString::number(window)};
    for (const QString& key : keys.split(' ')) chain << "key" << key;
    Input(chain);
  };

  // The first session: recorded, analysed, and the main window closed at the first poll.
  Program.start(ProgramFile, {"--data", DataArg(), "--vn", vn});
  ASSERT_TRUE(Program.waitForStarted(10000));
  unsigned long signIn = 0, recording = 0, main = 0;
  ASSERT_TRUE(WaitUntil([&] { return (signIn = Window("^เข้าสู่ระบบ Provider ID$")) != 0; }, 60000)) << ProgramLog();
  Spin(300);
  activate(signIn, "Return");
  ASSERT_TRUE(WaitUntil([&] { return (recording = Window("^Recording->")) != 0; }, 30000))
      << "no recording window" << ProgramLog();
  ASSERT_TRUE(WaitUntil([&] { return Transaction().value("/audio/chunks"_json_pointer, 0) >= 1; }, 30000))
      << "the page does not record" << ProgramLog();
  main = Window("^Vornal - outpatient visits");
  ASSERT_NE(main, 0u);
  Spin(9500);  // the analyse button is usable 8 s after the session start
  Input(ClickAnalyse(Geometry(recording)));
  ASSERT_TRUE(WaitUntil([&] { return polls() >= 1; }, 30000)) << "no summary poll" << ProgramLog();
  ASSERT_TRUE(fs::exists(pendingFile)) << "kept from the stop on";
  QElapsedTimer closing;
  closing.start();
  ASSERT_TRUE(Runs("wmctrl", {"-i", "-c", "0x" + QString::number(main, 16)}));
  ASSERT_TRUE(WaitUntil([&] { return Program.state() == QProcess::NotRunning; }, 30000))
      << "the program still runs 30 s after its main window was closed" << ProgramLog();
  std::printf("main window closed during the polls to program ended: %lld ms\n",
              static_cast<long long>(closing.elapsed()));
  EXPECT_EQ(Program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(Program.exitCode(), 0);
  ASSERT_TRUE(fs::exists(pendingFile)) << "the summary is still pending";
  auto stored = [&] {
    devhost::THostDatabase db(Data / "devhost.sqlite3");
    return db.DiagText(vn.toStdString()).value_or("");
  };
  EXPECT_EQ(stored(), "") << "nothing was written";

  // The next start on the same folders offers it; the doctor takes it (Tab from the default No to
  // Yes) and applies it. The recording the host opens at its start asks for the sign-in before or
  // after the offer, as the host's loop takes the two: it is answered whenever it is on screen.
  Program.start(ProgramFile, {"--data", DataArg(), "--vn", vn});
  ASSERT_TRUE(Program.waitForStarted(10000));
  const auto shown = [](const QString& title) { return Window(title, true); };
  const auto signInAnswered = [&] {
    if (const unsigned long dialog = shown("^เข้าสู่ระบบ Provider ID$")) {
      Spin(300);
      activate(dialog, "Return");
      return WaitUntil([&] { return !shown("^เข้าสู่ระบบ Provider ID$"); }, 15000);
    }
    return true;
  };
  unsigned long offer = 0, summary = 0, information = 0;
  ASSERT_TRUE(WaitUntil([&] { return signInAnswered() && (offer = shown("^ยืนยัน$")) != 0; }, 60000))
      << "no offer at the start" << ProgramLog();
  Spin(1500);
  ASSERT_TRUE(signInAnswered()) << ProgramLog();
  fs::create_directories(Shots);
  ScreenShot(offer, true).save(QString::fromStdString((Shots / "pending-offer-at-start.png").string()));
  activate(offer, "Tab space");
  ASSERT_TRUE(WaitUntil([&] { return (summary = shown("^VornalTalvoxSpeech2TextSummarizeForm")) != 0; }, 30000))
      << "no summary window after the offer was taken" << ProgramLog();
  Spin(1000);
  ScreenShot(summary, true).save(QString::fromStdString((Shots / "pending-summary-after-restart.png").string()));
  Input(ClickApply(Geometry(summary)));
  ASSERT_TRUE(WaitUntil([&] { return (information = shown("^แจ้งให้ทราบ$")) != 0; }, 15000)) << ProgramLog();
  Spin(300);
  ScreenShot(information, true).save(QString::fromStdString((Shots / "pending-applied.png").string()));
  activate(information, "Return");
  ASSERT_TRUE(WaitUntil(
      [&] { return signInAnswered() && !shown("^VornalTalvoxSpeech2TextSummarizeForm") && !shown("^แจ้งให้ทราบ$"); },
      15000))
      << ProgramLog();
  Spin(500);  // the visit screen shows what was written
  if (const unsigned long host = shown("^Vornal - outpatient visits"))
    ScreenShot(host, true).save(QString::fromStdString((Shots / "pending-host-visit-screen.png").string()));
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(pendingFile); }, 5000)) << "applied: nothing is left pending";
  Program.kill();
  Program.waitForFinished(5000);

  // One apply: the diagnosis once in the visit, the summary stored once at the service.
  const json scenario = Control(*Sandbox, "/_sandbox/scenario");
  EXPECT_EQ(stored(), scenario["document"]["summary"]["sections"][2].value("diag", "")) << "written once";
  int added = 0;
  for (const auto& e : Control(*Sandbox, "/_sandbox/summaries").value("summaries", json::array()))
    added += e.value("endpoint", "") == "addSummary";
  EXPECT_EQ(added, 1);
}

INSTANTIATE_TEST_SUITE_P(HostProgram, ClosingTest,
                         ::testing::Values(TClosing{"WhileThePageRecords", false}, TClosing{"AfterTheAnalysis", true}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
