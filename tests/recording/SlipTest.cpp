// Slips of the hand that must not lose a recording: the close box of a window that records, and
// the host's record action given twice for the same visit.
#include "tests/recording/RecordingFixture.h"

namespace {

using namespace recordingtest;

void CloseByTheCloseBox(TVornalTalvoxSpeech2TextViewForm* w) {
  vcl::Application->RunHandler(w, [w] { w->Close(); });
}

struct TCloseBoxCase {
  std::string Name;
  vcl::TModalResult Answer;
  bool HandsOver;
};
void PrintTo(const TCloseBoxCase& c, std::ostream* os) { *os << c.Name; }

class CloseBoxTest : public RecordingTest, public ::testing::WithParamInterface<TCloseBoxCase> {};

TEST_P(CloseBoxTest, ClosingAWindowThatRecordsAsksToSummariseItFirst) {
  const TCloseBoxCase& c = GetParam();
  Open("6701-0001");
  UI().RunFor(2000);  // recording; the analyse button is not usable yet
  auto* w = Window();
  bool destroyed = false;
  MarkDestruction(w, &destroyed);
  Host.PostAnswers[StopPath] = {"{}"};
  UI().DialogAnswers = {c.Answer};

  CloseByTheCloseBox(w);

  ASSERT_EQ(UI().Dialogs.size(), 1u);
  EXPECT_EQ(UI().Dialogs[0].Text, Question + PatientName + QuestionEnd);
  EXPECT_EQ(UI().Dialogs[0].Type, vcl::TMsgDlgType::mtWarning);
  EXPECT_EQ(UI().Dialogs[0].Buttons, vcl::mbYes | vcl::mbNo);
  EXPECT_EQ(PostsTo(StopPath).size(), c.HandsOver ? 1u : 0u);
  ASSERT_EQ(handOffs.size(), c.HandsOver ? 1u : 0u);
  if (c.HandsOver) {
    EXPECT_EQ(handOffs[0].Args, (std::vector<std::string>{"6701-0001", "TXN-1", "session-token-1", ""}));
  }
  UI().RunFor(0);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(UserVariable(LastSummaryKey), "N");
}

INSTANTIATE_TEST_SUITE_P(Answers, CloseBoxTest,
                         ::testing::Values(TCloseBoxCase{"YesHandsTheRecordingOver", vcl::mrYes, true},
                                           TCloseBoxCase{"NoClosesAsBefore", vcl::mrNo, false}),
                         [](const auto& info) { return info.param.Name; });

TEST_F(RecordingTest, AWindowWhoseRecordingCannotBeStoppedStaysOpenWithIt) {
  Open("6701-0001");
  UI().RunFor(8000);
  auto* w = Window();
  bool destroyed = false;
  MarkDestruction(w, &destroyed);
  Host.PostAnswers[StopPath] = {R"({"error":"recorder busy"})"};
  UI().DialogAnswers = {vcl::mrYes};

  CloseByTheCloseBox(w);
  UI().RunFor(0);

  EXPECT_FALSE(destroyed);
  ASSERT_EQ(UI().Dialogs.size(), 2u);  // the question, then why the stop failed
  EXPECT_THAT(UI().Dialogs[1].Text, HasSubstr("recorder busy"));
  EXPECT_THAT(handOffs, IsEmpty());
  EXPECT_TRUE(w->cxButton2->Enabled()) << "the analyse button can still stop it";

  UI().DialogAnswers = {vcl::mrNo};  // the doctor lets it go after all
  CloseByTheCloseBox(w);
  UI().RunFor(0);
  EXPECT_TRUE(destroyed);
}

TEST_F(RecordingTest, AWindowWithNothingToLoseClosesWithoutAQuestion) {
  // Its recording handed over already.
  Open("6701-0001");
  UI().RunFor(8000);
  Host.PostAnswers[StopPath] = {"{}"};
  ASSERT_TRUE(Window()->cxButton2->Click());
  CloseByTheCloseBox(Window());
  EXPECT_TRUE(FreedWithin(Now() + 1000).has_value());
  // Its session never started: it closes itself.
  Host.PostAnswers[TxnPath] = {GoodTxn};
  Host.PostAnswers[RecorderPath] = {R"({"status":"failed","message":"no recorder"})"};
  Open("6701-0002");
  EXPECT_TRUE(FreedWithin(Now() + 1000).has_value());
  EXPECT_THAT(UI().Dialogs, IsEmpty());
}

// --- the record action twice --------------------------------------------------------------------------

TEST_F(RecordingTest, TheRecordActionTwiceWithinASecondOpensOneRecording) {
  Open("6701-0001");
  auto* first = Window();
  UI().RunFor(999);

  Open("6701-0001");  // the second click of a double-click

  EXPECT_EQ(Windows(), std::vector<TVornalTalvoxSpeech2TextViewForm*>{first});
  EXPECT_THAT(UI().Dialogs, IsEmpty());
  EXPECT_EQ(PostsTo(TxnPath).size(), 1u);
  EXPECT_TRUE(Logged("TVornalTalvoxSpeech2TextViewForm:record action repeated, ignored:6701-0001"));

  // A second later it is the doctor's own new action: the open recording is asked about.
  UI().RunFor(1);
  Host.PostAnswers[TxnPath] = {GoodTxn};
  Host.PostAnswers[RecorderPath] = {GoodPage};
  UI().DialogAnswers = {vcl::mrNo};
  Open("6701-0001");
  EXPECT_EQ(UI().Dialogs.size(), 1u);
  EXPECT_EQ(PostsTo(TxnPath).size(), 2u);
}

TEST_F(RecordingTest, AnotherVisitRightAfterIsOpenedAtOnce) {
  Open("6701-0001");
  Host.PostAnswers[TxnPath] = {GoodTxn};
  Host.PostAnswers[RecorderPath] = {GoodPage};
  UI().DialogAnswers = {vcl::mrNo};
  Open("6701-0002");
  EXPECT_EQ(UI().Dialogs.size(), 1u);
  EXPECT_EQ(PostsTo(TxnPath).size(), 2u);
  EXPECT_EQ(UserVariable(LastVNKey), "6701-0002");
}

TEST_F(RecordingTest, TheRecordActionWhileItsWindowOpensIsIgnored) {
  bool again = false;
  Host.PostHandler = [&](const fakehost::TPost& post) -> text::TRawByteString {
    if (post.Path == TxnPath && !again) {
      again = true;  // the host's record action comes in while the session starts
      Open("6701-0001");
    }
    auto& queue = Host.PostAnswers[post.Path];
    std::string answer = queue.empty() ? std::string() : queue.front();
    if (!queue.empty()) queue.pop_front();
    return {answer, text::CodePageUtf8};
  };

  Open("6701-0001");

  EXPECT_TRUE(again);
  EXPECT_EQ(Windows().size(), 1u);
  EXPECT_THAT(UI().Dialogs, IsEmpty());
  EXPECT_EQ(PostsTo(TxnPath).size(), 1u);
  EXPECT_EQ(Window()->Caption(), "Recording->ชื่อ:" + PatientName + " Q:12");
  EXPECT_TRUE(Logged("TVornalTalvoxSpeech2TextViewForm:record action repeated, ignored:6701-0001"));
}

}  // namespace
