// The Qt backend under a real window manager on a virtual X server: a window gets its frame only
// once the manager has framed it, and the size the form asked for holds all the same.
#include <QProcess>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "recording/VornalTalvoxSpeech2TextViewFormUnit.h"
#include "summary/VornalTalvoxSpeech2TextSummarizeFormUnit.h"
#include "tests/desktop/QtTestSupport.h"
#include "tests/desktop/XInput.h"

namespace {

using namespace vcl;
using desktoptest::Framed;
using desktoptest::Spin;
using desktoptest::TWindowManager;
using desktoptest::WaitUntil;
using VornalTalvoxSpeech2TextSummarizeFormUnit::TVornalTalvoxSpeech2TextSummarizeForm;
using VornalTalvoxSpeech2TextViewFormUnit::TVornalTalvoxSpeech2TextViewForm;

constexpr int WaitMs = 5000;

struct TMoveCount {
  int Moves = 0, Movings = 0;
};

// Counts the window messages a form gets.
template <class F> class TCounting : public F, public TMoveCount {
public:
  using F::F;
  void WMMove(TWMMove& m) override {
    ++Moves;
    F::WMMove(m);
  }
  void WMMoving(TMessage& m) override {
    ++Movings;
    F::WMMoving(m);
  }
};

// A tool window like the recording window, without its browser.
class TToolForm : public TForm {
public:
  explicit TToolForm(TComponent* owner) : TForm(owner) {
    BorderStyle = TBorderStyle::bsToolWindow;
    BorderIcons = biSystemMenu;
    FormStyle = TFormStyle::fsStayOnTop;
    SetCaption("Tool");
    SetClientSize(244, 117);
  }
};

bool Near(const QRect& a, const QRect& b) {
  return std::abs(a.left() - b.left()) <= 1 && std::abs(a.top() - b.top()) <= 1 &&
         std::abs(a.right() - b.right()) <= 1 && std::abs(a.bottom() - b.bottom()) <= 1;
}

class FrameTest : public desktoptest::TQtTest {
protected:
  void StartManager() {
    const std::string failed = FManager.Start();
    if (!failed.empty()) GTEST_SKIP() << "no window manager to test with: " << failed;
  }

  // Shows the form where the session start puts the recording window: 250 x 150 outer, in the
  // work area's bottom-left corner. Returns those bounds.
  QRect ShowAtBottomLeft(TForm& form) {
    const TRect area = Screen->WorkAreaRect();
    const QRect bounds(area.Left, area.Bottom - 150, 250, 150);
    form.OnShow = [&form, bounds](TObject*) { form.SetBounds(bounds.x(), bounds.y(), 250, 150); };
    form.Show();
    return bounds;
  }

  // Waits until the window is framed with its frame on the bounds, and for any move that may follow.
  void ExpectFramedOn(TForm& form, const QRect& bounds) {
    QWidget& w = *W(&form);
    // The widget's view and the window system's of where the frame is.
    auto onBounds = [&] { return Near(w.frameGeometry(), bounds) && Near(w.windowHandle()->frameGeometry(), bounds); };
    EXPECT_TRUE(WaitUntil([&] { return Framed(w) && onBounds(); }, WaitMs))
        << "frame " << Text(w.frameGeometry()) << " (window " << Text(w.windowHandle()->frameGeometry()) << "), client "
        << Text(w.geometry()) << ", wanted " << Text(bounds);
    Spin(300);
    EXPECT_TRUE(onBounds()) << "frame " << Text(w.frameGeometry());
    EXPECT_EQ(Text(QRect(form.Left(), form.Top(), form.Width(), form.Height())), Text(bounds));
    EXPECT_EQ(form.ClientWidth(), w.width());
    EXPECT_EQ(form.ClientHeight(), w.height());
    const TRect f = form.FrameInsets();
    EXPECT_GT(f.Top, 0);  // a title bar
    PrintFrame(form);
  }

  static void PrintFrame(const TForm& form) {
    const TRect f = form.FrameInsets();
    std::printf("frame insets: left %d, top %d, right %d, bottom %d; client %d x %d\n", f.Left, f.Top, f.Right,
                f.Bottom, form.ClientWidth(), form.ClientHeight());
  }

  static std::string Text(const QRect& r) {
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
           std::to_string(r.height());
  }

  // A tool window with the system menu only: the manager offers closing it, not minimising or
  // maximising (its title bar shows the close button alone).
  static void ExpectOnlyCloseOffered(const QWidget& w) {
    const QString actions = QString::fromLocal8Bit(desktoptest::RunTool(
        "xprop", {"-id", QString::number(w.winId()), "_NET_WM_ALLOWED_ACTIONS", "_NET_WM_WINDOW_TYPE"}));
    EXPECT_TRUE(actions.contains("_NET_WM_ACTION_CLOSE")) << actions.toStdString();
    EXPECT_FALSE(actions.contains("_NET_WM_ACTION_MINIMIZE")) << actions.toStdString();
    EXPECT_FALSE(actions.contains("_NET_WM_ACTION_MAXIMIZE")) << actions.toStdString();
    if (const char* dir = std::getenv("VORNAL_SHOTS"))
      desktoptest::ScreenShot(w.winId(), true).save(QString::fromLocal8Bit(dir) + "/recording-frame.png");
  }

  TWindowManager FManager;
};

struct TFrameCase {
  const char* Name;
  bool Recording;     // the recording window itself, else a plain tool window
  bool ManagerFirst;  // the manager runs before the window appears, else it frames it later
};

class FrameCaseTest : public FrameTest, public ::testing::WithParamInterface<TFrameCase> {};

template <class F> TCounting<F>* Bare() {
  auto* form = new TCounting<F>(Application);
  form->OnCreate = form->OnShow = nullptr;  // the window's own start-up talks to the host
  form->DoCreate();
  return form;
}

TEST_P(FrameCaseTest, OuterBoundsHoldOnceTheManagerHasFramedTheWindow) {
  if (GetParam().ManagerFirst) {
    StartManager();
    if (IsSkipped()) return;
  }
  TForm* form;
  TMoveCount* count;
  TCounting<TVornalTalvoxSpeech2TextViewForm>* recording = nullptr;
  if (GetParam().Recording) {
    form = recording = Bare<TVornalTalvoxSpeech2TextViewForm>();
    count = recording;
  } else {
    auto* tool = Bare<TToolForm>();
    form = tool;
    count = tool;
  }
  const QRect bounds = ShowAtBottomLeft(*form);
  if (!GetParam().ManagerFirst) {
    ASSERT_FALSE(Framed(*W(form)));
    StartManager();
    if (IsSkipped()) return;
  }
  ExpectFramedOn(*form, bounds);
  ExpectOnlyCloseOffered(*W(form));

  if (recording) {  // the layout follows the client area
    EXPECT_EQ(W(recording->Panel1)->geometry(), QRect(0, form->ClientHeight() - 41, form->ClientWidth(), 41));
    EXPECT_EQ(W(recording->WVWindowParent1)->geometry(),
              QRect(0, 0, form->ClientWidth(), form->ClientHeight() - 41 - 18));
  }
  // Fitting the client area into the frame is none of the user's moving, and no moves go on.
  EXPECT_EQ(count->Movings, 0);
  const int moves = count->Moves;
  Spin(300);
  EXPECT_EQ(count->Moves, moves);
}

INSTANTIATE_TEST_SUITE_P(Windows, FrameCaseTest,
                         ::testing::Values(TFrameCase{"ToolWindow", false, true},
                                           TFrameCase{"RecordingWindow", true, true},
                                           TFrameCase{"ToolWindowFramedLater", false, false},
                                           TFrameCase{"RecordingWindowFramedLater", true, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The summary window's layout gives its client area; the frame adds to it.
TEST_F(FrameTest, AClientSizeStandsAndTheFrameAddsToIt) {
  StartManager();
  if (IsSkipped()) return;
  auto* form = Bare<TVornalTalvoxSpeech2TextSummarizeForm>();
  form->Show();
  QWidget& w = *W(form);
  const QPoint place(form->Left(), form->Top());
  ASSERT_TRUE(WaitUntil([&] { return Framed(w) && form->Width() > 652; }, WaitMs))
      << "frame " << Text(w.frameGeometry());
  Spin(300);
  const TRect f = form->FrameInsets();
  EXPECT_GT(f.Top, 0);
  EXPECT_EQ(w.size(), QSize(652, 515));
  EXPECT_EQ(QSize(form->ClientWidth(), form->ClientHeight()), QSize(652, 515));
  EXPECT_EQ(Text(w.frameGeometry()), Text(QRect(place, QSize(652 + f.Left + f.Right, 515 + f.Top + f.Bottom))));
  EXPECT_EQ(Text(QRect(form->Left(), form->Top(), form->Width(), form->Height())), Text(w.frameGeometry()));
  EXPECT_EQ(form->Movings, 0);
  PrintFrame(*form);
}

TEST_F(FrameTest, TheUserMovesAFramedWindowAsBefore) {
  StartManager();
  if (IsSkipped()) return;
  auto* form = Bare<TToolForm>();
  const QRect bounds = ShowAtBottomLeft(*form);
  ExpectFramedOn(*form, bounds);
  const int clientWidth = form->ClientWidth(), clientHeight = form->ClientHeight();
  const int moves = form->Moves;

  W(form)->move(300, 200);  // as the window manager does while the user drags
  ASSERT_TRUE(WaitUntil([&] { return form->Left() == 300 && form->Top() == 200; }, WaitMs))
      << "form at " << form->Left() << "," << form->Top();
  Spin(300);
  EXPECT_GE(form->Movings, 1);
  EXPECT_GE(form->Moves - moves, 1);
  EXPECT_TRUE(Near(W(form)->frameGeometry(), QRect(300, 200, 250, 150))) << Text(W(form)->frameGeometry());
  EXPECT_EQ(form->Width(), 250);
  EXPECT_EQ(form->Height(), 150);
  EXPECT_EQ(form->ClientWidth(), clientWidth);
  EXPECT_EQ(form->ClientHeight(), clientHeight);
}

}  // namespace
