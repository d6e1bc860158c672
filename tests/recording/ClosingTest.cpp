// Closing the window: by the title bar, during the analyse, and from an old window's timer.
#include "tests/recording/RecordingFixture.h"

namespace {

using namespace recordingtest;

TEST_F(RecordingTest, ClosingByTheTitleBarFreesTheWindowAndForgetsTheSummaryState) {
  Open("6701-0001");
  UI().RunFor(8000);
  Host.PostAnswers[StopPath] = {"{}"};
  ASSERT_TRUE(Window()->cxButton2->Click());
  ASSERT_EQ(UserVariable(LastSummaryKey), "Y");

  auto* w = Window();
  vcl::Application->RunHandler(w, [w] { w->Close(); });
  EXPECT_EQ(UserVariable(LastSummaryKey), "N");
  UI().RunFor(0);
  EXPECT_EQ(Window(), nullptr);

  Open("6701-0002");
  EXPECT_THAT(UI().Dialogs, IsEmpty());
  EXPECT_EQ(Windows().size(), 1u);
}

TEST_F(RecordingTest, CloseDuringTheAnalyseWaitsUntilTheButtonHandlerReturns) {
  Open("6701-0001");
  UI().RunFor(8000);
  auto* w = Window();
  bool destroyed = false;
  MarkDestruction(w, &destroyed);
  Host.PostAnswers[StopPath] = {"{}"};
  UI().ModalHandlers.push_back([&](vcl::TForm&) {
    // While the summary window is up the doctor closes the recording window.
    w->Close();
    UI().RunFor(1000);
    EXPECT_FALSE(destroyed);
  });

  ASSERT_TRUE(w->cxButton2->Click());
  EXPECT_FALSE(destroyed);  // the button's handler returned only now
  UI().RunFor(0);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(UserVariable(LastSummaryKey), "N");
}

TEST_F(RecordingTest, OldWindowsTimerInsideTheSummaryLoopDoesNotFreeItUnderTheReplacement) {
  // A window whose provider profile failed: it records all the same but armed its self-close
  // timer, and the host opens the next visit before its loop has run.
  Provider.SetAnswer(200, R"({"message":"no provider"})");
  Open("6701-0001");
  Provider.SetAnswer(200, GoodProfile);
  auto* old = Window();
  bool destroyed = false;
  MarkDestruction(old, &destroyed);
  ASSERT_TRUE(old->Timer3->Enabled());

  Host.PostAnswers[TxnPath] = {GoodTxn};
  Host.PostAnswers[RecorderPath] = {GoodPage};
  Host.PostAnswers[StopPath] = {"{}"};
  UI().DialogAnswers = {vcl::mrYes};
  UI().ModalHandlers.push_back([&](vcl::TForm&) {
    UI().RunFor(1000);  // the old window's self-close comes due in here
    EXPECT_FALSE(old->Timer3->Enabled());
    EXPECT_FALSE(destroyed);
  });

  Open("6701-0002");

  ASSERT_EQ(handOffs.size(), 1u);
  EXPECT_TRUE(destroyed);
  ASSERT_EQ(Windows().size(), 1u);
  EXPECT_EQ(Window()->Caption(), "Recording->ชื่อ:" + PatientName + " Q:12");
  EXPECT_FALSE(FreedWithin(1000).has_value());
}

}  // namespace
