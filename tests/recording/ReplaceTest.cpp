// Opening a window while one is open: the open one is asked about and closed before the next one
// is created.
#include "tests/recording/RecordingFixture.h"

namespace {

using namespace recordingtest;

struct TReplaceCase {
  std::string Name;
  std::string LastSummary;
  std::optional<vcl::TModalResult> Answer;  // none: no question expected
  bool Stops;
  bool Analysed = false;  // the open window's recording was stopped and handed over before
};

std::ostream& operator<<(std::ostream& os, const TReplaceCase& c) { return os << c.Name; }

class ReplaceTest : public RecordingTest, public ::testing::WithParamInterface<TReplaceCase> {};

TEST_P(ReplaceTest, ClosesTheOpenWindowBeforeTheNextOneIsCreated) {
  const TReplaceCase& c = GetParam();
  Open("6701-0001");
  auto* old = Window();
  ASSERT_NE(old, nullptr);
  bool oldDestroyed = false;
  MarkDestruction(old, &oldDestroyed);
  if (c.Analysed) {
    Host.PostAnswers[StopPath] = {"{}"};
    UI().RunFor(8000);
    ASSERT_TRUE(old->cxButton2->Click());
    handOffs.clear();
  }
  const std::size_t stopsBefore = PostsTo(StopPath).size();
  Host.UserVariables[LastSummaryKey] = c.LastSummary;
  Host.PostAnswers[TxnPath] = {R"({"status":"OK","result":{"txnID":"TXN-2","vornal_token":"session-token-2"}})"};
  Host.PostAnswers[RecorderPath] = {GoodPage};
  Host.PostAnswers[StopPath] = {"{}"};
  if (c.Answer) UI().DialogAnswers = {*c.Answer};
  const std::size_t before = Host.Calls.size();

  Open("6701-0002");

  EXPECT_TRUE(Logged("LastSummary:" + c.LastSummary));
  if (c.Answer) {
    ASSERT_EQ(UI().Dialogs.size(), 1u);
    EXPECT_EQ(UI().Dialogs[0].Text, Question + PatientName + QuestionEnd);
    EXPECT_EQ(UI().Dialogs[0].Type, vcl::TMsgDlgType::mtWarning);
    EXPECT_EQ(UI().Dialogs[0].Buttons, vcl::mbYes | vcl::mbNo);
    EXPECT_EQ(UI().Dialogs[0].HelpContext, 0);
  } else {
    EXPECT_THAT(UI().Dialogs, IsEmpty());
  }

  auto stops = PostsTo(StopPath);
  stops.erase(stops.begin(), stops.begin() + static_cast<std::ptrdiff_t>(stopsBefore));
  ASSERT_EQ(stops.size(), c.Stops ? 1u : 0u);
  const auto created = CallIndex("GetVornalVariable", "CRV_TLX_APIKEY", before);  // the new window's FormCreate
  const auto destroyed = CallIndex("(window destroyed)", "", before);
  ASSERT_GE(created, 0);
  ASSERT_GE(destroyed, 0);
  EXPECT_LT(destroyed, created);
  EXPECT_LT(CallIndex("SetUserVariable", LastSummaryKey, before), destroyed);  // the old window's close
  if (c.Stops) {
    // The old recording is stopped and summarised before the new window exists.
    EXPECT_EQ(stops[0]->Body, R"({"txn_id":"TXN-1","vornal_token":"session-token-1"})");
    ASSERT_EQ(handOffs.size(), 1u);
    EXPECT_EQ(handOffs[0].Args, (std::vector<std::string>{"6701-0001", "TXN-1", "session-token-1", ""}));
    EXPECT_LT(CallIndex("ExecuteRTTIFunction",
                        "VornalTalvoxSpeech2TextSummarizeFormUnit.TVornalTalvoxSpeech2TextSummarizeForm", before),
              destroyed);
  } else {
    EXPECT_THAT(handOffs, IsEmpty());
  }

  EXPECT_TRUE(oldDestroyed);
  ASSERT_EQ(Windows().size(), 1u);
  EXPECT_EQ(Consultation().TranID, "TXN-2");
  EXPECT_EQ(UserVariable(LastVNKey), "6701-0002");
  EXPECT_EQ(UserVariable(LastSummaryKey), "N");
}

INSTANTIATE_TEST_SUITE_P(OpenWindow, ReplaceTest,
                         ::testing::Values(TReplaceCase{"NotSummarisedAnsweredYes", "N", vcl::mrYes, true},
                                           TReplaceCase{"NotSummarisedAnsweredNo", "N", vcl::mrNo, false},
                                           TReplaceCase{"AlreadySummarised", "Y", std::nullopt, false, true}),
                         [](const auto& info) { return info.param.Name; });

TEST_F(RecordingTest, NoOpenWindowMeansNoQuestionWhateverLastSummaryHolds) {
  Host.UserVariables[LastSummaryKey] = "N";
  Open("6701-0001");
  EXPECT_TRUE(Logged("LastSummary:N"));
  EXPECT_THAT(UI().Dialogs, IsEmpty());
}

TEST_F(RecordingTest, QuestionForAPatientWithoutANameShowsTheLineBreakThenTheEnd) {
  Host.DataSet = [](const std::string&) {
    return vcl::TClientDataSet::MakePacket({"oqueue", "ptname", "cid"}, {{"12", "", "1103700012345"}});
  };
  Open("6701-0001");
  UI().DialogAnswers = {vcl::mrNo};
  Open("6701-0002");
  ASSERT_EQ(UI().Dialogs.size(), 1u);
  EXPECT_EQ(UI().Dialogs[0].Text, Question + QuestionEnd);
}

// One doctor on two workstations: the per-user values are shared, each window is its own. The
// question of this workstation names its own window's patient, whatever the other one recorded.
TEST_F(RecordingTest, TheQuestionNamesThisWorkstationsPatientWhenTheSameUserRecordsElsewhere) {
  Open("6701-0001");  // this workstation: the fake host's patient
  // The other workstation opens a recording for another patient and writes the shared values.
  Host.UserVariables[LastNameKey] = "นางสาวบี ทดสอบ";
  Host.UserVariables[LastVNKey] = "6701-000B";
  UI().DialogAnswers = {vcl::mrNo};
  Open("6701-0002");
  ASSERT_EQ(UI().Dialogs.size(), 1u);
  EXPECT_EQ(UI().Dialogs[0].Text, Question + PatientName + QuestionEnd);
}

}  // namespace
