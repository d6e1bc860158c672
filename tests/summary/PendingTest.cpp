// The pending summaries in the user's configuration folder: what a summary window leaves there,
// what its apply or discard takes away, and what a stale or damaged file does.
#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "consultation/Pending.h"
#include "tests/summary/SummaryFixture.h"

namespace {

using namespace summarytest;
namespace fs = std::filesystem;
namespace pending = consultation::pending;

constexpr std::int64_t Hour = 3600000;
constexpr std::int64_t Now1 = 1'800'000'000'000;  // the wall clock of these tests

class PendingTest : public SummaryTest {
protected:
  void SetUp() override {
    SummaryTest::SetUp();
    pending::SetClock([this] { return Clock; });
  }
  void TearDown() override {
    pending::SetClock(nullptr);
    SummaryTest::TearDown();
  }
  std::vector<std::string> Kept() const {
    std::vector<std::string> ids;
    for (const auto& e : pending::List()) ids.push_back(e.TranID);
    return ids;
  }
  std::int64_t Clock = Now1;
};

struct TEndCase {
  std::string Name;
  std::string SummaryAnswer;
  std::function<void(TVornalTalvoxSpeech2TextSummarizeForm&)> Doctor;
  bool Kept;
};
void PrintTo(const TEndCase& c, std::ostream* os) { *os << c.Name; }

class PendingEndTest : public PendingTest, public ::testing::WithParamInterface<TEndCase> {};

TEST_P(PendingEndTest, OnlyAnApplyOfEverythingOrTheDoctorsDiscardTakesItAway) {
  const TEndCase& c = GetParam();
  OpenVisitScreen();
  Host.PostAnswers[SummaryPath] = {c.SummaryAnswer};
  Host.PostAnswers[OrigPath] = {OK};
  Host.PostAnswers[AddPath] = {OK};
  Doctor(c.Doctor);
  Open();
  EXPECT_EQ(Kept(), c.Kept ? std::vector<std::string>{TranID} : std::vector<std::string>{});
  if (c.Kept) {
#ifndef _WIN32  // on Windows the file lies in the user's own profile, whose folder rights keep others out
    EXPECT_EQ(fs::status(pending::File()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
#endif
    EXPECT_EQ(pending::List()[0].VN, VN);
    for (const auto& line : Host.Log) EXPECT_EQ(line.Text.find(Token), std::string::npos) << line.Text;
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Ends, PendingEndTest, ::testing::Values(
    TEndCase{"Applied", Completed(FourItems), [](auto& w) { w.cxButton2->Click(); }, false},
    TEndCase{"Discarded", Completed(FourItems), [](auto& w) { vcl::Headless().DialogAnswers = {vcl::mrYes}; w.cxButton1->Click(); }, false},
    TEndCase{"StayedAtTheQuestion", Completed(FourItems), [](auto& w) { vcl::Headless().DialogAnswers = {vcl::mrNo}; w.cxButton1->Click(); }, true},
    TEndCase{"KeptForLater", Completed(FourItems), [](auto& w) { w.cxButton3->Click(); }, true},
    TEndCase{"FetchFailed", R"({"status":"failed","message":"x"})", [](auto& w) { w.cxButton1->Click(); }, true}),
    [](const auto& info) { return info.param.Name; });
// clang-format on

TEST_F(PendingTest, AnEntryPastItsAgeIsDroppedWithALogLine) {
  consultation::TConsultation c(VN);
  c.TranID = "T-OLD";
  c.access_token = Token;
  pending::Keep(c);
  Clock += pending::MaxAgeHours * Hour + 1;
  c.TranID = "T-NEW";
  pending::Keep(c);
  EXPECT_EQ(Kept(), std::vector<std::string>{"T-NEW"});
  const auto log = Host.LogTexts("message");
  EXPECT_NE(std::find(log.begin(), log.end(), "pending:dropped txnID:T-OLD VN:" + VN + " after 72 h, older than 72 h"),
            log.end());
  EXPECT_EQ(Kept(), std::vector<std::string>{"T-NEW"}) << "gone from the file too";
}

TEST_F(PendingTest, AnEntryKeptAgainKeepsItsTimeAndTakesWhatWasWritten) {
  consultation::TConsultation c(VN);
  c.TranID = TranID;
  pending::Keep(c);
  Clock += Hour;
  c.Written.Diag = true;
  pending::Keep(c);
  const auto entries = pending::List();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].StoppedAtMs, Now1);
  EXPECT_TRUE(entries[0].Written.Diag);
  EXPECT_FALSE(entries[0].Written.CC);
}

TEST_F(PendingTest, ADamagedFileIsMovedAsideNotLost) {
  fs::create_directories(pending::File().parent_path());
  std::ofstream(pending::File(), std::ios::binary) << "{not json";
  EXPECT_TRUE(pending::List().empty());
  EXPECT_FALSE(fs::exists(pending::File()));
  bool aside = false;
  for (const auto& f : fs::directory_iterator(pending::File().parent_path()))
    aside |= f.path().filename().string().starts_with("VornalTalvoxPendingSummaries.json.corrupt-");
  EXPECT_TRUE(aside);
}

}  // namespace
