// The module's windows on a clinic's screen: run once per screen size and scale (the screen is the
// virtual X server's, the scale QT_SCALE_FACTOR). Every window's frame lies inside the work area
// as the X server has it, its buttons are clicked at their centres by real X input and answer, and
// a picture of the screen is kept in the test's folder. The reference host's main window and its
// sign-in dialog are held to the same.
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QWindow>

#include <cstdio>
#include <string>

#ifdef VORNAL_TEST_HOST_WINDOWS
#include "devhost/desktop/DesktopWindows.h"
#endif
#include "recording/VornalTalvoxSpeech2TextViewFormUnit.h"
#include "summary/VornalTalvoxSpeech2TextSummarizeFormUnit.h"
#include "tests/desktop/QtTestSupport.h"
#include "tests/desktop/XInput.h"

namespace {

using namespace vcl;
using desktoptest::Framed;
using desktoptest::Spin;
using desktoptest::TXRect;
using desktoptest::WaitUntil;
using VornalTalvoxSpeech2TextSummarizeFormUnit::TVornalTalvoxSpeech2TextSummarizeForm;
using VornalTalvoxSpeech2TextViewFormUnit::TVornalTalvoxSpeech2TextViewForm;

// The work area as the window manager tells the X server (device pixels).
TXRect WorkArea() {
  const QString text =
      QString::fromLocal8Bit(desktoptest::RunTool("xprop", {"-root", "_NET_WORKAREA"})).section('=', 1).trimmed();
  const QStringList v = text.split(',');
  if (v.size() < 4) return {};
  return {v[0].trimmed().toInt(), v[1].trimmed().toInt(), v[2].trimmed().toInt(), v[3].trimmed().toInt()};
}

// A window's frame on the screen (device pixels), as the X server has the manager's frame window.
TXRect Frame(const QWidget& w) {
  const QString text =
      QString::fromLocal8Bit(desktoptest::RunTool("xwininfo", {"-frame", "-id", QString::number(w.winId())}));
  TXRect r;
  for (const QString& line : text.split('\n')) {
    const QString l = line.trimmed();
    const auto value = [&](const char* key) { return l.mid(int(qstrlen(key))).trimmed().toInt(); };
    if (l.startsWith("Absolute upper-left X:")) r.X = value("Absolute upper-left X:");
    else if (l.startsWith("Absolute upper-left Y:")) r.Y = value("Absolute upper-left Y:");
    else if (l.startsWith("Width:")) r.Width = value("Width:");
    else if (l.startsWith("Height:")) r.Height = value("Height:");
  }
  return r;
}

std::string Text(const TXRect& r) {
  return std::to_string(r.X) + "," + std::to_string(r.Y) + " " + std::to_string(r.Width) + "x" +
         std::to_string(r.Height);
}

// Inside, give or take the rounding of a scaled frame (two device pixels).
bool Inside(const TXRect& inner, const TXRect& outer) {
  constexpr int slack = 2;
  return inner.X >= outer.X - slack && inner.Y >= outer.Y - slack &&
         inner.X + inner.Width <= outer.X + outer.Width + slack &&
         inner.Y + inner.Height <= outer.Y + outer.Height + slack;
}

class ScreenFitTest : public desktoptest::TQtTest {
protected:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
    desktoptest::TQtTest::SetUp();
    if (const std::string failed = FManager.Start(); !failed.empty()) GTEST_SKIP() << "no window manager: " << failed;
    Spin(300);
    Area = WorkArea();
    ASSERT_TRUE(Area.Valid());
    Name = std::to_string(Area.Width) + "x" + std::to_string(Area.Height) + "-" +
           qEnvironmentVariable("QT_SCALE_FACTOR", "1").toStdString();
  }

  // Clicks a button at its centre by real X input; true when its handler ran.
  bool ClickedAnswers(TcxButton& button, int& clicks) { return ClickedAnswers(W(&button), clicks); }
  bool ClickedAnswers(QWidget* w, int& clicks) {
    QWidget* window = w->window();
    const qreal scale = w->devicePixelRatioF();
    // Where the X server has the window once the manager has put it in place (it may still be on
    // its way there), and the button's centre in it.
    const QPoint inWindow = w->mapTo(window, w->rect().center());
    TXRect client;
    WaitUntil(
        [&] {
          const TXRect now = desktoptest::Geometry(window);
          const bool settled = now.Valid() && now.X == client.X && now.Y == client.Y;
          client = now;
          return settled;
        },
        5000);
    const int before = clicks;
    desktoptest::Input(desktoptest::Click(client.X + static_cast<int>(inWindow.x() * scale),
                                          client.Y + static_cast<int>(inWindow.y() * scale)));
    return WaitUntil([&] { return clicks > before; }, 5000);
  }

  void ExpectInside(const QWidget& w, const char* what) {
    ASSERT_TRUE(WaitUntil([&] { return Framed(w) && Inside(Frame(w), Area); }, 5000))
        << what << ": frame " << Text(Frame(w)) << " outside the work area " << Text(Area);
  }

  void Shot(const char* what) {
    const QString dir = QDir::current().filePath(QStringLiteral("screenshots"));
    QDir().mkpath(dir);
    const QByteArray png = desktoptest::RunTool("import", {"-window", "root", "png:-"});
    QFile file(dir + "/" + QString::fromStdString(Name) + "-" + what + ".png");
    if (file.open(QIODevice::WriteOnly)) file.write(png);
  }

  desktoptest::TWindowManager FManager;
  TXRect Area;
  std::string Name;
};

TEST_F(ScreenFitTest, EveryWindowFitsAndEveryButtonAnswers) {
  // The recording window where the session start puts it, at its designed size.
  auto* recording = new TVornalTalvoxSpeech2TextViewForm(Application);
  recording->OnShow = [recording](TObject*) {
    const TRect area = Screen->WorkAreaRect();
    recording->SetBounds(area.Left, area.Bottom - recording->Height(), recording->Width(), recording->Height());
  };
  recording->Show();
  ExpectInside(*W(recording), "the recording window");
  EXPECT_EQ(recording->ClientWidth(), 244);
  EXPECT_EQ(recording->ClientHeight(), 117);
  int analysed = 0;
  recording->cxButton2->SetEnabled(true);
  recording->cxButton2->OnClick = [&](TObject*) { ++analysed; };
  EXPECT_TRUE(ClickedAnswers(*recording->cxButton2, analysed)) << "the analyse button";

  // The summary window, modal over it, as the hand-off shows it.
  auto* summary = new TVornalTalvoxSpeech2TextSummarizeForm(Application);
  int closed = 0, applied = 0;
  summary->cxButton1->OnClick = [&](TObject*) { ++closed; };
  summary->cxButton2->SetEnabled(true);
  summary->cxButton2->OnClick = [&](TObject*) { ++applied; };
  bool checked = false;
  QTimer::singleShot(0, [&] {
    QWidget& w = *W(summary);
    ExpectInside(w, "the summary window");
    EXPECT_FALSE(w.windowFlags() & Qt::WindowMinimizeButtonHint) << "a modal window cannot be minimised";
    EXPECT_TRUE(w.windowFlags() & Qt::WindowMaximizeButtonHint);
    Spin(300);
    Shot("summary");
    // Minimised by the manager's own button or menu, it comes back.
    desktoptest::Runs("xdotool", {"windowminimize", QString::number(w.winId())});
    EXPECT_TRUE(WaitUntil([&] { return !w.isMinimized() && w.isVisible(); }, 5000)) << "the modal window stays hidden";
    Spin(500);
    ExpectInside(w, "the summary window, back");
    EXPECT_TRUE(ClickedAnswers(*summary->cxButton2, applied)) << "the apply button";
    EXPECT_TRUE(ClickedAnswers(*summary->cxButton1, closed)) << "the close button";
    // Enlarged, the memos grow with it.
    const int memoHeight = summary->CCMemo->Height();
    desktoptest::Runs("wmctrl", {"-i", "-r", QString::number(w.winId()), "-b", "add,maximized_vert,maximized_horz"});
    EXPECT_TRUE(
        WaitUntil([&] { return summary->CCMemo->Height() > memoHeight || summary->ClientHeight() <= 515; }, 5000));
    Spin(300);
    ExpectInside(w, "the maximised summary window");
    Shot("summary-maximised");
    checked = true;
    summary->SetModalResult(mrCancel);
  });
  summary->ShowModal();
  EXPECT_TRUE(checked);
  delete summary;
  recording->Release();
  std::printf("%s: work area %s\n", Name.c_str(), Text(Area).c_str());
}

#ifdef VORNAL_TEST_HOST_WINDOWS
// The reference host's main window where it puts itself, and its sign-in dialog over it. The
// buttons' own actions (opening the module, the identity service) are replaced by counters: what
// is shown here is that the doctor can reach them.
TEST_F(ScreenFitTest, TheHostsMainWindowAndSignInFitAndTheirButtonsAnswer) {
  QTemporaryDir data;
  ASSERT_TRUE(data.isValid());
  devhost::THostOptions options;
  options.DataDir = data.path().toStdString();
  options.ComputerIP = "127.0.0.1";
  devhost::TReferenceHost host(std::move(options));
  auto* main = new devhost::TMainForm(Application, host);
  main->Show();
  ExpectInside(*main->Window(), "the host's main window");
  const auto counted = [](QPushButton* button, int& clicks) {
    QObject::disconnect(button, &QPushButton::clicked, nullptr, nullptr);
    QObject::connect(button, &QPushButton::clicked, [&clicks] { ++clicks; });
  };
  int recorded = 0, signInOpened = 0;
  counted(main->RecordButton, recorded);
  counted(main->SignInButton, signInOpened);
  Spin(300);
  Shot("host");
  EXPECT_TRUE(ClickedAnswers(main->RecordButton, recorded)) << "the record button";
  EXPECT_TRUE(ClickedAnswers(main->SignInButton, signInOpened)) << "the sign-in button";

  devhost::TSignInDialog dialog(host, main->Window());
  int tried = 0, cancelled = 0;
  counted(dialog.SignIn, tried);
  QObject::connect(dialog.Cancel, &QPushButton::clicked, [&cancelled] { ++cancelled; });
  bool checked = false;
  QTimer::singleShot(0, [&] {
    ExpectInside(dialog, "the sign-in dialog");
    Spin(300);
    Shot("sign-in");
    EXPECT_TRUE(ClickedAnswers(dialog.SignIn, tried)) << "the sign-in button of the dialog";
    EXPECT_TRUE(ClickedAnswers(dialog.Cancel, cancelled)) << "the cancel button";
    checked = true;
    if (dialog.isVisible()) dialog.reject();
  });
  dialog.exec();
  EXPECT_TRUE(checked);
  delete main;
}
#endif

}  // namespace
