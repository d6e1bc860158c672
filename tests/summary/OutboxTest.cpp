// The outbox of the exchange pushes: what a failed push leaves in the user's configuration folder,
// how it is sent again, and what a damaged or stale outbox file does.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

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

struct TFailedPush {
  const char* Name;
  std::string Answer;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name; without
// it a failing case would be shown as raw bytes.
void PrintTo(const TFailedPush& c, std::ostream* os) { *os << c.Name; }

class FailedPushTest : public OutboxTest, public ::testing::WithParamInterface<TFailedPush> {};

// The opening's push gets OK, so the single entry in the file can only be the addSummary of the
// apply.
TEST_P(FailedPushTest, WaitsInAnOwnerOnlyFileAndTheClosingMessageSaysSo) {
  ApplyWith(GetParam().Answer);

  ASSERT_TRUE(fs::exists(outbox::File()));
#ifndef _WIN32  // on Windows the file lies in the user's own profile, whose folder rights keep others out
  struct stat st {};
  // The mask takes away the file type bits that st_mode also carries; 0600 leaves reading and
  // writing to the owner alone.
  ASSERT_EQ(::stat(outbox::File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds the session token";
#endif
  const ojson kept = Kept();
  ASSERT_EQ(kept["entries"].size(), 1u);
  const ojson& entry = kept["entries"][0];
  EXPECT_EQ(entry["endpoint"], "addSummary");
  EXPECT_EQ(entry["queued_at_ms"], Now1);
  // The entry's own token is empty; the session token travels inside request as vornal_token,
  // which is why the file's rights matter.
  EXPECT_EQ(entry["token"], "");
  EXPECT_EQ(entry["request"].dump(-1, ' ', false), PushBody(Applied)) << "the request exactly as it was posted";
  EXPECT_EQ(Host.Posts.back().Body, PushBody(Applied));

  EXPECT_EQ(UI().Dialogs.back().Text, Waits);
  EXPECT_NE(std::find(LogSince(0).begin(), LogSince(0).end(), "outbox:kept addSummary txnID:T-1, 1 waiting"),
            LogSince(0).end());
  ExpectNoTokenInTheLog();
}

// Four ways to fail: no answer, an answer that is not JSON, a status other than OK, and JSON
// without a status. The last one shows that a friendly message does not count as delivery; only an
// OK status keeps the push out of the outbox.
INSTANTIATE_TEST_SUITE_P(Answers, FailedPushTest,
                         ::testing::Values(TFailedPush{"ServiceDown", ""},
                                           TFailedPush{"GatewayPage", "<html><body>502 Bad Gateway</body></html>"},
                                           TFailedPush{"StatusNotOk", R"({"status":"error","message":"ระบบขัดข้อง"})"},
                                           TFailedPush{"NoStatus", R"({"message":"accepted"})"}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(OutboxTest, AKeptPushIsSentOnceWhenTheServiceIsBackAndThenForgotten) {
  ApplyWith("");
  // Both positions are taken after the failed apply, so the checks below see only what the flush
  // adds.
  const std::size_t posts = Host.Posts.size(), logFrom = Host.Log.size();
  // The push was kept at Now1, so three hours more give the "kept 3 h" of the log line. It says
  // "try 2" because the live push was the first try.
  Clock += 3 * Hour;
  Host.PostAnswers[AddPath] = {OK};

  // The result is the number of pushes still waiting, not the number sent: here one is sent and 0
  // comes back. The second call below returns 0 as well, so only the count of posts tells the two
  // apart.
  EXPECT_EQ(outbox::Flush(), 0u);

  ASSERT_EQ(Host.Posts.size(), posts + 1);
  EXPECT_EQ(Host.Posts.back().Path, AddPath);
  EXPECT_EQ(Host.Posts.back().Body, PushBody(Applied));
  EXPECT_EQ(Host.Posts.back().Timeout1, 5000) << "the push's own connect time-out";
  EXPECT_EQ(LogSince(logFrom), (std::vector<std::string>{"outbox:retry addSummary txnID:T-1 kept 3 h, try 2",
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

// The oldest kept push fails again: the service is down (the rest wait), or it answered and
// refused that one push (the rest are still sent, or one refused for good would hold them until
// they are dropped as too old).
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
  EXPECT_EQ(Kept()["entries"][0]["tries"], 2);
}

// A gateway's HTML page is treated like no answer, so addSummary is not tried and both pushes
// stay. A JSON object means that the service itself replied, even without a status, so addSummary
// is sent and only summaryOrig is left.
INSTANTIATE_TEST_SUITE_P(
    Answers, OldestFailsTest,
    ::testing::Values(TOldestFails{"ServiceDown", "", 0, {"summaryOrig", "addSummary"}},
                      TOldestFails{
                          "GatewayPage", "<html><body>502 Bad Gateway</body></html>", 0, {"summaryOrig", "addSummary"}},
                      TOldestFails{"Refused",
                                   R"({"status":"error","message":"txnID and vornal_token do not belong together"})",
                                   1,
                                   {"summaryOrig"}},
                      TOldestFails{"NoStatus", R"({"message":"accepted"})", 1, {"summaryOrig"}}),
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

// The binary text gets its length of 4 explicitly, as its leading zero byte would otherwise end it
// at once. The 5000 nested brackets are balanced, so that file is valid JSON and is refused for
// its depth alone. One unusable entry condemns the whole file, and entries are numbered from 0 in
// the log line. An entry's time of 1 lies far beyond the age bound, yet the file is moved aside
// instead of the entry being dropped, so the form is checked before the age.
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
                                   "entry 0 has no time"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(OutboxTest, AConfigurationFolderThatCannotBeWrittenKeepsThePushInMemory) {
  // A plain file stands where the configuration folder should be, so no folder can be created
  // beneath it, whatever rights the user running the tests has.
  const fs::path blocker = ConfigHome / "not-a-folder";
  std::ofstream(blocker) << "x";
  setenv(testposix::ConfigHomeVariable, blocker.string().c_str(), 1);

  ApplyWith("");
  // The doctor reads the same message as when the file could be written; only the log tells that
  // the push waits in memory. The flush below then sends it from there.
  EXPECT_EQ(UI().Dialogs.back().Text, Waits);
  const auto log = LogSince(0);
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const auto& l) { return l.ends_with("wait in memory only"); }));
  Host.PostAnswers[AddPath] = {OK};
  EXPECT_EQ(outbox::Flush(), 0u);
  EXPECT_EQ(Host.Posts.back().Path, AddPath);
  EXPECT_TRUE(UI().UnhandledErrors.empty());
}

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
