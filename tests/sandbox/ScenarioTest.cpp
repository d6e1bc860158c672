// Scenarios: the answers they set per endpoint, their order, delays, and the shipped scenario files.

#include "SandboxTestSupport.h"

#include "Error.h"

#include <fstream>
#include <set>
#include <thread>

namespace sandbox::test {
namespace {

using T = SandboxTest;

// Any request will do: a scenario answer comes before the endpoint's checks.
HttpResult callEndpoint(T& f, const std::string& endpoint, long timeoutMs = 5000) {
  // The two families of endpoints spell the transaction id differently: txn_id for the
  // transcription calls, txnID for the summary pushes.
  const Json pair = {{"txn_id", "t"}, {"vornal_token", "v"}};
  const Json push = {{"txnID", "t"}, {"vornal_token", "v"}, {"clientResponse", {{"summary", Json::array()}}}};
  const std::vector<std::string> json = {"Content-Type: application/json"};
  if (endpoint == "getTxnID")
    return f.client_->send({kExchange, "POST", "/tlx/vornal/getTxnID", txnRequest().dump(), json, timeoutMs});
  if (endpoint == "summaryOrig" || endpoint == "addSummary")
    return f.client_->send({kExchange, "POST", "/tlx/vornal/" + endpoint, push.dump(), json, timeoutMs});
  // Sent with no headers at all, neither credentials nor content type, since the scenario answers
  // before they would matter.
  if (endpoint == "profile") return f.client_->send({kProvider, "GET", "/api/v1/services/profile", "", {}, timeoutMs});
  if (endpoint == "signin")
    return f.client_->send({kProvider, "POST", "/api/v1/services/signin", "{}", json, timeoutMs});
  // Every other name is taken as a transcription endpoint, such as recorder-screen or v2/summary,
  // so a misspelt one ends up here too.
  return f.client_->send({kTranscription, "POST", "/talvox-api/vornal/" + endpoint, pair.dump(), json, timeoutMs});
}

// Builds a scenario that differs from the default in one endpoint. The answers may be an array,
// used up in order, or a single object; the tests here pass both.
Json withAnswers(const std::string& endpoint, const Json& answers) {
  return {{"extends", "default"}, {"endpoints", {{endpoint, answers}}}};
}

struct KindCase {
  // Also becomes the test's name, so it may hold letters, digits and underscores alone and must be
  // unique in the table.
  std::string name;
  std::string endpoint;
  // Posted unchanged as the endpoint's answer; its kind is later compared with what the journal
  // recorded.
  Json answer;
  long status;
  std::string contentType;
  std::string body;  // the whole body, or (when `contains`) a part of it
  bool contains = false;
};

// gtest prints parameters through this; without it a failure would show the struct's raw bytes.
std::ostream& operator<<(std::ostream& os, const KindCase& c) { return os << c.name; }

class AnswerKindTest : public SandboxTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(AnswerKindTest, AnswersAsTheScenarioSays) {
  const KindCase& c = GetParam();
  // A queue of one: the single callEndpoint() below uses it up.
  useScenario(withAnswers(c.endpoint, Json::array({c.answer})));
  const HttpResult r = callEndpoint(*this, c.endpoint);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.contentType, c.contentType);
  // Whole bodies are compared as text, so key order and spacing count as well. The partial match
  // is for the HTML page, of which the table gives just the title.
  if (c.contains) EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body;
  else EXPECT_EQ(r.body, c.body);
  // The last entry must be the call just made, so no other service request may slip in between.
  // Reading the journal itself must not add one either, or the endpoint check below would fail.
  const Json last = control("GET", "/_sandbox/journal")["entries"].back();
  EXPECT_EQ(last["endpoint"], c.endpoint);
  EXPECT_EQ(last["answer"], c.answer["kind"]);
}

// Must stay above kKinds: globals in one file are initialised from top to bottom, and the table
// copies both strings while it is being built.
const std::string kJsonType = "application/json; charset=utf-8";
const std::string kTextType = "text/plain; charset=utf-8";

// clang-format off
const KindCase kKinds[] = {
    {"FailingStatusOfGetTxnID", "getTxnID", {{"kind", "failing_status"}, {"status", "FAIL"}, {"message", "ไม่พบข้อมูล"}},
     200, kJsonType, R"({"status":"FAIL","message":"ไม่พบข้อมูล"})"},
    {"FailingStatusOfStopRecorderIsAnErrorField", "stop-recorder", {{"kind", "failing_status"}, {"message", "busy"}}, 200,
     kJsonType, R"({"error":"busy"})"},
    {"FailingStatusOfProfileIsItsMessage", "profile", {{"kind", "failing_status"}, {"message", "no such doctor"}}, 200,
     kJsonType, R"({"message":"no such doctor"})"},
    {"FailingStatusWithTheDefaultMessage", "summaryOrig", {{"kind", "failing_status"}}, 200, kJsonType,
     R"({"status":"error","message":"ระบบขัดข้องชั่วคราว กรุณาลองใหม่อีกครั้ง"})"},
    {"NoStatusOfSummary", "v2/summary", {{"kind", "no_status"}, {"message", "m"}}, 200, kJsonType, R"({"message":"m"})"},
    {"NoStatusOfProfileLacksMessage", "profile", {{"kind", "no_status"}, {"message", "m"}}, 200, kJsonType,
     R"({"detail":"m"})"},
    {"EmptyBodyOfRecorderScreen", "recorder-screen", {{"kind", "empty_body"}}, 200, kJsonType, ""},
    {"HtmlErrorOfGetTxnID", "getTxnID", {{"kind", "html_error"}}, 502, "text/html; charset=utf-8",
     "<title>502 Bad Gateway</title>", true},
    {"NonJsonOfSummary", "v2/summary", {{"kind", "non_json"}, {"text", "upstream timed out"}}, 200, kTextType,
     "upstream timed out"},
    {"Http401WithJsonOfProfile", "profile",
     {{"kind", "http_error"}, {"http_status", 401}, {"body", {{"message", "Unauthorized: token expired"}}}}, 401, kJsonType,
     R"({"message":"Unauthorized: token expired"})"},
    {"Http500WithDefaultJsonOfAddSummary", "addSummary", {{"kind", "http_error"}, {"http_status", 500}}, 500, kJsonType,
     R"({"status":"error","message":"500 Internal Server Error"})"},
    {"ExactJson", "recorder-screen",
     {{"kind", "json"}, {"body", {{"Status", "completed"}, {"web_url", "https://127.0.0.1/x"}}}}, 200, kJsonType,
     R"({"Status":"completed","web_url":"https://127.0.0.1/x"})"},
    {"RawStatusWithLeadingBlank", "addSummary",
     {{"kind", "raw"}, {"text", R"({"status":" OK"})"}, {"content_type", "application/json"}}, 200, "application/json",
     R"({"status":" OK"})"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Kinds, AnswerKindTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return info.param.name; });

TEST_F(SandboxTest, QueuedAnswersComeInOrderThenNormalOnes) {
  useScenario(
      withAnswers("getTxnID", Json::array({{{"kind", "failing_status"}, {"times", 2}}, {{"kind", "empty_body"}}})));
  // The listing fills in what the document left out: empty_body was posted without times and comes
  // back with 1.
  EXPECT_EQ(control("GET", "/_sandbox/scenario")["pending_answers"]["getTxnID"],
            Json::parse(R"([{"kind":"failing_status","times":2},{"kind":"empty_body","times":1}])"));
  // The queue unrolls to failing, failing, empty, and the fourth call finds nothing left and gets
  // the normal answer.
  EXPECT_EQ(getTxnID(txnRequest()).json()["status"], "error");
  EXPECT_EQ(getTxnID(txnRequest()).json()["status"], "error");
  EXPECT_EQ(getTxnID(txnRequest()).body, "");
  EXPECT_EQ(getTxnID(txnRequest()).json()["status"], "OK");
  // A spent endpoint has to leave the listing; an empty array left under getTxnID would make this
  // fail.
  EXPECT_TRUE(control("GET", "/_sandbox/scenario")["pending_answers"].empty());
}

TEST_F(SandboxTest, AlwaysKeepsAnsweringAndFailuresChangeNoState) {
  useScenario(withAnswers("recorder-screen", {{"kind", "failing_status"}, {"times", "always"}}));
  const Txn t = issueTxn();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(transcription("recorder-screen", pair(t)).json()["status"], "error");
  // Four failing answers must not have moved the transaction on: it is still as getTxnID left it.
  EXPECT_EQ(txnInfo(t.id)["state"], "issued");
  // The switch replaces the answers but keeps the transactions, so the same t now goes through.
  control("POST", "/_sandbox/scenario/default", Json::object());
  EXPECT_EQ(transcription("recorder-screen", pair(t)).json()["status"], "completed");
}

TEST_F(SandboxTest, ScenarioIsChosenByName) {
  EXPECT_EQ(control("POST", "/_sandbox/scenario/getTxnID-fails", Json::object())["scenario"], "getTxnID-fails");
  EXPECT_EQ(control("GET", "/_sandbox/health")["scenario"], "getTxnID-fails");
  const Json answer = getTxnID(txnRequest()).json();
  EXPECT_EQ(answer["status"], "FAIL");
  // This text comes from the scenario file, so the two have to change together.
  EXPECT_EQ(answer["message"], "ไม่พบข้อมูลสถานพยาบาลในระบบ");

  // Goes through client_ directly, because the fixture's control() would count the 400 as a
  // failure.
  const HttpResult unknown = client_->control("POST", "/_sandbox/scenario/no-such-one", "{}");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_NE(unknown.json()["message"].get<std::string>().find("unknown scenario \"no-such-one\""), std::string::npos);
  // The slashes are percent-encoded so the name reaches the server as one path segment; libcurl
  // would resolve a plain "../" before sending. The message shows it is refused as a bad name, not
  // looked up and found missing.
  const HttpResult path = client_->control("POST", "/_sandbox/scenario/..%2F..%2Fetc%2Fpasswd", "{}");
  EXPECT_EQ(path.status, 400);
  EXPECT_NE(path.json()["message"].get<std::string>().find("bad scenario name"), std::string::npos);
}

struct SummaryCase {
  std::string scenario;
  // Gets the completed answer and the default scenario's sections to compare it with.
  std::function<void(const Json& completed, const Json& sections)> check;
};

TEST_F(SandboxTest, SummaryVariantsFromTheScenarioFiles) {
  const SummaryCase cases[] = {
      {"summary-as-string",
       [](const Json& done, const Json& sections) {
         // An ASSERT leaves just this lambda, so the loop goes on to the next scenario. Here it
         // keeps get() from throwing on a value that isn't a string.
         ASSERT_TRUE(done["summary"].is_string());
         // The summary is JSON inside a JSON string: parsed a second time, it must equal the
         // default sections.
         EXPECT_EQ(Json::parse(done["summary"].get<std::string>()), sections);
       }},
      {"summary-three-items", [](const Json& done, const Json&) { EXPECT_EQ(done["summary"].size(), 3u); }},
      {"summary-five-items", [](const Json& done, const Json&) { EXPECT_EQ(done["summary"].size(), 5u); }},
      {"summary-special-chars",
       [](const Json& done, const Json&) {
         EXPECT_EQ(done["summary"][0]["cc"], "ปวดศีรษะ \"ตุบ ๆ\" ข้างขวา 2 วัน");
         // After parsing, the escaped pair is a single backslash, which is what is looked for
         // here.
         EXPECT_NE(done["summary"][2]["diag"].get<std::string>().find('\\'), std::string::npos);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    // The scenario is set before the transaction is made. completedTxn() polls by the default
    // in-progress count, so these files must not ask for more polls than that.
    control("POST", "/_sandbox/scenario/" + c.scenario, Json::object());
    // One more summary call after completion must give the completed answer again, not start over.
    const Json done = transcription("v2/summary", pair(completedTxn())).json();
    EXPECT_EQ(done["status"], "completed");
    c.check(done, defaults_.summary.sections);
  }
}

TEST_F(SandboxTest, InProgressCountComesFromTheScenario) {
  // Zero is the edge case: the very first poll must already be completed.
  for (int n : {0, 1, 4}) {
    SCOPED_TRACE(n);
    useScenario({{"extends", "default"}, {"summary", {{"in_progress", n}}}});
    const Txn t = issueTxn();
    webUrl(t);
    transcription("stop-recorder", pair(t));
    // With n = 4, polls one to four say in_progress and the fifth, below, completed.
    // completedTxn() can't be used because it counts by the default scenario.
    for (int i = 0; i < n; ++i) EXPECT_EQ(transcription("v2/summary", pair(t)).json()["status"], "in_progress");
    EXPECT_EQ(transcription("v2/summary", pair(t)).json()["status"], "completed");
  }
}

TEST_F(SandboxTest, DelayLongerThanTheClientsTimeOutEndsInATimeOut) {
  useScenario(withAnswers("v2/summary", {{"kind", "delay"}, {"delay_ms", 2000}}));
  const auto begin = std::chrono::steady_clock::now();
  const HttpResult r = callEndpoint(*this, "v2/summary", 300);
  EXPECT_EQ(r.curlCode, 28) << "CURLE_OPERATION_TIMEDOUT; got " << r.error;
  // The client gives up at 300 ms and the answer would come at 2000, so 1500 leaves room for a
  // slow machine while still proving that the client didn't wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1500ms);
}

TEST_F(SandboxTest, DelayShorterThanTheTimeOutGivesTheNormalAnswer) {
  useScenario(withAnswers("getTxnID", {{"kind", "delay"}, {"delay_ms", 200}}));
  const auto begin = std::chrono::steady_clock::now();
  const HttpResult r = getTxnID(txnRequest());
  // Just a lower bound, so a slow machine can't fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 200ms);
  EXPECT_EQ(r.json()["status"], "OK");
}

TEST_F(SandboxTest, StoppingDoesNotWaitForDelayedAnswers) {
  useScenario(withAnswers("profile", {{"kind", "delay"}, {"delay_ms", 60000}}));
  std::thread caller([this] { callEndpoint(*this, "profile", 10000); });
  // The journal entry shows that the request has arrived while its answer is still held back.
  // Without this wait, stop() could run before there was anything to interrupt.
  ASSERT_TRUE(eventually([&] { return !control("GET", "/_sandbox/journal")["entries"].empty(); }, 5s));
  const auto begin = std::chrono::steady_clock::now();
  stop();
  // Far below both the 60 s delay and the caller's own 10 s time-out, so neither of them can be
  // what ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  // Joined before the fixture goes, since the thread uses client_, which stop() leaves in place.
  caller.join();
}

// --- hostile touches: extra fields with the call's secrets, trickling bodies ---------------------

TEST_F(SandboxTest, ExtraFieldsEchoTheIssuedTokenInEveryForm) {
  // A placeholder is a name, optionally followed by a bar and a form. The three fields cover the
  // plain token, a form on its own, and a form inside other text.
  useScenario(withAnswers("getTxnID", {{"kind", "normal"},
                                       {"extra",
                                        {{"token", "{{vornal_token}}"},
                                         {"shout", "{{vornal_token|lower}}"},
                                         {"message", "ok {{vornal_token|percent}}"}}}}));
  const Json answer = getTxnID(txnRequest()).json();
  const std::string token = answer["result"]["vornal_token"];
  // Stops here on a wrong length: with an empty token the comparisons below would prove nothing.
  ASSERT_EQ(token.size(), 48u);
  EXPECT_EQ(answer["status"], "OK");  // the normal answer, with the fields laid over it
  EXPECT_EQ(answer["token"], token);
  std::string lower = token, percent;
  // tolower() is undefined for negative values, hence the cast through unsigned char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The percent form encodes each character, letters included: 'a' is 0x61 and becomes %61, 'K' is
  // 0x4B and becomes %4B.
  for (const char c : token) percent += "%" + std::string{"0123456789ABCDEF"[c >> 4], "0123456789ABCDEF"[c & 15]};
  EXPECT_EQ(answer["shout"], lower);
  EXPECT_EQ(answer["message"], "ok " + percent);
}

TEST_F(SandboxTest, RawTextEchoesTheKeyJsonEscaped) {
  // Issued before the scenario changes, and used under the new one.
  const Txn t = issueTxn();
  useScenario(
      withAnswers("stop-recorder", {{"kind", "raw"}, {"text", R"({"error":"{{transcription_key|json_escaped}}"})"}}));
  const HttpResult r = transcription("stop-recorder", pair(t));
  EXPECT_EQ(r.json()["error"], defaults_.credentials.transcriptionKey);
  EXPECT_NE(r.body.find("\\u00"), std::string::npos) << r.body;
}

TEST(ScenarioPlaceholders, UnknownNameOrFormIsAClearError) {
  const ScenarioLibrary library(scenariosDir());
  // The first has an unknown name, the second a known name with an unknown form. Both must be
  // refused when the document is read, before any request is answered.
  for (const char* text : {"{{password}}", "{{vornal_token|base64}}"}) {
    try {
      library.fromDocument(withAnswers("getTxnID", {{"kind", "raw"}, {"text", text}}), "posted");
      // Reached when nothing was thrown; without it an accepted placeholder would pass unnoticed.
      ADD_FAILURE() << text << " accepted";
    } catch (const SandboxError& e) {
      EXPECT_NE(std::string(e.what()).find("unknown placeholder"), std::string::npos) << e.what();
    }
  }
}

TEST_F(SandboxTest, TrickleSendsTheBodyPieceByPiece) {
  useScenario(withAnswers("profile",
                          {{"kind", "json"}, {"body", {{"message", "OK"}}}, {"trickle_ms", 50}, {"trickle_bytes", 4}}));
  const auto begin = std::chrono::steady_clock::now();
  const HttpResult r = callEndpoint(*this, "profile");
  EXPECT_EQ(r.body, R"({"message":"OK"})");
  // Four pieces have three gaps between them, 3 × 50 = 150 ms, so the bound holds whether or not a
  // pause follows the last piece.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 150ms) << "16 bytes, 4 at a time, 50 ms apart";
}

TEST_F(SandboxTest, StoppingCutsATrickle) {
  useScenario(withAnswers("profile", {{"kind", "normal"}, {"trickle_ms", 60000}}));
  // The caller would wait two minutes, so if stop() returns within 3 s it is because it cut the
  // answer short.
  std::thread caller([this] { callEndpoint(*this, "profile", 120000); });
  ASSERT_TRUE(eventually([&] { return !control("GET", "/_sandbox/journal")["entries"].empty(); }, 5s));
  const auto begin = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  caller.join();
}

TEST(ScenarioFiles, AllLoadAndCoverEveryKindOfAnswer) {
  const ScenarioLibrary library(scenariosDir());
  std::set<std::string> kinds;
  bool asString = false, fewer = false, more = false;
  for (const auto& name : library.names()) {
    // The names come from the folder, so a newly added scenario file is checked without touching
    // this test.
    SCOPED_TRACE(name);
    const Scenario s = library.named(name);
    EXPECT_EQ(s.name, name);
    EXPECT_FALSE(s.description.empty());
    // validate() reports bad credentials by throwing.
    EXPECT_NO_THROW(validate(s.credentials));
    EXPECT_FALSE(s.users.empty());
    for (const auto& [_, answers] : s.answers)
      for (const auto& a : answers) kinds.insert(std::string(nameOf(a.kind)));
    asString = asString || s.summary.asString;
    // Strict on both sides: exactly four sections count as neither fewer nor more, so the folder
    // needs files with other numbers.
    fewer = fewer || s.summary.sections.size() < 4;
    more = more || s.summary.sections.size() > 4;
  }
  // Removing the last scenario file that uses one of these kinds fails the test.
  for (const char* k : {"failing_status", "no_status", "empty_body", "html_error", "non_json", "delay", "http_error"})
    EXPECT_TRUE(kinds.contains(k)) << "no scenario file answers " << k;
  EXPECT_TRUE(asString);
  EXPECT_TRUE(fewer);
  EXPECT_TRUE(more);
}

struct BadCase {
  // Used as the test's name, with the same limits as in KindCase.
  std::string name;
  Json doc;
  std::string error;  // part of the message
};

std::ostream& operator<<(std::ostream& os, const BadCase& c) { return os << c.name; }

class BadScenarioTest : public SandboxTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadScenarioTest, IsRefusedWithAClearMessageAndTheOldOneStays) {
  // Sent through client_ because a 400 is the wanted result here.
  const HttpResult r = client_->control("POST", "/_sandbox/scenario", GetParam().doc.dump());
  EXPECT_EQ(r.status, 400);
  const std::string message = r.json().value("message", "");
  EXPECT_NE(message.find(GetParam().error), std::string::npos) << message;
  // A refused document must leave no trace: the scenario active since SetUp is still the one
  // reported.
  EXPECT_EQ(control("GET", "/_sandbox/health")["scenario"], "default");
}

// update() replaces whole top-level members and doesn't merge inside them. The "extends" stays
// unless the patch brings its own, so the cases about a bad parent write their document out in
// full.
Json over(const Json& patch) {
  Json doc = {{"extends", "default"}};
  doc.update(patch);
  return doc;
}

// Each document has one mistake, so the message can be traced to it. Names are case-sensitive:
// getTxnId differs from getTxnID in one letter and is unknown.
const BadCase kBad[] = {
    {"UnknownKind", over({{"endpoints", {{"getTxnID", {{"kind", "explode"}}}}}}), "unknown kind \"explode\""},
    {"UnknownEndpoint", over({{"endpoints", {{"getTxnId", {{"kind", "empty_body"}}}}}}),
     "unknown endpoint \"getTxnId\""},
    {"UnknownAnswerField", over({{"endpoints", {{"getTxnID", {{"kind", "empty_body"}, {"delay", 5}}}}}}),
     "unknown field \"delay\""},
    {"ZeroTimes", over({{"endpoints", {{"getTxnID", {{"kind", "empty_body"}, {"times", 0}}}}}}), "times must be"},
    {"HttpErrorWithoutStatus", over({{"endpoints", {{"profile", {{"kind", "http_error"}}}}}}), "needs \"http_status\""},
    {"DelayWithoutTime", over({{"endpoints", {{"profile", {{"kind", "delay"}}}}}}), "needs \"delay_ms\""},
    {"UnknownParent", {{"extends", "nothing-like-it"}}, "unknown scenario \"nothing-like-it\""},
    {"ParentOutsideTheFolder", {{"extends", "../default"}}, "bad scenario name"},
    {"UpperCaseClientId", over({{"credentials", {{"provider_client_id", "3F6C2A9E-1B7D-4C5E-8A2F-9D0E4B6C7A18"}}}}),
     "lower-case UUID"},
    {"ShortSecretKey", over({{"credentials", {{"provider_secret_key", "abc"}}}}), "32 letters and digits"},
    {"NoTranscriptionKey", over({{"credentials", {{"transcription_key", ""}}}}), "transcription key is not set"},
    {"UserWithoutProviderId", over({{"users", Json::array({{{"username", "u"}, {"password", "p"}}})}}),
     "\"provider_id\""},
    {"SectionsNotObjects", over({{"summary", {{"sections", Json::array({"cc"})}}}}),
     "summary.sections must hold objects"},
    {"TopLevelTypo", over({{"endpoint", Json::object()}}), "unknown field \"endpoint\""},
};

// The names from the table replace gtest's running numbers, so a single case can be picked with a
// filter.
INSTANTIATE_TEST_SUITE_P(Documents, BadScenarioTest, ::testing::ValuesIn(kBad),
                         [](const auto& info) { return info.param.name; });

TEST(ScenarioFiles, BrokenFilesAndCyclesAreNamedInTheError) {
  TempDir dir;
  const auto write = [&](const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // library reads it.
    std::ofstream(dir.path() / (name + ".json")) << text;
  };
  write("broken", "{\"extends\": ");
  // The two files extend each other, so following the parents would never reach an end.
  write("a", R"({"extends": "b"})");
  write("b", R"({"extends": "a"})");
  const ScenarioLibrary library(dir.path());
  // Takes a plain name, looked up in the library's folder, or the path of a file; both ways are
  // tried below.
  const auto messageOf = [&](const std::string& what) {
    try {
      library.load(what);
    } catch (const SandboxError& e) {
      return std::string(e.what());
    }
    // Returned when load() succeeds; it contains none of the expected texts, so the test fails
    // with it.
    return std::string("no error");
  };
  EXPECT_NE(messageOf("broken").find("bad scenario \"broken\": not valid JSON"), std::string::npos);
  EXPECT_NE(messageOf((dir.path() / "broken.json").string()).find("not valid JSON"), std::string::npos);
  EXPECT_NE(messageOf("a").find("(a cycle?)"), std::string::npos);
  EXPECT_NE(messageOf((dir.path() / "missing.json").string()).find("cannot read scenario"), std::string::npos);
}

// What the sandbox reads from requests and scenario files: one JSON value and nothing after it,
// within its depth and value limits, in one pass whatever the shape.
TEST(ParseJson, TakesExactlyOneValueWithinTheLimits) {
  // nested(3) is [[[]]], so the argument is exactly the depth reached.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // wide(3) is {"k0":0,"k1":0,"k2":0}: all names differ, so none is a duplicate.
  const auto wide = [](std::size_t members) {
    std::string text = "{";
    for (std::size_t i = 0; i < members; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return text + "}";
  };
  // Here read says whether parseJson() must accept the text. The depth cases sit on either side of
  // the limit: 64 levels pass, 65 don't. In NulAfter the zero byte is added as a char, since a
  // string literal would end there and hide the garbage.
  struct {
    const char* name;
    std::string text;
    bool read;
  } const cases[] = {
      {"Object", R"({"a":1})", true},
      {"BlanksAfter", "{} \r\n", true},
      {"NulAfter", std::string(R"({"a":1})") + '\0' + "garbage", false},
      {"GarbageAfter", "{} x", false},
      {"AtTheDepthLimit", nested(64), true},
      {"PastTheDepthLimit", nested(65), false},
      // Two hundred thousand members: minutes, if each one looked through those before it.
      {"WideObject", wide(200000), true},
  };
  for (const auto& c : cases) EXPECT_EQ(parseJson(c.text).has_value(), c.read) << c.name;

  // One 0 here and 1,048,575 more from the loop make 1,048,576 numbers; with the array around them
  // that is 1,048,577 values. The text is flat, so it is their number and not the depth that gets
  // it refused.
  std::string crowded = "[0";
  for (std::size_t i = 1; i < (1u << 20); ++i) crowded += ",0";
  EXPECT_FALSE(parseJson(crowded + "]").has_value()) << "a million and one values";
}

TEST(ParseJson, OfTwoMembersNamedAlikeTheFirstIsRead) {
  const auto doc = parseJson(R"({"txn_id":"first","txn_id":"second"})");
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["txn_id"], "first");
  // Both members are kept, and a lookup by name finds the first. Code that walks the members
  // instead would meet the second one too.
  EXPECT_EQ(doc->size(), 2u);
}

}  // namespace
}  // namespace sandbox::test
