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

#include <cstdlib>
#include <fstream>

#include "devhost/desktop/DesktopWindows.h"
#include "platform/browser/qt/QtBrowser.h"
#include "platform/browser/WebView.h"
#include "sandbox/Sandbox.h"
#include "tests/desktop/QtTestSupport.h"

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

template <class T>
T& Child(vcl::TComponent* owner, const char* name) {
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
  client.set_read_timeout(5);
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
    Sandbox = std::make_unique<sandbox::Sandbox>(options);
    Sandbox->start();

    // The module's settings, and nothing from the machine's own settings files.
    std::ofstream(work / "module.ini").flush();
    const std::pair<const char*, std::string> env[] = {
        {"VORNAL_TALVOX_SETTINGS", (work / "module.ini").string()},
        {"VORNAL_TALVOX_CA_FILE", Sandbox->certificates().caFile.string()},
        {"VORNAL_TALVOX_CONNECT_TO", Sandbox->connectTo()},
        {"VORNAL_TALVOX_PROVIDER_CLIENT_ID", "3f6c2a9e-1b7d-4c5e-8a2f-9d0e4b6c7a18"},
        {"VORNAL_TALVOX_PROVIDER_SECRET_KEY", "Sbx7Kq2Lm9Pz4Rt6Vw8Xy1Ab3Cd5Ef0G"},
    };
    for (const auto& [name, value] : env) setenv(name, value.c_str(), 1);

    devhost::THostOptions host = devhost::OptionsFromModuleSettings(work / "host");
    host.Settings = {{"CRV_TLX_APIKEY", "sandbox-tlx-key-4f9c2e7a1b3d"}};
    host.SignIn.UserName = "doctor";
    Host = std::make_unique<devhost::TReferenceHost>(host);
    Desktop = std::make_unique<devhost::TDesktop>(*Host, devhost::TDesktopOptions{devhost::TModulePackage::DefaultLibrary()});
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
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
      if (acting || next >= steps.size() || !steps[next].Ready()) return;
      acting = true;
      QTimer::singleShot(0, [&, step = &steps[next]] {
        ++next;
        acting = false;
        Log.push_back(step->Name);
        step->Act();
      });
    });
    driver.start(100);
    const bool done = WaitUntil([&] { return next >= steps.size() && !acting; }, timeoutMs);
    if (!done) Failed = next < steps.size() ? steps[next].Name : "the last step";
    return done;
  }

  json Transaction() {
    const json all = Control(*Sandbox, "/_sandbox/transactions");
    return all.contains("transactions") && !all["transactions"].empty() ? all["transactions"].back() : json();
  }

  QTemporaryDir Work;
  std::unique_ptr<sandbox::Sandbox> Sandbox;
  std::unique_ptr<devhost::TReferenceHost> Host;
  std::unique_ptr<devhost::TDesktop> Desktop;
  std::vector<std::string> Dialogs, Log;
  std::string Failed;
  const fs::path Shots = fs::current_path() / "screenshots";
};

TEST_F(EndToEnd, AConsultationFromRecordingToTheVisitScreen) {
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
         QWebEngineView* view = recording ? wv::QtBrowser().ViewOf(Child<wv::TWVBrowser>(recording, "WVBrowser1")) : nullptr;
         return view && view->url().toString().contains(QStringLiteral("/recorder/"));
       },
       [&] { sessionAt = vcl::NowMs(); }},
      {"the page records and uploads audio",
       [&] { return Transaction().value("/audio/bytes"_json_pointer, 0) > 0; },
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
       [&] { QTest::mouseClick(vcl::QtBackend().WidgetOf(Child<vcl::TcxButton>(summary, "cxButton2")), Qt::LeftButton); }},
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

}  // namespace
