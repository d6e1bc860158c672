// The HTTP client against loopback servers: certificates, routing, headers, time-outs, size cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/http/Http.h"
#include "tests/support/Posix.h"
#include "tests/support/TestHttps.h"
#include "tests/support/CaseNames.h"

namespace {

using testcases::PrintTo;

using namespace std::chrono_literals;
using testhttps::TCertificate;
using testhttps::TReply;
using testhttps::TServer;
using TStall = testhttps::TReply::TStall;

class HttpTest : public ::testing::Test {
protected:
  // A request for the transcription host on 443, routed to the server and verified by the test CA.
  http::TRequest To(const TServer& server, std::string path = "/echo") {
    http::TRequest r;
    r.Server = "api.talvox.test";
    r.Path = std::move(path);
    r.CaFile = testhttps::Pki().CaFile.string();
    r.ConnectTo = server.ConnectTo("api.talvox.test");
    r.ConnectTimeoutMs = 2000;
    r.SendTimeoutMs = 2000;
    r.ReceiveTimeoutMs = 2000;
    return r;
  }

  // Runs the request and measures how long it took.
  http::TResponse Timed(const http::TRequest& r, std::chrono::milliseconds& took) {
    const auto start = std::chrono::steady_clock::now();
    http::TResponse response = http::Perform(r);
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return response;
  }
};

TEST_F(HttpTest, GetSendsHeaderLinesContentTypeAndPathThroughTheRoute) {
  TServer server;
  server.On("GET", "/api/v1/services/profile", {.Body = R"({"message":"OK"})"});
  server.Start();
  http::TRequest r = To(server, "/api/v1/services/profile");
  r.HeaderLines = "Authorization: Bearer abc\n\rclient-id: 1234\rsecret-key: xyz\n\n";
  r.ContentType = "application/json";

  const http::TResponse response = http::Perform(r);

  ASSERT_TRUE(response.Ok()) << response.Error;
  EXPECT_EQ(response.Status, 200);
  EXPECT_EQ(response.Body, R"({"message":"OK"})");
  const auto received = server.Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].Method, "GET");
  EXPECT_EQ(received[0].Path, "/api/v1/services/profile");
  const auto header = [&](const std::string& name) { return received[0].Values(name); };
  EXPECT_EQ(header("Authorization"), std::vector<std::string>{"Bearer abc"});
  EXPECT_EQ(header("client-id"), std::vector<std::string>{"1234"});
  EXPECT_EQ(header("secret-key"), std::vector<std::string>{"xyz"});
  EXPECT_EQ(header("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(header("Host"), std::vector<std::string>{"api.talvox.test"});  // the name, not the stand-in's port
  EXPECT_TRUE(header("Expect").empty());
}

TEST_F(HttpTest, PostSendsBodyAndReturnsAnyStatusWithItsBody) {
  TServer server;
  server.On("POST", "/post", {.Status = 401, .Body = R"({"message":"Unauthorized"})"});
  server.Start();
  http::TRequest r = To(server, "/post");
  r.Method = "POST";
  r.Body = R"({"txn_id":"ข้อความ"})";
  r.ContentType = "application/json";

  const http::TResponse response = http::Perform(r);

  ASSERT_TRUE(response.Ok()) << response.Error;
  EXPECT_EQ(response.Status, 401);
  EXPECT_EQ(response.Body, R"({"message":"Unauthorized"})");
  const auto received = server.Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].Body, r.Body);
  EXPECT_EQ(received[0].Header("Content-Type"), "application/json");
}

TEST_F(HttpTest, RedirectIsNotFollowed) {
  TServer server;
  server.On("GET", "/moved", {.Status = 302, .Location = "/target"});
  server.On("GET", "/target", {});
  server.Start();
  const http::TResponse response = http::Perform(To(server, "/moved"));
  EXPECT_EQ(response.Status, 302);
  EXPECT_EQ(server.Hits("/target"), 0);
}

struct TRefusedCase {
  const char* Name;
  TCertificate Certificate;
  bool UseTestCa;
  const char* Message;     // part of the client's message
  const char* WinMessage;  // ... of WinHTTP's client
  http::TFailure Failure;
  http::TFailure WinFailure = Failure;
};

class HttpCertificateTest : public HttpTest, public ::testing::WithParamInterface<TRefusedCase> {};

TEST_P(HttpCertificateTest, IsRefused) {
  TServer server(GetParam().Certificate);
  server.On("GET", "/echo", {.Body = "{}"});
  server.Start();
  http::TRequest r = To(server);
  if (!GetParam().UseTestCa) r.CaFile.clear();

  const http::TResponse response = http::Perform(r);

  EXPECT_FALSE(response.Ok());
  EXPECT_EQ(response.Body, "");
#ifdef _WIN32
  EXPECT_NE(response.Error.find(GetParam().WinMessage), std::string::npos) << response.Error;
  EXPECT_EQ(response.Failure, GetParam().WinFailure);
#else
  EXPECT_NE(response.Error.find(GetParam().Message), std::string::npos) << response.Error;
  EXPECT_EQ(response.Failure, GetParam().Failure);
#endif
  EXPECT_EQ(server.Hits("/echo"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, HttpCertificateTest,
    ::testing::Values(TRefusedCase{"SelfSigned", TCertificate::SelfSigned, true, "self-signed certificate",
                                   "issued by a CA that is not in the CA file", http::TFailure::Certificate},
                      TRefusedCase{"WrongHost", TCertificate::WrongHost, true, "no alternative certificate subject",
                                   "names do not match the host name", http::TFailure::Certificate},
                      TRefusedCase{"PrivateCaNotTrusted", TCertificate::Trusted, false, "SSL certificate problem",
                                   "not trusted for api.talvox.test", http::TFailure::Certificate},
                      // WinHTTP waits out the connect time-out for a handshake the server cannot give.
                      TRefusedCase{"PlainHttpServer", TCertificate::PlainHttp, true, "", "", http::TFailure::NoAnswer,
                                   http::TFailure::NotInTime}),
    [](const auto& info) { return std::string(info.param.Name); });

#ifndef _WIN32  // a private mount namespace; on Windows the system store is the registry's
// The CA file is the whole trust: a CA that only the system's store holds vouches for nobody. The
// system store is replaced for one run of a probe program by a folder holding the test CA (as the
// bundle and as a hashed entry, the two forms libcurl looks in), mounted over it in a private
// mount namespace; the machine's own store is not touched.
class HttpTrustTest : public HttpTest {
protected:
  void SetUp() override {
    if (std::system("unshare -rm true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no user and mount namespaces here";
    Store = testhttps::Pki().Folder / "system-store";
    std::filesystem::create_directories(Store);
    std::filesystem::copy_file(testhttps::Pki().CaFile, Store / "ca-certificates.crt",
                               std::filesystem::copy_options::overwrite_existing);
    std::error_code ec;
    std::filesystem::remove(Store / (testhttps::SubjectHash(testhttps::Pki().CaFile) + ".0"), ec);
    std::filesystem::copy_file(testhttps::Pki().CaFile,
                               Store / (testhttps::SubjectHash(testhttps::Pki().CaFile) + ".0"));
  }
  // The probe's output lines, one call for each CA file, run with the replaced system store.
  std::string Probe(const TServer& server, const std::vector<std::string>& caFiles) {
    std::string command = "unshare -rm sh -c 'mount --bind \"$0\" /etc/ssl/certs && exec \"$@\"' " +
                          Quoted(Store.string()) + " " + Quoted(HTTP_TRUST_PROBE) + " api.talvox.test " +
                          Quoted(server.ConnectTo("api.talvox.test"));
    for (const std::string& caFile : caFiles) command += " " + Quoted(caFile);
    command += " 2>&1";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
      ::pclose(p);
    }
    return out;
  }
  static std::string Quoted(const std::string& s) { return "'" + s + "'"; }
  std::filesystem::path Store;
};

TEST_F(HttpTrustTest, ACaFileWithoutTheServersCaRefusesWhatTheSystemStoreWouldAccept) {
  TServer server;
  server.On("GET", "/", {.Body = "{}"});
  server.Start();
  EXPECT_EQ(Probe(server, {""}), "ok 200\n");  // the system store (replaced) holds the server's CA
  const std::string refused = Probe(server, {testhttps::Pki().OtherCaFile.string()});
  EXPECT_EQ(refused.rfind("failed " + std::to_string(static_cast<int>(http::TFailure::Certificate)) + " ", 0), 0u)
      << refused;
  EXPECT_NE(refused.find("SSL certificate problem"), std::string::npos) << refused;
  EXPECT_EQ(Probe(server, {testhttps::Pki().CaFile.string()}), "ok 200\n");
  EXPECT_EQ(server.Requests(), 2);
}

// The calls of one program share a handle: each has the trust it names, whatever the call before had.
TEST_F(HttpTrustTest, EachCallOnTheKeptHandleHasItsOwnTrust) {
  TServer server;
  server.On("GET", "/", {.Body = "{}"});
  server.Start();
  const std::string other = testhttps::Pki().OtherCaFile.string();
  const std::string lines = Probe(server, {"", other, "", testhttps::Pki().CaFile.string(), other});
  const std::string refused = "failed " + std::to_string(static_cast<int>(http::TFailure::Certificate)) + " ";
  std::vector<std::string> outcomes;
  for (std::size_t at = 0, end; at < lines.size(); at = end + 1) {
    end = std::min(lines.find('\n', at), lines.size());
    const std::string line = lines.substr(at, end - at);
    outcomes.push_back(line.rfind(refused, 0) == 0 ? "refused" : line);
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok 200", "refused", "ok 200", "ok 200", "refused"})) << lines;
  EXPECT_EQ(server.Requests(), 3);
}
#endif

TEST_F(HttpTest, PlainHttpOnlyWhenAsked) {
  TServer server(TCertificate::PlainHttp);
  server.On("GET", "/echo", {.Body = "{}", .ContentType = "text/plain"});
  server.Start();
  http::TRequest r = To(server);
  r.Https = false;
  r.ConnectTo = "api.talvox.test:80:127.0.0.1:" + std::to_string(server.Port());
  r.Port = "80";
  const http::TResponse response = http::Perform(r);
  EXPECT_TRUE(response.Ok()) << response.Error;
  EXPECT_EQ(response.Body, "{}");
}

TEST_F(HttpTest, UnreachableHostIsAnErrorWithEmptyBody) {
  http::TRequest r;
  r.Server = "127.0.0.1";
  r.Port = std::to_string(testhttps::ClosedPort());
  const http::TResponse response = http::Perform(r);
  EXPECT_FALSE(response.Ok());
  EXPECT_EQ(response.Status, 0);
  EXPECT_EQ(response.Body, "");
  EXPECT_NE(response.Error.find("onnect"), std::string::npos) << response.Error;
}

TEST_F(HttpTest, MalformedRequestPartsAreRefusedBeforeAnythingIsSent) {
  for (auto [server, port, path] :
       {std::tuple{"evil.test/x?", "443", "/"}, std::tuple{"a@b.test", "443", "/"},
        std::tuple{"api.talvox.test", "44x", "/"}, std::tuple{"api.talvox.test", "0", "/"},
        std::tuple{"api.talvox.test", "443", "no-slash"}, std::tuple{"api.talvox.test", "443", "/a b"}}) {
    http::TRequest r;
    r.Server = server, r.Port = port, r.Path = path;
    const http::TResponse response = http::Perform(r);
    EXPECT_NE(response.Error.find("Invalid"), std::string::npos) << server << " " << port << " " << path;
  }
}

// --- time-outs -------------------------------------------------------------------------------------

TEST_F(HttpTest, ConnectTimeOutCoversAHandshakeThatNeverComes) {
  testhttps::TSilentListener silent;
  http::TRequest r;
  r.Server = "api.talvox.test";
  r.ConnectTo = "api.talvox.test:443:127.0.0.1:" + std::to_string(silent.Port());
  r.ConnectTimeoutMs = 300;
  r.SendTimeoutMs = r.ReceiveTimeoutMs = 5000;
  std::chrono::milliseconds took{};
  const http::TResponse response = Timed(r, took);
  EXPECT_FALSE(response.Ok());
  EXPECT_NE(response.Error.find("time"), std::string::npos) << response.Error;  // "SSL connection timeout"
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1500ms);
}

TEST_F(HttpTest, ReceiveTimeOutCutsOffAServerThatStallsBeforeAnswering) {
  TServer server;
  server.On("GET", "/echo", {.Body = "{}", .Stall = TStall::BeforeAnswer});
  server.Start();
  http::TRequest r = To(server);
  r.SendTimeoutMs = 5000;
  r.ReceiveTimeoutMs = 300;
  std::chrono::milliseconds took{};
  const http::TResponse response = Timed(r, took);
  EXPECT_EQ(response.Error, "Receive time-out: no data received for 300 ms");
  EXPECT_EQ(response.Body, "");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1500ms);
}

TEST_F(HttpTest, ReceiveTimeOutCutsOffAServerThatStallsWhileSending) {
  TServer server;
  server.On("GET", "/echo", {.Body = "{\"partial\":", .Stall = TStall::AfterFirstPiece, .PieceBytes = 11});
  server.Start();
  http::TRequest r = To(server);
  r.SendTimeoutMs = 5000;
  r.ReceiveTimeoutMs = 400;
  std::chrono::milliseconds took{};
  const http::TResponse response = Timed(r, took);
  EXPECT_EQ(response.Error, "Receive time-out: no data received for 400 ms");
  EXPECT_EQ(response.Body, "");
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 1500ms);
}

TEST_F(HttpTest, ReceiveLimitIsOnPausesNotOnTheWholeAnswer) {
  TServer server;
  server.On("GET", "/echo", {.Body = "xxxxx", .ContentType = "text/plain", .PieceBytes = 1, .PauseMs = 100});
  server.Start();
  http::TRequest r = To(server);
  r.ReceiveTimeoutMs = 300;  // five pauses of 100 ms: longer in all than the limit, but no single pause reaches it
  const http::TResponse response = http::Perform(r);
  EXPECT_TRUE(response.Ok()) << response.Error;
  EXPECT_EQ(response.Body, "xxxxx");
}

TEST_F(HttpTest, SendTimeOutCutsOffAServerThatStopsReading) {
  TServer server;
  server.On("POST", "/upload", {.Stall = TStall::UnreadBody});
  server.Start();
  http::TRequest r = To(server, "/upload");
  r.Method = "POST";
  r.Body.assign(64u * 1024u * 1024u, 'x');  // far more than the socket buffers hold
  r.SendTimeoutMs = 300;
  r.ReceiveTimeoutMs = 5000;
  std::chrono::milliseconds took{};
  const http::TResponse response = Timed(r, took);
  EXPECT_EQ(response.Error, "Send time-out: no data sent for 300 ms");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3000ms);
}

// --- the deadline ----------------------------------------------------------------------------------

// An answer that never ends: one byte every 50 ms, so no pause comes near any limit.
void Trickle(TServer& server) {
  server.On("GET", "/echo",
            {.Body = "x", .ContentType = "text/plain", .PieceBytes = 1, .PauseMs = 50, .Endless = true});
}

struct TDeadlineCase {
  const char* Name;
  int DeadlineMs, ConnectMs, SendMs, ReceiveMs;
  int Expected;  // the deadline the call runs under
};

class HttpDeadlineTest : public HttpTest, public ::testing::WithParamInterface<TDeadlineCase> {};

TEST_P(HttpDeadlineTest, IsTheSettingBoundedByTheSumOfTheThreeLimits) {
  http::TRequest r;
  r.DeadlineMs = GetParam().DeadlineMs;
  r.ConnectTimeoutMs = GetParam().ConnectMs, r.SendTimeoutMs = GetParam().SendMs,
  r.ReceiveTimeoutMs = GetParam().ReceiveMs;
  EXPECT_EQ(http::DeadlineMs(r), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpDeadlineTest,
    ::testing::Values(TDeadlineCase{"ExchangeLimits", 60000, 5000, 600000, 600000, 60000},
                      TDeadlineCase{"TranscriptionLimitsAreShorter", 60000, 10000, 10000, 10000, 30000},
                      TDeadlineCase{"ProfileLimits", 60000, 15000, 600000, 600000, 60000},
                      TDeadlineCase{"NoDeadlineOfItsOwn", 0, 1000, 2000, 3000, 6000},
                      TDeadlineCase{"AnUnlimitedPauseLeavesTheDeadline", 60000, 1000, 0, 3000, 60000},
                      TDeadlineCase{"NothingBoundsTheCall", 0, 1000, 0, 0, 0},
                      TDeadlineCase{"SumsDoNotOverflow", 0, 2000000000, 2000000000, 2000000000, 2147483647}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(HttpTest, ATricklingAnswerIsCutAtTheDeadline) {
  TServer server;
  Trickle(server);
  server.Start();
  http::TRequest r = To(server);
  r.DeadlineMs = 700;
  std::chrono::milliseconds took{};
  const http::TResponse response = Timed(r, took);
  EXPECT_EQ(response.Error, "Deadline: the call did not end within 700 ms");
  EXPECT_EQ(response.Failure, http::TFailure::NotInTime);
  EXPECT_EQ(response.Body, "");
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 2000ms);
  std::printf("trickle cut at the 700 ms deadline after %lld ms\n", static_cast<long long>(took.count()));
}

TEST_F(HttpTest, ATricklingAnswerIsCutWhenTheThreeLimitsTogetherAreUp) {
  TServer server;
  Trickle(server);
  server.Start();
  http::TRequest r = To(server);  // 2000 ms each
  r.ConnectTimeoutMs = 200, r.SendTimeoutMs = 300, r.ReceiveTimeoutMs = 300;
  r.DeadlineMs = 60000;
  std::chrono::milliseconds took{};
  const http::TResponse response = Timed(r, took);
  EXPECT_EQ(response.Error, "Deadline: the call did not end within 800 ms");
  EXPECT_GE(took, 800ms);
  EXPECT_LT(took, 2500ms);
}

// --- header values -----------------------------------------------------------------------------------

struct THeaderCase {
  const char* Name;
  std::string HeaderLines, ContentType;
  const char* Named;  // what the message names; never the value
};

class HttpHeaderTest : public HttpTest, public ::testing::WithParamInterface<THeaderCase> {};

TEST_P(HttpHeaderTest, WithAControlByteIsRefusedAndNothingIsSent) {
  TServer server;
  server.On("GET", "/echo", {});
  server.Start();
  http::TRequest r = To(server);
  r.HeaderLines = GetParam().HeaderLines;
  r.ContentType = GetParam().ContentType;
  const http::TResponse response = http::Perform(r);
  EXPECT_EQ(response.Failure, http::TFailure::NotSent);
  EXPECT_NE(response.Error.find(GetParam().Named), std::string::npos) << response.Error;
  EXPECT_NE(response.Error.find("nothing was sent"), std::string::npos) << response.Error;
  EXPECT_EQ(response.Error.find("s3cret"), std::string::npos) << response.Error;
  EXPECT_EQ(server.Hits("/echo"), 0);
  EXPECT_EQ(server.Connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpHeaderTest,
    ::testing::Values(THeaderCase{"Tab", "Authorization: Key s3cret\tX", "", "(0x09) in the header \"Authorization\""},
                      THeaderCase{"Nul", std::string("secret-key: s3cret\0X-Other: 1", 30), "",
                                  "(0x00) in the header \"secret-key\""},
                      THeaderCase{"Escape", "client-id: s3cret\x1b[2J", "", "(0x1B) in the header \"client-id\""},
                      THeaderCase{"InTheSecondLine", "a: b\nX-Token: s3cret\x01", "", "in the header \"X-Token\""},
                      THeaderCase{"UnnamedLine", "s3cret\x7f\x02", "", "(0x02) in a header line"},
                      THeaderCase{"ContentType", "", "application/json\x0b", "in the content type"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(HttpTest, LineBreaksSeparateHeadersAndBlanksInsideAValueAreKept) {
  TServer server;
  server.On("GET", "/echo", {});
  server.Start();
  http::TRequest r = To(server);
  r.HeaderLines = "a: b c\r\nd: e";
  EXPECT_TRUE(http::Perform(r).Ok());
  ASSERT_EQ(server.Received().size(), 1u);
  EXPECT_EQ(server.Received()[0].Values("a"), std::vector<std::string>{"b c"});
  EXPECT_EQ(server.Received()[0].Values("d"), std::vector<std::string>{"e"});
}

// --- kept connections --------------------------------------------------------------------------------

TEST_F(HttpTest, CallsToOneHostShareOneConnectionAndEachHostHasItsOwn) {
  TServer exchange, transcription;
  for (TServer* s : {&exchange, &transcription}) {
    s->On("POST", "/echo", {.ContentType = "text/plain", .Echo = true});
    s->Start();
  }
  for (int i = 0; i < 6; ++i) {  // more than the 5 requests a server keeps a connection for by default
    for (auto [server, host] :
         {std::pair{&exchange, "api.carivo.test"}, std::pair{&transcription, "api.talvox.test"}}) {
      http::TRequest r = To(*server);
      r.Server = host;
      r.ConnectTo = server->ConnectTo(host);
      r.Method = "POST";
      r.Body = std::to_string(i);
      const http::TResponse response = http::Perform(r);
      ASSERT_TRUE(response.Ok()) << response.Error;
      EXPECT_EQ(response.Body, r.Body);
    }
  }
  EXPECT_EQ(exchange.Connections(), 1);
  EXPECT_EQ(transcription.Connections(), 1);
  EXPECT_EQ(exchange.Requests(), 6);
}

TEST_F(HttpTest, OnAKeptConnectionAStallIsStillCut) {
  TServer server;
  server.On("GET", "/echo", {.Body = "{}", .ContentType = "text/plain"});
  server.On("GET", "/stall", {.Stall = TStall::BeforeAnswer});
  server.Start();
  ASSERT_TRUE(http::Perform(To(server)).Ok());
  http::TRequest r = To(server, "/stall");
  r.ReceiveTimeoutMs = 300;
  std::chrono::milliseconds took{};
  const http::TResponse response = Timed(r, took);
  EXPECT_EQ(response.Error, "Receive time-out: no data received for 300 ms");
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(server.Connections(), 1);  // the stall came on the kept connection
  server.Release();
  ASSERT_TRUE(http::Perform(To(server)).Ok());  // the cut connection is not used again
  EXPECT_EQ(server.Connections(), 2);
}

TEST_F(HttpTest, OnAKeptConnectionATrickleIsStillCutAtTheDeadline) {
  TServer server;
  Trickle(server);
  server.On("GET", "/first", {.Body = "{}", .ContentType = "text/plain"});
  server.Start();
  ASSERT_TRUE(http::Perform(To(server, "/first")).Ok());
  http::TRequest r = To(server);
  r.DeadlineMs = 500;
  EXPECT_EQ(http::Perform(r).Error, "Deadline: the call did not end within 500 ms");
  EXPECT_EQ(server.Connections(), 1);
}

TEST_F(HttpTest, AKeptConnectionIsNotUsedUnderAnotherTrust) {
  TServer server;
  server.On("GET", "/echo", {.Body = "{}", .ContentType = "text/plain"});
  server.Start();
  ASSERT_TRUE(http::Perform(To(server)).Ok());
  http::TRequest r = To(server);
  r.CaFile = testhttps::Pki().OtherCaFile.string();
  const http::TResponse response = http::Perform(r);
  EXPECT_EQ(response.Failure, http::TFailure::Certificate) << response.Error;
  EXPECT_EQ(server.Requests(), 1);
  r.CaFile.clear();  // nor under the system's CAs
  EXPECT_EQ(http::Perform(r).Failure, http::TFailure::Certificate);
  EXPECT_EQ(server.Requests(), 1);
}

TEST_F(HttpTest, ACaFileRewrittenAtTheSamePathCountsFromTheNextCall) {
  namespace fs = std::filesystem;
  TServer server;
  server.On("GET", "/echo", {.Body = "{}", .ContentType = "text/plain"});
  server.Start();
  const fs::path folder = testposix::MakeTempFolder("http-ca-");
  const fs::path ca = folder / "ca.pem";
  // Written long ago, as far as its time tells: its text is kept between calls.
  const auto longAgo = fs::file_time_type::clock::now() - 1h;
  fs::copy_file(testhttps::Pki().CaFile, ca);
  fs::last_write_time(ca, longAgo);
  http::TRequest r = To(server);
  r.CaFile = ca.string();
  ASSERT_TRUE(http::Perform(r).Ok());
  ASSERT_TRUE(http::Perform(r).Ok());
  // Rewritten in place, its time set back: only its change time tells.
  fs::copy_file(testhttps::Pki().OtherCaFile, ca, fs::copy_options::overwrite_existing);
  fs::last_write_time(ca, longAgo);
  const http::TResponse response = http::Perform(r);
  EXPECT_EQ(response.Failure, http::TFailure::Certificate) << response.Error;
  EXPECT_EQ(server.Requests(), 2);
  std::error_code ec;
  fs::remove_all(folder, ec);
}

TEST_F(HttpTest, OnAKeptConnectionARedirectIsNotFollowed) {
  TServer server;
  server.On("GET", "/echo", {.Body = "{}", .ContentType = "text/plain"});
  server.On("GET", "/moved", {.Status = 302, .Location = "/target"});
  server.On("GET", "/target", {});
  server.Start();
  ASSERT_TRUE(http::Perform(To(server)).Ok());
  EXPECT_EQ(http::Perform(To(server, "/moved")).Status, 302);
  EXPECT_EQ(server.Hits("/target"), 0);
  EXPECT_EQ(server.Connections(), 1);
}

// The calls share one handle (libcurl) or one session (WinHTTP), set afresh for each: nothing of one
// call (method, body, header lines, content type, cap) goes out with the next. A HEAD is not among
// what the server records, so the call after it shows that its header line stayed with it.
TEST_F(HttpTest, OnAKeptConnectionACallCarriesNothingOfTheOneBefore) {
  struct TStep {
    const char* Method;
    std::string Body, HeaderLines, ContentType;
    std::size_t MaxAnswerBytes;
  };
  const std::vector<TStep> steps{
      {"POST", R"({"txn_id":"1"})", "Authorization: Key one\nx-extra: 1", "application/json", 1024},
      {"GET", "", "", "", 32u << 20},
      {"POST", "", "", "text/plain", 32u << 20},
      {"HEAD", "", "client-id: 2", "", 32u << 20},
      {"GET", "", "", "", 4},  // the answer is longer than this cap
      {"POST", "abc", "", "", 32u << 20},
  };
  TServer server;
  for (const char* method : {"GET", "POST"})
    server.On(method, "/echo", {.Body = "answer", .ContentType = "text/plain"});
  server.Start();
  std::size_t received = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const TStep& step = steps[i];
    http::TRequest r = To(server);
    r.Method = step.Method, r.Body = step.Body, r.HeaderLines = step.HeaderLines, r.ContentType = step.ContentType;
    r.MaxAnswerBytes = step.MaxAnswerBytes;
    const http::TResponse response = http::Perform(r);
    SCOPED_TRACE("step " + std::to_string(i) + " " + step.Method);
    if (step.MaxAnswerBytes < 6) {
      EXPECT_EQ(response.Failure, http::TFailure::TooLarge) << response.Error;
    } else {
      ASSERT_TRUE(response.Ok()) << response.Error;
      EXPECT_EQ(response.Body, std::string(step.Method) == "HEAD" ? "" : "answer");
    }
    const auto all = server.Received();
    if (std::string(step.Method) == "HEAD") {
      EXPECT_EQ(all.size(), received);
      continue;
    }
    ASSERT_EQ(all.size(), ++received);
    const testhttps::TReceived& seen = all.back();
    EXPECT_EQ(seen.Method, step.Method);
    EXPECT_EQ(seen.Body, step.Body);
    EXPECT_EQ(seen.Header("Authorization"), i == 0 ? "Key one" : "");
    EXPECT_EQ(seen.Header("x-extra"), i == 0 ? "1" : "");
    EXPECT_EQ(seen.Header("client-id"), "");
    EXPECT_EQ(seen.Header("Content-Type"), step.ContentType);
  }
  EXPECT_EQ(server.Requests(), static_cast<int>(steps.size()) - 1);
  EXPECT_EQ(server.Connections(), 2);  // the answer cut at its cap ended the first one
}

// A server that closes a connection as soon as it has answered (its keep-alive wait is zero): the
// next call finds the kept connection closed and sends its request once, on a new one.
TEST_F(HttpTest, AConnectionTheServerClosedIsReplacedAndTheRequestSentOnce) {
#ifdef _WIN32
  // There the HEAD that checks a routed connection comes just before the call: the server's close
  // after the HEAD crosses the call, which then fails as a request that may have gone out.
  GTEST_SKIP() << "WinHTTP: the close after the connection's check crosses the call";
#endif
  TServer server;
  server.KeepAliveSeconds(0);
  server.On("POST", "/echo", {.ContentType = "text/plain", .Echo = true});
  server.Start();
  for (int i = 0; i < 4; ++i) {
    http::TRequest r = To(server);
    r.Method = "POST";
    r.Body = std::to_string(i);
    // Long enough for the server's close to have arrived also on a loaded machine: a close that
    // crosses the request on the wire is a different case (the request is then not sent again).
    std::this_thread::sleep_for(250ms);
    const http::TResponse response = http::Perform(r);
    EXPECT_TRUE(response.Ok()) << i << ": " << response.Error;
  }
  EXPECT_EQ(server.Requests(), 4);
  EXPECT_EQ(server.Connections(), 4);
}

// libcurl's handles serve one thread at a time: a call made while another thread's call runs goes
// out on connections of its own instead of waiting for the other to end.
TEST_F(HttpTest, ACallWhileAnotherThreadsCallRunsNeitherWaitsNorShares) {
  TServer server;
  server.On("GET", "/stall", {.Body = "late", .ContentType = "text/plain", .Stall = TStall::BeforeAnswer});
  server.On("GET", "/echo", {.Body = "now", .ContentType = "text/plain"});
  server.Start();
  http::TResponse slow;
  std::thread other([&] { slow = http::Perform(To(server, "/stall")); });
  while (server.Hits("/stall") == 0) std::this_thread::sleep_for(1ms);
  std::chrono::milliseconds took{};
  const http::TResponse quick = Timed(To(server), took);
  server.Release();
  other.join();
  EXPECT_EQ(quick.Body, "now");
  EXPECT_LT(took, 3000ms);  // far below the stall's 10 s
  EXPECT_EQ(slow.Body, "late");
}

// A request that went out on a kept connection which then ended without an answer may have reached
// the server: it is not sent again (a second getTxnID would be a second transaction).
TEST_F(HttpTest, ARequestWrittenToAConnectionThatThenDropsIsNotSentAgain) {
  TServer server;
  server.On("POST", "/echo", {.ContentType = "text/plain", .Echo = true});
  server.Start();
  testhttps::TRelay relay(server.Port());
  http::TRequest r = To(server);
  r.ConnectTo = relay.ConnectTo("api.talvox.test");
  r.Method = "POST";
  r.Body = "first";
  ASSERT_TRUE(http::Perform(r).Ok());

  relay.DropNextRequest();
  r.Body = "second";
  const http::TResponse dropped = http::Perform(r);
#ifdef _WIN32
  // There a HEAD that carries nothing of the call checks the routed connection first: the drop
  // cuts that HEAD, which is sent again on a new connection, and the call goes out once.
  EXPECT_TRUE(dropped.Ok()) << dropped.Error;
  EXPECT_EQ(dropped.Body, "second");
  EXPECT_EQ(server.Requests(), 2);
  return;
#endif
  EXPECT_EQ(dropped.Failure, http::TFailure::NoAnswer);
  EXPECT_EQ(dropped.Error, "The connection closed after the request had gone out; it is not sent again");
  EXPECT_EQ(server.Requests(), 1);

  r.Body = "third";  // the next call goes out on a new connection
  const http::TResponse next = http::Perform(r);
  EXPECT_TRUE(next.Ok()) << next.Error;
  EXPECT_EQ(next.Body, "third");
  EXPECT_EQ(server.Requests(), 2);
}

// A call that went out on a kept connection which then ended without a byte of an answer (the
// server's idle close crossing it) is sent once more on a new connection only when it is
// idempotent; on a fresh connection such an end is the server's, and nothing is sent again.
struct TDropCase {
  const char* Name;
  bool Kept;  // the dropped call is the second on a kept connection; else the first on a fresh one
  bool Idempotent;
  bool Answered;
  int SeenTimes;  // how often the server read the dropped call
  int Connections;
};

void PrintTo(const TDropCase& c, std::ostream* os) { *os << c.Name; }

class HttpDropTest : public HttpTest, public ::testing::WithParamInterface<TDropCase> {};

TEST_P(HttpDropTest, IsSentOnceMoreOnlyWhenKeptAndIdempotent) {
  const TDropCase& c = GetParam();
  TServer server;
  server.On("POST", "/echo", {.ContentType = "text/plain", .Echo = true, .DropAt = c.Kept ? 2 : 1});
  server.Start();
  http::TRequest r = To(server);
  r.Method = "POST";
  r.Idempotent = c.Idempotent;
  if (c.Kept) {
    r.Body = "first";
    const http::TResponse first = http::Perform(r);
    ASSERT_TRUE(first.Ok()) << first.Error;
  }
  r.Body = "dropped";
  const http::TResponse response = http::Perform(r);

  EXPECT_EQ(response.Ok(), c.Answered) << response.Error;
  if (c.Answered) {
    EXPECT_EQ(response.Body, "dropped");
  } else {
    EXPECT_EQ(response.Failure, http::TFailure::NoAnswer);
    EXPECT_EQ(response.Body, "");
  }
  if (c.Kept && !c.Answered) {
    EXPECT_EQ(response.Error, "The connection closed after the request had gone out; it is not sent again");
  }
  const auto received = server.Received();
  EXPECT_EQ(std::count_if(received.begin(), received.end(), [](const auto& q) { return q.Body == "dropped"; }),
            c.SeenTimes);
  EXPECT_EQ(server.Connections(), c.Connections);
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpDropTest,
                         ::testing::Values(TDropCase{"KeptIdempotent", true, true, true, 2, 2},
                                           TDropCase{"KeptNotIdempotent", true, false, false, 1, 1},
                                           TDropCase{"FreshIdempotent", false, true, false, 1, 1},
                                           TDropCase{"FreshNotIdempotent", false, false, false, 1, 1}),
                         [](const auto& info) { return std::string(info.param.Name); });

// --- size cap --------------------------------------------------------------------------------------

TEST_F(HttpTest, AnswerLargerThanTheCapIsAnError) {
  TServer server;
  const std::string big(4096, 'a');
  server.On("GET", "/sized", {.Body = big, .ContentType = "text/plain"});
  server.On("GET", "/chunked", {.Body = big, .ContentType = "text/plain", .PieceBytes = 512});
  server.Start();
  for (const char* path : {"/sized", "/chunked"}) {
    http::TRequest r = To(server, path);
    r.MaxAnswerBytes = 1000;
    const http::TResponse capped = http::Perform(r);
    EXPECT_EQ(capped.Error, "Answer larger than 1000 bytes") << path;
    EXPECT_EQ(capped.Body, "") << path;
    r.MaxAnswerBytes = big.size();
    const http::TResponse whole = http::Perform(r);
    EXPECT_TRUE(whole.Ok()) << path << ": " << whole.Error;
    EXPECT_EQ(whole.Body, big) << path;
  }
}

}  // namespace

#ifndef _WIN32
// An answer whose header is too large: named as such (the request had reached the server), never
// as the client's memory running out or as a request that was not sent.
struct THugeHeader {
  const char* Name;
  std::size_t Lines, LineBytes;
};
void PrintTo(const THugeHeader& c, std::ostream* os) { *os << c.Name; }

class HugeHeaderTest : public HttpTest, public ::testing::WithParamInterface<THugeHeader> {};

TEST_P(HugeHeaderTest, IsNamedAsAHeaderTooLarge) {
  TServer server;
  server.Http().Post(".*", [](const httplib::Request&, httplib::Response& res) {
    for (std::size_t i = 0; i < GetParam().Lines; ++i)
      res.set_header("X-Filler-" + std::to_string(i), std::string(GetParam().LineBytes, 'a'));
    res.set_content(R"({"status":"OK"})", "application/json");
  });
  server.Start();
  http::TRequest r = To(server, "/post");
  r.Method = "POST";
  r.Body = "{}";

  const http::TResponse response = http::Perform(r);

  EXPECT_EQ(response.Failure, http::TFailure::HeaderTooLarge) << response.Error;
  EXPECT_NE(response.Error.find("header is larger than"), std::string::npos) << response.Error;
  EXPECT_EQ(response.Error.find("Out of memory"), std::string::npos) << response.Error;
  EXPECT_EQ(server.Requests(), 1) << "it reached the server";
  EXPECT_EQ(http::FailureText(response.Failure, "api.talvox.test"),
            "api.talvox.test ได้รับคำขอแล้ว แต่ส่วนหัวของคำตอบมีขนาดใหญ่เกินกำหนด");
}

INSTANTIATE_TEST_SUITE_P(Headers, HugeHeaderTest,
                         ::testing::Values(THugeHeader{"OneLineOfOneMegabyte", 1, 1024 * 1024},
                                           THugeHeader{"ManyLinesOfAKilobyte", 200, 1024}),
                         [](const auto& info) { return std::string(info.param.Name); });
#endif
