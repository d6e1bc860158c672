// The Qt backend under the offscreen platform: the windows' layouts as widgets, keyboard and
// accessibility, the message loop, timers, dialogs, modal forms and deferred destruction.
#include <QAbstractButton>
#include <QElapsedTimer>
#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRawFont>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <httplib.h>

#include <chrono>
#include <thread>

#include "platform/http/Http.h"
#include "platform/ui/System.h"
#include "recording/VornalTalvoxSpeech2TextViewFormUnit.h"
#include "summary/VornalTalvoxSpeech2TextSummarizeFormUnit.h"
#include "tests/desktop/QtTestSupport.h"

namespace {

using namespace vcl;
using desktoptest::Spin;
using desktoptest::WaitUntil;
using VornalTalvoxSpeech2TextSummarizeFormUnit::TVornalTalvoxSpeech2TextSummarizeForm;
using VornalTalvoxSpeech2TextViewFormUnit::TVornalTalvoxSpeech2TextViewForm;

// The fixture adds nothing to TQtTest. Each test starts the platform afresh and shuts it down at
// the end, so lists such as Qt().UnhandledErrors hold what the running test caused. Forms get
// Application as their owner, and the tests do not delete them.
class WidgetTest : public desktoptest::TQtTest {};

// The windows' own start-up code talks to the host; these tests look at the layout alone.
template <class T> T* Bare() {
  // OnShow is cleared after the constructor has run and before the caller shows the form, so a
  // handler set during construction cannot fire. A test may put its own OnShow in afterwards, as
  // the recording window's test does.
  auto* form = new T(Application);
  form->OnShow = nullptr;
  return form;
}

TEST_F(WidgetTest, RecordingWindowIsAnAlwaysOnTopToolWindowWithItsButtonPanel) {
  auto* form = Bare<TVornalTalvoxSpeech2TextViewForm>();
  EXPECT_EQ(form->ClientWidth(), 244);  // as designed
  EXPECT_EQ(form->ClientHeight(), 117);
  const TRect area = Screen->WorkAreaRect();
  // The session start puts it in the work area's bottom-left corner while it is being shown.
  form->OnShow = [&](TObject*) { form->SetBounds(area.Left, area.Bottom - 150, 250, 150); };
  form->Show();
  QWidget* w = W(form);
  ASSERT_NE(w, nullptr);
  const Qt::WindowFlags flags = w->windowFlags();
  EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
  EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
  EXPECT_EQ(w->windowTitle(), QStringLiteral("Speech to text (AI)"));
  // 250 x 150 is the whole window, frame included; the client area is what the frame leaves.
  EXPECT_EQ(w->frameGeometry(), QRect(area.Left, area.Bottom - 150, 250, 150));
  const TRect frame = form->FrameInsets();
  const int width = 250 - frame.Left - frame.Right, height = 150 - frame.Top - frame.Bottom;
  EXPECT_EQ(w->size(), QSize(width, height));
  EXPECT_EQ(QSize(form->ClientWidth(), form->ClientHeight()), QSize(width, height));
  EXPECT_EQ(W(form->Panel1)->geometry(), QRect(0, height - 41, width, 41));
  EXPECT_EQ(W(form->StateLabel)->geometry().top(), height - 41 - 18);  // the state line above the buttons
  EXPECT_EQ(W(form->WVWindowParent1)->geometry(), QRect(0, 0, width, height - 41 - 18));

  auto* analyse = qobject_cast<QPushButton*>(W(form->cxButton2));
  ASSERT_NE(analyse, nullptr);
  EXPECT_EQ(analyse->text(), QStringLiteral("วิเคราะห์ผล"));
  EXPECT_EQ(analyse->accessibleName(), analyse->text());
  EXPECT_EQ(analyse->geometry(), QRect(84, 8, 90, 25));
  EXPECT_FALSE(analyse->isEnabled());
  EXPECT_FALSE(analyse->icon().isNull());  // its 16 x 16 picture
  EXPECT_EQ(analyse->iconSize(), QSize(16, 16));
  form->cxButton2->SetEnabled(true);
  EXPECT_TRUE(analyse->isEnabled());
  EXPECT_FALSE(W(form->cxButton1)->isVisible());  // the close button is hidden
}

// What a mouse click at a point reaches: the widget the window delivers it to.
QWidget* Under(QWidget* window, QPoint p) {
  // childAt() gives the innermost visible child at the point, or null where no child lies; there
  // the window itself gets the click. The point is in the window's own coordinates.
  QWidget* w = window->childAt(p);
  return w ? w : window;
}

// Every button takes a click anywhere on its face, also when a control's widget was asked for before
// its window existed (as the browser asks for its host control's).
TEST_F(WidgetTest, EveryButtonOwnsItsWholeFaceInBothWindows) {
  auto* recording = Bare<TVornalTalvoxSpeech2TextViewForm>();
  // Asking for the widget here, before Show(), creates the early-widget case. The pointer is kept
  // so that the end of the test can tell whether showing the form replaced it.
  QWidget* host = W(recording->WVWindowParent1);
  auto* summary = Bare<TVornalTalvoxSpeech2TextSummarizeForm>();
  for (TForm* form : {static_cast<TForm*>(recording), static_cast<TForm*>(summary)}) {
    form->Show();
    QWidget* window = W(form);
    int buttons = 0;
    // The search goes through all levels, so buttons inside panels and group boxes are found too.
    // Hidden ones are skipped, as the recording window's close button is, because childAt() does
    // not return them.
    for (QPushButton* b : window->findChildren<QPushButton*>()) {
      if (!b->isVisible()) continue;
      ++buttons;
      // The face is mapped to the window because the button's own position is relative to its
      // parent. Its centre and four points 2 pixels in from the corners are probed: a button at x
      // = 84 and 90 wide covers 84 to 173, so the probes fall at x = 86, 128 and 171. A widget
      // lying over part of the button shows up as another name in the message.
      const QRect face(b->mapTo(window, QPoint(0, 0)), b->size());
      for (QPoint p : {face.center(), face.topLeft() + QPoint(2, 2), face.topRight() + QPoint(-2, 2),
                       face.bottomLeft() + QPoint(2, -2), face.bottomRight() + QPoint(-2, -2)})
        EXPECT_EQ(Under(window, p), b) << form->Name << "." << b->objectName().toStdString() << " at " << p.x() << ","
                                       << p.y() << " goes to " << Under(window, p)->objectName().toStdString();
    }
    // Without this the loop would pass for a window in which no visible button was found.
    EXPECT_GE(buttons, 1) << form->Name;
  }
  EXPECT_EQ(W(recording->WVWindowParent1), host) << "one widget per control";
  // A second widget made for the same control would carry the same object name and raise this
  // count to 2.
  EXPECT_EQ(W(recording)->findChildren<QWidget*>(QStringLiteral("WVWindowParent1")).size(), 1);
}

// The modal summary window is raised above the always-on-top recording window.
TEST_F(WidgetTest, AModalFormStaysAboveAlwaysOnTopWindows) {
  auto* summary = Bare<TVornalTalvoxSpeech2TextSummarizeForm>();
  bool onTop = false;
  // The timer has to be set before ShowModal(), which returns only once there is a result. It
  // fires inside the modal loop, reads the flag while the window is still modal, and then ends the
  // loop; without the result the test would hang.
  QTimer::singleShot(50, [&] {
    onTop = W(summary)->windowFlags() & Qt::WindowStaysOnTopHint;
    summary->SetModalResult(mrOk);
  });
  summary->ShowModal();
  EXPECT_TRUE(onTop);
}

TEST_F(WidgetTest, SummaryWindowLayoutFocusTabOrderAndNames) {
  auto* main = CreateForm<TForm>(Application);
  // Inside the offscreen screen (800 x 600), where the window can be centred over it.
  main->SetBounds(40, 20, 720, 570);
  main->Show();
  Application->MainForm = main;

  auto* form = Bare<TVornalTalvoxSpeech2TextSummarizeForm>();
  form->Show();
  QWidget* w = W(form);
  EXPECT_EQ(w->size(), QSize(652, 515));
  const QPoint offCentre = w->frameGeometry().center() - QRect(40, 20, 720, 570).center();
  EXPECT_LE(offCentre.manhattanLength(), 8) << "centred over the main window (give or take its frame)";
  EXPECT_EQ(w->windowTitle(), QStringLiteral("VornalTalvoxSpeech2TextSummarizeForm V.67.10.29"));
  EXPECT_EQ(qobject_cast<QGroupBox*>(W(form->cxGroupBox1))->title(), QStringLiteral("ข้อมูลสรุป"));

  const std::pair<TcxMemo*, const char*> memos[] = {{form->CCMemo, "Chief complaint"},
                                                    {form->HPIMemo, "HPI"},
                                                    {form->DiagTextMemo, "Diagtext"},
                                                    {form->DoctorNoteMemo, "Doctor Note"}};
  for (auto [memo, label] : memos) {
    auto* edit = qobject_cast<QPlainTextEdit*>(W(memo));
    ASSERT_NE(edit, nullptr) << label;
    EXPECT_EQ(edit->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn) << label;
    EXPECT_EQ(edit->accessibleName(), QString::fromUtf8(label)) << "named by its label";
    EXPECT_EQ(edit->geometry().size(), QSize(502, 89)) << label;
  }
  EXPECT_EQ(w->focusWidget(), W(form->CCMemo)) << "focus starts in the first memo";

  for (TcxButton* button : {form->cxButton1, form->cxButton2})
    EXPECT_FALSE(qobject_cast<QPushButton*>(W(button))->icon().isNull()) << button->Name << ": its picture";

  // Tab visits the memos top to bottom, then the apply and close buttons.
  form->cxButton2->SetEnabled(true);
  const QWidget* expected[] = {W(form->CCMemo),    W(form->HPIMemo),   W(form->DiagTextMemo), W(form->DoctorNoteMemo),
                               W(form->cxButton2), W(form->cxButton1), W(form->CCMemo)};
  QWidget* at = W(form->CCMemo);
  for (std::size_t i = 1; i < std::size(expected); ++i) {
    do at = at->nextInFocusChain();
    while (!(at->focusPolicy() & Qt::TabFocus) || !at->isVisibleTo(w) || !at->isEnabled() || at->window() != w);
    EXPECT_EQ(at, expected[i]) << "tab stop " << i;
  }

  // Widening the window keeps the buttons at their distance to the right edge.
  w->resize(652 + 100, 515);
  EXPECT_EQ(form->ClientWidth(), 752);
  EXPECT_EQ(form->cxButton1->Left(), 553 + 100);
  EXPECT_EQ(W(form->cxButton1)->x(), 553 + 100);
  EXPECT_EQ(W(form->cxButton2)->x(), 424 + 100);
  EXPECT_EQ(W(form->CCMemo)->x(), 118) << "the memos keep their left edge";
}

TEST_F(WidgetTest, ThaiTextHasGlyphsAndRenders) {
  auto* form = Bare<TVornalTalvoxSpeech2TextSummarizeForm>();
  form->Show();
  auto* button = qobject_cast<QPushButton*>(W(form->cxButton1));
  // QFontInfo describes the font actually in use, while QFont would only repeat what was asked
  // for.
  EXPECT_EQ(QFontInfo(button->font()).pixelSize(), 13);
  // Passing the writing system gives the font that Qt picks for Thai, which may be a fallback and
  // not the button's own family. The characters checked include vowel and tone marks as well as
  // consonants.
  const QRawFont thai = QRawFont::fromFont(button->font(), QFontDatabase::Thai);
  ASSERT_TRUE(thai.isValid());
  for (char32_t c : {U'ป', U'ิ', U'ด', U'ข', U'้', U'ู'}) EXPECT_TRUE(thai.supportsCharacter(c)) << int(c);
  form->CCMemo->SetText("ผู้ป่วยมีไข้ ๓๘.๕ องศา");
  // Smoothed glyph edges bring in many shades, while an empty area has one or two colours. Boxes
  // drawn for missing glyphs would add colours too, so the glyph check above is needed beside this
  // one.
  EXPECT_GT(desktoptest::Colours(W(form->CCMemo)->grab().toImage()), 8) << "the text is drawn";
}

TEST_F(WidgetTest, ButtonsArePressedWithTheKeyboardAndMemoEditsReachTheForm) {
  auto* form = Bare<TVornalTalvoxSpeech2TextSummarizeForm>();
  int closes = 0;
  // The counter replaces the form's own click handler, so the presses are counted and the window
  // stays open for all three keys.
  form->cxButton1->OnClick = [&](TObject*) { ++closes; };
  form->Show();
  QWidget* close = W(form->cxButton1);
  int pressed = 0;
  // Return and Enter are separate keys in Qt, the second being the one on the number pad. Each
  // press is waited for, since the click may arrive from the event loop after keyClick() has
  // returned.
  for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) {
    close->setFocus();
    QTest::keyClick(close, key);
    ++pressed;
    EXPECT_TRUE(WaitUntil([&] { return closes == pressed; }, 1000)) << QTest::toString(key);
  }
  EXPECT_EQ(closes, 3);

  QWidget* memo = W(form->HPIMemo);
  memo->setFocus();
  QTest::keyClicks(memo, "fever ");
  // keyClicks() works out a key code for each Latin character. Thai text has none, so it is sent
  // as one key event of unknown key that carries the whole text, much as an input method might
  // deliver it.
  QTest::sendKeyEvent(QTest::Click, memo, Qt::Key_unknown, QStringLiteral("ไข้"), Qt::NoModifier);
  EXPECT_EQ(form->HPIMemo->Text(), "fever ไข้");
  // A plain text edit normally inserts a tab character here, so the memo has to be set up to pass
  // Tab on as a focus change.
  QTest::keyClick(memo, Qt::Key_Tab);
  EXPECT_EQ(W(form)->focusWidget(), W(form->DiagTextMemo)) << "Tab leaves the memo";
}

// Thai letters carry marks above and below: every label of the summary window is at least as tall
// as its font's line (ascent and descent), whatever height the layout gave it.
TEST_F(WidgetTest, LabelsAreTallEnoughForTheirFontsWholeLine) {
  auto* form = Bare<TVornalTalvoxSpeech2TextSummarizeForm>();
  form->Label2->SetCaption("ชื่อ:นางสาวกุ้งญี่ปุ่น ปั้นป๊อก Q:12");
  form->Label1->SetCaption("in_progress ระบบกำลังเรียกข้อมูลอีก ครั้ง");
  form->Show();
  for (TLabel* label : {form->Label1, form->Label2, static_cast<TLabel*>(form->cxLabel1)}) {
    auto* w = qobject_cast<QLabel*>(W(label));
    ASSERT_NE(w, nullptr);
    const QFontMetrics metrics(w->font());
    EXPECT_GE(w->height(), metrics.ascent() + metrics.descent()) << label->Name;
    EXPECT_EQ(w->y(), label->Top()) << label->Name;
  }
}

struct TDialogCase {
  const char* Name;
  TMsgDlgType Type;
  TMsgDlgButtons Buttons;
  QMessageBox::StandardButton Press;  // NoButton: the dialog's close box
  QMessageBox::Icon Icon;
  TModalResult Expected;
  const char* Title;
  std::vector<const char*> Captions;  // the buttons' texts, in the order of the table below
  friend void PrintTo(const TDialogCase& c, std::ostream* os) { *os << c.Name; }
};

class DialogTest : public desktoptest::TQtTest, public ::testing::WithParamInterface<TDialogCase> {};

// Titles and buttons speak Thai; Enter and Escape keep the toolkit's defaults for the buttons offered.
TEST_P(DialogTest, ShowsTheKindAndButtonsAskedForInThaiAndReturnsThePressedOne) {
  const TDialogCase& c = GetParam();
  QMessageBox::Icon icon{};
  QMessageBox::StandardButtons offered;
  QString title;
  std::vector<std::string> captions;
  Qt().DialogOpened = [&](QMessageBox& box) {
    icon = box.icon();
    offered = box.standardButtons();
    title = box.windowTitle();
    for (auto b : {QMessageBox::Yes, QMessageBox::No, QMessageBox::Ok, QMessageBox::Cancel})
      if (QAbstractButton* button = box.button(b)) captions.push_back(button->text().toStdString());
    if (c.Press == QMessageBox::NoButton) box.reject();
    else box.button(c.Press)->click();
  };
  EXPECT_EQ(MessageDlg("ไม่พบข้อมูล!!", c.Type, c.Buttons, 0), c.Expected);
  EXPECT_EQ(icon, c.Icon);
  EXPECT_EQ(title.toStdString(), c.Title);
  EXPECT_EQ(captions, std::vector<std::string>(c.Captions.begin(), c.Captions.end()));
  for (auto [mine, theirs] : {std::pair{mbYes, QMessageBox::Yes},
                              {mbNo, QMessageBox::No},
                              {mbOK, QMessageBox::Ok},
                              {mbCancel, QMessageBox::Cancel}})
    EXPECT_EQ(bool(c.Buttons & mine), bool(offered & theirs));
  ASSERT_EQ(Qt().Dialogs.size(), 1u);
  EXPECT_EQ(Qt().Dialogs[0].Text, "ไม่พบข้อมูล!!");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Kinds, DialogTest, ::testing::Values(
    TDialogCase{"WarningOk", TMsgDlgType::mtWarning, mbOK, QMessageBox::Ok, QMessageBox::Warning, mrOk,
                "คำเตือน", {"ตกลง"}},
    TDialogCase{"ErrorOk", TMsgDlgType::mtError, mbOK, QMessageBox::Ok, QMessageBox::Critical, mrOk,
                "ข้อผิดพลาด", {"ตกลง"}},
    TDialogCase{"InformationOk", TMsgDlgType::mtInformation, mbOK, QMessageBox::Ok, QMessageBox::Information, mrOk,
                "แจ้งให้ทราบ", {"ตกลง"}},
    TDialogCase{"ConfirmYes", TMsgDlgType::mtConfirmation, mbYes | mbNo, QMessageBox::Yes, QMessageBox::Question, mrYes,
                "ยืนยัน", {"ใช่", "ไม่ใช่"}},
    TDialogCase{"ConfirmNo", TMsgDlgType::mtConfirmation, mbYes | mbNo, QMessageBox::No, QMessageBox::Question, mrNo,
                "ยืนยัน", {"ใช่", "ไม่ใช่"}},
    TDialogCase{"WarningYesNo", TMsgDlgType::mtWarning, mbYes | mbNo, QMessageBox::Yes, QMessageBox::Warning, mrYes,
                "คำเตือน", {"ใช่", "ไม่ใช่"}},
    TDialogCase{"ClosedWithoutCancel", TMsgDlgType::mtConfirmation, mbYes | mbNo, QMessageBox::NoButton,
                QMessageBox::Question, mrNo, "ยืนยัน", {"ใช่", "ไม่ใช่"}},
    TDialogCase{"ClosedWithCancel", TMsgDlgType::mtWarning, mbOK | mbCancel, QMessageBox::NoButton,
                QMessageBox::Warning, mrCancel, "คำเตือน", {"ตกลง", "ยกเลิก"}}),
    [](const auto& info) { return std::string(info.param.Name); });
// clang-format on

// A dialog asked by other code over a window whose own timer frees it meanwhile goes with the
// window, and the answer is the close box's.
TEST_F(WidgetTest, ADialogOverAWindowFreedMeanwhileEndsWithIt) {
  auto* form = CreateForm<TForm>(Application);
  form->SetClientSize(200, 100);
  form->Show();
  // MessageDlg() is given no parent, so the form has to be the active window before the question
  // is asked.
  QApplication::setActiveWindow(W(form));
  auto* timer = new TTimer(form);
  timer->SetInterval(50);
  timer->OnTimer = [&](TObject*) {
    // The timer is stopped first, so that it cannot tick again while the dialog is open and ask
    // for the release a second time.
    timer->SetEnabled(false);
    form->Release();
  };
  timer->SetEnabled(true);
  bool destroyed = false;
  form->OnDestroy = [&](TObject*) { destroyed = true; };
  // A QPointer turns null when its widget is destroyed; a plain pointer would be left dangling and
  // could not be tested.
  QPointer<QWidget> parent;
  Qt().DialogOpened = [&](QMessageBox& box) { parent = box.parentWidget(); };
  // The hook only notes the parent and presses nothing, so the call can return only because the
  // form goes away. The answer is mrCancel, as for a closed dialog that offers Cancel.
  EXPECT_EQ(MessageDlg("ไม่พบข้อมูล!!", TMsgDlgType::mtWarning, mbOK | mbCancel, 0), mrCancel);
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(parent.isNull()) << "the dialog was over the freed window";
}

TEST_F(WidgetTest, TimersTickNotBeforeTheirIntervalAndStopWhenDisabledOrDestroyed) {
  auto* owner = CreateForm<TForm>(Application);
  auto* timer = new TTimer(owner);
  // A new timer is already enabled, so it is stopped while it is set up. The start time is then
  // read just before it is enabled, which keeps the first measured interval from coming out too
  // short.
  timer->SetEnabled(false);
  timer->SetInterval(80);
  std::vector<std::int64_t> ticks;
  timer->OnTimer = [&](TObject*) { ticks.push_back(NowMs()); };
  const std::int64_t start = NowMs();
  timer->SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return ticks.size() >= 2; }, 2000));
  EXPECT_GE(ticks[0] - start, 80);
  // The ticks keep to the timer's beat: after a late one (a busy machine) the next may follow
  // sooner, but none comes before its time.
  EXPECT_GE(ticks[1] - start, 160);
  timer->SetEnabled(false);
  const std::size_t stopped = ticks.size();
  // 200 ms is two and a half intervals, long enough for a timer that was still running to show
  // itself.
  Spin(200);
  EXPECT_EQ(ticks.size(), stopped);

  // A timer that destroys its own owner from its tick: the destruction waits for the tick to end.
  timer->OnTimer = [&](TObject*) {
    ticks.push_back(0);
    owner->Release();
  };
  timer->SetEnabled(true);
  bool destroyed = false;
  owner->OnDestroy = [&](TObject*) { destroyed = true; };
  EXPECT_TRUE(WaitUntil([&] { return destroyed; }, 2000));
  // Exactly one more tick: once its owner is released from the handler, the timer does not fire
  // again before it is destroyed.
  EXPECT_EQ(ticks.size(), stopped + 1);
}

TEST_F(WidgetTest, SleepBlocksWithoutRunningTimersOrMessages) {
  auto* owner = CreateForm<TForm>(Application);
  auto* timer = new TTimer(owner);
  timer->SetInterval(10);
  int ticks = 0, posted = 0;
  timer->OnTimer = [&](TObject*) { ++ticks; };
  // Post() only queues the call. Both the posted call and the timer are in place before the sleep,
  // and twelve intervals of 10 ms fall due during it, so a sleep that ran them would move the
  // counters.
  Application->Post([&] { ++posted; });
  const std::int64_t start = NowMs();
  vcl::Sleep(120);
  EXPECT_GE(NowMs() - start, 120);
  EXPECT_EQ(ticks, 0);
  EXPECT_EQ(posted, 0);
  EXPECT_TRUE(WaitUntil([&] { return posted == 1 && ticks > 0; }, 1000)) << "the loop runs them afterwards";
}

// The wait keeps the program alive (other objects' timers run, so windows paint and pages live on)
// while none of the module's code runs: its timers, posted messages and window closes come after.
TEST_F(WidgetTest, SleepKeepsTheEventLoopAliveButRunsNoneOfTheFormsCode) {
  auto* form = CreateForm<TForm>(Application);
  form->SetClientSize(200, 100);
  form->Show();
  auto* timer = new TTimer(form);
  std::vector<std::int64_t> ticks;
  timer->OnTimer = [&](TObject*) { ticks.push_back(NowMs()); };
  timer->SetInterval(20);
  int closes = 0, posted = 0, alive = 0;
  // Hiding instead of freeing keeps the form and the timer it owns alive, so both can still be
  // examined after the wait.
  form->OnClose = [&](TObject*, TCloseAction& action) {
    ++closes;
    action = TCloseAction::caHide;
  };
  // A plain QTimer is outside the platform's own timers, so Sleep() does not hold it back. The
  // single shot below relies on the same thing to act 30 ms into the wait.
  QTimer other;  // stands for what paints the windows and runs the pages
  QObject::connect(&other, &QTimer::timeout, [&] { ++alive; });
  other.start(10);
  // The form's timer must be seen ticking beforehand; otherwise its silence during the wait would
  // prove nothing.
  Spin(60);
  ASSERT_FALSE(ticks.empty());
  QTimer::singleShot(30, [&] {
    W(form)->close();  // the window's close box, during the wait
    Application->Post([&] { ++posted; });
  });
  const std::int64_t start = NowMs();
  const int aliveBefore = alive;
  const std::size_t ticksBefore = ticks.size();
  vcl::Sleep(300);
  const std::int64_t end = NowMs();
  EXPECT_GE(end - start, 300);
  EXPECT_GE(alive - aliveBefore, 3) << "the event loop ran during the wait";
  EXPECT_EQ(ticks.size(), ticksBefore) << "no tick of the form's timer inside the wait";
  EXPECT_EQ(closes, 0);
  EXPECT_EQ(posted, 0);
  EXPECT_TRUE(form->Showing());
  // More than ticksBefore + 1 means at least two new ticks: the one held back during the wait and
  // another after it, so the timer goes on in its normal beat.
  ASSERT_TRUE(WaitUntil([&] { return closes == 1 && posted == 1 && ticks.size() > ticksBefore + 1; }, 1000))
      << "what came during the wait runs afterwards";
  EXPECT_FALSE(form->Showing());
  for (std::int64_t t : ticks) EXPECT_FALSE(t > start && t < end) << "a tick at " << t - start << " ms into the wait";
  // Fifteen ticks fell due during the wait; they come as one, not as a burst.
  EXPECT_LE(std::count_if(ticks.begin(), ticks.end(), [&](std::int64_t t) { return t >= end && t < end + 40; }), 3);
}

TEST_F(WidgetTest, BusyCursorWhileBlocked) {
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  {
    TBusyCursor outer;
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    // Qt keeps override cursors on a stack. At the end of the scope the inner object goes first,
    // then the outer, and each has to take back what it set, or the wait cursor would stay on.
    TBusyCursor inner;
  }
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(WidgetTest, ClosingFromTheFormsOwnHandlerDestroysItOnlyAfterTheHandlerReturns) {
  auto* form = CreateForm<TForm>(Application);
  form->SetClientSize(200, 100);
  auto* button = new TcxButton(form);
  button->SetCaption("ปิด");
  button->SetBounds(10, 10, 80, 25);
  button->SetParent(form);
  form->OnClose = [](TObject*, TCloseAction& action) { action = TCloseAction::caFree; };
  bool destroyed = false, aliveAfterClose = false;
  form->OnDestroy = [&](TObject*) { destroyed = true; };
  // The handler belongs to a button of the form being closed, so destroying the form at once would
  // pull the button away under its own running handler. The flag is taken after the message pump,
  // while the handler is still on the stack.
  button->OnClick = [&](TObject*) {
    form->Close();
    Application->ProcessMessages();  // a pump inside the form's own code does not destroy it
    aliveAfterClose = !destroyed;
  };
  form->Show();
  QPointer<QWidget> window = W(form);
  QTest::mouseClick(W(button), Qt::LeftButton);
  EXPECT_TRUE(aliveAfterClose);
  EXPECT_TRUE(WaitUntil([&] { return destroyed; }, 2000));
  // A widget deleted with deleteLater() goes only when that event is delivered. Delivering it here
  // makes the next check independent of when the loop would have got to it.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(window.isNull());
}

TEST_F(WidgetTest, TheWindowsCloseBoxAsksTheForm) {
  auto* form = CreateForm<TForm>(Application);
  int asked = 0;
  form->OnClose = [&](TObject*, TCloseAction& action) {
    // The first request is refused with caNone and the second hides the form, so one handler
    // covers both answers. The counter also shows that each close of the window asks exactly once.
    action = ++asked == 1 ? TCloseAction::caNone : TCloseAction::caHide;
  };
  form->Show();
  W(form)->close();
  EXPECT_TRUE(form->Showing()) << "refused";
  W(form)->close();
  EXPECT_FALSE(form->Showing());
  EXPECT_FALSE(W(form)->isVisible());
  EXPECT_EQ(asked, 2);
}

TEST_F(WidgetTest, ShowModalRunsUntilAResultAndItsCloseBoxCancels) {
  auto* form = CreateForm<TForm>(Application);
  form->SetClientSize(200, 100);
  // Both timers are set before their ShowModal() call, which blocks, and they fire inside its
  // loop.
  QTimer::singleShot(50, [&] {
    EXPECT_TRUE(W(form)->isVisible());
    EXPECT_EQ(W(form)->windowModality(), Qt::ApplicationModal);
    form->SetModalResult(mrOk);
  });
  EXPECT_EQ(form->ShowModal(), mrOk);
  EXPECT_FALSE(W(form)->isVisible());

  QTimer::singleShot(50, [&] { W(form)->close(); });
  // The same form is shown modally a second time. The mrOk of the first run must not linger, or
  // this call would end with it instead of the close box's mrCancel.
  EXPECT_EQ(form->ShowModal(), mrCancel);
}

// Counts the two move notices and passes each on to TForm, so the form's normal handling still
// takes place.
class TMovingForm : public TForm {
public:
  using TForm::TForm;
  int Moves = 0, Movings = 0;
  void WMMove(TWMMove& m) override {
    ++Moves;
    TForm::WMMove(m);
  }
  void WMMoving(TMessage& m) override {
    ++Movings;
    TForm::WMMoving(m);
  }
};

TEST_F(WidgetTest, MovingTheWindowSendsMovingThenMoved) {
  auto* form = CreateForm<TMovingForm>(Application);
  form->SetBounds(10, 10, 200, 100);
  form->Show();
  // Placing and showing the form may already send moved notices, so only the increase is compared
  // later. Moving notices must still be at zero, as nothing has been dragged.
  const int moves = form->Moves;
  ASSERT_EQ(form->Movings, 0);
  W(form)->move(300, 200);  // as the window manager does while the user drags
  W(form)->move(320, 210);
  EXPECT_EQ(form->Movings, 2);
  EXPECT_EQ(form->Moves - moves, 2);
  EXPECT_EQ(form->Left(), 320);
  EXPECT_EQ(form->Top(), 210);
  form->SetLeft(50);  // the program moves it: the window follows, no moving notice
  // The form's Left is the left edge of the frame, so it is compared with frameGeometry() and not
  // with the client area's position.
  EXPECT_EQ(W(form)->frameGeometry().x(), 50);
  EXPECT_EQ(form->Movings, 2);
}

TEST_F(WidgetTest, PostedMessagesRunFromTheEventLoopAndErrorsAreCaught) {
  int ran = 0;
  Application->Post([&] { ++ran; });
  // The second call counts before it throws, so ran reaches 2 even though the call fails. The
  // exception must not escape the event loop; its text ends up in UnhandledErrors, and the fixture
  // has switched ShowUnhandledErrors off.
  Application->Post([&] {
    ++ran;
    throw std::runtime_error("boom");
  });
  EXPECT_TRUE(WaitUntil([&] { return ran == 2; }, 1000));
  ASSERT_EQ(Qt().UnhandledErrors.size(), 1u);
  EXPECT_EQ(Qt().UnhandledErrors[0], "boom");
}

}  // namespace

namespace {

// A service that answers only after a while, on a loopback port of its own.
class TSlowService {
public:
  explicit TSlowService(int delayMs) {
    FServer.Get("/slow", [delayMs](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      res.set_content(R"({"status":"OK"})", "application/json");
    });
    Port = FServer.bind_to_any_port("127.0.0.1");
    FThread = std::thread([this] { FServer.listen_after_bind(); });
    while (!FServer.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~TSlowService() {
    FServer.stop();
    FThread.join();
  }
  int Port = 0;

private:
  httplib::Server FServer;
  std::thread FThread;
};

// A window that counts its paints.
class TPaintCounter : public QWidget {
public:
  int Paints = 0;

protected:
  void paintEvent(QPaintEvent*) override { ++Paints; }
};

// While a remote call runs, the windows keep painting, and none of the module's code runs: a
// timer that falls due meanwhile ticks once, after the call, as after a wait.
TEST_F(WidgetTest, ARemoteCallLeavesTheWindowsPaintedAndTheModuleStill) {
  TSlowService service(5000);
  TPaintCounter page;
  page.resize(200, 100);
  page.show();
  QTimer repaint;  // what a page's animation does
  QObject::connect(&repaint, &QTimer::timeout, &page, [&] { page.update(); });
  repaint.start(50);
  auto* form = CreateForm<TForm>(Application);
  auto* timer = new TTimer(form);
  int ticks = 0;
  timer->SetInterval(100);
  timer->OnTimer = [&](TObject*) { ++ticks; };
  timer->SetEnabled(true);

  http::TRequest request = http::RoutedRequest({}, "GET", "127.0.0.1", std::to_string(service.Port), "/slow");
  request.Https = false;
  request.ReceiveTimeoutMs = 10000;
  http::TResponse answer;
  const int paintsBefore = page.Paints;
  QElapsedTimer took;
  took.start();
  RunAside([&] { answer = http::Perform(request); });
  const qint64 ms = took.elapsed();
  const int paintsDuring = page.Paints - paintsBefore;
  EXPECT_EQ(ticks, 0) << "no tick of the module's timer during the call";
  EXPECT_EQ(answer.Body, R"({"status":"OK"})") << answer.Error;
  EXPECT_GE(ms, 4900);
  EXPECT_GE(paintsDuring, 20) << "painted about every 50 ms of the " << ms << " ms";
  std::printf("a 5 s call: %d paints in %lld ms\n", paintsDuring, static_cast<long long>(ms));
  EXPECT_TRUE(WaitUntil([&] { return ticks >= 1; }, 1000)) << "the timer ticks again after the call";
  http::CloseConnections();  // the service need not wait for the kept connection to stop
}

}  // namespace
