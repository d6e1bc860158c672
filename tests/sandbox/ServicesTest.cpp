// The services as the module meets them: the road of one recording, and what each endpoint checks.

#include "SandboxTestSupport.h"

#include "Journal.h"

#include <algorithm>
#include <mutex>

namespace sandbox::test {
namespace {

using ServicesTest = SandboxTest;

Json sectionsOf(const Json& summaryAnswer) { return summaryAnswer["summary"]; }

// Each step depends on the state left by the one before, so the order can't be changed: issued,
// recording, stopped, summarising, completed. The state is read back through txnInfo after the
// calls that move it.
TEST_F(ServicesTest, OneRecordingFromSignInToBothPushes) {
  const std::string bearer = signedInToken();
  ASSERT_FALSE(bearer.empty());
  const Json prof = profile(bearer).json();
  EXPECT_EQ(prof["message"], "OK");
  EXPECT_EQ(prof["data"]["provider_id"], defaults_.users.at(0).profile["provider_id"]);

  const Txn t = issueTxn();
  ASSERT_FALSE(t.id.empty());
  ASSERT_FALSE(t.token.empty());
  EXPECT_EQ(txnInfo(t.id)["state"], "issued");

  // Asking for the recorder address is what moves the transaction from issued to recording; the
  // page itself has not been loaded yet. Other tests rely on this and call webUrl only to start a
  // recording.
  const std::string url = webUrl(t);
  EXPECT_TRUE(url.starts_with(sandbox_->baseUrl() + "/recorder/" + t.id + "?t=")) << url;
  EXPECT_EQ(txnInfo(t.id)["state"], "recording");

  // The client takes the path apart from the host, so the base URL is cut off the front and the
  // rest, from "/recorder/" through the token, is sent as it stands.
  const HttpResult page = client_->send({kLocal, "GET", url.substr(sandbox_->baseUrl().size()), "", {}});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("MediaRecorder"), std::string::npos);
  EXPECT_NE(page.body.find("กำลังบันทึกเสียง"), std::string::npos);

  // Two letters and two lengths make a lost, doubled or swapped chunk visible when the stored
  // audio is compared with first + second, 4200 bytes in all.
  const std::string first(3000, 'a'), second(1200, 'b');
  EXPECT_EQ(upload(url, 0, first).status, 200);
  EXPECT_EQ(upload(url, 1, second).status, 200);

  const HttpResult stop = transcription("stop-recorder", pair(t));
  EXPECT_EQ(stop.status, 200);
  // This endpoint reports its failures in an "error" field, so the body is checked as well as the
  // status.
  EXPECT_FALSE(stop.json().contains("error")) << stop.body;
  EXPECT_EQ(txnInfo(t.id)["state"], "stopped");
  // An empty final chunk is valid. It adds no bytes but counts as a chunk, which is why the
  // figures below are 4200 bytes in 3 chunks.
  EXPECT_EQ(upload(url, 2, "", true).status, 200) << "the page's last chunk comes after the stop";

  // The two rounds match the default scenario's inProgress count, and the poll after them
  // completes. A change of that default has to be carried over here.
  for (int i = 0; i < 2; ++i) {
    const Json polled = transcription("v2/summary", pair(t)).json();
    EXPECT_EQ(polled["status"], "in_progress") << "poll " << i;
    EXPECT_EQ(txnInfo(t.id)["state"], "summarising");
  }
  const Json done = transcription("v2/summary", pair(t)).json();
  EXPECT_EQ(done["status"], "completed");
  ASSERT_EQ(sectionsOf(done).size(), 4u);
  EXPECT_EQ(sectionsOf(done), defaults_.summary.sections);

  const Json original = {{"summary", sectionsOf(done)}};
  // An updated summary may leave sections out as long as the order holds: cc and diag are enough
  // for addSummary, while summaryOrig demands all four.
  const Json updated = {{"summary", Json::array({{{"cc", "ไข้ เจ็บคอ 3 วัน"}}, {{"diag", "Acute pharyngitis"}}})}};
  // The parentheses around the expected Json are needed: the preprocessor would otherwise split
  // the macro's arguments at the commas inside the braces.
  EXPECT_EQ(exchange("summaryOrig", push(t, original)).json(), (Json{{"status", "OK"}, {"message", "saved"}}));
  EXPECT_EQ(exchange("addSummary", push(t, updated)).json(), (Json{{"status", "OK"}, {"message", "saved"}}));

  const Json info = txnInfo(t.id);
  EXPECT_EQ(info["state"], "completed");
  EXPECT_EQ(info["vn"], "670001");
  EXPECT_EQ(info["audio"]["bytes"], first.size() + second.size());
  EXPECT_EQ(info["audio"]["chunks"], 3);
  EXPECT_EQ(info["audio"]["final"], true);
  // Both pushes are kept, in order of arrival, each with the body it carried; the second does not
  // replace the first.
  ASSERT_EQ(info["summaries"].size(), 2u);
  EXPECT_EQ(info["summaries"][0]["endpoint"], "summaryOrig");
  EXPECT_EQ(info["summaries"][0]["client_response"], original);
  EXPECT_EQ(info["summaries"][1]["endpoint"], "addSummary");
  EXPECT_EQ(info["summaries"][1]["client_response"], updated);
  EXPECT_EQ(client_->control("GET", "/_sandbox/transactions/" + t.id + "/audio").body, first + second);
}

// A summary push carries the whole summary, which may be megabytes long.
TEST_F(ServicesTest, ASummaryOfSeveralMegabytesIsStored) {
  const Txn t = completedTxn();
  // The cc text is 3 x 2^20 = 3145728 bytes. All four sections are there in their fixed order
  // because summaryOrig refuses anything less.
  const Json large = {
      {"summary",
       Json::array({{{"cc", std::string(3u << 20, 'a')}}, {{"hpi", "b"}}, {{"diag", "c"}}, {{"note", "d"}}})}};
  EXPECT_EQ(exchange("summaryOrig", push(t, large)).json(), (Json{{"status", "OK"}, {"message", "saved"}}));
  // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print both documents of
  // three megabytes.
  EXPECT_TRUE(txnInfo(t.id)["summaries"][0]["client_response"] == large);
}

TEST_F(ServicesTest, CompletedSummaryIsGivenAgainAndChunksSentTwiceAreKeptOnce) {
  const Txn t = issueTxn();
  const std::string url = webUrl(t);
  ASSERT_EQ(upload(url, 0, "xxxx").status, 200);
  // The same sequence number again is answered like the first time, so a page may safely repeat a
  // chunk whose answer it lost. The audio stays at 4 bytes, not 8.
  ASSERT_EQ(upload(url, 0, "xxxx").status, 200);
  EXPECT_EQ(txnInfo(t.id)["audio"]["bytes"], 4);
  transcription("stop-recorder", pair(t));
  // Two polls in progress and a third that completes. No final chunk was sent, yet the count runs,
  // because no page has asked for its state in this test.
  for (int i = 0; i < 3; ++i) transcription("v2/summary", pair(t));
  EXPECT_EQ(transcription("v2/summary", pair(t)).json()["status"], "completed");
  EXPECT_EQ(upload(url, 1, "late").status, 409) << "no audio once the summary is made";
}

// The recording page asks for its state while it records; the service reads that page's final chunk
// as the end of the recording.
HttpResult pageState(SandboxTest& f, const std::string& webUrl) {
  // Turns the page's address into its state request: "<base>/recorder/ID?t=TOKEN" gives the path
  // "/recorder/ID/state", and the token moves from the query to a header. The + 3 below skips
  // "?t=". Both marks must be present in the address.
  const auto pathStart = webUrl.find("/recorder/"), query = webUrl.find("?t=");
  return f.client_->send({kLocal,
                          "GET",
                          webUrl.substr(pathStart, query - pathStart) + "/state",
                          "",
                          {"X-Recorder-Token: " + webUrl.substr(query + 3)}});
}

TEST_F(ServicesTest, TheSummaryWaitsForTheFinalChunkOfAPageAtWork) {
  const Txn t = issueTxn();
  const std::string url = webUrl(t);
  // This one request tells the service that a page is at work. Without it the polls below would
  // count at once and the summary would complete without the final chunk.
  ASSERT_EQ(pageState(*this, url).status, 200);
  ASSERT_EQ(upload(url, 0, "aaaa").status, 200);
  ASSERT_EQ(transcription("stop-recorder", pair(t)).status, 200);
  // Four polls are more than the default scenario needs to complete, so a service that counted
  // them would be caught here by the third.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(transcription("v2/summary", pair(t)).json()["status"], "in_progress") << "poll " << i;
    EXPECT_EQ(txnInfo(t.id)["summary_polls"], 0) << "the scenario's count waits for the last chunk";
  }
  // The state already reads summarising while the summary is still waiting, and the final chunk
  // must be accepted in that state too.
  ASSERT_EQ(pageState(*this, url).json()["state"], "summarising");
  ASSERT_EQ(upload(url, 1, "bb", true).status, 200) << "the last chunk comes after the stop";
  // Only now does the count start from zero: the full number of polls in progress is still to
  // come, however many were made while waiting.
  for (int i = 0; i < defaults_.summary.inProgress; ++i)
    EXPECT_EQ(transcription("v2/summary", pair(t)).json()["status"], "in_progress");
  EXPECT_EQ(transcription("v2/summary", pair(t)).json()["status"], "completed");
  EXPECT_EQ(txnInfo(t.id)["audio"]["bytes"], 6);
}

TEST_F(ServicesTest, NoChunkIsTakenAfterTheFinalOneAndTheJournalSaysWhy) {
  const Txn t = issueTxn();
  const std::string url = webUrl(t);
  ASSERT_EQ(upload(url, 0, "aaaa").status, 200);
  ASSERT_EQ(transcription("stop-recorder", pair(t)).status, 200);
  // Sequence number 1 is left out on purpose. The final chunk is accepted over the gap, and the
  // gap is what the late earlier chunk fills below.
  ASSERT_EQ(upload(url, 2, "cc", true).status, 200);
  struct Late {
    const char* name;
    int seq;
    long status;
  };
  // The limit is the final chunk's number, not the time of arrival: 2 is a repeat and 1 lies
  // before it, so both are taken, while 3 lies beyond it and is refused.
  for (const Late& c : {Late{"the final chunk sent again", 2, 200}, Late{"an earlier chunk late", 1, 200},
                        Late{"a chunk after the final one", 3, 409}}) {
    // Only number 2 carries the final mark, so that the repeat has the same number and mark as the
    // first sending.
    const HttpResult r = upload(url, c.seq, "zz", c.seq == 2);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
  }
  const HttpResult refused = upload(url, 4, "zz");
  EXPECT_EQ(refused.json()["error"], "chunk 4 comes after the final chunk 2; no audio is taken after it");
  // Reading the journal is a control request and is not journaled itself, so the last entry is
  // still the refused upload.
  const Json entries = control("GET", "/_sandbox/journal")["entries"];
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back()["http_status"], 409);
  EXPECT_EQ(entries.back()["outcome"], "chunk 4 comes after the final chunk 2; no audio is taken after it");
  // Numbers 0, 1 and 2 are held. The repeated final chunk is not counted twice, and the refused 3
  // and 4 leave no trace in the audio.
  EXPECT_EQ(txnInfo(t.id)["audio"]["chunks"], 3);
}

TEST_F(ServicesTest, SecondSignInGivesAnotherWorkingToken) {
  const std::string a = signedInToken(), b = signedInToken();
  EXPECT_NE(a, b);
  // The first token is tried after the second was issued, which shows that a new sign-in does not
  // end the earlier one.
  EXPECT_EQ(profile(a).json()["message"], "OK");
  EXPECT_EQ(profile(b).json()["message"], "OK");
}

// What a real service refuses, and the answer it gives in the endpoint's own failure form.
struct CheckCase {
  // Also becomes the last part of the test's name, so it must be unique in the table and hold only
  // what GoogleTest allows there: no spaces or hyphens.
  std::string name;
  // Receives the running fixture as an argument, because the table is built before any fixture
  // exists and its rows can capture none.
  std::function<HttpResult(SandboxTest&)> call;
  long status;
  // Compared with the whole body, so an extra field in the answer fails the row as surely as a
  // wrong text.
  Json answer;
};

// Lets GoogleTest show a failing row by its name instead of a dump of its bytes.
std::ostream& operator<<(std::ostream& os, const CheckCase& c) { return os << c.name; }

class ChecksTest : public SandboxTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(ChecksTest, RefusesWithAClearJsonError) {
  const HttpResult r = GetParam().call(*this);
  EXPECT_EQ(r.status, GetParam().status) << r.body;
  EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(r.json(), GetParam().answer);
}

using T = SandboxTest;
// The form shared by the exchange endpoints, recorder-screen and v2/summary. Rows for
// stop-recorder expect a lone "error" field, and those for sign-in and profile a lone "message",
// so they write out their Json.
Json error(const std::string& m) { return {{"status", "error"}, {"message", m}}; }

const CheckCase kChecks[] = {
    {"KeyMissing", [](T& f) { return f.transcriptionWithKey("recorder-screen", T::pair(f.issueTxn()), ""); }, 401,
     error("missing Authorization header")},
    {"KeyWrong",
     [](T& f) { return f.transcriptionWithKey("recorder-screen", T::pair(f.issueTxn()), "Authorization: Key nope"); },
     401, error("invalid API key")},
    {"KeyWithOtherScheme",
     [](T& f) {
       // The key itself is the right one, so only the scheme word can cause the refusal.
       return f.transcriptionWithKey("v2/summary", T::pair(f.issueTxn()),
                                     "Authorization: Bearer " + f.defaults_.credentials.transcriptionKey);
     },
     401, error("Authorization must be \"Key <API key>\"")},
    {"StopWithWrongKeyAnswersInErrorField",
     [](T& f) { return f.transcriptionWithKey("stop-recorder", T::pair(f.issueTxn()), "Authorization: Key x"); }, 401,
     Json{{"error", "invalid API key"}}},
    {"TokenOfAnotherTransaction",
     [](T& f) {
       // Both values are genuine, each for its own transaction. A mixed pair, an empty token and
       // an unknown id all get the same 403 text, so the answer does not tell which part was
       // wrong.
       const auto a = f.issueTxn(), b = f.issueTxn();
       return f.transcription("recorder-screen", {{"txn_id", a.id}, {"vornal_token", b.token}});
     },
     403, error("txn_id and vornal_token do not belong together")},
    {"EmptyToken",
     [](T& f) {
       return f.transcription("recorder-screen", {{"txn_id", f.issueTxn().id}, {"vornal_token", ""}});
     },
     403, error("txn_id and vornal_token do not belong together")},
    {"UnknownTransaction",
     [](T& f) {
       return f.transcription("v2/summary", {{"txn_id", "no-such-txn"}, {"vornal_token", "x"}});
     },
     403, error("txn_id and vornal_token do not belong together")},
    {"ExchangeFieldNameSentToTranscription",
     [](T& f) {
       // The two services spell the id differently: txn_id for transcription, txnID for the
       // exchange. This row and the next send each spelling to the wrong side and expect the
       // missing name in the answer.
       const auto t = f.issueTxn();
       return f.transcription("recorder-screen", {{"txnID", t.id}, {"vornal_token", t.token}});
     },
     400, error("missing field \"txn_id\"")},
    {"TranscriptionFieldNameSentToExchange",
     [](T& f) {
       const auto t = f.completedTxn();
       return f.exchange(
           "summaryOrig",
           {{"txn_id", t.id}, {"vornal_token", t.token}, {"clientResponse", {{"summary", Json::array()}}}});
     },
     400, error("missing field \"txnID\"")},
    {"TokenSentAsNumber",
     [](T& f) {
       // The type is checked before the pair is matched: a number gives 400, where a string of the
       // wrong value would give 403.
       return f.transcription("stop-recorder", {{"txn_id", f.issueTxn().id}, {"vornal_token", 5}});
     },
     400, Json{{"error", "field \"vornal_token\" must be a string"}}},
    {"StopBeforeRecording", [](T& f) { return f.transcription("stop-recorder", T::pair(f.issueTxn())); }, 409,
     Json{{"error", "the recording has not started"}}},
    {"StopTwice",
     [](T& f) {
       const auto t = f.issueTxn();
       // Called only to start the recording; without it the first stop would be refused as not
       // started, and so would the second.
       f.webUrl(t);
       f.transcription("stop-recorder", T::pair(t));
       return f.transcription("stop-recorder", T::pair(t));
     },
     409, Json{{"error", "the recording is already stopped"}}},
    {"SummaryBeforeStop",
     [](T& f) {
       const auto t = f.issueTxn();
       f.webUrl(t);
       return f.transcription("v2/summary", T::pair(t));
     },
     409, error("the recording has not been stopped")},
    {"RecorderScreenAfterStop",
     [](T& f) {
       const auto t = f.issueTxn();
       f.webUrl(t);
       f.transcription("stop-recorder", T::pair(t));
       return f.transcription("recorder-screen", T::pair(t));
     },
     409, error("the recording of this transaction is already stopped")},
    {"PushBeforeSummary",
     [](T& f) {
       // The sections are acceptable to addSummary, so the 409 comes from the transaction's state
       // alone.
       return f.exchange("addSummary", T::push(f.issueTxn(), {{"summary", Json::array({{{"cc", "x"}}})}}));
     },
     409, error("no summary has been made for this transaction yet")},
    {"PushNestedAsString",
     [](T& f) { return f.exchange("addSummary", T::push(f.completedTxn(), R"({"summary":[]})")); }, 400,
     error("field \"clientResponse\" must be a JSON object")},
    {"PushSectionsOutOfOrder",
     [](T& f) {
       return f.exchange("addSummary",
                         T::push(f.completedTxn(), {{"summary", Json::array({{{"diag", "a"}}, {{"cc", "b"}}})}}));
     },
     400, error("sections of \"clientResponse.summary\" must come as cc, hpi, diag, note")},
    {"PushUnknownSection",
     [](T& f) {
       return f.exchange("addSummary", T::push(f.completedTxn(), {{"summary", Json::array({{{"plan", "a"}}})}}));
     },
     400, error("unknown section \"plan\" in \"clientResponse.summary\"")},
    {"OriginalWithoutAllFourSections",
     [](T& f) {
       // The order is right and the names are known; only hpi and diag are absent. The same list
       // would pass as an addSummary push.
       return f.exchange("summaryOrig",
                         T::push(f.completedTxn(), {{"summary", Json::array({{{"cc", "a"}}, {{"note", "b"}}})}}));
     },
     400, error("\"clientResponse.summary\" must hold all four sections")},
    {"TxnRequestWithOtherWorkbench",
     [](T& f) {
       // The request rows start from a valid body and spoil one field, so the answer can be traced
       // to that field.
       Json body = txnRequest();
       body["workbench"] = "nurse";
       return f.getTxnID(body);
     },
     400, error("field \"workbench\" must be \"doctor\"")},
    {"TxnRequestWithoutClient",
     [](T& f) {
       Json body = txnRequest();
       body.erase("client");
       return f.getTxnID(body);
     },
     400, error("field \"client\" must be an object")},
    {"TxnRequestWithBooleanAsText",
     [](T& f) {
       Json body = txnRequest();
       body["client"]["account_activated"] = "true";
       return f.getTxnID(body);
     },
     400, error("field \"client.account_activated\" must be true or false")},
    {"TxnRequestForSuspendedAccount",
     [](T& f) {
       // The body is well formed, hence 403 and not 400: the refusal concerns the account, not the
       // request.
       Json body = txnRequest();
       body["client"]["account_suspended"] = true;
       return f.getTxnID(body);
     },
     403, error("the hospital account is not active")},
    {"TxnRequestWithoutVisit", [](T& f) { return f.getTxnID(txnRequest("")); }, 400, error("field \"vn\" is empty")},
    {"TxnRequestAsPlainText",
     [](T& f) {
       return f.client_->send(
           {kExchange, "POST", "/tlx/vornal/getTxnID", txnRequest().dump(), {"Content-Type: text/plain"}});
     },
     415, error("Content-Type must be application/json")},
    {"TxnRequestNotJson",
     [](T& f) {
       return f.client_->send(
           {kExchange, "POST", "/tlx/vornal/getTxnID", "{\"vn\":", {"Content-Type: application/json"}});
     },
     400, error("request body is not valid JSON")},
    {"TxnRequestTooDeep",
     [](T& f) {
       // The brackets balance, so the text is sound JSON and its 5000 levels are the only ground
       // for refusal. Too much depth gets the same answer as broken syntax.
       return f.client_->send({kExchange,
                               "POST",
                               "/tlx/vornal/getTxnID",
                               std::string(5000, '[') + std::string(5000, ']'),
                               {"Content-Type: application/json"}});
     },
     400, error("request body is not valid JSON")},
    {"ProfileWithWrongSecret",
     [](T& f) {
       // The bearer token and client-id are valid, which leaves the secret-key header as the
       // cause. The request is built by hand because the profile helper sends working client
       // headers.
       return f.client_->send(
           {kProvider,
            "GET",
            "/api/v1/services/profile",
            "",
            {"Authorization: Bearer " + f.signedInToken(), "client-id: " + f.defaults_.credentials.clientId,
             "secret-key: 0000000000000000000000000000000a"}});
     },
     401, Json{{"message", "invalid client credentials"}}},
    {"ProfileWithoutClientHeaders",
     [](T& f) {
       return f.client_->send(
           {kProvider, "GET", "/api/v1/services/profile", "", {"Authorization: Bearer " + f.signedInToken()}});
     },
     401, Json{{"message", "missing client-id or secret-key header"}}},
    {"ProfileWithEmptyBearer", [](T& f) { return f.profile(""); }, 401, Json{{"message", "missing bearer token"}}},
    {"ProfileWithTokenNeverIssued", [](T& f) { return f.profile("made-up-token"); }, 401,
     Json{{"message", "invalid or expired access token"}}},
    {"SignInWithWrongPassword", [](T& f) { return f.signin(f.defaults_.users.at(0).username, "wrong"); }, 401,
     Json{{"message", "invalid username or password"}}},
    {"SignInAsUnknownUser", [](T& f) { return f.signin("nobody", "x"); }, 401,
     Json{{"message", "invalid username or password"}}},
    {"WrongMethod",
     [](T& f) {
       return f.client_->send({kExchange, "GET", "/tlx/vornal/getTxnID", "", {}});
     },
     405, error("use POST for /tlx/vornal/getTxnID")},
    {"UnknownPathOnServiceHost",
     [](T& f) {
       // No key is sent, and the answer is still 404 rather than 401: an unknown path is reported
       // before credentials are looked at.
       return f.client_->send({kTranscription, "POST", "/talvox-api/vornal/v3/summary", "{}", {}});
     },
     404, error("no endpoint POST /talvox-api/vornal/v3/summary on host api.talvox.test")},
};

INSTANTIATE_TEST_SUITE_P(Endpoints, ChecksTest, ::testing::ValuesIn(kChecks),
                         [](const auto& info) { return info.param.name; });

TEST_F(ServicesTest, WrongHostsAreToldWhichHostsExist) {
  const HttpResult onControlHost = client_->send({kLocal, "POST", "/tlx/vornal/getTxnID", "{}", {}});
  EXPECT_EQ(onControlHost.status, 404);
  // The path is known on another host, so the answer names that host and gives a curl option with
  // the port this sandbox really listens on, which is why the port is read at run time.
  EXPECT_EQ(onControlHost.json()["message"],
            "/tlx/vornal/getTxnID is served on host api.carivo.test: send that Host header (curl: --connect-to "
            "api.carivo.test:443:127.0.0.1:" +
                std::to_string(sandbox_->port()) + ")");

  const HttpResult other = client_->send({kLocal, "GET", "/", "", {"Host: elsewhere.test"}});
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.json()["status"], "error");
  EXPECT_NE(other.json()["message"].get<std::string>().find("unknown host \"elsewhere.test\""), std::string::npos);
}

TEST_F(ServicesTest, RecorderRefusesWrongPageTokens) {
  const Txn t = issueTxn();
  const std::string url = webUrl(t);
  // Keeps the real transaction id and replaces only the page token, so the 403 answers below
  // concern the token.
  const std::string wrong = url.substr(0, url.find("?t=")) + "?t=0000";
  const HttpResult page = client_->send({kLocal, "GET", wrong.substr(sandbox_->baseUrl().size()), "", {}});
  EXPECT_EQ(page.status, 403);
  EXPECT_NE(page.body.find("ลิงก์บันทึกเสียงไม่ถูกต้อง"), std::string::npos);
  EXPECT_EQ(upload(wrong, 0, "abc").status, 403);
  EXPECT_EQ(txnInfo(t.id)["audio"]["bytes"], 0);
  // This upload carries no token either, and still gets 415: the content type is checked before
  // the token.
  const HttpResult notAudio =
      client_->send({kLocal, "POST", "/recorder/" + t.id + "/audio?seq=0", "x", {"Content-Type: text/plain"}});
  EXPECT_EQ(notAudio.status, 415);
}

// The page's note that it is on screen: taken from the page alone, journaled with its figures, and
// seen by an observer in the same process as it arrives; it changes nothing of the recording.
TEST_F(ServicesTest, ThePagesFirstPaintIsJournaledAndSeenAsItArrives) {
  // The observer is part of the options given at start, so the sandbox the fixture already runs
  // must be stopped and started again with it.
  stop();
  std::mutex seenMutex;
  std::vector<std::string> seen;
  SandboxOptions o = options();
  o.onRequest = [&](const JournalEntry& e) {
    // The lock is taken for each entry and again for the final comparison, so the observer and the
    // test never use the list at the same time.
    std::lock_guard lock(seenMutex);
    seen.push_back(e.endpoint);
  };
  start(o);
  const Txn t = issueTxn();
  const std::string url = webUrl(t);
  const auto pathStart = url.find("/recorder/"), query = url.find("?t=");
  const std::string path = url.substr(pathStart, query - pathStart) + "/painted";
  const std::string note = R"({"first_paint_ms":41.5})";
  struct Case {
    const char* name;
    std::string token;
    long status;
  };
  for (const Case& c : {Case{"the page's token", url.substr(query + 3), 200}, Case{"a wrong token", "0000", 403},
                        Case{"no token", "", 403}}) {
    std::vector<std::string> headers = {"Content-Type: application/json"};
    // An empty token means that the header is left out altogether, not sent with an empty value.
    if (!c.token.empty()) headers.push_back("X-Recorder-Token: " + c.token);
    EXPECT_EQ(client_->send({kLocal, "POST", path, note, headers}).status, c.status) << c.name;
  }
  const Json entries = control("GET", "/_sandbox/journal")["entries"];
  // Finds the first such entry. The journal runs in order of arrival, so this is the accepted note
  // only as long as the page's own token stays first in the cases above.
  const auto painted =
      std::find_if(entries.begin(), entries.end(), [](const Json& e) { return e["endpoint"] == "recorder painted"; });
  ASSERT_NE(painted, entries.end());
  EXPECT_EQ((*painted)["http_status"], 200);
  EXPECT_EQ((*painted)["body"], note);
  EXPECT_EQ(txnInfo(t.id)["state"], "recording");
  std::lock_guard lock(seenMutex);
  // One entry from issueTxn, one from webUrl and three for the notes: the two refused with 403 are
  // seen as well.
  EXPECT_EQ(seen, (std::vector<std::string>{"getTxnID", "recorder-screen", "recorder painted", "recorder painted",
                                            "recorder painted"}))
      << "every journaled request, control requests not among them";
}

}  // namespace
}  // namespace sandbox::test
