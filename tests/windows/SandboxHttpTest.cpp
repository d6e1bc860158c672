// The HTTP layer of a Windows build against the sandbox running on the build machine (reached on
// 127.0.0.1 from under Wine): trust by the CA file alone, the host name checked when the routing
// sends the connection to an address, and failures as values. The sandbox's port and CA file come
// from run-with-sandbox.sh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/http/Http.h"

namespace {

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

struct TCase {
  const char* Name;
  const char* Server;
  bool Routed;     // through the routing setting to 127.0.0.1:PORT, else straight to the port
  const char* Ca;  // "sandbox", "other" or "" (the system's store)
  http::TFailure Failure;
};

class SandboxHttpTest : public ::testing::TestWithParam<TCase> {
protected:
  void SetUp() override {
    Port = Variable("VORNAL_SANDBOX_PORT");
    if (Port.empty()) GTEST_SKIP() << "no sandbox given (run through run-with-sandbox.sh)";
  }
  http::TRequest Request(const TCase& c) const {
    http::TRequest r;
    r.Server = c.Server;
    r.Path = "/_sandbox/health";
    r.ConnectTimeoutMs = r.SendTimeoutMs = r.ReceiveTimeoutMs = 10000;
    if (c.Routed) r.ConnectTo = std::string(c.Server) + ":443:127.0.0.1:" + Port;
    else r.Port = Port;
    const std::string ca = c.Ca;
    if (ca == "sandbox") r.CaFile = Variable("VORNAL_SANDBOX_CA_FILE");
    if (ca == "other") r.CaFile = Variable("VORNAL_OTHER_CA_FILE");
    return r;
  }
  std::string Port;
};

TEST_P(SandboxHttpTest, AnswersOrFailsAsTheTrustSays) {
  const TCase& c = GetParam();
  const http::TResponse response = http::Perform(Request(c));
  EXPECT_EQ(response.Failure, c.Failure) << response.Error;
  if (c.Failure == http::TFailure::None) {
    // The control endpoint answers on the sandbox's own address only: the service host's 404
    // shows the request reached the sandbox under the service's name.
    EXPECT_EQ(response.Status, 404);
  } else {
    EXPECT_EQ(response.Status, 0);
    EXPECT_TRUE(response.Body.empty());
    EXPECT_FALSE(response.Error.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Trust, SandboxHttpTest,
    ::testing::Values(
        TCase{"RoutedTheServiceNameIsChecked", "api.talvox.test", true, "sandbox", http::TFailure::None},
        TCase{"RoutedANameTheCertificateLacksIsRefused", "other.test", true, "sandbox", http::TFailure::Certificate},
        TCase{"RoutedAnotherCaFileIsNotTrusted", "api.talvox.test", true, "other", http::TFailure::Certificate},
        TCase{"RoutedTheSystemStoreDoesNotKnowTheSandboxCa", "api.talvox.test", true, "", http::TFailure::Certificate}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(SandboxHttpTest, ClosedConnectionsAreMadeAgainByTheNextCall) {
  const TCase trusted{"", "api.talvox.test", true, "sandbox", http::TFailure::None};
  EXPECT_EQ(http::Perform(Request(trusted)).Status, 404);
  http::CloseConnections();
  const http::TResponse again = http::Perform(Request(trusted));
  EXPECT_TRUE(again.Ok()) << again.Error;
  EXPECT_EQ(again.Status, 404);
}

TEST(SandboxHttpFailureTest, NothingListeningIsNoAnswer) {
  http::TRequest r;
  r.Server = "127.0.0.1";
  r.Port = "1";  // a privileged port nothing of ours listens on
  r.ConnectTimeoutMs = 5000;
  const http::TResponse response = http::Perform(r);
  EXPECT_EQ(response.Failure, http::TFailure::NoAnswer) << response.Error;
  EXPECT_NE(response.Error.find("WinHTTP error"), std::string::npos) << response.Error;
}

}  // namespace
