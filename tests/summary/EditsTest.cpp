// What the doctor does in the summary window beyond editing and applying: closing it (asked first
// when a summary would be lost), seeing and setting back the edits, and the keys.
#include <gtest/gtest.h>

#include "platform/headless/Headless.h"
#include "tests/summary/SummaryFixture.h"

namespace {

using namespace summarytest;
using vcl::TShortCut;
namespace unit = VornalTalvoxSpeech2TextSummarizeFormUnit;

// CloseTest compares this text in full and NoQuestionTest searches for it and expects not to find
// it. If the window's wording changes, change it here too, or the absence check passes without
// proving anything.
const std::string Question = "ยังไม่ได้นำข้อมูลสรุปไปใช้ ต้องการปิดหน้าต่างและทิ้งข้อมูลสรุปนี้หรือไม่";
const TShortCut Escape{vcl::KeyEscape, 0}, Enter{vcl::KeyReturn, 0}, CtrlEnter{vcl::KeyReturn, vcl::ssCtrl},
    CtrlR{'R', vcl::ssCtrl};

class EditsTest : public SummaryTest {
protected:
  // Writes the setting and then has the module settings read again. The tests call it before
  // OpenWith, so the window is built with the switch already in force.
  static void SwitchOff(const char* key) {
    testsettings::TScope::Set(key, "off");
    VornalTalvoxUtilsUnit::Initvariables();
  }
  // The window with the four sections, handed to `act` while it is shown.
  void OpenWith(std::function<void(TVornalTalvoxSpeech2TextSummarizeForm&)> act,
                const std::string& summary = Completed(FourItems)) {
    // One answer per path is enough, since a fetch that ends on its first poll asks once. When the
    // summary is not usable, the answers for the push and the apply stay unused.
    Host.PostAnswers[SummaryPath] = {summary};
    Host.PostAnswers[OrigPath] = {OK};
    Host.PostAnswers[AddPath] = {OK};
    // The callback has to be registered before Open, which runs the window and returns after it
    // has ended. That is why callers may capture locals by reference and check them after
    // OpenWith.
    Doctor(std::move(act));
    Open();
  }
  // Keeps the order in which the dialogs were shown, and drops their type and buttons.
  std::vector<std::string> DialogTexts() {
    std::vector<std::string> texts;
    for (const auto& d : UI().Dialogs) texts.push_back(d.Text);
    return texts;
  }
  // True while no modal result is set, that is, while nothing has ended the window. Declaring this
  // overload hides the inherited Open, so the using-declaration at the end of the class has to
  // stay for the calls that open the window.
  static bool Open(const TVornalTalvoxSpeech2TextSummarizeForm& w) { return w.ModalResult() == vcl::mrNone; }
  // Returns the body of the first post to the apply path. The empty string stands for "no such
  // post", which the tests use as proof that nothing was applied.
  std::string AppliedBody() const {
    for (const auto& p : Host.Posts)
      if (p.Path == AddPath) return p.Body;
    return {};
  }
  // Gives one flag per section, in section order. A flag is true only when the mark, the revert
  // button and the menu item all offer the way back, so false means at least one of them does not.
  // Needs a window whose sections have these controls, so not one opened with EditMarks off.
  static std::vector<bool> Marks(const TVornalTalvoxSpeech2TextSummarizeForm& w) {
    std::vector<bool> marks;
    for (const auto& s : w.Sections)
      marks.push_back(s.Mark->Visible() && s.Revert->Visible() && s.Menu->Items[0].Enabled);
    return marks;
  }
  using SummaryTest::Open;
};

// --- closing --------------------------------------------------------------------------------------

enum class TWay { CloseButton, EscapeKey, CloseBox };

// One way of closing combined with one answer to the question.
struct TCloseCase {
  const char* Name;
  TWay Way;
  vcl::TModalResult Answer;  // to the question, when it comes
  bool Asked, Closes;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in a
// failure instead of the raw bytes of the struct.
void PrintTo(const TCloseCase& c, std::ostream* os) { *os << c.Name; }

class CloseTest : public EditsTest, public ::testing::WithParamInterface<TCloseCase> {};

TEST_P(CloseTest, AnUnappliedSummaryIsDiscardedOnlyWhenTheDoctorSaysYes) {
  const TCloseCase& c = GetParam();
  // Both results are copied out inside the callback, because the window is destroyed before
  // OpenWith returns.
  bool closed = false;
  std::string memoAfter;
  OpenWith([&](TVornalTalvoxSpeech2TextSummarizeForm& w) {
    // The edit gives the later check something to lose: if a refused close reset the memo, the
    // service's text would be back.
    w.HPIMemo->UserEdited("ไอ มีเสมหะ");
    // Queued before the close is attempted, because the question is asked and answered within that
    // call.
    UI().DialogAnswers.push_back(c.Answer);
    switch (c.Way) {
      case TWay::CloseButton: w.cxButton1->Click(); break;
      // The key counts as taken for both answers, so a refused close must still report Escape as
      // handled.
      case TWay::EscapeKey: EXPECT_TRUE(w.IsShortCut(Escape, w.HPIMemo)); break;
      // Closes the form itself instead of clicking a button, and must lead to the same question as
      // the other two ways.
      case TWay::CloseBox: vcl::Application->RunHandler(&w, [&] { w.Close(); }); break;
    }
    closed = !Open(w);
    memoAfter = w.HPIMemo->Text();
  });

  // A fatal assertion, because the next line indexes the first dialog.
  ASSERT_EQ(UI().Dialogs.size(), 1u);
  const auto& asked = UI().Dialogs[0];
  EXPECT_EQ(asked.Text, Question);
  EXPECT_EQ(asked.Type, vcl::TMsgDlgType::mtConfirmation);
  EXPECT_EQ(asked.Buttons, vcl::mbYes | vcl::mbNo);
  EXPECT_EQ(asked.DefaultButton, vcl::mbNo) << "Enter keeps the summary";
  EXPECT_EQ(closed, c.Closes);
  EXPECT_EQ(memoAfter, "ไอ มีเสมหะ") << "back in the window, the edit is still there";
  EXPECT_EQ(AppliedBody(), "") << "nothing applied";
}

// Three ways times two answers gives six rows. Names become test name suffixes, so they must be
// unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Ways, CloseTest,
                         ::testing::Values(TCloseCase{"CloseButtonYes", TWay::CloseButton, vcl::mrYes, true, true},
                                           TCloseCase{"CloseButtonNo", TWay::CloseButton, vcl::mrNo, true, false},
                                           TCloseCase{"EscapeYes", TWay::EscapeKey, vcl::mrYes, true, true},
                                           TCloseCase{"EscapeNo", TWay::EscapeKey, vcl::mrNo, true, false},
                                           TCloseCase{"CloseBoxYes", TWay::CloseBox, vcl::mrYes, true, true},
                                           TCloseCase{"CloseBoxNo", TWay::CloseBox, vcl::mrNo, true, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(EditsTest, AnUnscriptedQuestionIsAnsweredLikeEnterWithTheDefaultNo) {
  // Starts as true so that the check for false also fails if the callback does not run.
  bool closed = true;
  OpenWith([&](TVornalTalvoxSpeech2TextSummarizeForm& w) {
    // With no answer queued, the headless dialog falls back to the default button and records
    // mrNo. A test that forgets to queue an answer therefore sees the window stay open.
    w.cxButton1->Click();
    closed = !Open(w);
  });
  EXPECT_FALSE(closed);
  EXPECT_EQ(UI().Dialogs.at(0).Answer, vcl::mrNo);
}

// A situation in which closing must not ask, either because no summary is waiting to be applied or
// because the question is switched off.
struct TNoQuestionCase {
  const char* Name;
  std::string Summary;      // the fetch's answer
  bool Apply;               // the doctor applies first
  const char* SwitchedOff;  // a setting, or null
  std::size_t Dialogs;      // shown before the close, none of them the question
};
void PrintTo(const TNoQuestionCase& c, std::ostream* os) { *os << c.Name; }

class NoQuestionTest : public EditsTest, public ::testing::WithParamInterface<TNoQuestionCase> {};

TEST_P(NoQuestionTest, ClosesAtOnceWhenNothingWouldBeLost) {
  const TNoQuestionCase& c = GetParam();
  if (c.SwitchedOff) SwitchOff(c.SwitchedOff);
  fakehost::TFakeVisitScreen screen(VN);  // so an apply writes every section
  // The host keeps a pointer to a local, which works because the screen is declared before the
  // window opens and lives until the test ends.
  Host.Screens.push_back(&screen);
  bool closed = false;
  OpenWith(
      [&](TVornalTalvoxSpeech2TextSummarizeForm& w) {
        if (c.Apply) w.cxButton2->Click();
        // An apply may already have ended the window. Clicking only when it is still open lets the
        // same callback serve the rows with and without an apply.
        if (Open(w)) w.cxButton1->Click();
        closed = !Open(w);
      },
      c.Summary);
  EXPECT_TRUE(closed);
  const auto texts = DialogTexts();
  EXPECT_EQ(texts.size(), c.Dialogs);
  // The count alone would not tell which dialog was shown, so the question's text is also searched
  // for.
  EXPECT_EQ(std::find(texts.begin(), texts.end(), Question), texts.end());
}

// The first four rows expect one dialog that is not the question, and the last expects none. In
// SummaryEmpty the status is "completed", but there are no sections to lose, so closing must not
// ask there either.
INSTANTIATE_TEST_SUITE_P(Cases, NoQuestionTest,
                         ::testing::Values(TNoQuestionCase{"AfterApply", Completed(FourItems), true, nullptr, 1},
                                           TNoQuestionCase{"SummaryNotJson", "<html>502</html>", false, nullptr, 1},
                                           TNoQuestionCase{"SummaryEmpty", Completed("[]"), false, nullptr, 1},
                                           TNoQuestionCase{"OtherStatus", R"({"status":"failed"})", false, nullptr, 1},
                                           TNoQuestionCase{"SwitchedOff", Completed(FourItems), false,
                                                           "AskBeforeDiscard", 0}),
                         [](const auto& info) { return std::string(info.param.Name); });

// --- edit marks and setting a section back ----------------------------------------------------------

TEST_F(EditsTest, AnEditedSectionIsMarkedAndSetBackByItsButtonMenuOrKey) {
  // Snapshots of the marks after each step, compared together at the end so that a failure shows
  // the whole sequence.
  std::vector<std::vector<bool>> seen;
  OpenWith([&](TVornalTalvoxSpeech2TextSummarizeForm& w) {
    seen.push_back(Marks(w));
    w.HPIMemo->UserEdited("ไอ มีเสมหะ");
    w.DiagTextMemo->UserEdited("J00 (แก้ไข)");
    seen.push_back(Marks(w));
    EXPECT_EQ(w.Sections[1].Mark->Caption(), "(แก้ไขแล้ว)");
    EXPECT_EQ(w.Sections[1].Revert->Caption(), "คืนค่า");
    EXPECT_EQ(w.Sections[1].Revert->Hint, "คืนข้อความเดิมจากระบบ (Ctrl+R)");

    EXPECT_TRUE(w.Sections[1].Revert->Click());  // the small button
    EXPECT_EQ(w.HPIMemo->Text(), FourTexts[1]);
    EXPECT_EQ(w.ActiveControl, w.HPIMemo) << "the doctor goes on in the section set back";
    seen.push_back(Marks(w));

    // Typing the service's text again must clear the mark, so the mark depends on comparing texts
    // and not on whether the memo was touched.
    w.DiagTextMemo->UserEdited(FourTexts[2]);  // typed back by hand: not edited any more
    seen.push_back(Marks(w));
    w.CCMemo->UserEdited("ไข้ 2 วัน");
    EXPECT_TRUE(w.IsShortCut(CtrlR, w.CCMemo));  // the menu item's key, with the focus in the memo
    EXPECT_EQ(w.CCMemo->Text(), FourTexts[0]);
    w.DoctorNoteMemo->UserEdited("นัด 2 สัปดาห์");
    // Calls the menu item's handler directly with the section's menu as sender, so the handler has
    // to find its section from that.
    w.Sections[3].Menu->Items[0].OnClick(w.Sections[3].Menu);  // the context menu
    EXPECT_EQ(w.DoctorNoteMemo->Text(), FourTexts[3]);

    // The other three sections are back to the service's texts by now, so the applied document
    // must differ from the original in hpi alone.
    w.HPIMemo->UserEdited("ไอ มีเสมหะ");
    w.cxButton2->Click();
  });

  using M = std::vector<bool>;
  // Section order is cc, hpi, diag, note. The rows are: untouched; hpi and diag edited; hpi set
  // back by its button; diag typed back by hand.
  EXPECT_EQ(seen, (std::vector<M>{M{false, false, false, false}, M{false, true, true, false},
                                  M{false, false, true, false}, M{false, false, false, false}}));
  // The applied document carries the doctor's texts, the original the service's.
  EXPECT_EQ(AppliedBody(), PushBody(R"({"summary":[{"cc":"ไข้ 3 วัน"},{"hpi":"ไอ มีเสมหะ"},{"diag":"J00"},)"
                                    R"({"note":"นัด 1\\ สัปดาห์"}]})"));
  // Post 0 is the poll and post 1 the push of the original. That push happened before the doctor
  // could type, so it must not contain any edit.
  EXPECT_EQ(Host.Posts.at(1).Path, OrigPath);
  EXPECT_EQ(Host.Posts.at(1).Body, PushBody(SummaryDocument(FourItems)));
}

// The service's texts of a window are read from original_summary, which its fetch built; another
// window's summary replacing that document must not change what the first one sets back to.
TEST_F(EditsTest, ASecondWindowsSummaryLeavesTheFirstWindowsServiceTexts) {
  const std::string other = R"([{"cc":"b1"},{"hpi":"b2"},{"diag":"b3"},{"note":"b4"}])";
  // The answers are used in order: the first window gets FourItems and the nested one gets the b
  // texts. Neither window applies, so no answer is queued for that path.
  Host.PostAnswers[SummaryPath] = {Completed(FourItems), Completed(other)};
  Host.PostAnswers[OrigPath] = {OK, OK};
  std::vector<std::string> serviceTexts;
  Doctor([&](TVornalTalvoxSpeech2TextSummarizeForm& w) {
    w.HPIMemo->UserEdited("ไอ มีเสมหะ");
    // Registered from inside the first window's callback, so that the nested Open below finds it.
    Doctor([](TVornalTalvoxSpeech2TextSummarizeForm& second) { EXPECT_EQ(second.ServiceText(1), "b2"); });
    Open();  // the host opens another summary while this one is up
    for (std::size_t i = 0; i < 4; ++i) serviceTexts.push_back(w.ServiceText(i));
    // Only hpi was edited. If the marks were compared with the replaced document, all four memos
    // would differ from b1 to b4 and all four flags would be true.
    EXPECT_EQ(Marks(w), (std::vector<bool>{false, true, false, false}));
    EXPECT_TRUE(w.Sections[1].Revert->Click());
    EXPECT_EQ(w.HPIMemo->Text(), FourTexts[1]);
  });
  Open();

  EXPECT_EQ(serviceTexts, std::vector<std::string>(FourTexts.begin(), FourTexts.end()));
  EXPECT_EQ(Text(unit::original_summary), SummaryDocument(other)) << "the second window's summary";
}

TEST_F(EditsTest, NothingIsMarkedBeforeASummaryCameAndTheKeyDoesNothingThen) {
  std::vector<bool> marks;
  // Starts as true so that the check for false cannot pass without the call.
  bool taken = true;
  OpenWith(
      [&](TVornalTalvoxSpeech2TextSummarizeForm& w) {
        w.CCMemo->UserEdited("พิมพ์เอง");
        marks = Marks(w);
        taken = w.IsShortCut(CtrlR, w.CCMemo);
      },
      "not json");
  EXPECT_EQ(marks, (std::vector<bool>{false, false, false, false}));
  EXPECT_FALSE(taken);
}

TEST_F(EditsTest, SwitchedOffTheWindowHasNoMarksNorWaysBack) {
  SwitchOff("EditMarks");
  OpenWith([&](TVornalTalvoxSpeech2TextSummarizeForm& w) {
    // A null memo shows that the section was not wired for marks, which is why this test does not
    // call Marks.
    for (const auto& s : w.Sections) EXPECT_EQ(s.Memo, nullptr);
    EXPECT_EQ(w.CCMemo->PopupMenu, nullptr);
    w.CCMemo->UserEdited("ไข้ 2 วัน");
    EXPECT_FALSE(w.IsShortCut(CtrlR, w.CCMemo));
    EXPECT_EQ(w.CCMemo->Text(), "ไข้ 2 วัน");
    w.cxButton2->Click();
  });
  // Switching the marks off must not cost the doctor's text: the edit still reaches the applied
  // document.
  EXPECT_NE(AppliedBody().find("ไข้ 2 วัน"), std::string::npos);
}

// --- keys -----------------------------------------------------------------------------------------

struct TKeyCase {
  const char* Name;
  TShortCut Key;
  int Focus;  // the section whose memo has the focus, or -1
  bool Applies;
};
void PrintTo(const TKeyCase& c, std::ostream* os) { *os << c.Name; }

class KeyTest : public EditsTest, public ::testing::WithParamInterface<TKeyCase> {};

// Each row checks the return value and the effect, so a key reported as taken without applying
// fails, and so does an apply whose key is reported as not taken.
TEST_P(KeyTest, CtrlEnterAppliesFromAnywhereAndEnterOnlyOutsideTheMemos) {
  const TKeyCase& c = GetParam();
  OpenWith([&](TVornalTalvoxSpeech2TextSummarizeForm& w) {
    // Ordered like the sections, so that Focus indexes it: 1 is the HPI memo. A Focus of -1 passes
    // null, meaning that no memo has the focus.
    vcl::TcxMemo* const memos[] = {w.CCMemo, w.HPIMemo, w.DiagTextMemo, w.DoctorNoteMemo};
    EXPECT_EQ(w.IsShortCut(c.Key, c.Focus < 0 ? nullptr : memos[c.Focus]), c.Applies);
  });
  EXPECT_EQ(AppliedBody().empty(), !c.Applies);
}

// Plain Enter in a memo must be reported as not taken, so that the memo can still use it for a
// line break. Ctrl+Enter has no such use there and applies from both places.
INSTANTIATE_TEST_SUITE_P(Keys, KeyTest,
                         ::testing::Values(TKeyCase{"CtrlEnterInAMemo", CtrlEnter, 1, true},
                                           TKeyCase{"CtrlEnterOutsideTheMemos", CtrlEnter, -1, true},
                                           TKeyCase{"EnterOutsideTheMemos", Enter, -1, true},
                                           TKeyCase{"EnterInAMemoBreaksTheLine", Enter, 0, false},
                                           TKeyCase{"OtherKey", TShortCut{'A', vcl::ssCtrl}, 0, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(EditsTest, TheApplyKeyIsShownInTheButtonsTooltipAndDoesNothingWhileTheButtonIsDisabled) {
  bool taken = true;
  OpenWith(
      [&](TVornalTalvoxSpeech2TextSummarizeForm& w) {
        EXPECT_EQ(w.cxButton2->Hint, "นำข้อมูล ไปใช้ (Ctrl+Enter)");
        EXPECT_TRUE(w.cxButton2->Default);
        EXPECT_TRUE(w.cxButton1->Cancel);
        // The shortcut must respect the button's state: after a failed fetch there is nothing to
        // apply, so the key is left untaken.
        taken = w.IsShortCut(CtrlEnter, nullptr);
      },
      "not json");  // the apply button stays disabled
  EXPECT_FALSE(taken);
  EXPECT_TRUE(AppliedBody().empty());
}

TEST_F(EditsTest, KeysSwitchedOffLeaveTheButtonsAsTheyWere) {
  SwitchOff("KeyboardShortcuts");
  OpenWith([&](TVornalTalvoxSpeech2TextSummarizeForm& w) {
    EXPECT_FALSE(w.cxButton2->Default);
    EXPECT_FALSE(w.cxButton1->Cancel);
    EXPECT_TRUE(w.cxButton2->Hint.empty());
    EXPECT_FALSE(w.IsShortCut(CtrlEnter, nullptr));
    // With the switch off Escape is not taken either, so neither key may act through the window's
    // own handling.
    EXPECT_FALSE(w.IsShortCut(Escape, nullptr));
  });
  EXPECT_TRUE(AppliedBody().empty());
}

}  // namespace
