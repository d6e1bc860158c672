// The wait for the summary, through the reference host and the module's package against the
// sandbox: polls that get no usable answer (the services stopped, an empty body, a gateway's error
// page, plain text, an answer not in time) do not end a good consultation, and a summary with
// nothing in it is never reported as saved.
#include "tests/devhost/RoadFixture.h"

namespace {

using namespace devhosttest::road;

class SummaryWaitRoad : public RoadTest {
protected:
  void TearDown() override {
    ::unsetenv("VORNAL_TALVOX_CALL_DEADLINE_MS");
    RoadTest::TearDown();
  }
  // The default scenario with this test's doctor, and `patch` laid over it.
  void UseScenario(const json& patch) {
    json users = json::parse(devhosttest::ReadFile(fs::path(VORNAL_SANDBOX_SCENARIOS_DIR) / "default.json"))["users"];
    for (auto& user : users) user["password"] = Password;
    json scenario = {{"extends", "default"}, {"users", users}};
    scenario.merge_patch(patch);
    http::TRequest post;
    post.Method = "POST";
    post.Server = "127.0.0.1";
    post.Port = std::to_string(Sandbox->port());
    post.Path = "/_sandbox/scenario";
    post.Body = scenario.dump();
    post.ContentType = "application/json";
    post.CaFile = Sandbox->certificates().caFile.string();
    post.ReceiveTimeoutMs = 10000;
    ASSERT_EQ(http::Perform(post).Status, 200);
  }
  std::vector<std::string> SummaryBodies() const {
    std::vector<std::string> bodies;
    for (const auto& r : Account["requests"])
      if (std::string(r["url"]).ends_with("/talvox-api/vornal/v2/summary")) bodies.push_back(r["body"]);
    return bodies;
  }
  std::size_t LogLines(const std::string& part) const {
    const std::string log = devhosttest::ReadFile(Host->LogFile());
    std::size_t n = 0;
    for (auto at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
  }
  // What the doctor ends with: the sections written and both summaries stored, or the "no data"
  // error, the offer to fetch again, and nothing written.
  void ExpectTheConsultationEnds(bool applied) {
    const std::vector<std::string> bodies = SummaryBodies();
    ASSERT_FALSE(bodies.empty());
    for (const auto& body : bodies) EXPECT_EQ(body, bodies[0]) << "every poll sends the same request";
    ASSERT_EQ(Account["summary_windows"].size(), 1u);
    EXPECT_EQ(Account["summary_windows"][0]["apply_enabled"], applied);
    if (applied) {
      EXPECT_EQ(DialogTexts(), std::vector<std::string>{"บันทึกสำเร็จ!"});
      EXPECT_EQ(StoredEndpoints(), (std::vector<std::string>{"summaryOrig", "addSummary"}));
      EXPECT_EQ(Screen(VN1).CCTexts, std::vector<std::string>{"ไข้ ไอ เจ็บคอ 3 วัน (แก้ไข)"});
      EXPECT_FALSE(Host->Database().DiagText(VN1).value_or("").empty());
    } else {
      // Then the doctor is told the summary was not had and asked whether to fetch it again (no).
      const std::vector<std::string> dialogs = DialogTexts();
      ASSERT_EQ(dialogs.size(), 2u) << Account["dialogs"].dump(1);
      EXPECT_EQ(dialogs[0], "ไม่พบข้อมูล!!");
      EXPECT_TRUE(dialogs[1].starts_with("ยังไม่ได้รับสรุปข้อมูลการบันทึกเสียงของ VN " + std::string(VN1))) << dialogs[1];
      EXPECT_TRUE(StoredEndpoints().empty());
      EXPECT_TRUE(Screen(VN1).CCTexts.empty());
    }
    EXPECT_TRUE(Account["unhandled_errors"].empty()) << Account["unhandled_errors"].dump();
  }
};

constexpr const char* GivesUp = "wait 8000\nanalyse\nclose\n";

// --- the services stopped between the stop and the summary ----------------------------------------

class StoppedServicesRoadTest : public SummaryWaitRoad, public ::testing::WithParamInterface<int> {};

// The sandbox stops as soon as the recording is stopped and comes back after `refused` polls were
// refused at the connection.
TEST_P(StoppedServicesRoadTest, PollsRefusedWhileTheServicesAreDownAreFollowedByTheNext) {
  const int refused = GetParam();
  Start();
  int summaryFailures = 0;
  auto tokens = Host->OnPostAnswered;
  Host->OnPostAnswered = [&](const devhost::TPostRecord& p, const std::string& sent, const std::string& answer) {
    tokens(p, sent, answer);
    if (p.Path == "/talvox-api/vornal/stop-recorder") Sandbox->stop();
    if (p.Path == "/talvox-api/vornal/v2/summary" && p.Status == 0 && ++summaryFailures == refused) RestartSandbox();
  };
  const bool applied = refused < 3;
  Run(VN1, applied ? FullRoad : GivesUp);
  EXPECT_EQ(summaryFailures, refused);
  EXPECT_EQ(LogLines("talvox summary no usable answer ("), static_cast<std::size_t>(refused));
  EXPECT_EQ(LogLines("talvox summary no usable answer (" + std::to_string(refused) + " of 3):not JSON"), 1u);
  // Two "in_progress", then "completed", after the refused ones; nothing more after the third.
  EXPECT_EQ(SummaryBodies().size(), static_cast<std::size_t>(applied ? refused + 3 : 3));
  ExpectTheConsultationEnds(applied);
}

INSTANTIATE_TEST_SUITE_P(Refused, StoppedServicesRoadTest, ::testing::Values(1, 2, 3),
                         [](const auto& info) { return std::to_string(info.param) + "_times"; });

// --- answers that cannot be used, from a service that is up ----------------------------------------

struct TDroppedPoll {
  const char* Name;
  json Answer;  // the sandbox's answer kind for the dropped polls
  int Times;
  bool NotInTime;  // the answer comes after the call's deadline
};
void PrintTo(const TDroppedPoll& c, std::ostream* os) { *os << c.Name; }

class DroppedPollRoadTest : public SummaryWaitRoad, public ::testing::WithParamInterface<TDroppedPoll> {};

TEST_P(DroppedPollRoadTest, AFewPollsWithoutAUsableAnswerDoNotEndTheWait) {
  const TDroppedPoll& c = GetParam();
  if (c.NotInTime) ::setenv("VORNAL_TALVOX_CALL_DEADLINE_MS", "1500", 1);
  Start();
  json answer = c.Answer;
  answer["times"] = c.Times;
  UseScenario({{"endpoints", {{"v2/summary", json::array({answer})}}}});
  const bool applied = c.Times < 3;
  Run(VN1, applied ? FullRoad : GivesUp);
  EXPECT_EQ(LogLines("talvox summary no usable answer ("), static_cast<std::size_t>(c.Times));
  ExpectTheConsultationEnds(applied);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, DroppedPollRoadTest, ::testing::Values(
    TDroppedPoll{"empty_body_once", {{"kind", "empty_body"}}, 1, false},
    TDroppedPoll{"empty_body_twice", {{"kind", "empty_body"}}, 2, false},
    TDroppedPoll{"empty_body_three_times", {{"kind", "empty_body"}}, 3, false},
    TDroppedPoll{"gateway_error_page_once", {{"kind", "html_error"}, {"http_status", 502}}, 1, false},
    TDroppedPoll{"gateway_error_page_twice", {{"kind", "html_error"}, {"http_status", 504}}, 2, false},
    TDroppedPoll{"gateway_error_page_three_times", {{"kind", "html_error"}}, 3, false},
    TDroppedPoll{"plain_text_twice", {{"kind", "non_json"}, {"http_status", 503}}, 2, false},
    TDroppedPoll{"not_in_time_once", {{"kind", "delay"}, {"delay_ms", 4000}}, 1, true},
    TDroppedPoll{"not_in_time_three_times", {{"kind", "delay"}, {"delay_ms", 4000}}, 3, true}),
    [](const auto& info) { return std::string(info.param.Name); });
// clang-format on

// --- a summary with nothing in it ----------------------------------------------------------------------

struct TEmptySummary {
  const char* Name;
  json Sections;
  std::vector<std::string> Stored;  // a summary of four sections is still stored as delivered
};
void PrintTo(const TEmptySummary& c, std::ostream* os) { *os << c.Name; }

class EmptySummaryRoadTest : public SummaryWaitRoad, public ::testing::WithParamInterface<TEmptySummary> {};

TEST_P(EmptySummaryRoadTest, ApplyIsNotOfferedAndNothingIsReportedSaved) {
  const TEmptySummary& c = GetParam();
  Start();
  UseScenario({{"summary", {{"in_progress", 0}, {"sections", c.Sections}}}});
  EXPECT_FALSE(Run(VN1, "wait 8000\nanalyse\napply\n"));
  ASSERT_EQ(Account["failures"].size(), 1u);
  EXPECT_NE(std::string(Account["failures"][0]).find("the apply button is not usable now"), std::string::npos);
  ASSERT_EQ(Account["summary_windows"].size(), 1u);
  EXPECT_FALSE(Account["summary_windows"][0]["apply_enabled"]);
  for (const auto& text : DialogTexts()) EXPECT_EQ(text.find("บันทึกสำเร็จ!"), std::string::npos) << text;
  EXPECT_EQ(StoredEndpoints(), c.Stored);
  EXPECT_TRUE(Screen(VN1).CCTexts.empty());
  EXPECT_TRUE(Host->Database().DiagText(VN1).value_or("").empty());
}

INSTANTIATE_TEST_SUITE_P(Table, EmptySummaryRoadTest,
                         ::testing::Values(TEmptySummary{"no_sections", json::array(), {}},
                                           TEmptySummary{
                                               "every_section_empty_or_dash",
                                               json::parse(R"([{"cc":"-"},{"hpi":" "},{"diag":"-"},{"note":""}])"),
                                               {"summaryOrig"}}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The doctor fills an empty summary by hand: apply is offered once a section holds text.
TEST_F(SummaryWaitRoad, AnEmptySummaryFilledByTheDoctorIsApplied) {
  Start();
  UseScenario(
      {{"summary",
        {{"in_progress", 0}, {"sections", json::parse(R"([{"cc":"-"},{"hpi":""},{"diag":"-"},{"note":"-"}])")}}}});
  ASSERT_TRUE(Run(VN1, "wait 8000\nanalyse\nedit cc ไข้ 2 วัน\napply\n")) << Account["failures"].dump();
  EXPECT_EQ(DialogTexts(), std::vector<std::string>{"บันทึกสำเร็จ!"});
  EXPECT_EQ(Screen(VN1).CCTexts, std::vector<std::string>{"ไข้ 2 วัน"});
}

}  // namespace
