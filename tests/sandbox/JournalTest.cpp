// The journal: what the module sent, readable by tests, with no secret in clear.

#include "SandboxTestSupport.h"

#include "Journal.h"

#include <regex>
#include <sstream>

namespace sandbox::test {
namespace {

// Finds the entry number nth, counted from 0, among those of one endpoint. The count goes down
// only on a matching name, because && skips the right side otherwise: with nth = 1 the first match
// lowers it to 0 and the second is returned.
Json entryFor(const Json& entries, const std::string& endpoint, int nth = 0) {
  for (const auto& e : entries)
    if (e["endpoint"] == endpoint && nth-- == 0) return e;
  ADD_FAILURE() << "no journal entry for " << endpoint;
  return Json::object();
}

// Sends secrets by each route the module uses, in headers, JSON bodies and the page's address,
// then looks for them in the journal. The checks after that make sure the masking left the rest of
// each entry readable.
TEST_F(SandboxTest, JournalShowsWhatWasSentWithSecretsMasked) {
  const User& user = defaults_.users.at(0);
  const std::string bearer = signedInToken();
  profile(bearer);
  // The text is kept so that the journal's copy can be compared with exactly what was sent.
  const std::string txnBody = txnRequest().dump();
  const Json issued =
      client_->send({kExchange, "POST", "/tlx/vornal/getTxnID", txnBody, {"Content-Type: application/json"}}).json();
  const Txn t{issued["result"]["txnID"], issued["result"]["vornal_token"]};
  const std::string url = webUrl(t);
  // The page's token is all that follows "?t=", and 3 is the length of that marker.
  const std::string pageToken = url.substr(url.find("?t=") + 3);
  upload(url, 0, "AUDIO-BYTES");
  // An empty token is refused, but it is no secret. The entry must show it as empty, so that a
  // reader can tell a missing token from a wrong one.
  transcription("stop-recorder", {{"txn_id", t.id}, {"vornal_token", ""}});

  const Json entries = control("GET", "/_sandbox/journal")["entries"];
  const std::string served = entries.dump();
  // The endpoint and the file are read separately, since a secret masked in one could still be in
  // clear in the other.
  const std::string file = readFile(sandbox_->journalFile());
  for (const std::string& secret : {defaults_.credentials.transcriptionKey, defaults_.credentials.clientId,
                                    defaults_.credentials.secretKey, user.password, bearer, t.token, pageToken}) {
    EXPECT_EQ(served.find(secret), std::string::npos) << "a secret is in the journal endpoint's answer";
    EXPECT_EQ(file.find(secret), std::string::npos) << "a secret is in the journal file";
  }

  const Json signin = entryFor(entries, "signin");
  EXPECT_EQ(signin["headers"]["client-id"], "********");
  EXPECT_EQ(signin["headers"]["secret-key"], "********");
  EXPECT_EQ(signin["body"], Json({{"username", user.username}, {"password", "********"}}).dump());

  EXPECT_EQ(entryFor(entries, "profile")["headers"]["authorization"], "Bearer ********");

  const Json txn = entryFor(entries, "getTxnID");
  EXPECT_EQ(txn["body"], txnBody) << "a body without secrets is shown byte for byte";
  EXPECT_EQ(txn["method"], "POST");
  EXPECT_EQ(txn["host"], kExchange);
  EXPECT_EQ(txn["path"], "/tlx/vornal/getTxnID");
  EXPECT_EQ(txn["service"], "exchange");
  EXPECT_EQ(txn["http_status"], 200);
  EXPECT_EQ(txn["outcome"], "ok");
  EXPECT_FALSE(txn["headers"].contains("remote_addr"));
  // The pattern wants milliseconds and a closing Z, so times are written in UTC and at a fixed
  // width.
  EXPECT_TRUE(
      std::regex_match(txn["time"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));

  const Json screen = entryFor(entries, "recorder-screen");
  // The word before the secret stays, so a reader still sees which kind of authorization was sent.
  EXPECT_EQ(screen["headers"]["authorization"], "Key ********");
  EXPECT_EQ(screen["body"], Json({{"txn_id", t.id}, {"vornal_token", "********"}}).dump());

  const Json audio = entryFor(entries, "recorder audio");
  // "AUDIO-BYTES" is 11 characters long.
  EXPECT_EQ(audio["body_bytes"], 11);
  EXPECT_FALSE(audio.contains("body")) << "audio is counted, not copied";
  EXPECT_EQ(audio["headers"]["x-recorder-token"], "********");

  const Json stop = entryFor(entries, "stop-recorder");
  EXPECT_EQ(stop["body"], Json({{"txn_id", t.id}, {"vornal_token", ""}}).dump()) << "an empty token is shown empty";
  EXPECT_EQ(stop["http_status"], 403);
  EXPECT_EQ(stop["answer"], "error");
  EXPECT_EQ(stop["outcome"], "txn_id and vornal_token do not belong together");

  // The file holds the same entries, one JSON document a line; control requests are not journaled.
  std::istringstream lines(file);
  std::string line;
  std::size_t n = 0;
  // A surplus line in the file makes at() throw, and a lacking one leaves n below the number of
  // entries in the check after the loop.
  for (; std::getline(lines, line); ++n) EXPECT_EQ(Json::parse(line), entries.at(n));
  EXPECT_EQ(n, entries.size());
  for (const auto& e : entries) EXPECT_FALSE(e["path"].get<std::string>().starts_with("/_sandbox/"));
}

TEST_F(SandboxTest, JournalReadsFromASequenceNumberAndResetForgetsEverything) {
  issueTxn();
  issueTxn();
  const Json all = control("GET", "/_sandbox/journal")["entries"];
  ASSERT_EQ(all.size(), 2u);
  const auto firstSeq = all[0]["seq"].get<std::int64_t>();
  // The number given is itself left out: asking after the first of two entries returns just the
  // second.
  EXPECT_EQ(control("GET", "/_sandbox/journal?after=" + std::to_string(firstSeq))["entries"].size(), 1u);

  // The reset carries an empty JSON object because a control POST of another content type is
  // refused.
  control("POST", "/_sandbox/reset", Json::object());
  EXPECT_TRUE(control("GET", "/_sandbox/journal")["entries"].empty());
  EXPECT_TRUE(control("GET", "/_sandbox/transactions")["transactions"].empty());
  EXPECT_EQ(readFile(sandbox_->journalFile()), "");
}

TEST_F(SandboxTest, JournalCountsABodyLargerThanAnyRequestButDoesNotCopyIt) {
  const std::string token = "LARGE-BODY-TOKEN";
  // The padding alone is as long as the limit, and the text around it puts the body 57 bytes over.
  // The token stands near the start, so even a copy of only the beginning would reveal it.
  const std::string body =
      R"({"txn_id":"x","vornal_token":")" + token + R"(","pad":")" + std::string(kMaxJsonBody, 'p') + "\"}";
  const HttpResult r = client_->send(
      {kTranscription,
       "POST",
       "/talvox-api/vornal/stop-recorder",
       body,
       {"Content-Type: application/json", "Authorization: Key " + defaults_.credentials.transcriptionKey}});
  EXPECT_EQ(r.status, 413);
  const Json stop = entryFor(control("GET", "/_sandbox/journal")["entries"], "stop-recorder");
  // The count is the full length sent, although the request was refused with 413.
  EXPECT_EQ(stop["body_bytes"], body.size());
  EXPECT_FALSE(stop.contains("body"));
  EXPECT_EQ(readFile(sandbox_->journalFile()).find(token), std::string::npos);
}

// A long run keeps only the newest entries in memory, within both bounds, and says how many it let
// go; the file keeps them all.
TEST_F(SandboxTest, JournalKeepsTheNewestEntriesWithinItsBoundsAndCountsTheRest) {
  struct Case {
    const char* name;
    JournalLimits limits;
    std::size_t kept;
  };
  const std::string pad(4000, 'p');  // each entry is a little over 4 KB as written
  for (const Case& c :
       {Case{"by count", {.entries = 3, .bytes = 1u << 20}, 3}, Case{"by bytes", {.entries = 100, .bytes = 10'000}, 2},
        Case{"the newest one always", {.entries = 100, .bytes = 100}, 1}}) {
    SCOPED_TRACE(c.name);
    stop();
    SandboxOptions o = options();
    o.journal = c.limits;
    start(o);
    control("POST", "/_sandbox/reset", Json::object());
    for (int i = 0; i < 6; ++i) transcription("stop-recorder", {{"txn_id", "txn-" + std::to_string(i)}, {"pad", pad}});

    const Json journal = control("GET", "/_sandbox/journal");
    const Json& entries = journal["entries"];
    ASSERT_EQ(entries.size(), c.kept);
    EXPECT_EQ(journal["dropped"], 6 - c.kept);
    for (std::size_t k = 0; k < c.kept; ++k)  // the newest, in order
      EXPECT_EQ(Json::parse(entries[k]["body"].get<std::string>())["txn_id"], "txn-" + std::to_string(6 - c.kept + k));
    std::istringstream lines(readFile(sandbox_->journalFile()));
    std::string line;
    std::size_t n = 0;
    while (std::getline(lines, line)) ++n;
    EXPECT_EQ(n, 6u) << "the file keeps every entry";
  }
  control("POST", "/_sandbox/reset", Json::object());
  EXPECT_EQ(control("GET", "/_sandbox/journal")["dropped"], 0) << "a reset forgets the count too";
}

TEST_F(SandboxTest, ControlPostsNeedJson) {
  // Path and method are right and only the content type is wrong, so 415 can come from nothing
  // else.
  const HttpResult r = client_->send({kLocal, "POST", "/_sandbox/reset", "", {"Content-Type: text/plain"}});
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(control("GET", "/_sandbox/health")["status"], "ok");
}

TEST(Redaction, MasksCredentialsWherePeopleAndTestsReadThem) {
  struct HeaderCase {
    std::string name, value, shown;
  };
  // Header names match in any case. A value with a scheme word keeps that word, while "opaque" has
  // no space to split at and is masked whole.
  const HeaderCase headers[] = {{"Authorization", "Key abc", "Key ********"},
                                {"authorization", "Bearer t0k", "Bearer ********"},
                                {"Authorization", "opaque", "********"},
                                {"client-id", "3f6c2a9e-1b7d-4c5e-8a2f-9d0e4b6c7a18", "********"},
                                {"Secret-Key", "k", "********"},
                                {"X-Recorder-Token", "p", "********"},
                                {"Content-Type", "application/json", "application/json"}};
  for (const auto& c : headers) EXPECT_EQ(redactHeader(c.name, c.value), c.shown) << c.name;

  struct Case {
    std::string in, out;
  };

  // Names match at any depth and in any case. Empty values stay empty, and a body with nothing to
  // mask keeps its own spacing, so it is not parsed and written out again.
  const Case bodies[] = {
      {R"({"txn_id":"a","vornal_token":"secret"})", R"({"txn_id":"a","vornal_token":"********"})"},
      {R"({"a":{"b":[{"Password":"p"}]}})", R"({"a":{"b":[{"Password":"********"}]}})"},
      {R"({"vornal_token":""})", R"({"vornal_token":""})"},
      {R"({ "vn" : "1" })", R"({ "vn" : "1" })"},
      {"not json vornal_token=x", "not json vornal_token=x"},
      // A name given twice, exactly or in another case: every one of them is masked.
      {R"({"vornal_token":"a","VORNAL_TOKEN":"b","vornal_token":"c"})",
       R"({"vornal_token":"********","VORNAL_TOKEN":"********","vornal_token":"********"})"},
      // Not one JSON value: shown as it came.
      {std::string(R"({"vornal_token":"a"})") + '\0' + "x", std::string(R"({"vornal_token":"a"})") + '\0' + "x"},
  };
  for (const auto& c : bodies) EXPECT_EQ(redactBody(c.in), c.out) << c.in;

  // Parameters are chosen by name, not by value: t, api_key and access_token are masked, while
  // seq, final and x stay, as do the order and the separators.
  const Case paths[] = {{"/recorder/x?t=abc", "/recorder/x?t=********"},
                        {"/recorder/x/audio?seq=3&final=1", "/recorder/x/audio?seq=3&final=1"},
                        {"/p?api_key=1&x=2&access_token=3", "/p?api_key=********&x=2&access_token=********"},
                        {"/plain", "/plain"}};
  for (const auto& c : paths) EXPECT_EQ(redactPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace sandbox::test
