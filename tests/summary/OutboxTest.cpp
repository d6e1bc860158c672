// The outbox of the exchange pushes: what a failed push leaves in the user's configuration folder,
// how it is sent again, and what a damaged or stale outbox file does.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/http/Http.h"
#include "remote/Outbox.h"
#include "tests/summary/SummaryFixture.h"

namespace {

using namespace summarytest;
namespace fs = std::filesystem;
namespace outbox = remote::outbox;
using ojson = nlohmann::ordered_json;

// One hour in milliseconds, the unit of queued_at_ms and of RunFor: 60 * 60 * 1000.
constexpr std::int64_t Hour = 3600000;
constexpr std::int64_t Now1 = 1'800'000'000'000;  // the wall clock of these tests
// The closing message when a push was kept: Saved, then a second line saying that the report could
// not be sent yet and will be sent again automatically. The tests compare the whole dialogue text,
// so the wording here and in the window must change together.
const std::string Waits = Saved + "\r\nยังส่งรายงานสรุปไปยัง CRV Server ไม่สำเร็จ ระบบเก็บรายงานไว้และจะส่งให้อีกครั้งโดยอัตโนมัติ";
// What applying FourItems unchanged yields. It holds escaped quotes and a backslash, so comparing
// a kept or resent request with it also shows that escaping survives the trip through the file.
const std::string Applied =
    R"({"summary":[{"cc":"ไข้ 3 วัน"},{"hpi":"ไอ \"แห้ง\""},{"diag":"J00"},{"note":"นัด 1\\ สัปดาห์"}]})";

// Binary mode keeps the bytes as they are, which the comparison of a damaged file with its copy
// needs. A file that cannot be opened reads as empty text.
std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class OutboxTest : public SummaryTest {
protected:
  // The clock lambda reads the Clock member through this, so a test that adds to Clock moves the
  // outbox's time without setting the clock again.
  void SetUp() override {
    SummaryTest::SetUp();
    OpenVisitScreen();
    outbox::SetClock([this] { return Clock; });
  }
  // The outbox is stopped while its clock is still set, and the clock is then removed because its
  // lambda points into this fixture, which is about to be destroyed.
  void TearDown() override {
    outbox::Stop();
    outbox::SetClock(nullptr);
    SummaryTest::TearDown();
  }

  // The summary arrives, its original is delivered, and the doctor applies it unchanged.
  void ApplyWith(const std::string& addSummaryAnswer, const std::string& origAnswer = OK) {
    // The summary answer is replaced on each call, while the two push answers are added behind
    // whatever the test has already listed for their paths. The click is registered before Open,
    // since callers look at the results as soon as Open returns.
    Host.PostAnswers[SummaryPath] = {Completed(FourItems)};
    Host.PostAnswers[OrigPath].push_back(origAnswer);
    Host.PostAnswers[AddPath].push_back(addSummaryAnswer);
    Doctor([](TVornalTalvoxSpeech2TextSummarizeForm& w) { w.cxButton2->Click(); });
    Open();
  }

  // An ordered_json keeps the keys in file order, so a request can be dumped and compared with the
  // posted text. Parsing throws when the file is absent or damaged, so a test checks that the file
  // exists or that entries are left.
  ojson Kept() const { return ojson::parse(ReadAll(outbox::File())); }
  // The endpoints in file order, which is also the order of sending. A missing file counts as
  // nothing kept, because the outbox removes its file once the last push is gone.
  std::vector<std::string> KeptEndpoints() const {
    std::vector<std::string> endpoints;
    if (!fs::exists(outbox::File())) return endpoints;
    const ojson kept = Kept();
    for (const auto& e : kept["entries"]) endpoints.push_back(e["endpoint"]);
    return endpoints;
  }
  std::vector<std::string> LogSince(std::size_t from) const {
    std::vector<std::string> lines;
    for (std::size_t i = from; i < Host.Log.size(); ++i) lines.push_back(Host.Log[i].Text);
    return lines;
  }
  // Looks through the whole log of the test, not only the lines of the last step, so a token
  // written at the opening or the apply is found too.
  void ExpectNoTokenInTheLog() const {
    for (const auto& line : Host.Log) EXPECT_EQ(line.Text.find(Token), std::string::npos) << line.Text;
  }
  // Creates the folder first, as nothing else may have done so yet. The temporary stream is closed
  // at the end of its statement, so the file is complete before the outbox reads it.
  void WriteOutbox(const std::string& text) const {
    fs::create_directories(outbox::File().parent_path());
    std::ofstream(outbox::File(), std::ios::binary) << text;
  }
  // An entry as it stands after one failed push: tries is 1, so the next failure makes it 2. The
  // arguments go in without escaping and must be plain text, and Applied goes in unquoted because
  // clientResponse is an object, not a string.
  static std::string Entry(const std::string& endpoint, std::int64_t queuedAt, const std::string& txn = TranID) {
    return R"({"endpoint":")" + endpoint + R"(","queued_at_ms":)" + std::to_string(queuedAt) +
           R"(,"tries":1,"token":"","request":{"txnID":")" + txn + R"(","vornal_token":")" + Token +
           R"(","clientResponse":)" + Applied + "}}";
  }
  // Puts a comma before each entry except the first, which it recognises by the list still being
  // empty. No entries at all gives a valid outbox with an empty list.
  static std::string OutboxText(const std::vector<std::string>& entries) {
    std::string list;
    for (const auto& e : entries) list += (list.empty() ? "" : ",") + e;
    return R"({"version":1,"entries":[)" + list + "]}";
  }
  // Counts over the whole test, so the live push of an earlier apply is included along with the
  // retries.
  std::size_t PostsTo(const std::string& path) const {
    return std::count_if(Host.Posts.begin(), Host.Posts.end(), [&](const auto& p) { return p.Path == path; });
  }

  // Wall-clock time for the age of kept pushes. It moves only when a test adds to it; RunFor
  // drives the timers and leaves it alone, so an entry does not age while the retry pauses run.
  std::int64_t Clock = Now1;
};

// What a push's answer does: kept and tried again only when no usable answer came (nothing can be
// lost then); a JSON answer is the service's word and the push leaves the outbox for good.
struct TPushAnswer {
  const char* Name;
  std::string Answer;
  bool Kept;
  std::string Alert;    // what the doctor is told at once under the push's title; empty: no alert
  std::string Closing;  // what the apply's message adds after "saved"
  std::string Line;     // the outbox's log line about it; empty: none
};
void PrintTo(const TPushAnswer& c, std::ostream* os) { *os << c.Name; }

const std::string AddTitle = "CRV Server ! [addSummary]";
const std::string Problem = "พบปัญหาการเชื่อมต่อ " + AddTitle + ":";
const std::string Gateway = "<html><body>502 Bad Gateway</body></html>";
const std::string WaitsLine = Waits.substr(Saved.size());
const std::string NotReportedLine = "\r\nบันทึกข้อมูลลงการรับบริการแล้ว แต่ส่งรายงานสรุปไปยัง CRV Server ไม่สำเร็จ";
constexpr int MaxTries = 24;  // the default of OutboxMaxTries
const std::string Kept1 = "outbox:kept addSummary txnID:T-1 without an answer, try 1 of 24, 1 waiting";

class PushAnswerTest : public OutboxTest, public ::testing::WithParamInterface<TPushAnswer> {};

TEST_P(PushAnswerTest, IsKeptOnlyWithoutAUsableAnswerAndTriedABoundedNumberOfTimes) {
  const TPushAnswer& c = GetParam();
  ApplyWith(c.Answer);

  std::vector<std::pair<std::string, std::string>> alerts;
  if (!c.Alert.empty()) alerts.emplace_back(AddTitle, c.Alert);
  EXPECT_EQ(Host.Alerts, alerts);
  EXPECT_EQ(UI().Dialogs.back().Text, Saved + c.Closing);
  EXPECT_EQ(KeptEndpoints(), c.Kept ? std::vector<std::string>{"addSummary"} : std::vector<std::string>{});
  const auto log = LogSince(0);
  if (!c.Line.empty()) {
    EXPECT_NE(std::find(log.begin(), log.end(), c.Line), log.end()) << c.Line;
  }

  // The service goes on answering the same way: a kept push is tried until its last try, then
  // dropped with a line; one it answered is never sent again.
  Host.PostHandler = [&](const fakehost::TPost&) -> text::TRawByteString { return {c.Answer, text::CodePageUtf8}; };
  for (int i = 0; i < MaxTries + 5; ++i) {
    Clock += 60000;
    outbox::Flush();
  }
  EXPECT_EQ(PostsTo(AddPath), c.Kept ? std::size_t(MaxTries) : 1u);
  EXPECT_TRUE(KeptEndpoints().empty());
  if (c.Kept) {
    const auto all = LogSince(0);
    EXPECT_NE(std::find(all.begin(), all.end(), "outbox:retry addSummary txnID:T-1 kept 23 min, try 24 of 24"),
              all.end());
    EXPECT_NE(std::find(all.begin(), all.end(),
                        "outbox:dropped addSummary txnID:T-1 after 24 tries without an answer in 23 min"),
              all.end());
  }
  EXPECT_EQ(Host.Alerts, alerts) << "the retries tell the doctor nothing";
  ExpectNoTokenInTheLog();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Answers, PushAnswerTest, ::testing::Values(
    TPushAnswer{"NoAnswer", "", true, Problem + "ไม่ได้รับคำตอบจาก api.carivo.test", WaitsLine, Kept1},
    TPushAnswer{"TimeOut", http::FailureText(http::TFailure::NotInTime, "api.carivo.test"), true,
                Problem + "api.carivo.test ไม่ตอบภายในเวลาที่กำหนด", WaitsLine, Kept1},
    TPushAnswer{"ConnectionClosed", http::FailureText(http::TFailure::NoAnswer, "api.carivo.test"), true,
                Problem + "ไม่ได้รับคำตอบจาก api.carivo.test", WaitsLine, Kept1},
    TPushAnswer{"GatewayPage502", Gateway, true, Problem + Gateway, WaitsLine, Kept1},
    TPushAnswer{"NotJson", "status=OK", true, Problem + "status=OK", WaitsLine, Kept1},
    TPushAnswer{"Refused", R"({"status":"error"})", false,
                AddTitle + " ตอบกลับสถานะ \"error\" โดยไม่มีข้อความแจ้ง", NotReportedLine,
                "outbox:not kept addSummary txnID:T-1, the service refused it with status \"error\""},
    TPushAnswer{"NoStatus", R"({"message":"accepted"})", false, "", "",
                "outbox:not kept addSummary txnID:T-1, the service answered without a status"},
    TPushAnswer{"Ok", OK, false, "", "", ""}),
    [](const auto& info) { return std::string(info.param.Name); });
// clang-format on

TEST_F(OutboxTest, KeptPushesFileIsOwnerOnlyAndHoldsTheRequestAsPosted) {
  ApplyWith("");

  ASSERT_TRUE(fs::exists(outbox::File()));
#ifndef _WIN32  // on Windows the file lies in the user's own profile, whose folder rights keep others out
  struct stat st {};
  ASSERT_EQ(::stat(outbox::File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds the session token";
#endif
  const ojson kept = Kept();
  ASSERT_EQ(kept["entries"].size(), 1u);
  const ojson& entry = kept["entries"][0];
  EXPECT_EQ(entry["endpoint"], "addSummary");
  EXPECT_EQ(entry["queued_at_ms"], Now1);
  EXPECT_EQ(entry["tries"], 1);
  EXPECT_EQ(entry["token"], "");
  EXPECT_EQ(entry["request"].dump(-1, ' ', false), PushBody(Applied)) << "the request exactly as it was posted";
  EXPECT_EQ(Host.Posts.back().Body, PushBody(Applied));
  ExpectNoTokenInTheLog();
}

TEST_F(OutboxTest, TheTryBoundIsASetting) {
  testsettings::TScope::Set("OutboxMaxTries", "2");
  VornalTalvoxUtilsUnit::Initvariables();
  ApplyWith("");
  Host.PostAnswers[AddPath] = {"", ""};
  EXPECT_EQ(outbox::Flush(), 0u);
  EXPECT_EQ(PostsTo(AddPath), 2u);
  EXPECT_EQ(outbox::Flush(), 0u);
  EXPECT_EQ(PostsTo(AddPath), 2u);
  testsettings::TScope::Set("OutboxMaxTries", "");
}

TEST_F(OutboxTest, AKeptPushIsSentOnceWhenTheServiceIsBackAndThenForgotten) {
  ApplyWith("");
  const std::size_t posts = Host.Posts.size(), logFrom = Host.Log.size();
  Clock += 3 * Hour;
  Host.PostAnswers[AddPath] = {OK};

  EXPECT_EQ(outbox::Flush(), 0u);

  ASSERT_EQ(Host.Posts.size(), posts + 1);
  EXPECT_EQ(Host.Posts.back().Path, AddPath);
  EXPECT_EQ(Host.Posts.back().Body, PushBody(Applied));
  EXPECT_EQ(Host.Posts.back().Timeout1, 5000) << "the push's own connect time-out";
  EXPECT_EQ(LogSince(logFrom), (std::vector<std::string>{"outbox:retry addSummary txnID:T-1 kept 3 h, try 2 of 24",
                                                         "addSummary response:" + OK, "addSummary:done"}));
  EXPECT_FALSE(fs::exists(outbox::File()));

  EXPECT_EQ(outbox::Flush(), 0u);
  EXPECT_EQ(Host.Posts.size(), posts + 1) << "never sent again after an OK";
  ExpectNoTokenInTheLog();
}

TEST_F(OutboxTest, KeptPushesGoOldestFirstAndWaitAllWhileTheServiceStillFails) {
  // summaryOrig fails at the opening, then addSummary at the apply.
  ApplyWith("", "");
  EXPECT_EQ(KeptEndpoints(), (std::vector<std::string>{"summaryOrig", "addSummary"}));
  EXPECT_EQ(PostsTo(OrigPath), 1u);

  // The flush starts with summaryOrig and gets no answer, so addSummary is not posted and both
  // stay: the result is 2. Only the entry that was tried has its tries raised, from 1 to 2.
  Host.PostAnswers[OrigPath] = {""};
  EXPECT_EQ(outbox::Flush(), 2u);
  EXPECT_EQ(PostsTo(OrigPath), 2u);
  EXPECT_EQ(PostsTo(AddPath), 1u) << "nothing after the first failure";
  EXPECT_EQ(Kept()["entries"][0]["tries"], 2);

  Host.PostAnswers[OrigPath] = {OK};
  Host.PostAnswers[AddPath] = {OK};
  // Taken as an index: the two posts of the next flush are at posts and posts + 1, and the ASSERT
  // on the size guards both accesses.
  const std::size_t posts = Host.Posts.size();
  EXPECT_EQ(outbox::Flush(), 0u);
  ASSERT_EQ(Host.Posts.size(), posts + 2);
  EXPECT_EQ(Host.Posts[posts].Path, OrigPath);
  EXPECT_EQ(Host.Posts[posts + 1].Path, AddPath);
}

// The oldest kept push is tried again: the service is down (the rest wait), or it answered and
// refused that one push (it leaves the outbox and the rest are still sent).
struct TOldestFails {
  const char* Name;
  std::string Answer;
  // How many addSummary posts the flush makes: 0 when it stops at the first failure, 1 when it
  // goes on.
  std::size_t PostsToAdd;
  // The endpoints still kept afterwards, in order. Its size is also the expected result of Flush,
  // and it is never empty because the oldest push fails in every case.
  std::vector<std::string> Left;
};
void PrintTo(const TOldestFails& c, std::ostream* os) { *os << c.Name; }

class OldestFailsTest : public OutboxTest, public ::testing::WithParamInterface<TOldestFails> {};

TEST_P(OldestFailsTest, TheNextIsTriedOnlyWhenTheServiceAnswered) {
  WriteOutbox(OutboxText({Entry("summaryOrig", Now1 - Hour, "T-OLD"), Entry("addSummary", Now1 - Hour / 2)}));
  Host.PostAnswers[OrigPath] = {GetParam().Answer};
  Host.PostAnswers[AddPath] = {OK};

  EXPECT_EQ(outbox::Flush(), GetParam().Left.size());

  EXPECT_EQ(PostsTo(OrigPath), 1u);
  EXPECT_EQ(PostsTo(AddPath), GetParam().PostsToAdd);
  EXPECT_EQ(KeptEndpoints(), GetParam().Left);
  if (!GetParam().Left.empty()) {
    EXPECT_EQ(Kept()["entries"][0]["tries"], 2);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, OldestFailsTest,
    ::testing::Values(
        TOldestFails{"ServiceDown", "", 0, {"summaryOrig", "addSummary"}},
        TOldestFails{"GatewayPage", "<html><body>502 Bad Gateway</body></html>", 0, {"summaryOrig", "addSummary"}},
        TOldestFails{
            "Refused", R"({"status":"error","message":"txnID and vornal_token do not belong together"})", 1, {}},
        TOldestFails{"NoStatus", R"({"message":"accepted"})", 1, {}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(OutboxTest, ANewerPushDeliveredLiveReplacesTheKeptOneOfTheSameTransaction) {
  ApplyWith("");
  // Its next try fails too; then the same recording is applied again and the live push gets OK.
  Host.PostAnswers[AddPath] = {""};
  EXPECT_EQ(outbox::Flush(), 1u);
  ApplyWith(OK, OK);
  // Three in all: the live push that failed, the flush that failed and the live push that got OK.
  // A fourth would be the older document following the newer one.
  EXPECT_EQ(PostsTo(AddPath), 3u);
  EXPECT_TRUE(KeptEndpoints().empty()) << "the older document must never reach the service after the newer";
}

TEST_F(OutboxTest, APushThatJustFailedIsNotSentAgainAtTheApplyButAfterItsPause) {
  outbox::Start();
  UI().RunFor(1);  // the start's own try: nothing is kept yet
  // summaryOrig fails at the opening (a service that trickles until the deadline fails the same
  // way); the doctor applies at once.
  ApplyWith(OK, "");
  EXPECT_EQ(PostsTo(OrigPath), 1u) << "the doctor does not wait out the failing service a second time";
  EXPECT_EQ(PostsTo(AddPath), 1u);
  EXPECT_EQ(KeptEndpoints(), (std::vector<std::string>{"summaryOrig"}));

  Host.PostAnswers[OrigPath] = {OK};
  // One millisecond short of the 60000 pause nothing may be sent, and the next RunFor(1) reaches
  // it exactly. This works because the virtual clock stands still between the failed opening and
  // this line.
  UI().RunFor(60000 - 1);
  EXPECT_EQ(PostsTo(OrigPath), 1u);
  UI().RunFor(1);
  EXPECT_EQ(PostsTo(OrigPath), 2u) << "its pause over, it is sent again";
  EXPECT_TRUE(KeptEndpoints().empty());
}

TEST_F(OutboxTest, RetriesWaitLongerEachTimeOnTheVirtualClock) {
  outbox::Start();
  UI().RunFor(1);  // the start's own try: nothing is kept yet
  ApplyWith("");
  const std::int64_t keptAt = Now();
  std::vector<std::int64_t> tries;
  bool serviceBack = false;
  // Installed after the apply, so it records only retries, each as the time since the push was
  // kept. It reads serviceBack by reference, so setting the flag later turns the answers into OK.
  Host.PostHandler = [&](const fakehost::TPost&) -> text::TRawByteString {
    tries.push_back(Now() - keptAt);
    return {serviceBack ? OK : "", text::CodePageUtf8};
  };
  // The pause doubles after each failure: 60000, 120000, 240000. The tries therefore come at
  // 60000, 180000 and 420000, and the run ends exactly on the third. The next pause is 480000,
  // which the run below covers with the service back.
  UI().RunFor(60000 + 120000 + 240000);
  EXPECT_EQ(tries, (std::vector<std::int64_t>{60000, 60000 + 120000, 60000 + 120000 + 240000}));

  serviceBack = true;
  UI().RunFor(480000);
  EXPECT_EQ(tries.size(), 4u);
  UI().RunFor(10 * Hour);
  EXPECT_EQ(tries.size(), 4u) << "nothing is left, so nothing is tried";
  EXPECT_FALSE(fs::exists(outbox::File()));
}

TEST_F(OutboxTest, AtStartUpWhatIsKeptIsSentByTheMessageLoop) {
  WriteOutbox(OutboxText({Entry("summaryOrig", Now1 - Hour)}));
  Host.PostAnswers[OrigPath] = {OK};
  outbox::Start();
  EXPECT_TRUE(Host.Posts.empty()) << "the start-up itself sends nothing";
  UI().RunFor(1);
  ASSERT_EQ(Host.Posts.size(), 1u);
  EXPECT_EQ(Host.Posts[0].Path, OrigPath);
  EXPECT_FALSE(fs::exists(outbox::File()));
}

TEST_F(OutboxTest, WithNothingKeptTheRetryTimerStops) {
  outbox::Start();
  UI().RunFor(1000);
  const auto& owned = vcl::Application->Components();
  // The timer is looked up by its component name among those the application owns, so renaming it
  // breaks this test and the next. It must still exist and merely be disabled.
  const auto timer = std::find_if(owned.begin(), owned.end(), [](auto* c) { return c->Name == "OutboxRetryTimer"; });
  ASSERT_NE(timer, owned.end());
  EXPECT_FALSE(dynamic_cast<vcl::TTimer*>(*timer)->Enabled()) << "an empty outbox is looked at on every pass";
  EXPECT_TRUE(Host.Posts.empty());
}

TEST_F(OutboxTest, SwitchedOffBeforeItsTickTheRetryTimerStopsToo) {
  WriteOutbox(OutboxText({Entry("summaryOrig", Now1 - Hour)}));
  outbox::Start();  // armed for the next pass
  // The setting takes effect through Initvariables, so the two calls belong together. They come
  // after Start, as the case is a timer already armed with a push waiting.
  testsettings::TScope::Set("Outbox", "off");
  VornalTalvoxUtilsUnit::Initvariables();
  UI().RunFor(1000);
  // Cleared before the checks, because a failing ASSERT leaves the test at once and would skip
  // this line.
  testsettings::TScope::Set("Outbox", "");
  const auto& owned = vcl::Application->Components();
  const auto timer = std::find_if(owned.begin(), owned.end(), [](auto* c) { return c->Name == "OutboxRetryTimer"; });
  ASSERT_NE(timer, owned.end());
  EXPECT_FALSE(dynamic_cast<vcl::TTimer*>(*timer)->Enabled()) << "a switched-off outbox is looked at on every pass";
  EXPECT_TRUE(Host.Posts.empty());
}

TEST_F(OutboxTest, PushesPastTheAgeBoundAreDroppedWithALineThatShowsNoToken) {
  // One entry on each side of the 72 h bound: 73 h is dropped unsent, 71 h is still sent. Flush
  // then returns 0, since a dropped push no longer waits.
  WriteOutbox(OutboxText({Entry("addSummary", Now1 - 73 * Hour, "T-OLD"), Entry("summaryOrig", Now1 - 71 * Hour)}));
  Host.PostAnswers[OrigPath] = {OK};

  EXPECT_EQ(outbox::Flush(), 0u);

  ASSERT_EQ(Host.Posts.size(), 1u);
  EXPECT_EQ(Host.Posts[0].Path, OrigPath) << "the one within the bound is still sent";
  const auto log = LogSince(0);
  EXPECT_NE(std::find(log.begin(), log.end(), "outbox:dropped addSummary txnID:T-OLD after 73 h, older than 72 h"),
            log.end());
  ExpectNoTokenInTheLog();
}

struct TDamagedFile {
  const char* Name;
  // A std::string rather than a C string, because one case holds a zero byte.
  std::string Text;
  const char* Why;  // in the log line
};
void PrintTo(const TDamagedFile& c, std::ostream* os) { *os << c.Name; }

class DamagedOutboxTest : public OutboxTest, public ::testing::WithParamInterface<TDamagedFile> {};

// A damaged file counts as an empty outbox: nothing is sent and 0 is returned. The moved file's
// name has an ending the test does not know, so it is searched by its prefix, and there must be
// exactly one.
TEST_P(DamagedOutboxTest, IsMovedAsideWithALogLineAndTheConsultationGoesOn) {
  WriteOutbox(GetParam().Text);

  EXPECT_EQ(outbox::Flush(), 0u);
  EXPECT_TRUE(Host.Posts.empty());
  std::vector<fs::path> aside;
  for (const auto& f : fs::directory_iterator(outbox::File().parent_path()))
    if (f.path().filename().string().starts_with("VornalTalvoxOutbox.json.corrupt-")) aside.push_back(f.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadAll(aside[0]), GetParam().Text) << "kept as it was, for whoever looks into it";
  ASSERT_FALSE(Host.Log.empty());
  EXPECT_EQ(Host.Log.back().Level, "error");
  EXPECT_NE(Host.Log.back().Text.find(GetParam().Why), std::string::npos) << Host.Log.back().Text;
  EXPECT_NE(Host.Log.back().Text.find("moved aside to " + aside[0].filename().string()), std::string::npos);

  // A consultation after it: a failed push starts a sound outbox.
  ApplyWith("");
  // Only the new push is there; nothing is taken over from the damaged file, even where it named
  // an endpoint.
  EXPECT_EQ(KeptEndpoints(), std::vector<std::string>{"addSummary"});
  EXPECT_EQ(UI().Dialogs.back().Text, Waits);
  EXPECT_TRUE(UI().UnhandledErrors.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedOutboxTest,
    ::testing::Values(TDamagedFile{"Empty", "", "not a JSON object"},
                      TDamagedFile{"CutShort", R"({"version":1,"entries":[{"endpoint":"addS)", "not a JSON object"},
                      TDamagedFile{"Binary", std::string("\x00\xff\xfe{", 4), "not a JSON object"},
                      TDamagedFile{
                          "NestedTooDeep",
                          R"({"version":1,"entries":[{"endpoint":"addSummary","queued_at_ms":1,"request":{"x":)" +
                              std::string(5000, '[') + std::string(5000, ']') + "}}]}",
                          "nested too deep"},
                      TDamagedFile{"OtherVersion", R"({"version":7,"entries":[]})", "version is not 1"},
                      TDamagedFile{"NoEntries", R"({"version":1})", "no list of entries"},
                      TDamagedFile{"UnknownEndpoint",
                                   R"({"version":1,"entries":[{"endpoint":"getTxnID","queued_at_ms":1,"request":{}}]})",
                                   "entry 0 names no exchange push"},
                      TDamagedFile{"NoTime", R"({"version":1,"entries":[{"endpoint":"addSummary","request":{}}]})",
                                   "entry 0 has no time"},
                      // Of two fields named alike the first counts, as in every answer read.
                      TDamagedFile{"FirstOfTwoEndpointsUnknown",
                                   R"({"version":1,"entries":[{"endpoint":"getTxnID","endpoint":"addSummary",)"
                                   R"("queued_at_ms":1,"request":{}}]})",
                                   "entry 0 names no exchange push"}),
    [](const auto& info) { return std::string(info.param.Name); });

// A push another host is sending is left to it; once its mark has run out (that host ended in the
// middle), it is this host's to send.
TEST_F(OutboxTest, APushAnotherHostIsSendingIsLeftToItUntilItsMarkRunsOut) {
  const auto marked = [](std::int64_t until) {
    std::string e = Entry("addSummary", Now1 - Hour);
    e.insert(e.size() - 1, R"(,"sending_by":"0123456789abcdef","sending_until_ms":)" + std::to_string(until));
    return e;
  };
  WriteOutbox(OutboxText({marked(Now1 + 1000)}));
  Host.PostAnswers[AddPath] = {OK};
  EXPECT_EQ(outbox::Flush(), 1u);
  EXPECT_EQ(PostsTo(AddPath), 0u) << "another host is sending it";
  EXPECT_EQ(Kept()["entries"][0]["sending_by"], "0123456789abcdef");

  Clock += 1000;
  EXPECT_EQ(outbox::Flush(), 0u);
  EXPECT_EQ(PostsTo(AddPath), 1u);
  EXPECT_FALSE(fs::exists(outbox::File()));
}

TEST_F(OutboxTest, OfTwoFieldsNamedAlikeTheFirstCounts) {
  WriteOutbox(R"({"version":1,"version":7,"entries":[{"endpoint":"summaryOrig","endpoint":"getTxnID",)"
              R"("queued_at_ms":)" +
              std::to_string(Now1 - Hour) +
              R"(,"queued_at_ms":"later","tries":1,)"
              R"("token":"","request":{"txnID":"T-1","vornal_token":"x","clientResponse":{}}}]})");
  Host.PostAnswers[OrigPath] = {OK};
  EXPECT_EQ(outbox::Flush(), 0u);
  EXPECT_EQ(PostsTo(OrigPath), 1u);
}

// Where the outbox cannot be kept, the doctor is told so, and the window stays open to send the
// report again; nothing claims it will be sent later, and nothing sends it later.
struct TNoOutbox {
  const char* Name;
  void (*Break)(const fs::path& configHome);
  const char* Logged;
};
void PrintTo(const TNoOutbox& c, std::ostream* os) { *os << c.Name; }

class NoOutboxTest : public OutboxTest, public ::testing::WithParamInterface<TNoOutbox> {};

TEST_P(NoOutboxTest, TheApplySaysTheReportWasNotKeptAndNothingSendsItLater) {
  const char* home = std::getenv("HOME");
  struct TRestore {
    std::optional<std::string> Home;
    ~TRestore() { Home ? (void)setenv("HOME", Home->c_str(), 1) : (void)unsetenv("HOME"); }
  } restore{home ? std::optional<std::string>(home) : std::nullopt};
  GetParam().Break(ConfigHome);
  bool openAfterFirst = false, closedAfterSecond = false;
  std::size_t postsBetween = 0;
  std::string first;
  Host.PostAnswers[SummaryPath] = {Completed(FourItems)};
  Host.PostAnswers[OrigPath] = {OK};
  Host.PostAnswers[AddPath] = {""};
  Doctor([&](TVornalTalvoxSpeech2TextSummarizeForm& w) {
    w.cxButton2->Click();
    first = UI().Dialogs.back().Text;
    openAfterFirst = w.ModalResult() == vcl::mrNone;
    Host.PostAnswers[AddPath] = {OK};
    const std::size_t posts = Host.Posts.size();
    outbox::Flush();
    postsBetween = Host.Posts.size() - posts;
    w.cxButton2->Click();
    closedAfterSecond = w.ModalResult() != vcl::mrNone;
  });
  Open();

  EXPECT_EQ(first, Saved +
                       "\r\nส่งรายงานสรุปไปยัง CRV Server ไม่สำเร็จ และระบบเก็บรายงานไว้ส่งภายหลังไม่ได้ "
                       "กรุณากด \"นำข้อมูล ไปใช้\" อีกครั้งเพื่อส่งรายงาน (ส่วนที่บันทึกแล้วจะไม่ถูกบันทึกซ้ำ)");
  const auto log = LogSince(0);
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const auto& l) {
    return l.starts_with("outbox:not kept addSummary txnID:T-1: ") && l.find(GetParam().Logged) != std::string::npos;
  })) << ::testing::PrintToString(log);
  EXPECT_TRUE(openAfterFirst) << "open, so the doctor can send it again";
  EXPECT_EQ(postsBetween, 0u) << "nothing was kept, so nothing goes out behind the doctor's back";
  EXPECT_EQ(PostsTo(AddPath), 2u) << "sent again by hand";
  EXPECT_EQ(Host.DiagTexts.size(), 1u) << "what was written is not written twice";
  EXPECT_EQ(UI().Dialogs.back().Text, Saved);
  EXPECT_TRUE(closedAfterSecond);
  EXPECT_TRUE(UI().UnhandledErrors.empty());
}

INSTANTIATE_TEST_SUITE_P(Folders, NoOutboxTest,
                         ::testing::Values(TNoOutbox{"FolderIsAFile",
                                                     [](const fs::path& home) {
                                                       std::ofstream(home / "not-a-folder") << "x";
                                                       setenv(testposix::ConfigHomeVariable,
                                                              (home / "not-a-folder").string().c_str(), 1);
                                                     },
                                                     "not-a-folder"},
                                           TNoOutbox{"NoHome",
                                                     [](const fs::path&) {
                                                       unsetenv(testposix::ConfigHomeVariable);
                                                       unsetenv("HOME");
                                                     },
                                                     "there is no user configuration folder"},
                                           TNoOutbox{"HomeNotThere",
                                                     [](const fs::path& home) {
                                                       setenv(testposix::ConfigHomeVariable,
                                                              (home / "nonexistent" / "config").string().c_str(), 1);
                                                     },
                                                     "does not exist"}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(OutboxTest, SwitchedOffNothingIsKeptAndTheMessageSaysTheReportWasNotSent) {
  // Switched off before the apply, so the failed push is dropped, no file appears, and the message
  // reports the failure without promising another try.
  testsettings::TScope::Set("Outbox", "off");
  VornalTalvoxUtilsUnit::Initvariables();
  ApplyWith("");
  testsettings::TScope::Set("Outbox", "");
  EXPECT_FALSE(fs::exists(outbox::File()));
  EXPECT_EQ(UI().Dialogs.back().Text, Saved + "\r\nบันทึกข้อมูลลงการรับบริการแล้ว แต่ส่งรายงานสรุปไปยัง CRV Server ไม่สำเร็จ");
}

}  // namespace
