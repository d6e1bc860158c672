/*
 * Checks the headless platform that the other tests stand on: timers, the freeing of forms,
 * dialogs, modal forms, layout, centring and data sets. Time is simulated and moves when a test
 * calls RunFor or Sleep, so the expected tick times are exact. Handlers run inside the loop or
 * inside calls such as Show and Click, and several tests pump messages from within a handler to
 * see what must wait until it returns.
 */
#include <gtest/gtest.h>

#include "platform/ui/DataSet.h"
#include "platform/ui/System.h"
#include "tests/support/ModuleFixture.h"

namespace {

using namespace vcl;

// A form that reports when it is destroyed.
class TProbeForm : public TForm {
public:
  // caFree makes Close ask for the form to be freed, which is what the tests below time. The timer
  // is left off, so a test that does not want it is not disturbed.
  explicit TProbeForm(TComponent* owner, bool* destroyed) : TForm(owner), FDestroyed(destroyed) {
    Timer = new TTimer(this);
    Timer->SetEnabled(false);
    Timer->SetInterval(500);
    OnClose = [](TObject*, TCloseAction& action) { action = TCloseAction::caFree; };
  }
  ~TProbeForm() override { *FDestroyed = true; }
  TTimer* Timer;

private:
  // Points to a variable of the test, which must outlive the form because the destructor writes to
  // it.
  bool* FDestroyed;
};

class HeadlessTest : public fakehost::THeadlessTest {};

TEST_F(HeadlessTest, TimerFirstTicksAfterItsIntervalAndOnlyWhenTheLoopRuns) {
  TTimer timer(Application);
  timer.SetEnabled(false);
  timer.SetInterval(300);
  std::vector<std::int64_t> ticks;
  timer.OnTimer = [&](TObject*) { ticks.push_back(Now()); };

  timer.SetEnabled(true);
  // One millisecond short of the interval, then exactly on it.
  UI().RunFor(299);
  EXPECT_TRUE(ticks.empty());
  UI().RunFor(1);
  EXPECT_EQ(ticks, std::vector<std::int64_t>{300});

  // A blocking sleep runs no message: the tick that came due waits for the loop.
  Sleep(1000);
  EXPECT_EQ(ticks.size(), 1u);
  Application->ProcessMessages();
  // The sleep went from 300 to 1300, past 600, 900 and 1200, yet only one tick is delivered,
  // stamped with the time the loop ran. Missed ticks are not made up for, and the next interval
  // counts from 1300, hence 1600 and 1900 below.
  EXPECT_EQ(ticks, (std::vector<std::int64_t>{300, 1300}));

  UI().RunFor(600);
  EXPECT_EQ(ticks, (std::vector<std::int64_t>{300, 1300, 1600, 1900}));
}

TEST_F(HeadlessTest, EnablingAgainWhileEnabledDoesNotRestartTheTimer) {
  TTimer timer(Application);
  timer.SetEnabled(false);
  timer.SetInterval(500);
  int ticks = 0;
  timer.OnTimer = [&](TObject*) { ++ticks; };
  timer.SetEnabled(true);
  UI().RunFor(400);
  timer.SetEnabled(true);
  UI().RunFor(100);
  // The tick comes at 500, counted from the first enabling; a restart at 400 would have moved it
  // to 900.
  EXPECT_EQ(ticks, 1);

  // Disabling and enabling does restart it.
  timer.SetEnabled(false);
  timer.SetEnabled(true);
  // Restarted at 500, the timer is due at 1000: nothing at 999, the tick one millisecond later.
  UI().RunFor(499);
  EXPECT_EQ(ticks, 1);
  UI().RunFor(1);
  EXPECT_EQ(ticks, 2);
}

TEST_F(HeadlessTest, TimersDueTogetherFireInTheOrderTheyWereEnabled) {
  std::vector<std::string> order;
  // Made in the order a, b but enabled in the order b, a, so the result tells the two orders
  // apart.
  TTimer a(Application), b(Application);
  for (auto* t : {&a, &b}) {
    t->SetEnabled(false);
    t->SetInterval(100);
  }
  a.OnTimer = [&](TObject*) { order.push_back("a"); };
  b.OnTimer = [&](TObject*) { order.push_back("b"); };
  b.SetEnabled(true);
  a.SetEnabled(true);
  UI().RunFor(100);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a"}));
}

TEST_F(HeadlessTest, AFormClosingItselfIsFreedOnlyAfterItsOwnCodeReturns) {
  bool destroyed = false;
  auto* form = CreateForm<TProbeForm>(Application, &destroyed);
  bool aliveAfterPump = false;
  // Runs inside Show, so the form's own code is still on the stack when it closes itself and
  // pumps. Freeing it there would leave SetCaption and the rest of Show working on a destroyed
  // object.
  form->OnShow = [&](TObject*) {
    form->Close();
    Application->ProcessMessages();  // a pump inside the form's own code must not free it
    aliveAfterPump = !destroyed;
    form->SetCaption("still usable");
  };
  form->Show();
  EXPECT_TRUE(aliveAfterPump);
  EXPECT_FALSE(destroyed);
  // Closed, but still counted by the screen until the loop runs outside the form's code.
  EXPECT_EQ(Screen->FormCount(), 1);
  Application->ProcessMessages();
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(Screen->FormCount(), 0);
}

TEST_F(HeadlessTest, ATimerTickInsideAModalDialogCannotFreeTheFormRunningTheDialog) {
  bool destroyed = false;
  auto* form = CreateForm<TProbeForm>(Application, &destroyed);
  // Switches itself off first: with 500 ms between ticks it would otherwise tick again within the
  // two seconds below and close the form a second time.
  form->Timer->OnTimer = [&](TObject*) {
    form->Timer->SetEnabled(false);
    form->Close();
  };
  auto* button = new TcxButton(form);
  button->SetParent(form);
  bool aliveAfterDialog = false;
  button->OnClick = [&](TObject*) {
    form->Timer->SetEnabled(true);
    // The user takes two seconds to answer: the timer ticks inside the dialog's loop.
    UI().RunFor(2000);
    MessageDlg("question", TMsgDlgType::mtWarning, mbYes | mbNo, 0);
    aliveAfterDialog = !destroyed;
  };
  form->Show();
  EXPECT_TRUE(button->Click());
  EXPECT_TRUE(aliveAfterDialog);
  EXPECT_FALSE(destroyed);
  // No time passes, but the loop still does its pending work, and that includes freeing the form
  // now that the click has returned.
  UI().RunFor(0);
  EXPECT_TRUE(destroyed);
}

TEST_F(HeadlessTest, APostedMessageForAFormCountsAsTheFormsOwnCode) {
  bool destroyed = false;
  auto* form = CreateForm<TProbeForm>(Application, &destroyed);
  bool aliveInsideMessage = false;
  // As a browser's event does: posted for a component of the form, it closes the form and pumps.
  Application->Post(
      [&] {
        // The message was posted for the timer, which the form owns, and through that owner it
        // counts as the form's code. The long run after Close gives the loop every chance to free
        // the form too early.
        form->Close();
        UI().RunFor(1000);
        aliveInsideMessage = !destroyed;
      },
      form->Timer);
  Application->ProcessMessages();
  EXPECT_TRUE(aliveInsideMessage);
  EXPECT_FALSE(destroyed);
  // The first pass ran the message and had to leave the form alive; the free is done by this one,
  // with none of the form's code running.
  Application->ProcessMessages();
  EXPECT_TRUE(destroyed);
}

TEST_F(HeadlessTest, DialogsAreAnsweredByScriptAndRecorded) {
  // Answers are used up in order, one for each dialog. The single mrNo goes to the first, and the
  // other two fall back to their first button, mrYes and mrOk.
  UI().DialogAnswers = {mrNo};
  EXPECT_EQ(MessageDlg("first", TMsgDlgType::mtWarning, mbYes | mbNo, 0), mrNo);
  EXPECT_EQ(MessageDlg("second", TMsgDlgType::mtWarning, mbYes | mbNo, 0), mrYes);  // unscripted: first button
  EXPECT_EQ(MessageDlg("third", TMsgDlgType::mtError, mbOK, 0), mrOk);
  ASSERT_EQ(UI().Dialogs.size(), 3u);
  EXPECT_EQ(UI().Dialogs[0].Text, "first");
  EXPECT_EQ(UI().Dialogs[0].Answer, mrNo);
  EXPECT_EQ(UI().Dialogs[2].Type, TMsgDlgType::mtError);
  EXPECT_EQ(UI().Dialogs[2].Buttons, static_cast<TMsgDlgButtons>(mbOK));
}

TEST_F(HeadlessTest, ModalFormsRunTheirScriptAndAreClosedWhenItEnds) {
  bool destroyed = false;
  auto* form = CreateForm<TProbeForm>(Application, &destroyed);
  // The caFree handler has to go: this form is shown twice and then deleted by the test itself.
  form->OnClose = nullptr;
  auto* memo = new TcxMemo(form);
  int closes = 0;
  form->OnClose = [&](TObject*, TCloseAction&) { ++closes; };
  // Called within ShowModal in place of a user. Setting the modal result ends the dialog, and the
  // 5000 ms spent here are the whole time on the clock afterwards.
  UI().ModalHandlers.push_back([&](TForm& f) {
    memo->UserEdited("edited");
    UI().RunFor(5000);
    f.SetModalResult(mrOk);
  });
  EXPECT_EQ(form->ShowModal(), mrOk);
  EXPECT_EQ(Now(), 5000);
  EXPECT_EQ(memo->Text(), "edited");
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(form->Showing());

  // No script left: the form is closed as with its close box.
  EXPECT_EQ(form->ShowModal(), mrCancel);
  // Both ways out of a modal form, by its result and by its close box, run OnClose once each.
  EXPECT_EQ(closes, 2);
  delete form;
  EXPECT_TRUE(destroyed);
}

TEST_F(HeadlessTest, ErrorsEscapingHandlersRunByTheLoopAreReportedNotThrown) {
  TcxButton button(Application);
  button.OnClick = [](TObject*) { throw std::runtime_error("boom"); };
  // The error is caught on the way out of the handler and its text kept in UnhandledErrors, so a
  // test that expects no errors has to look there.
  EXPECT_NO_THROW(button.Click());
  EXPECT_EQ(UI().UnhandledErrors, std::vector<std::string>{"boom"});

  button.SetEnabled(false);
  EXPECT_FALSE(button.Click());
}

TEST_F(HeadlessTest, TheBusyCursorShowsWhileTheThreadIsBlocked) {
  {
    TBusyCursor busy;
    TBusyCursor nested;
    EXPECT_EQ(Screen->Cursor(), TCursor::crHourGlass);
  }
  EXPECT_EQ(Screen->Cursor(), TCursor::crDefault);
  // Two guards, but the cursor was changed only once: the inner one finds it busy already, and the
  // default returns when the outer one ends.
  EXPECT_EQ(UI().BusyCursorShown, 1);
}

TEST_F(HeadlessTest, AlignedChildrenFillTheFormAndMovesReachTheForm) {
  struct TMovingForm : TForm {
    using TForm::TForm;
    int Moving = 0, Moved = 0;
    void WMMove(TWMMove&) override { ++Moved; }
    void WMMoving(TMessage&) override { ++Moving; }
  };
  auto* form = CreateForm<TMovingForm>(Application);
  form->BorderStyle = TBorderStyle::bsToolWindow;
  form->SetClientSize(244, 117);
  auto* panel = new TPanel(form);
  panel->Align = TAlign::alBottom;
  panel->SetHeight(41);
  panel->SetParent(form);
  auto* client = new TPanel(form);
  client->Align = TAlign::alClient;
  client->SetParent(form);
  // The bottom panel takes 41 of the 117 rows, so it starts at 117 - 41 = 76, and the client panel
  // gets the rows above. The frame of a tool window adds 6 to the width and 33 to the height: 250
  // x 150 outside.
  EXPECT_EQ(panel->BoundsRect(), (TRect{0, 76, 244, 117}));
  EXPECT_EQ(client->BoundsRect(), (TRect{0, 0, 244, 76}));
  EXPECT_EQ(form->Width(), 250);
  EXPECT_EQ(form->Height(), 150);

  form->Show();
  // Moves the form in three steps, each sending one WMMoving and one WMMove.
  UI().DragForm(*form, 300, 200, 3);
  EXPECT_EQ(form->Moving, 3);
  EXPECT_EQ(form->Moved, 3);
  EXPECT_EQ(form->Left(), 300);
  EXPECT_EQ(form->Top(), 200);
}

// Where a centred form of 652 x 540 comes to stand, on a work area of 1024 x 600 at (0, 0).
struct TCentringCase {
  std::string Name;
  TPosition Position;
  // Left, top, right and bottom, not width and height.
  TRect MainForm;  // the application's main form
  int Width, Height;
  int Left, Top;
};
// GoogleTest finds this by the argument's type and prints the case's name in place of its raw
// bytes.
void PrintTo(const TCentringCase& c, std::ostream* os) { *os << c.Name; }

class CentringTest : public HeadlessTest, public ::testing::WithParamInterface<TCentringCase> {};

// The form is centred first and then pushed back into the work area. Past the bottom: the main
// form's centre is (531, 372), which gives 531 - 326 = 205 and 372 - 270 = 102, and the top is cut
// to 600 - 540 = 60. Past the right: 1000 - 326 = 674 becomes 1024 - 652 = 372. A form larger than
// the area keeps its size and stands at 0, 0, so its top left corner stays in reach.
TEST_P(CentringTest, ACentredFormStaysInsideTheWorkArea) {
  const TCentringCase& c = GetParam();
  UI().WorkAreaRect = {0, 0, 1024, 600};
  auto* main = CreateForm<TForm>(Application);
  // The main form is never shown; its bounds are enough for the centring.
  main->SetBounds(c.MainForm.Left, c.MainForm.Top, c.MainForm.Width(), c.MainForm.Height());
  Application->MainForm = main;
  auto* form = CreateForm<TForm>(Application);
  form->Position = c.Position;
  form->SetBounds(0, 0, c.Width, c.Height);
  form->Show();
  EXPECT_EQ(form->Left(), c.Left);
  EXPECT_EQ(form->Top(), c.Top);
  EXPECT_EQ(form->Width(), c.Width);
  EXPECT_EQ(form->Height(), c.Height);
  // Cleared before the fixture takes the forms down, so that the application does not keep a
  // pointer to a destroyed one.
  Application->MainForm = nullptr;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Places, CentringTest, ::testing::Values(
    TCentringCase{"OnAMainFormThatFits", TPosition::poMainFormCenter, {100, 20, 900, 580}, 652, 540, 174, 30},
    TCentringCase{"OnAMainFormPastTheBottom", TPosition::poMainFormCenter, {38, 48, 1024, 696}, 652, 540, 205, 60},
    TCentringCase{"OnAMainFormPastTheRight", TPosition::poMainFormCenter, {500, 0, 1500, 600}, 652, 540, 372, 30},
    TCentringCase{"OnAMainFormPastTheTopLeft", TPosition::poMainFormCenter, {-600, -400, 400, 300}, 300, 200, 0, 0},
    TCentringCase{"LargerThanTheWorkArea", TPosition::poMainFormCenter, {0, 0, 1024, 600}, 1100, 700, 0, 0},
    TCentringCase{"OnTheScreen", TPosition::poScreenCenter, {0, 0, 10, 10}, 652, 540, 186, 30}),
    [](const auto& info) { return info.param.Name; });
// clang-format on

TEST_F(HeadlessTest, AFormKnowsWhetherItsClientSizeOrItsOuterSizeWasAskedForLast) {
  auto* form = CreateForm<TForm>(Application);
  EXPECT_FALSE(form->KeepsClientSize());
  form->SetClientSize(244, 117);
  EXPECT_TRUE(form->KeepsClientSize());
  // The outer size is given again unchanged, so this counts as a move and the client size asked
  // for before still holds; the call with another size below ends that.
  form->SetBounds(40, 50, form->Width(), form->Height());  // a move, as centring does
  EXPECT_TRUE(form->KeepsClientSize());
  form->SetBounds(0, 650, 250, 151);
  EXPECT_FALSE(form->KeepsClientSize());
}

TEST_F(HeadlessTest, DataSetReadsColumnsAsTextAndIsEmptyWithoutRows) {
  TClientDataSet ds(Application);
  ds.Name = "OvstCDS";
  ds.SetData(TClientDataSet::MakePacket({"ptname", "oqueue"}, {{"นายสมชาย ใจดี", "7"}, {"other", "8"}}));
  EXPECT_EQ(ds.RecordCount(), 2);
  // Fields are read from the first of the two rows, where the data set stands after SetData.
  EXPECT_EQ(ds.FieldByName("ptname").AsString(), "นายสมชาย ใจดี");
  EXPECT_EQ(ds.FieldByName("oqueue").AsString(), "7");
  EXPECT_THROW(ds.FieldByName("cid"), EDatabaseError);

  ds.SetData(TClientDataSet::MakePacket({"ptname"}, {}));
  EXPECT_TRUE(ds.IsEmpty());
  // Without rows a known column reads as empty text and does not throw, unlike the unknown column
  // above.
  EXPECT_EQ(ds.FieldByName("ptname").AsString(), "");
  EXPECT_THROW(ds.SetData("not a packet"), EDatabaseError);
  // Well-formed JSON, but the row has two values for one column, so it is refused as well.
  EXPECT_THROW(ds.SetData(R"({"columns":["a"],"rows":[["1","2"]]})"), EDatabaseError);
}

}  // namespace
