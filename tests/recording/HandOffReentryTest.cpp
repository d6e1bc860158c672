// While a recording is stopped and its summary fetched, the loop runs between the polls, so the
// doctor's hand can reach the host's record action and the old window's analyse button. Neither may
// start a second stop or a second session: the identifiers belong to the hand-off under way.
#include "tests/recording/RecordingFixture.h"

namespace {

using namespace recordingtest;

const std::string GoodTxn2 = R"({"status":"OK","result":{"txnID":"TXN-2","vornal_token":"session-token-2"}})";
const std::string GoodTxn3 = R"({"status":"OK","result":{"txnID":"TXN-3","vornal_token":"session-token-3"}})";
const std::vector<std::string> HandOffA = {"6701-000A", "TXN-1", "session-token-1", ""};
const std::string RefusedText =
    "ยังเปิดการบันทึกเสียงของ VN 6701-000C ไม่ได้ เพราะกำลังสรุปข้อมูลการบันทึกเสียงเดิมอยู่ "
    "กรุณาลองอีกครั้งเมื่อสรุปข้อมูลเสร็จแล้ว";

struct TReentryCase {
  std::string Name;
  bool ByQuestion;  // the hand-off comes from answering yes when visit B is opened; else the analyse button
  std::string EndTxn, EndVN;
};
void PrintTo(const TReentryCase& c, std::ostream* os) { *os << c.Name; }

class ReentryTest : public RecordingTest, public ::testing::WithParamInterface<TReentryCase> {};

TEST_P(ReentryTest, NothingStartsInsideAHandOff) {
  const TReentryCase& c = GetParam();
  Open("6701-000A");
  UI().RunFor(8000);
  auto* first = Window();
  Host.PostAnswers[TxnPath] = {GoodTxn2, GoodTxn3};
  Host.PostAnswers[RecorderPath] = {GoodPage, GoodPage};
  Host.PostAnswers[StopPath] = {"{}", "{}"};
  std::size_t dialogsBefore = 0;
  whileSummarising = [&] {
    dialogsBefore = UI().Dialogs.size();
    for (auto* w : Windows()) w->cxButton2->Click();  // an impatient press on the old window
    Open("6701-000C");                                // the host's record action for the next patient
  };

  if (c.ByQuestion) {
    UI().DialogAnswers = {vcl::mrYes};
    Open("6701-000B");
  } else {
    ASSERT_TRUE(first->cxButton2->Click());
  }
  UI().RunFor(1000);

  EXPECT_EQ(UI().Dialogs.size(), dialogsBefore) << "no question and no failed stop inside the hand-off";
  EXPECT_EQ(PostsTo(StopPath).size(), 1u);
  ASSERT_EQ(handOffs.size(), 1u);
  EXPECT_EQ(handOffs[0].Args, HandOffA);
  ASSERT_FALSE(Host.Alerts.empty());
  EXPECT_EQ(Host.Alerts.back(), (std::pair<std::string, std::string>{"Talvox AI", RefusedText}));
  EXPECT_TRUE(Logged("TVornalTalvoxSpeech2TextViewForm:not opened during a hand-off:6701-000C"));
  EXPECT_EQ(Windows().size(), 1u) << "one recording window, its session its own";
  EXPECT_EQ(Consultation().TranID, c.EndTxn);
  EXPECT_EQ(Consultation().VN, c.EndVN);
  EXPECT_EQ(unit::FVN, c.EndVN);

  // Once the hand-off is over, the record action opens the next visit as usual.
  Open("6701-000C");
  EXPECT_EQ(Consultation().VN, "6701-000C");
  EXPECT_EQ(Windows().size(), 1u);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Ways, ReentryTest, ::testing::Values(
    TReentryCase{"AnalyseButton", false, "TXN-1", "6701-000A"},
    TReentryCase{"SaveTheOpenRecordingFirst", true, "TXN-2", "6701-000B"}),
    [](const auto& info) { return info.param.Name; });
// clang-format on

TEST_F(RecordingTest, AWindowClosedDuringTheHandOffGetsItsCaptionBackWhileItStillShows) {
  Open("6701-000A");
  UI().RunFor(8000);
  auto* w = Window();
  const std::string caption = w->Caption();
  Host.PostAnswers[StopPath] = {"{}"};
  std::string shownWithTheSummary;
  whileSummarising = [&] {
    w->Close();                                // the title bar's close box, pressed during the wait
    VornalTalvoxUtilsUnit::ReportWaiting("");  // what the summary window says once it is up
    shownWithTheSummary = w->Caption();
  };
  ASSERT_TRUE(w->cxButton2->Click());
  EXPECT_EQ(shownWithTheSummary, caption);
  EXPECT_TRUE(FreedWithin(Now() + 100).has_value());
}

}  // namespace

namespace {

// The state line inside the window tells the recording's state, whatever the title bar shows of
// the caption; the analyse button looks refused throughout the hand-off, also when the hand-off
// came from the question of the next opening, and a failed stop gives it back.
struct TStateCase {
  std::string Name;
  bool ByQuestion;
  std::string StopAnswer;
  std::string After;
};
void PrintTo(const TStateCase& c, std::ostream* os) { *os << c.Name; }

class StateLineTest : public RecordingTest, public ::testing::WithParamInterface<TStateCase> {};

TEST_P(StateLineTest, ShowsTheStateAndTheRefusedButton) {
  const TStateCase& c = GetParam();
  Open("6701-000A");
  UI().RunFor(8000);
  auto* w = Window();
  EXPECT_EQ(w->StateLabel->Caption(), "กำลังบันทึกเสียง");
  ASSERT_TRUE(w->cxButton2->Enabled());
  Host.PostAnswers[StopPath] = {c.StopAnswer};
  Host.PostAnswers[TxnPath] = {GoodTxn2};
  Host.PostAnswers[RecorderPath] = {GoodPage};
  std::string stopping, summarising;
  bool analyseEnabled = true;
  whileSummarising = [&] {
    stopping = w->StateLabel->Caption();
    VornalTalvoxUtilsUnit::ReportWaiting("กำลังสรุปข้อมูล… 4 วินาที");
    summarising = w->StateLabel->Caption();
    analyseEnabled = w->cxButton2->Enabled();
  };
  if (c.ByQuestion) {
    UI().DialogAnswers = {vcl::mrYes};
    Open("6701-000B");
  } else {
    ASSERT_TRUE(w->cxButton2->Click());
  }
  if (!handOffs.empty()) {
    EXPECT_EQ(stopping, "กำลังหยุดบันทึก…");
    EXPECT_EQ(summarising, "กำลังสรุปข้อมูล… 4 วินาที");
    EXPECT_FALSE(analyseEnabled) << "refused, so drawn disabled";
  }
  if (!c.ByQuestion) {
    EXPECT_EQ(w->StateLabel->Caption(), c.After);
    EXPECT_EQ(w->cxButton2->Enabled(), c.After == "กำลังบันทึกเสียง") << "usable again only while it records";
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Ways, StateLineTest, ::testing::Values(
    TStateCase{"AnalyseButton", false, "{}", "หยุดบันทึกเสียงแล้ว"},
    TStateCase{"SaveTheOpenRecordingFirst", true, "{}", ""},
    TStateCase{"FailedStop", false, "not json", "กำลังบันทึกเสียง"}),
    [](const auto& info) { return info.param.Name; });
// clang-format on

}  // namespace
