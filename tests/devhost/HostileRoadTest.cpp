// The road through the reference host and the module's package against services that answer badly
// on purpose (the sandbox's hostile scenarios): what the doctor sees, what is logged, what is
// written, and (the fixture's scan after each test) no piece of any secret anywhere.
#include <algorithm>
#include <chrono>
#include <sstream>

#include "tests/devhost/RoadFixture.h"

namespace {

using namespace devhosttest::road;

constexpr const char* Soon = "wait 1000\n";
constexpr const char* Analyse = "wait 8000\nanalyse\n";
constexpr const char* AnalyseThenClose = "wait 8000\nanalyse\nclose\n";

class HostileRoad : public RoadTest {
protected:
  void TearDown() override {
    ::unsetenv("VORNAL_TALVOX_CALL_DEADLINE_MS");
    RoadTest::TearDown();
  }
  std::string Shown() const {
    std::string all;
    for (const auto& a : Account["alerts"]) all += std::string(a["title"]) + "\n" + std::string(a["message"]) + "\n";
    for (const auto& d : Account["dialogs"]) all += std::string(d["text"]) + "\n";
    return all;
  }
  std::string Log() const { return devhosttest::ReadFile(Host->LogFile()); }
  void ExpectEveryMessageSaysSomething() const {
    for (const auto& a : Account["alerts"]) EXPECT_NE(a["message"], "") << a.dump();
    for (const auto& d : Account["dialogs"]) EXPECT_NE(d["text"], "") << d.dump();
    EXPECT_EQ(Shown().find('\0'), std::string::npos) << "a NUL cuts what a dialog or an alert shows";
    EXPECT_TRUE(Account["unhandled_errors"].empty()) << Account["unhandled_errors"].dump();
  }
  void ExpectWritten(bool written) {
    EXPECT_EQ(!Screen(VN1).CCTexts.empty(), written);
    EXPECT_EQ(!Host->Database().DiagText(VN1)->empty(), written);
  }
};

struct THostileRoad {
  const char* Name;
  const char* Scenario;
  const char* Script;
  std::vector<std::string> Alerts;  // titles, in order
  const char* Shown;                // part of what an alert or dialog says
  const char* Logged;               // part of the host's log
  std::vector<std::string> Stored;  // summaries the sandbox took
  bool Written;                     // the visit screen and the diagnosis got the sections
};

void PrintTo(const THostileRoad& road, std::ostream* os) { *os << road.Name; }

class HostileRoadTest : public HostileRoad, public ::testing::WithParamInterface<THostileRoad> {};

TEST_P(HostileRoadTest, TheDoctorIsToldWhatHappenedAndNothingIsWrittenThatShouldNotBe) {
  const THostileRoad& road = GetParam();
  Start(road.Scenario);
  EXPECT_TRUE(Run(VN1, road.Script)) << Account["failures"].dump();
  EXPECT_EQ(AlertTitles(), road.Alerts) << Account["alerts"].dump();
  EXPECT_NE(Shown().find(road.Shown), std::string::npos) << Shown();
  EXPECT_NE(Log().find(road.Logged), std::string::npos) << Log();
  EXPECT_EQ(StoredEndpoints(), road.Stored);
  ExpectWritten(road.Written);
  ExpectEveryMessageSaysSomething();
}

const std::vector<std::string> Both = {"summaryOrig", "addSummary"};
const std::string Url = "Talvox Server";
const std::string Screen_ = "Talvox Server ! [recorder-screen]";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, HostileRoadTest,
    ::testing::Values(
        // Secrets echoed under other names, in other letter case, escaped or percent-encoded.
        THostileRoad{"token_echo_everywhere", "hostile-token-echo", FullRoad, {}, "บันทึกสำเร็จ!",
                     R"("token":"***","Session_Copy":"***","note":"issued ***")", Both, true},
        THostileRoad{"echo_in_getTxnID_alert", "hostile-echo-getTxnID", Soon, {"CRV Server ! [getTxnID]"},
                     R"("secret":"***","key":"***")", R"(getTxnID response:{"message")", {}, false},
        THostileRoad{"echo_in_recorder_screen_alert", "hostile-echo-recorder-screen", Soon, {Screen_, Url},
                     R"("key":"***","token":"***")", R"(recorder-screen:response:{"message")", {}, false},
        THostileRoad{"echo_in_stop_dialog", "hostile-echo-stop-recorder", Analyse, {}, R"({"error":"stopped for ***","key":"***"})",
                     "stop-recorder:reponse :", {}, false},
        // The dialog tells the status and message in words; the answer with its echoes, masked, is logged.
        THostileRoad{"echo_in_summary_dialog", "hostile-echo-summary", AnalyseThenClose, {},
                     "ไม่ได้รับสรุปข้อมูลจาก Talvox Server: สถานะ \"failed\" — ไม่สำเร็จ",
                     R"("VORNAL_TOKEN_ECHO":"***","k":"***")", {}, false},
        // Bytes after the value.
        THostileRoad{"trailing_bytes_getTxnID", "hostile-trailing-bytes-getTxnID", Soon, {"CRV Server ! [getTxnID]"},
                     "พบปัญหาการเชื่อมต่อ CRV Server ! [getTxnID]:{\"status\":\"OK\",\"message\":\"success\",\"result\":{\"txnID\":"
                     "\"00000000-0000-4000-8000-000000000000\",\"vornal_token\":\"***\"}}\uFFFDgarbage",
                     "getTxnID response:", {}, false},
        THostileRoad{"trailing_bytes_summary", "hostile-trailing-bytes-summary", AnalyseThenClose, {}, "ไม่พบข้อมูล!!",
                     "response talvox summary:", {}, false},
        // Recording page addresses that are not an https page of a host.
        THostileRoad{"web_url_javascript", "hostile-web-url-javascript", Soon, {Url}, "invalid url!",
                     "invalid url:web_url is not an absolute https URL", {}, false},
        THostileRoad{"web_url_file", "hostile-web-url-file", Soon, {Url}, "invalid url!",
                     "invalid url:web_url is not an absolute https URL", {}, false},
        THostileRoad{"web_url_http", "hostile-web-url-http", Soon, {Url}, "invalid url!",
                     "invalid url:web_url is not an absolute https URL", {}, false},
        THostileRoad{"web_url_user_info", "hostile-web-url-user-info", Soon, {Url}, "invalid url!",
                     "invalid url:web_url carries user info", {}, false},
        THostileRoad{"web_url_no_host", "hostile-web-url-no-host", Soon, {Url}, "invalid url!",
                     "invalid url:web_url has no host", {}, false},
        THostileRoad{"web_url_not_a_string", "hostile-web-url-not-a-string", Soon, {Url}, "invalid url!",
                     "invalid url:web_url is not a string", {}, false},
        // Statuses of the wrong type, without a message.
        THostileRoad{"status_number_getTxnID", "hostile-status-type-getTxnID", Soon, {"CRV Server ! [getTxnID]"},
                     "ตอบกลับสถานะที่อ่านไม่ได้", R"(getTxnID response:{"status":1})", {}, false},
        THostileRoad{"status_boolean_recorder_screen", "hostile-status-type-recorder-screen", Soon, {Screen_, Url},
                     "ตอบกลับสถานะที่อ่านไม่ได้", R"(recorder-screen:response:{"status":true})", {}, false},
        THostileRoad{"status_array_summary", "hostile-status-type-summary", AnalyseThenClose, {},
                     "ไม่ได้รับสรุปข้อมูลจาก Talvox Server: คำตอบมีสถานะที่อ่านไม่ได้ โดยไม่มีข้อความแจ้ง",
                     R"(response talvox summary:{"status":["completed"]})", {}, false},
        THostileRoad{"status_object_summaryOrig", "hostile-status-type-summaryOrig", FullRoad,
                     {"CRV Server ! [summaryOriginal]"}, "ตอบกลับสถานะที่อ่านไม่ได้", R"(summaryOrig response:{"status":{"ok":1}})",
                     {"addSummary"}, true},
        THostileRoad{"status_null_addSummary", "hostile-status-type-addSummary", FullRoad, {"CRV Server ! [addSummary]"},
                     "ตอบกลับสถานะที่อ่านไม่ได้", R"(addSummary response:{"status":null})", {"summaryOrig"}, true},
        // Empty bodies.
        THostileRoad{"empty_profile", "hostile-empty-profile", Soon, {"CRV Server ! [Auth]"},
                     "ไม่ได้รับคำตอบจาก provider.vornal.test", "provider profile:", {}, false},
        THostileRoad{"empty_recorder_screen", "hostile-empty-recorder-screen", Soon, {Screen_, Url},
                     "ไม่ได้รับคำตอบจาก api.talvox.test", "recorder-screen:response:", {}, false},
        THostileRoad{"empty_stop_recorder", "hostile-empty-stop-recorder", Analyse, {}, "ไม่ได้รับคำตอบจาก api.talvox.test",
                     "stop-recorder:reponse :", {}, false},
        THostileRoad{"empty_summaryOrig", "hostile-empty-summaryOrig", FullRoad, {"CRV Server ! [summaryOriginal]"},
                     "ไม่ได้รับคำตอบจาก api.carivo.test", "summaryOrig response:", {"addSummary"}, true},
        THostileRoad{"empty_addSummary", "hostile-empty-addSummary", FullRoad, {"CRV Server ! [addSummary]"},
                     "ไม่ได้รับคำตอบจาก api.carivo.test", "addSummary response:", {"summaryOrig"}, true}),
    [](const auto& info) { return std::string(info.param.Name); });
// clang-format on

// --- answers that trickle: one byte every two seconds, for ever ------------------------------------

struct TTrickleRoad {
  const char* Name;
  const char* Scenario;
  const char* Path;  // the endpoint that trickles
  const char* Script;
  const char* Shown;
  std::vector<std::string> Stored;
  bool Written;
};

void PrintTo(const TTrickleRoad& road, std::ostream* os) { *os << road.Name; }

class TrickleRoadTest : public HostileRoad, public ::testing::WithParamInterface<TTrickleRoad> {};

constexpr int DeadlineMs = 1500;

TEST_P(TrickleRoadTest, EachCallEndsByItsDeadline) {
  const TTrickleRoad& road = GetParam();
  ::setenv("VORNAL_TALVOX_CALL_DEADLINE_MS", std::to_string(DeadlineMs).c_str(), 1);
  Start(road.Scenario);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(Run(VN1, road.Script)) << Account["failures"].dump();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);

  std::size_t calls = 0;
  const json journal = Control("/_sandbox/journal");
  for (const auto& e : journal["entries"]) calls += e["path"] == road.Path;
  ASSERT_GE(calls, 1u);
  // Each trickling call is cut at its deadline; the rest of the road is loopback work on the
  // virtual clock. The margin is generous: a loaded machine, a sanitizer build.
  EXPECT_LT(elapsed.count(), static_cast<long>(calls) * DeadlineMs + 5000) << calls << " trickling calls";
  std::printf("%s: %zu trickling call(s), the road took %lld ms\n", road.Name, calls,
              static_cast<long long>(elapsed.count()));

  EXPECT_NE(Shown().find(road.Shown), std::string::npos) << Shown();
  EXPECT_NE(Log().find("within " + std::to_string(DeadlineMs) + " ms"), std::string::npos) << Log();
  EXPECT_EQ(StoredEndpoints(), road.Stored);
  ExpectWritten(road.Written);
  ExpectEveryMessageSaysSomething();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, TrickleRoadTest,
    ::testing::Values(
        TTrickleRoad{"profile", "hostile-trickle-profile", "/api/v1/services/profile", Soon,
                     "provider.vornal.test ไม่ตอบภายในเวลาที่กำหนด", {}, false},
        TTrickleRoad{"getTxnID", "hostile-trickle-getTxnID", "/tlx/vornal/getTxnID", Soon,
                     "api.carivo.test ไม่ตอบภายในเวลาที่กำหนด", {}, false},
        TTrickleRoad{"recorder_screen", "hostile-trickle-recorder-screen", "/talvox-api/vornal/recorder-screen", Soon,
                     "api.talvox.test ไม่ตอบภายในเวลาที่กำหนด", {}, false},
        TTrickleRoad{"stop_recorder", "hostile-trickle-stop-recorder", "/talvox-api/vornal/stop-recorder", Analyse,
                     "api.talvox.test ไม่ตอบภายในเวลาที่กำหนด", {}, false},
        // An answer that does not come whole is not valid: the fetch's "no data" message.
        TTrickleRoad{"summary", "hostile-trickle-summary", "/talvox-api/vornal/v2/summary", AnalyseThenClose,
                     "ไม่พบข้อมูล!!", {}, false},
        // The service took the report, but its answer never came whole: the report waits in the
        // outbox for its next try, and the apply does not wait on it a second time.
        TTrickleRoad{"summaryOrig", "hostile-trickle-summaryOrig", "/tlx/vornal/summaryOrig", FullRoad,
                     "api.carivo.test ไม่ตอบภายในเวลาที่กำหนด", {"summaryOrig", "addSummary"}, true}),
    [](const auto& info) { return std::string(info.param.Name); });
// clang-format on

// --- log lines that never grow with the summary ------------------------------------------------------

// A consultation on the default scenario with `changes` laid over it.
class ScenarioRoad : public HostileRoad {
protected:
  void StartWith(json changes) {
    Start();
    json users = json::parse(devhosttest::ReadFile(fs::path(VORNAL_SANDBOX_SCENARIOS_DIR) / "default.json"))["users"];
    for (auto& user : users) user["password"] = Password;
    json scenario = {{"extends", "default"}, {"users", users}};
    scenario.update(changes);
    http::TRequest post;
    post.Method = "POST";
    post.Server = "127.0.0.1";
    post.Port = std::to_string(Sandbox->port());
    post.Path = "/_sandbox/scenario";
    post.Body = scenario.dump();
    post.ContentType = "application/json";
    post.CaFile = Sandbox->certificates().caFile.string();
    post.ReceiveTimeoutMs = 10000;
    EXPECT_EQ(http::Perform(post).Status, 200);
  }
};

// A consultation whose chief complaint is `cc`; returns the lines of the host's log.
class LogLineRoad : public ScenarioRoad {
protected:
  std::vector<std::string> RunWithChiefComplaint(const std::string& cc) {
    StartWith({{"summary",
                {{"in_progress", 0}, {"sections", {{{"cc", cc}}, {{"hpi", "h"}}, {{"diag", "d"}}, {{"note", "n"}}}}}}});
    EXPECT_TRUE(Run(VN1, FullRoad)) << Account["failures"].dump();
    EXPECT_EQ(StoredEndpoints(), (std::vector<std::string>{"summaryOrig", "addSummary"}));
    std::vector<std::string> lines;
    std::istringstream log(Log());
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
  }
  static std::string Repeat(std::string_view piece, std::size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += piece;
    return text;
  }
};

// A completed summary with an empty list: the doctor is told there is no data, nothing is reported.
TEST_F(ScenarioRoad, AnEmptySummaryListSaysNoDataFound) {
  StartWith({{"summary", {{"in_progress", 0}, {"sections", json::array()}}}});
  ASSERT_TRUE(Run(VN1, AnalyseThenClose)) << Account["failures"].dump();
  ASSERT_FALSE(Account["dialogs"].empty()) << Account.dump(2);
  EXPECT_EQ(Account["dialogs"][0]["text"], "ไม่พบข้อมูล!!");
  EXPECT_TRUE(StoredEndpoints().empty());
  ExpectWritten(false);
  ExpectEveryMessageSaysSomething();
}

// Sections named in another order, one with a label nobody here chose: each named text reaches its
// own place in the host, the unknown one none, and the doctor is told which before applying.
TEST_F(ScenarioRoad, AnUnknownLabelPutsNoSectionInAnothersPlace) {
  StartWith(
      {{"summary",
        {{"in_progress", 0},
         {"sections", {{{"hpi", "ไอ 2 วัน"}}, {{"cc", "ไข้"}}, {{"diag", "J00"}}, {{"doctor_note", "นัด 1 สัปดาห์"}}}}}}});
  ASSERT_TRUE(Run(VN1, "wait 8000\nanalyse\napply\n")) << Account["failures"].dump();
  ASSERT_FALSE(Account["dialogs"].empty());
  const std::string warning = Account["dialogs"][0]["text"];
  EXPECT_NE(warning.find("- รายการที่ 4: หัวข้อ \"doctor_note\" ไม่ตรงกับส่วนใดของสรุป: นัด 1 สัปดาห์"), std::string::npos)
      << warning;
  EXPECT_EQ(Screen(VN1).CCTexts, std::vector<std::string>{"ไข้"});
  EXPECT_EQ(Screen(VN1).HPITexts, std::vector<std::string>{"ไอ 2 วัน"});
  EXPECT_EQ(Host->Database().DiagText(VN1).value_or(""), "J00");
  EXPECT_EQ(StoredEndpoints(), std::vector<std::string>{"addSummary"}) << "not all four sections: no summaryOrig";
  EXPECT_NE(Log().find(R"(ExtractValuesFromJSONArray not placed:item 3 {"doctor_note":"นัด 1 สัปดาห์"})"),
            std::string::npos);
  ExpectEveryMessageSaysSomething();
}

// --- answers of the exchange pushes as large as the summary they store --------------------------------

// A service that echoes the stored document in its answer: 200 KB is an OK like any other, not a
// failed push.
TEST_F(ScenarioRoad, APushAnswerOfTwoHundredKilobytesIsAnOk) {
  const json echo = {{"status", "OK"}, {"message", "stored"}, {"document", std::string(200u << 10, 'x')}};
  json endpoints = json::object();
  for (const char* push : {"summaryOrig", "addSummary"})
    endpoints[push] = json::array({{{"kind", "normal"}, {"extra", echo}, {"times", "always"}}});
  StartWith({{"endpoints", endpoints}});
  ASSERT_TRUE(Run(VN1, FullRoad)) << Account["failures"].dump();
  EXPECT_EQ(StoredEndpoints(), (std::vector<std::string>{"summaryOrig", "addSummary"}));
  EXPECT_TRUE(Account["alerts"].empty()) << Account["alerts"].dump();
  ASSERT_FALSE(Account["dialogs"].empty());
  EXPECT_EQ(Account["dialogs"].back()["text"], "บันทึกสำเร็จ!");
  const std::string log = Log();
  EXPECT_NE(log.find("summaryOrig:done"), std::string::npos);
  EXPECT_NE(log.find("addSummary:done"), std::string::npos);
  EXPECT_EQ(log.find("outbox:kept"), std::string::npos);
  ExpectWritten(true);
}

TEST_F(LogLineRoad, AnOrdinaryThaiSummaryIsLoggedWhole) {
  // About 1,600 Thai characters: some 4,800 bytes of UTF-8, an ordinary consultation.
  const auto characters = [](const std::string& s) {
    return std::count_if(s.begin(), s.end(), [](unsigned char c) { return (c & 0xC0) != 0x80; });
  };
  std::string cc;
  while (characters(cc) < 1600) cc += "ผู้ป่วยมีไข้ ไอ เจ็บคอ ";
  std::size_t summaryLines = 0;
  for (const auto& line : RunWithChiefComplaint(cc)) {
    if (line.find("response talvox summary:") == std::string::npos) continue;
    ++summaryLines;
    EXPECT_NE(line.find(cc), std::string::npos) << "the whole text, as the service sent it";
    EXPECT_EQ(line.find("[xxh128 "), std::string::npos);
  }
  EXPECT_EQ(summaryLines, 1u);
}

struct TLongLogRoad {
  const char* Name;
  std::size_t Bytes;
};
void PrintTo(const TLongLogRoad& road, std::ostream* os) { *os << road.Name; }

class LongLogLineRoad : public LogLineRoad, public ::testing::WithParamInterface<TLongLogRoad> {};

TEST_P(LongLogLineRoad, EveryLineIsBoundedAndTheSummaryLineEndsWithItsSizeAndDigest) {
  const std::string big = Repeat("ผู้ป่วยไข้ ไอ เจ็บคอ ", GetParam().Bytes);
  std::size_t longest = 0, bounded = 0;
  for (const auto& line : RunWithChiefComplaint(big)) {
    longest = std::max(longest, line.size());
    if (line.find("response talvox summary:") == std::string::npos) continue;
    ++bounded;
    // ... "[xxh128 <32 hex>, <size> bytes]": the size of the whole answer, more than the section.
    ASSERT_TRUE(line.ends_with(" bytes]")) << line.substr(0, 200);
    EXPECT_NE(line.find(" ...[xxh128 "), std::string::npos);
    const std::size_t comma = line.rfind(", ");
    EXPECT_GT(std::stoull(line.substr(comma + 2)), big.size());
  }
  EXPECT_EQ(bounded, 1u);
  // The module's bound (1 MiB) plus the host's time stamp and level, and the digest.
  EXPECT_LT(longest, (1u << 20) + 200u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LongLogLineRoad,
                         // Past the log line's bound, up to the answer's cap (2 MiB).
                         ::testing::Values(TLongLogRoad{"OneAndAHalfMegabytes", 3u << 19},
                                           TLongLogRoad{"JustUnderTheAnswerCap", (2u << 20) - (8u << 10)}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
