// Slips of the hand through the reference host and the module's package against the sandbox: the
// recording window's close box while it records, and the host's record action given twice.
#include "tests/devhost/RoadFixture.h"

namespace {

using namespace devhosttest::road;

std::size_t Count(const std::vector<std::string>& paths, const std::string& path) {
  return static_cast<std::size_t>(std::count(paths.begin(), paths.end(), path));
}

bool RecordingWindowOpen() {
  for (int i = 0; i < vcl::Screen->FormCount(); ++i)
    if (vcl::Screen->Forms(i)->Name == "VornalTalvoxSpeech2TextViewForm" && !vcl::Screen->Forms(i)->ReleasePending())
      return true;
  return false;
}

const std::string SaveFirst = "คุณต้องการบันทึกข้อมูล เสียงของผู้รับบริการ \n\rนายสมชาย ใจดี ก่อนใช่หรือไม่";

TEST_F(RoadTest, TheCloseBoxWhileRecordingAsksAndYesHandsTheRecordingOver) {
  Start();
  ASSERT_TRUE(Run(VN1, "wait 3000\nanswer yes\nclose\nedit cc ไข้ 2 วัน\napply\n")) << Account["failures"].dump();
  EXPECT_EQ(DialogTexts(), (std::vector<std::string>{SaveFirst, "บันทึกสำเร็จ!"}));
  EXPECT_EQ(Count(RequestPaths(), "/talvox-api/vornal/stop-recorder"), 1u);
  EXPECT_EQ(StoredEndpoints(), (std::vector<std::string>{"summaryOrig", "addSummary"}));
  EXPECT_EQ(Screen(VN1).CCTexts, std::vector<std::string>{"ไข้ 2 วัน"});
  EXPECT_FALSE(Host->Database().DiagText(VN1).value_or("").empty());
  EXPECT_FALSE(RecordingWindowOpen()) << "closed after the hand-off";
}

TEST_F(RoadTest, TheCloseBoxWhileRecordingAnsweredNoClosesAsBefore) {
  Start();
  ASSERT_TRUE(Run(VN1, "wait 3000\nanswer no\nclose\n")) << Account["failures"].dump();
  EXPECT_EQ(DialogTexts(), std::vector<std::string>{SaveFirst});
  EXPECT_EQ(Count(RequestPaths(), "/talvox-api/vornal/stop-recorder"), 0u);
  EXPECT_TRUE(Account["summary_windows"].empty());
  EXPECT_FALSE(RecordingWindowOpen());
}

// A double-click on the host's record action: one recording, no question about the one just begun.
TEST_F(RoadTest, TheRecordActionTwiceOpensOneRecordingOfTheVisit) {
  Start();
  std::vector<TStep> steps{OpenStep(VN1), OpenStep(VN1)};
  for (auto& s : ParseScript("wait 8000\nanalyse\napply\n")) steps.push_back(std::move(s));
  ASSERT_TRUE(Run(std::move(steps))) << Account["failures"].dump();
  EXPECT_EQ(DialogTexts(), std::vector<std::string>{"บันทึกสำเร็จ!"});
  EXPECT_EQ(Count(RequestPaths(), "/tlx/vornal/getTxnID"), 1u);
  EXPECT_EQ(Count(RequestPaths(), "/talvox-api/vornal/recorder-screen"), 1u);
  EXPECT_EQ(StoredEndpoints(), (std::vector<std::string>{"summaryOrig", "addSummary"}));
}

// The second click comes in while the window opens (the host's loop runs during the session start).
TEST_F(RoadTest, TheRecordActionWhileItsWindowOpensIsIgnored) {
  Start();
  bool again = false;
  auto tokens = Host->OnPostAnswered;
  Host->OnPostAnswered = [&](const devhost::TPostRecord& p, const std::string& sent, const std::string& answer) {
    tokens(p, sent, answer);
    if (p.Path == "/tlx/vornal/getTxnID" && !again) {
      again = true;
      Host->OpenRecording(VN1);
    }
  };
  ASSERT_TRUE(Run(VN1, FullRoad)) << Account["failures"].dump();
  EXPECT_TRUE(again);
  EXPECT_EQ(DialogTexts(), std::vector<std::string>{"บันทึกสำเร็จ!"});
  EXPECT_EQ(Count(RequestPaths(), "/tlx/vornal/getTxnID"), 1u);
  EXPECT_EQ(StoredEndpoints(), (std::vector<std::string>{"summaryOrig", "addSummary"}));
  EXPECT_NE(Log().find("record action repeated, ignored:" + std::string(VN1)), std::string::npos);
}

}  // namespace
