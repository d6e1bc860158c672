// A consultation stopped at the service is never lost after the stop: a fetch that failed can be
// tried again, a summary the host closed on is offered at its next start, and an apply that could
// write only part of it is finished later; each section reaches the visit once.
#include "tests/devhost/RoadFixture.h"

namespace {

using namespace devhosttest::road;

class PendingRoadTest : public RoadTest {
protected:
  fs::path PendingFile() const { return Dir.Path() / "config" / "Vornal" / "VornalTalvoxPendingSummaries.json"; }
  json Pending() const { return json::parse(devhosttest::ReadFile(PendingFile()), nullptr, false); }

  // The host ends and starts again on the same data, the module with it.
  void RestartHost() {
    Host.reset();
    auto& host = StartHost();
    host.OnPostAnswered = [this](const devhost::TPostRecord&, const std::string&, const std::string& answer) {
      CollectTokens(json::parse(answer, nullptr, false), Tokens);
    };
    host.LoadModule(VORNAL_PACKAGE_PATH);
  }

  // The sections as the service made them.
  json Sections() { return Control("/_sandbox/scenario")["document"]["summary"]["sections"]; }

  // Each section of the service's summary reached the visit once.
  void ExpectEachSectionWrittenOnce() {
    const json sections = Sections();
    EXPECT_EQ(Screen(VN1).CCTexts, std::vector<std::string>{std::string(sections[0]["cc"])});
    EXPECT_EQ(Screen(VN1).HPITexts,
              std::vector<std::string>{std::string(sections[1]["hpi"]) + "\n\r" + std::string(sections[3]["note"])});
    EXPECT_EQ(Host->Database().DiagText(VN1), std::string(sections[2]["diag"]));
  }
};

TEST_F(PendingRoadTest, AFetchThatFailedIsToldAndFetchedAgainAtTheDoctorsWord) {
  Start("summary-fails-once");
  ASSERT_TRUE(Run(VN1,
                  "wait 8000\n"
                  "analyse\n"
                  "answer yes\n"  // to the question after the window of the failed fetch
                  "close\n"
                  "apply\n"))
      << Account["failures"].dump();

  const std::vector<std::string> dialogs = DialogTexts();
  ASSERT_EQ(dialogs.size(), 3u) << Account["dialogs"].dump(1);
  EXPECT_NE(dialogs[0].find("สรุปผลไม่สำเร็จชั่วคราว"), std::string::npos) << "the service's answer" << dialogs[0];
  EXPECT_TRUE(dialogs[1].starts_with("ยังไม่ได้รับสรุปข้อมูลการบันทึกเสียงของ VN " + std::string(VN1) + " จาก Talvox Server"))
      << dialogs[1];
  EXPECT_EQ(Account["dialogs"][1]["answer"], "Yes");
  EXPECT_EQ(dialogs[2], "บันทึกสำเร็จ!");
  ASSERT_EQ(Account["summary_windows"].size(), 2u);
  EXPECT_FALSE(Account["summary_windows"][0]["apply_enabled"]);
  EXPECT_TRUE(Account["summary_windows"][1]["apply_enabled"]);
  ExpectEachSectionWrittenOnce();
  EXPECT_EQ(StoredEndpoints(), (std::vector<std::string>{"summaryOrig", "addSummary"}));
  EXPECT_FALSE(fs::exists(PendingFile())) << "applied: nothing is left pending";
}

TEST_F(PendingRoadTest, AFetchThatFailedCanBeTriedAgainFromTheRecordingWindow) {
  Start("summary-fails-once");
  ASSERT_TRUE(Run(VN1, "wait 8000\nanalyse\nclose\n")) << Account["failures"].dump();
  ASSERT_TRUE(fs::exists(PendingFile()));
  // The doctor said not now: the analyse button fetches it again.
  ASSERT_TRUE(Run(ParseScript("analyse\napply\n"))) << Account["failures"].dump();
  ExpectEachSectionWrittenOnce();
  EXPECT_FALSE(fs::exists(PendingFile()));
}

TEST_F(PendingRoadTest, TheHostClosedDuringTheWaitOffersTheSummaryAtItsNextStartAndOneApplyWritesEachSectionOnce) {
  Start();
  bool keptDuringTheWait = false;
  auto tokens = Host->OnPostAnswered;
  Host->OnPostAnswered = [&](const devhost::TPostRecord& p, const std::string& sent, const std::string& answer) {
    tokens(p, sent, answer);
    // A host that ends now (closed, or killed) leaves the recording stopped at the service.
    if (p.Path == "/talvox-api/vornal/v2/summary") keptDuringTheWait = keptDuringTheWait || fs::exists(PendingFile());
  };
  // The summary window's loop ends as the host's does when its main window is closed: no step of
  // the doctor's is left for it, and the question it asks goes unanswered.
  ASSERT_TRUE(Run(VN1, "wait 8000\nanalyse\n")) << Account["failures"].dump();
  EXPECT_TRUE(keptDuringTheWait);
  EXPECT_TRUE(Screen(VN1).CCTexts.empty());
  ASSERT_TRUE(fs::exists(PendingFile()));
  EXPECT_EQ(fs::status(PendingFile()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const json kept = Pending();
  ASSERT_EQ(kept["entries"].size(), 1u);
  EXPECT_EQ(kept["entries"][0]["vn"], VN1);

  RestartHost();
  ASSERT_TRUE(Run(ParseScript(std::string("screen ") + VN1 + "\nanswer yes\nwait 100\napply\n")))
      << Account["failures"].dump() << Account["dialogs"].dump(1) << Account["requests"].dump(1);
  ASSERT_GE(DialogTexts().size(), 1u);
  EXPECT_TRUE(DialogTexts()[0].starts_with("มีสรุปการบันทึกเสียงที่ยังไม่ได้นำไปใช้ของ VN " + std::string(VN1)))
      << DialogTexts()[0];
  EXPECT_EQ(DialogTexts().back(), "บันทึกสำเร็จ!");
  ExpectEachSectionWrittenOnce();
  EXPECT_FALSE(fs::exists(PendingFile()));

  // Nothing is offered again.
  const std::size_t dialogs = DialogTexts().size();
  RestartHost();
  ASSERT_TRUE(Run(ParseScript("wait 100\n"))) << Account["failures"].dump();
  EXPECT_EQ(DialogTexts().size(), dialogs) << Account["dialogs"].dump(1);
}

// The service no longer takes the recording's token (it ran out meanwhile): the pending summary
// cannot be had any more, the doctor is told so in words and may let it go.
TEST_F(PendingRoadTest, AServiceThatNoLongerKnowsTheRecordingIsToldAndThePendingSummaryCanBeLetGo) {
  Start();
  ASSERT_TRUE(Run(VN1, "wait 8000\nanalyse\n")) << Account["failures"].dump();
  ASSERT_TRUE(fs::exists(PendingFile()));
  json kept = Pending();
  kept["entries"][0]["token"] = devhosttest::road::Secret(32);
  Tokens.push_back(kept["entries"][0]["token"]);
  std::ofstream(PendingFile(), std::ios::binary | std::ios::trunc) << kept.dump();

  RestartHost();
  const std::size_t before = DialogTexts().size();
  ASSERT_TRUE(Run(ParseScript("answer yes\nanswer ok\nanswer no\nanswer yes\nwait 100\n")))
      << Account["failures"].dump() << Account["dialogs"].dump(1);
  std::vector<std::string> dialogs = DialogTexts();
  dialogs.erase(dialogs.begin(), dialogs.begin() + static_cast<std::ptrdiff_t>(before));
  ASSERT_EQ(dialogs.size(), 4u) << Account["dialogs"].dump(1);
  EXPECT_TRUE(dialogs[0].starts_with("มีสรุปการบันทึกเสียงที่ยังไม่ได้นำไปใช้")) << dialogs[0];
  EXPECT_NE(dialogs[1].find("do not belong together"), std::string::npos) << "the service's answer: " << dialogs[1];
  EXPECT_NE(dialogs[2].find("Talvox Server อาจไม่รู้จักรายการหรือโทเคนของการบันทึกเสียงนี้แล้ว"), std::string::npos) << dialogs[2];
  EXPECT_TRUE(dialogs[3].starts_with("ต้องการลบการบันทึกเสียงของ VN " + std::string(VN1))) << dialogs[3];
  EXPECT_FALSE(fs::exists(PendingFile())) << "let go at the doctor's word";
  EXPECT_EQ(Host->Database().DiagText(VN1).value_or(""), "") << "nothing was written";
}

TEST_F(PendingRoadTest, APartialApplyIsKeptForLaterAndTheRestIsAppliedOnceTheVisitScreenIsOpen) {
  Start();
  ASSERT_TRUE(Run(VN1, "wait 8000\n")) << Account["failures"].dump();
  Host->CloseVisitScreen(*Host->FindVisitScreen(VN1));  // the doctor closed the visit's screen meanwhile
  ASSERT_TRUE(Run(ParseScript("analyse\napply\nkeep\n"))) << Account["failures"].dump();
  ASSERT_EQ(DialogTexts().size(), 1u) << Account["dialogs"].dump(1);
  EXPECT_TRUE(DialogTexts()[0].starts_with("บันทึกข้อมูลได้ไม่ครบ")) << DialogTexts()[0];
  const std::string diag = Sections()[2]["diag"];
  EXPECT_EQ(Host->Database().DiagText(VN1), diag) << "the diagnosis text is written at the first apply";
  const json kept = Pending();
  ASSERT_EQ(kept["entries"].size(), 1u);
  EXPECT_EQ(kept["entries"][0]["written"], json({{"cc", false}, {"hpi", false}, {"note", false}, {"diag", true}}));

  // The visit's screen is opened again with the next recording of the visit, which offers the rest.
  ASSERT_TRUE(Run(ParseScript(std::string("answer yes\nopen ") + VN1 + "\napply\n"))) << Account["failures"].dump();
  ASSERT_EQ(Account["summary_windows"].size(), 1u);
  EXPECT_EQ(Account["summary_windows"][0]["Label1"], "นำไปใช้แล้ว: Diagtext");
  EXPECT_EQ(DialogTexts().back(), "บันทึกสำเร็จ!");
  ExpectEachSectionWrittenOnce();
  EXPECT_FALSE(fs::exists(PendingFile()));
}

}  // namespace
