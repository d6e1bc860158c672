// What survives a restart, and the certificates the data folder keeps.

#include "SandboxTestSupport.h"

#include "Certificates.h"
#include "Error.h"

namespace sandbox::test {
namespace {

// Works on its own copy, so the caller's snapshot keeps both fields. What is left must be equal
// before and after a restart.
Json withoutVolatile(Json info) {
  info.erase("web_url");  // names the port, which a restart may change
  info.erase("updated_at");
  return info;
}

// Builds up one of each kind of state, takes snapshots through the endpoints, restarts, and
// compares the same answers. The writes at the end show that the restored state can still be added
// to.
TEST_F(SandboxTest, RestartKeepsTransactionsAudioSummariesAndSignIns) {
  const std::string bearer = signedInToken();
  const Txn t = issueTxn();
  const std::string url = webUrl(t);
  upload(url, 0, std::string(2048, '\x1a'));
  upload(url, 1, "tail", true);
  transcription("stop-recorder", pair(t));
  Json done;
  // Asks once more than the scenario's count of unfinished answers: with inProgress = 2, i runs
  // over 0, 1 and 2, and the third answer must be the completed one.
  for (int i = 0; i <= defaults_.summary.inProgress; ++i) done = transcription("v2/summary", pair(t)).json();
  ASSERT_EQ(done["status"], "completed");
  const Json original = {{"summary", done["summary"]}};
  ASSERT_EQ(exchange("summaryOrig", push(t, original)).json()["status"], "OK");
  // The Thai note also checks that text outside ASCII comes back unchanged from disk.
  ASSERT_EQ(exchange("addSummary", push(t, {{"summary", Json::array({{{"note", "แก้ไขแล้ว"}}})}})).json()["status"],
            "OK");

  const Json before = txnInfo(t.id);
  const Json summariesBefore = control("GET", "/_sandbox/summaries");
  const std::string audioBefore = client_->control("GET", "/_sandbox/transactions/" + t.id + "/audio").body;
  const std::string caBefore = readFile(sandbox_->certificates().caFile);

  restart();

  EXPECT_EQ(readFile(sandbox_->certificates().caFile), caBefore) << "the CA is made once";
  EXPECT_EQ(withoutVolatile(txnInfo(t.id)), withoutVolatile(before));
  EXPECT_EQ(control("GET", "/_sandbox/summaries"), summariesBefore);
  EXPECT_EQ(summariesBefore["summaries"].size(), 2u);
  EXPECT_EQ(client_->control("GET", "/_sandbox/transactions/" + t.id + "/audio").body, audioBefore);
  EXPECT_EQ(transcription("v2/summary", pair(t)).json(), done) << "the token still belongs to its transaction";
  EXPECT_EQ(profile(bearer).json()["message"], "OK") << "a signed-in doctor stays signed in";
  EXPECT_EQ(exchange("addSummary", push(t, original)).json()["status"], "OK");
  // The two summaries from before the restart plus the new one: pushing the original again adds an
  // entry and replaces none.
  EXPECT_EQ(control("GET", "/_sandbox/summaries")["summaries"].size(), 3u);
}

TEST_F(SandboxTest, CertificateCoversEveryServiceName) {
  for (const std::string& host : {kExchange, kTranscription, kProvider, std::string("localhost"), kLocal}) {
    const HttpResult r = client_->send({host, "GET", "/", "", {}});
    // Curl's code 0 means the certificate was accepted for this name, and the 404 below shows that
    // the request then reached the server.
    EXPECT_EQ(r.curlCode, 0) << host << ": " << r.error;
    EXPECT_EQ(r.status, 404) << host;
  }
  TempDir other;
  // A second CA made in another folder. A client that trusts only this one must refuse the
  // sandbox, which proves that the successes above rest on real verification.
  const CertificateFiles foreign = ensureCertificates(other.path(), {"localhost"});
  const HttpResult refused = Client(sandbox_->port(), foreign.caFile).send({kExchange, "GET", "/", "", {}});
  EXPECT_EQ(refused.curlCode, 60) << "CURLE_PEER_FAILED_VERIFICATION with another CA; got " << refused.error;
}

TEST_F(SandboxTest, ChangedHostNamesGetANewServerCertificateFromTheSameCa) {
  const std::string caBefore = readFile(sandbox_->certificates().caFile);
  const std::string certBefore = readFile(sandbox_->certificates().certFile);
  // The first sandbox is stopped before another starts with changed options.
  stop();
  SandboxOptions o = options();
  o.hosts.exchange = "exchange.hospital.test";
  start(o);
  // The CA has to stay the same, so that clients which already trust it accept the new certificate
  // without any change.
  EXPECT_EQ(readFile(sandbox_->certificates().caFile), caBefore);
  EXPECT_NE(readFile(sandbox_->certificates().certFile), certBefore);
  const HttpResult r = client_->send({"exchange.hospital.test",
                                      "POST",
                                      "/tlx/vornal/getTxnID",
                                      txnRequest().dump(),
                                      {"Content-Type: application/json"}});
  EXPECT_EQ(r.curlCode, 0) << r.error;
  EXPECT_EQ(r.json()["status"], "OK");
}

TEST_F(SandboxTest, KeysAreReadableByTheOwnerOnly) {
  const auto perms = fs::status(sandbox_->certificates().keyFile).permissions();
  // Only the bits of group and others are looked at: mode 0600 leaves none, while 0640 would leave
  // 0040 and fail.
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  EXPECT_EQ(fs::status(options().dataDir / "ca-key.pem").permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
}

TEST_F(SandboxTest, SecondSandboxOnTheSamePortFailsClearly) {
  SandboxOptions o = options();
  o.port = sandbox_->port();
  // A separate data folder leaves the port as the only conflict.
  o.dataDir = dir_.path() / "second";
  Sandbox second(o);
  try {
    second.start();
    // Reached only if start() returns normally. Another type of exception is not caught here and
    // fails the test as well.
    FAIL() << "two sandboxes on one port";
  } catch (const SandboxError& e) {
    EXPECT_EQ(std::string(e.what()), "port " + std::to_string(o.port) + " on 127.0.0.1 is already in use");
  }
}

}  // namespace
}  // namespace sandbox::test
