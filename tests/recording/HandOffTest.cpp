// Which recording goes to which visit: the transaction and its visit are one pair, a failed stop
// can be tried again, and a window without a page offers nothing to analyse.
#include "tests/recording/RecordingFixture.h"

namespace {

using namespace recordingtest;

// Opens windows for one or two visits with scripted server answers and checks which visit,
// transaction and token are handed over after a stop. The answers are queued per path and used in
// order, and the fixture's own answers give the first opening TXN-1. A hand-off follows only a
// stop that succeeded. A failed stop must leave the transaction and the button usable, and a
// window without a transaction or page must send no stop at all.
const std::string GoodTxn2 = R"({"status":"OK","result":{"txnID":"TXN-2","vornal_token":"session-token-2"}})";
const std::string FailedTxn = R"({"status":"FAIL","message":"busy"})";

// --- pairing: a recording is handed over only to the visit its transaction was issued for ---------

struct TPairingCase {
  std::string Name;
  std::string SecondTxn;                    // the getTxnID answer of the second opening
  std::optional<vcl::TModalResult> Answer;  // to "save the first recording first?"; none: not asked
  bool AnalyseSecond;                       // the doctor then presses analyse on the second window
  // The expected hand-offs in order, each made of visit, transaction, token and an empty last
  // argument.
  std::vector<std::vector<std::string>> HandOffs;
};
void PrintTo(const TPairingCase& c, std::ostream* os) { *os << c.Name; }

class PairingTest : public RecordingTest, public ::testing::WithParamInterface<TPairingCase> {};

TEST_P(PairingTest, HandOffCarriesTheRecordingsOwnVisitAndTransaction) {
  const TPairingCase& c = GetParam();
  Open("6701-000A");
  UI().RunFor(8000);
  Host.PostAnswers[TxnPath] = {c.SecondTxn};
  Host.PostAnswers[RecorderPath] = {GoodPage};
  Host.PostAnswers[StopPath] = {"{}", "{}"};
  if (c.Answer) UI().DialogAnswers = {*c.Answer};

  Open("6701-000B");
  EXPECT_EQ(UI().Dialogs.size(), c.Answer ? 1u : 0u);
  if (c.AnalyseSecond) {
    UI().RunFor(8000);
    if (auto* w = Window()) w->cxButton2->Click();
  }
  if (c.SecondTxn == FailedTxn) {
    // A stop now (by any way in) finds no transaction: nothing goes out, nothing is handed over.
    EXPECT_EQ(Consultation().TranID, "");
    const std::size_t stops = PostsTo(StopPath).size();
    EXPECT_FALSE(unit::StopRecord());
    EXPECT_EQ(PostsTo(StopPath).size(), stops);
  }

  std::vector<std::vector<std::string>> got;
  for (const auto& h : handOffs) got.push_back(h.Args);
  EXPECT_EQ(got.size(), c.HandOffs.size());
  for (std::size_t i = 0; i < std::min(got.size(), c.HandOffs.size()); ++i) EXPECT_EQ(got[i], c.HandOffs[i]) << i;
}

// The transaction number follows the visit: 000A goes with TXN-1 and 000B with TXN-2. A mixed pair
// would put one patient's recording into another's visit.
const std::vector<std::string> HandOffA = {"6701-000A", "TXN-1", "session-token-1", ""};
const std::vector<std::string> HandOffB = {"6701-000B", "TXN-2", "session-token-2", ""};

// clang-format off
INSTANTIATE_TEST_SUITE_P(Openings, PairingTest, ::testing::Values(
    TPairingCase{"FailedTxnAfterTheFirstIsKeptHandsNothingToTheSecondVisit", FailedTxn, vcl::mrNo, true, {}},
    TPairingCase{"FirstSavedThenFailedTxnHandsTheFirstVisitOnly", FailedTxn, vcl::mrYes, true, {HandOffA}},
    TPairingCase{"TwoGoodTransactionsEachHandTheirOwnVisit", GoodTxn2, vcl::mrYes, true, {HandOffA, HandOffB}}),
    [](const auto& info) { return info.param.Name; });
// clang-format on

TEST_F(RecordingTest, AfterAFailedTxnTheNextOpeningAsksNothingAboutIt) {
  Host.PostAnswers[TxnPath] = {FailedTxn, GoodTxn2};
  Open("6701-000A");
  ASSERT_NE(Window(), nullptr);
  Open("6701-000B");  // before the first window's self-close has come
  EXPECT_TRUE(UI().Dialogs.empty()) << "the first window had no recording to save";
  EXPECT_EQ(Consultation().TranID, "TXN-2");
  EXPECT_EQ(Consultation().VN, "6701-000B");
}

// --- a failed stop can be tried again ------------------------------------------------------------

TEST_F(RecordingTest, FailedStopThenAGoodOneHandsTheRecordingOver) {
  Open("6701-0001");
  UI().RunFor(8000);
  auto* w = Window();
  // Two kinds of failure come before the success: an answer that carries an error, and an empty
  // body, which is reported as no answer received.
  Host.PostAnswers[StopPath] = {R"({"error":"recorder busy"})", "", R"({"status":"stopped"})"};

  for (int attempt = 0; attempt < 2; ++attempt) {
    // Click tells whether the button's handler ran, not whether the stop worked, so it is true for
    // the failed attempts too.
    ASSERT_TRUE(w->cxButton2->Click()) << attempt;
    EXPECT_TRUE(handOffs.empty());
    EXPECT_TRUE(w->cxButton2->Enabled()) << "the doctor can try again";
    EXPECT_EQ(UserVariable(LastSummaryKey), "N") << "not summarised yet";
  }
  ASSERT_TRUE(w->cxButton2->Click());

  ASSERT_EQ(UI().Dialogs.size(), 2u);
  EXPECT_THAT(UI().Dialogs[0].Text, HasSubstr("recorder busy"));
  EXPECT_THAT(UI().Dialogs[1].Text, HasSubstr("ไม่ได้รับคำตอบจาก api.talvox.test"));
  EXPECT_EQ(PostsTo(StopPath).size(), 3u);
  // All three requests carry the same transaction and token, which shows that a failed stop does
  // not clear them.
  for (const auto* stop : PostsTo(StopPath))
    EXPECT_EQ(stop->Body, R"({"txn_id":"TXN-1","vornal_token":"session-token-1"})");
  ASSERT_EQ(handOffs.size(), 1u);
  EXPECT_EQ(handOffs[0].Args, (std::vector<std::string>{"6701-0001", "TXN-1", "session-token-1", ""}));
  // The button goes off only after the successful stop, so the same recording cannot be handed
  // over twice from here.
  EXPECT_FALSE(w->cxButton2->Enabled());
  EXPECT_EQ(UserVariable(LastSummaryKey), "Y");
}

TEST_F(RecordingTest, ReplacingAWindowWhoseStopFailedAsksAgain) {
  Open("6701-0001");
  UI().RunFor(8000);
  // An answer that is not JSON counts as a failed stop, so the recording is still open when the
  // next visit arrives.
  Host.PostAnswers[StopPath] = {"<html>502</html>"};
  ASSERT_TRUE(Window()->cxButton2->Click());
  UI().DialogAnswers = {vcl::mrNo};

  Open("6701-0002");

  // The first dialog is the failed stop and the second is the question. Without the question, the
  // unsaved recording would go unnoticed with its window.
  ASSERT_EQ(UI().Dialogs.size(), 2u);
  EXPECT_EQ(UI().Dialogs[1].Text, Question + PatientName + QuestionEnd);
}

TEST_F(RecordingTest, AnOpenRecordingThatCannotBeStoppedIsKeptAndTheNextVisitWaits) {
  Open("6701-0001");
  UI().RunFor(8000);
  auto* first = Window();
  // The first answer meets the stop made after yes, the second the doctor's later retry.
  Host.PostAnswers[StopPath] = {R"({"error":"recorder busy"})", R"({"status":"stopped"})"};
  UI().DialogAnswers = {vcl::mrYes};
  const std::size_t txns = PostsTo(TxnPath).size();

  Open("6701-0002");

  ASSERT_EQ(UI().Dialogs.size(), 3u) << "the question, why the stop failed, and that the old window stays";
  EXPECT_THAT(UI().Dialogs[1].Text, HasSubstr("recorder busy"));
  EXPECT_THAT(UI().Dialogs[2].Text, HasSubstr("VN 6701-0002"));
  EXPECT_EQ(Window(), first) << "the recording is not lost with its window";
  EXPECT_EQ(PostsTo(TxnPath).size(), txns) << "nothing started for the next visit";
  EXPECT_TRUE(handOffs.empty());

  // Gives a delayed close the time to come due, to show that the kept window has none pending.
  UI().RunFor(1000);
  ASSERT_EQ(Window(), first);
  ASSERT_TRUE(first->cxButton2->Click()) << "the doctor tries the stop again";
  ASSERT_EQ(handOffs.size(), 1u);
  // The visit is still 6701-0001, so the refused opening of 6701-0002 did not overwrite the
  // identifiers of the open recording.
  EXPECT_EQ(handOffs[0].Args, (std::vector<std::string>{"6701-0001", "TXN-1", "session-token-1", ""}));
}

// --- the browser runtime fails after the window is shown -------------------------------------------

class LateLoaderFailureTest : public RecordingTest {
protected:
  // Keeps the loader undecided while the window opens, so the test can make it fail later.
  wv::THeadlessBrowser::TStart LoaderStart() override { return wv::THeadlessBrowser::TStart::StayLoading; }
};

TEST_F(LateLoaderFailureTest, IsToldOnceTheRetryStopsAndNothingIsOfferedToAnalyse) {
  Open("6701-0001");
  auto* w = Window();
  ASSERT_NE(w, nullptr);
  UI().RunFor(700);
  ASSERT_TRUE(w->Timer1->Enabled());
  // Comes between two retry ticks. The window learns of it at the next one, which falls within the
  // following 300 milliseconds.
  wv::GlobalWebView2Loader->LoadingFailed("runtime missing");

  UI().RunFor(300);
  EXPECT_EQ(Host.Messages, std::vector<std::string>{LoaderFailedText + "runtime missing"});
  EXPECT_FALSE(w->Timer1->Enabled());

  UI().RunFor(20000);
  ASSERT_EQ(Window(), w) << "the window stays, so the doctor can read why";
  EXPECT_EQ(Host.Messages.size(), 1u) << "told once";
  EXPECT_TRUE(Browser().Browsers.empty());
  EXPECT_FALSE(w->cxButton2->Enabled());
  // A disabled button refuses the click and returns false, so no stop request can go out.
  EXPECT_FALSE(w->cxButton2->Click());
  EXPECT_TRUE(PostsTo(StopPath).empty());
}

}  // namespace

namespace {

using namespace recordingtest;
using consultation::TState;

// Where the recording window's consultation stands after each way its window can go.
struct TStateCase {
  std::string Name;
  std::string StopAnswer;  // empty: the analyse button is not pressed
  bool CloseWindow;
  TState End;
  TState SummaryEnds = TState::Applied;
};
void PrintTo(const TStateCase& c, std::ostream* os) { *os << c.Name; }

class ConsultationStateTest : public RecordingTest, public ::testing::WithParamInterface<TStateCase> {};

TEST_P(ConsultationStateTest, TheConsultationSaysWhereTheRecordingStands) {
  const TStateCase& c = GetParam();
  summaryEnds = c.SummaryEnds;
  Open("6701-0001");
  EXPECT_EQ(Consultation().State(), TState::Recording);
  UI().RunFor(8000);
  if (!c.StopAnswer.empty()) {
    Host.PostAnswers[StopPath] = {c.StopAnswer};
    ASSERT_TRUE(Window()->cxButton2->Click());
  }
  if (c.CloseWindow) {
    if (c.StopAnswer.empty()) UI().DialogAnswers = {vcl::mrNo};  // asked to save it first, the doctor lets it go
    Window()->Close();
    UI().RunFor(0);
  }
  EXPECT_EQ(Consultation().State(), c.End) << consultation::StateName(Consultation().State());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Ways, ConsultationStateTest, ::testing::Values(
    TStateCase{"StillRecording", "", false, TState::Recording},
    TStateCase{"ClosedUnstopped", "", true, TState::Discarded},
    TStateCase{"StopFailed", R"({"error":"busy"})", false, TState::Recording},
    TStateCase{"Applied", "{}", false, TState::Applied},
    // The summary window neither applied nor discarded it: the summary waits.
    TStateCase{"LeftPending", "{}", false, TState::Pending, TState::Pending},
    TStateCase{"LeftPendingThenClosed", "{}", true, TState::Pending, TState::Pending}),
    [](const auto& info) { return info.param.Name; });
// clang-format on

}  // namespace

namespace {

using namespace recordingtest;

// An error raised while the summary window opens does not leave the recording stopped at the
// service with the analyse button disabled: the doctor is told, and the button fetches it again.
TEST_F(RecordingTest, AnErrorOpeningTheSummaryWindowLeavesItPendingAndTheButtonUsable) {
  Open("6701-0001");
  UI().RunFor(8000);
  auto* w = Window();
  Host.PostAnswers[StopPath] = {"{}"};
  summaryOpeningFails = true;
  ASSERT_TRUE(w->cxButton2->Click());
  EXPECT_EQ(Consultation().State(), consultation::TState::Pending);
  EXPECT_TRUE(w->cxButton2->Enabled());
  ASSERT_FALSE(Host.Alerts.empty());
  EXPECT_TRUE(Host.Alerts.back().second.starts_with("เปิดหน้าต่างสรุปข้อมูลของ VN 6701-0001 ไม่สำเร็จ"))
      << Host.Alerts.back().second;
  const auto errors = Host.LogTexts("error");
  ASSERT_FALSE(errors.empty());
  EXPECT_TRUE(errors.back().starts_with("TVornalTalvoxSpeech2TextViewForm:hand-off failed:")) << errors.back();
  EXPECT_NE(errors.back().find("no column ptname"), std::string::npos) << errors.back();

  // The window opens now: the same transaction is handed over again, with no second stop.
  summaryOpeningFails = false;
  ASSERT_TRUE(w->cxButton2->Click());
  ASSERT_EQ(handOffs.size(), 2u);
  EXPECT_EQ(handOffs[1].Args, handOffs[0].Args);
  EXPECT_EQ(PostsTo(StopPath).size(), 1u);
  EXPECT_EQ(Consultation().State(), consultation::TState::Applied);
}

}  // namespace
