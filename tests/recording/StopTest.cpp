// The analyse button and the stop: the button waits, the stop is posted, and the recording is
// handed to the summary window.
#include "tests/recording/RecordingFixture.h"

namespace {

using namespace recordingtest;

// RunFor(7999) leaves the button one millisecond short, so Click() returns false and no stop is
// posted. One more millisecond brings the total to 8000, the button is enabled and Timer2 is off.
// A change to the waiting time has to move both numbers here, since the test pins the exact edge.
TEST_F(RecordingTest, AnalyseButtonIsUnusableForTheFirst8000Ms) {
  Open("6701-0001");
  auto* w = Window();
  UI().RunFor(7999);
  EXPECT_FALSE(w->cxButton2->Click());
  EXPECT_THAT(PostsTo(StopPath), IsEmpty());
  UI().RunFor(1);
  EXPECT_TRUE(w->cxButton2->Enabled());
  EXPECT_FALSE(w->Timer2->Enabled());
}

const std::string StopProblem = "พบปัญหาการเชื่อมต่อ Talvox Server ! [stop-recorder]:";

struct TStopCase {
  std::string Name;
  std::string Answer;
  std::optional<vcl::TMsgDlgType> Dialog;  // none: the summary window opens
  std::string Why = {};                    // the failed stop's reason, between its first and last line
};

// GoogleTest prints a parameter through this operator, so a failing case shows its name instead of
// a dump of the struct's bytes.
std::ostream& operator<<(std::ostream& os, const TStopCase& c) { return os << c.Name; }

class StopTest : public RecordingTest, public ::testing::WithParamInterface<TStopCase> {};

TEST_P(StopTest, StopsThenHandsTheRecordingToTheSummaryWindow) {
  const TStopCase& c = GetParam();
  Open("6701-0001");
  UI().RunFor(8000);
  auto* w = Window();
  Host.PostAnswers[StopPath] = {c.Answer};
  const int busyBefore = UI().BusyCursorShown;
  const std::int64_t pressedAt = Now();

  // Both variables start at a value that the expectations below reject, so the test also fails if
  // the handler never runs.
  bool enabledDuringStop = true;
  std::string lastSummaryDuringStop;
  // The handler runs inside the post itself, which makes it the one place where the state during
  // the stop can be sampled. It holds references to locals of this test, so it must not be called
  // after the test body ends.
  Host.PostHandler = [&](const fakehost::TPost& post) -> text::TRawByteString {
    enabledDuringStop = w->cxButton2->Enabled();
    lastSummaryDuringStop = UserVariable(LastSummaryKey);
    return {post.Path == StopPath ? c.Answer : "", text::CodePageUtf8};
  };

  ASSERT_TRUE(w->cxButton2->Click());

  EXPECT_FALSE(enabledDuringStop);
  EXPECT_EQ(lastSummaryDuringStop, "Y");
  const auto stops = PostsTo(StopPath);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]->Body, R"({"txn_id":"TXN-1","vornal_token":"session-token-1"})");
  EXPECT_EQ(stops[0]->Header.Bytes, "Authorization: Key talvox-key-1");
  const auto markedY = IndexWhere([](const fakehost::TCall& call) {
    return call == fakehost::TCall{"SetUserVariable", {LastSummaryKey, "Y"}};
  });
  // Args[2] is the path, after server and port. The size check comes first because other recorded
  // calls are shorter, such as SetUserVariable with its two arguments.
  const auto stopSent =
      IndexWhere([](const fakehost::TCall& call) { return call.Args.size() > 2 && call.Args[2] == StopPath; });
  // A negative index would pass the less-than check on its own, so the presence of the mark is
  // checked separately.
  EXPECT_GE(markedY, 0);
  EXPECT_LT(markedY, stopSent);

  if (c.Dialog) {
    ASSERT_EQ(UI().Dialogs.size(), 1u);
    EXPECT_EQ(UI().Dialogs[0].Text, "หยุดการบันทึกเสียงไม่สำเร็จ\n" + c.Why + "\nกรุณากด \"วิเคราะห์ผล\" อีกครั้ง");
    EXPECT_EQ(UI().Dialogs[0].Type, *c.Dialog);
    EXPECT_EQ(UI().Dialogs[0].Buttons, vcl::mbOK);
    EXPECT_EQ(UI().Dialogs[0].HelpContext, 0);
    EXPECT_THAT(handOffs, IsEmpty());
    EXPECT_THAT(UI().Sleeps, IsEmpty());
  } else {
    EXPECT_THAT(UI().Dialogs, IsEmpty());
    EXPECT_TRUE(Logged("LastVN:6701-0001"));
    EXPECT_EQ(UI().Sleeps, std::vector<std::int64_t>{3500});
    EXPECT_GT(UI().BusyCursorShown, busyBefore);
    ASSERT_EQ(handOffs.size(), 1u);
    // Click() returns only after the pause and the hand-off, and the clock has moved by exactly
    // the 3500 of the one sleep: the stop itself takes no simulated time.
    EXPECT_EQ(handOffs[0].AtMs, pressedAt + 3500);
    EXPECT_EQ(handOffs[0].Args, (std::vector<std::string>{"6701-0001", "TXN-1", "session-token-1", ""}));
    EXPECT_EQ(Host.Calls.back().Op, "ExecuteRTTIFunction");
    EXPECT_EQ(UI().ModalForms.size(), 1u);
  }
  EXPECT_EQ(Window(), w) << "the window stays open";
  UI().RunFor(10000);
  // After a hand-off there is nothing left to analyse; after a failed stop the recording still
  // runs at the service and can be stopped again, and a replacing window asks about it first.
  EXPECT_EQ(w->cxButton2->Enabled(), c.Dialog.has_value());
  // The mark was already "Y" while the stop was being sent, so a failed stop has to write "N"
  // back, while a successful one leaves it alone.
  EXPECT_EQ(UserVariable(LastSummaryKey), c.Dialog ? "N" : "Y");
}

// An answer that is not JSON, blanks included, gives a warning with the connection text. JSON that
// has an error field gives an error dialog showing the raw answer, even when the field is null.
// Other JSON objects count as stopped: "{}" needs no status.
INSTANTIATE_TEST_SUITE_P(
    Answers, StopTest,
    ::testing::Values(
        TStopCase{"NotJson", "<html>502 Bad Gateway</html>", vcl::TMsgDlgType::mtWarning,
                  StopProblem + "<html>502 Bad Gateway</html>"},
        TStopCase{"Empty", "", vcl::TMsgDlgType::mtWarning, StopProblem + "ไม่ได้รับคำตอบจาก api.talvox.test"},
        TStopCase{"OnlyBlanks", " \r\n", vcl::TMsgDlgType::mtWarning, StopProblem + "ไม่ได้รับคำตอบจาก api.talvox.test"},
        TStopCase{"HostNamesTheCause", "api.talvox.test ไม่ตอบภายในเวลาที่กำหนด", vcl::TMsgDlgType::mtWarning,
                  StopProblem + "api.talvox.test ไม่ตอบภายในเวลาที่กำหนด"},
        TStopCase{"ErrorField", R"({"error":"recording not found","txn_id":"TXN-1"})", vcl::TMsgDlgType::mtError,
                  "Talvox Server แจ้งข้อผิดพลาด:\n"
                  R"({"error":"recording not found","txn_id":"TXN-1"})"},
        TStopCase{"NullErrorField", R"({"error":null})", vcl::TMsgDlgType::mtError,
                  "Talvox Server แจ้งข้อผิดพลาด:\n"
                  R"({"error":null})"},
        TStopCase{"EmptyObject", "{}", std::nullopt},
        TStopCase{"Stopped", R"({"status":"stopped","txn_id":"TXN-1"})", std::nullopt}),
    [](const auto& info) { return info.param.Name; });

// The window must hand over the visit it was opened with. Reading LastVNKey at the click would
// give 6701-000B, since the store is overwritten between Open and Click.
TEST_F(RecordingTest, SecondWorkstationOfTheSameUserDoesNotRedirectTheHandOff) {
  // Workstation 1 records patient A.
  Open("6701-000A");
  UI().RunFor(8000);
  // The same doctor starts a recording for patient B on workstation 2; its session start writes
  // the per-user store that both workstations share.
  Host.UserVariables[LastVNKey] = "6701-000B";
  Host.UserVariables[LastNameKey] = "นางสาวบี ทดสอบ";
  Host.UserVariables[LastSummaryKey] = "N";
  Host.PostAnswers[StopPath] = {"{}"};

  ASSERT_TRUE(Window()->cxButton2->Click());

  EXPECT_TRUE(Logged("LastVN:6701-000A")) << "the visit handed over";
  EXPECT_TRUE(Logged("LastVN (user variable):6701-000B")) << "what the per-user store holds";
  ASSERT_EQ(handOffs.size(), 1u);
  EXPECT_EQ(handOffs[0].Args, (std::vector<std::string>{"6701-000A", "TXN-1", "session-token-1", ""}));
}

TEST_F(RecordingTest, HandOffWithoutTheRegistryIsTheHostsLateBoundCall) {
  Host.UseRegistryForCalls = false;
  Open("6701-0001");
  UI().RunFor(8000);
  Host.PostAnswers[StopPath] = {"{}"};
  ASSERT_TRUE(Window()->cxButton2->Click());
  // Without the registry the hand-off is checked as the raw host call: the class name qualified by
  // its unit, the method name, then the same four strings as in the other tests.
  EXPECT_EQ(Host.Calls.back(),
            (fakehost::TCall{"ExecuteRTTIFunction",
                             {"VornalTalvoxSpeech2TextSummarizeFormUnit.TVornalTalvoxSpeech2TextSummarizeForm",
                              "DoShowForm", "6701-0001", "TXN-1", "session-token-1", ""}}));
}

}  // namespace
