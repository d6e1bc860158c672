// Every remote call ends by its deadline, through the module's remote layer and the reference
// host's transport (posts) or the module's own GET: a loopback server that answers each endpoint
// with a body trickling in one byte every 100 ms, for ever.
#include <chrono>
#include <cstdio>
#include <thread>

#include "remote/Remote.h"
#include "tests/devhost/DevhostFixture.h"
#include "tests/support/TestHttps.h"
#include "tests/support/TestSettings.h"
#include "utils/VornalTalvoxUtilsUnit.h"

namespace {

using namespace std::chrono_literals;

// Checks that a remote call is cut at its total time limit even while bytes of the answer keep
// arriving. SetUp directs three host names to one loopback server and writes the settings, and
// only then builds the reference host from them. The parameterised test times one call per
// endpoint, then checks its outcome, its text and the host's log.
constexpr int DeadlineMs = 1500;

struct TEndpointCase {
  const char* Name;
  // Only the address is taken when the table below is built, so the endpoint's own initialisation
  // need not have run by then.
  const remote::TEndpoint* Endpoint;
  const char* Host;
};

void PrintTo(const TEndpointCase& c, std::ostream* os) { *os << c.Name; }

class CallDeadlineTest : public devhosttest::THostTest, public ::testing::WithParamInterface<TEndpointCase> {
protected:
  void SetUp() override {
    THostTest::SetUp();
    // The first write sends the 10 bytes of an unfinished JSON object, each later one a space.
    // Spaces are legal there, so the body never turns malformed and never completes, and a limit
    // on the silence between bytes would not fire.
    const auto trickle = [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [](std::size_t offset, httplib::DataSink& sink) {
        if (offset > 0) std::this_thread::sleep_for(100ms);
        return sink.write(offset == 0 ? "{\"status\":" : " ", offset == 0 ? 10 : 1);
      });
    };
    Server.Http().Get(".*", trickle);
    Server.Http().Post(".*", trickle);
    Server.Start();
    std::string connectTo;
    // Joins one entry per host with commas. A host used in the table below but absent here would
    // not be directed to the loopback server.
    for (const char* host : {"api.carivo.test", "api.talvox.test", "provider.vornal.test"})
      connectTo += (connectTo.empty() ? "" : ",") + Server.ConnectTo(host);
    testsettings::TScope::Set("CaFile", testhttps::Pki().CaFile.string());
    testsettings::TScope::Set("ConnectTo", connectTo);
    testsettings::TScope::Set("ProviderClientId", testsettings::ClientId);
    testsettings::TScope::Set("ProviderSecretKey", testsettings::SecretKey);
    testsettings::TScope::Set("CallDeadlineMs", std::to_string(DeadlineMs));
    // Replaces the options the base fixture filled in, keeping only its data folder, so it has to
    // follow the settings above and precede StartHost, which reads Options.
    Options = devhost::OptionsFromModuleSettings(Options.DataDir);
    StartHost();
    VornalTalvoxUtilsUnit::Initvariables();
  }
  testsettings::TScope Settings;
  testhttps::TServer Server;
};

TEST_P(CallDeadlineTest, ATricklingAnswerEndsByTheDeadlineWithOneErrorLineAndTheCauseShown) {
  const remote::TEndpoint& e = *GetParam().Endpoint;
  const json::TDocument request = remote::TranscriptionRequest("TXN-1", "token");
  const auto start = std::chrono::steady_clock::now();
  const remote::TAnswer answer = remote::Call(e, e.Name == "profile" ? nullptr : &request, "");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);

  EXPECT_GE(took.count(), DeadlineMs);
  EXPECT_LT(took.count(), DeadlineMs + 2000);  // generous: the limit is watched every 50 ms
  std::printf("%s: trickle cut after %lld ms (deadline %d ms)\n", GetParam().Name, static_cast<long long>(took.count()),
              DeadlineMs);
  EXPECT_EQ(answer.Outcome, remote::TOutcome::Invalid);
  // The host's posts hand their cause back in place of the answer; the module's GET hands back what
  // came (nothing) and the cause beside it.
  const std::string cause = std::string(GetParam().Host) + " ไม่ตอบภายในเวลาที่กำหนด";
  EXPECT_EQ(answer.Text.empty() ? answer.Cause : answer.Text, cause);
  if (e.Transport == remote::TTransport::Get) {
    EXPECT_EQ(answer.Text, "");
  }
  const std::string log = Log();
  const std::string line = "Deadline: the call did not end within " + std::to_string(DeadlineMs) + " ms";
  const auto first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "one error line only\n" << log;
  EXPECT_NE(log.rfind("[error]", first), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, CallDeadlineTest,
    ::testing::Values(TEndpointCase{"profile", &remote::ProfileEndpoint, "provider.vornal.test"},
                      TEndpointCase{"getTxnID", &remote::GetTxnIDEndpoint, "api.carivo.test"},
                      TEndpointCase{"recorder_screen", &remote::RecorderScreenEndpoint, "api.talvox.test"},
                      TEndpointCase{"stop_recorder", &remote::StopRecorderEndpoint, "api.talvox.test"},
                      TEndpointCase{"v2_summary", &remote::SummaryEndpoint, "api.talvox.test"},
                      TEndpointCase{"summaryOrig", &remote::SummaryOrigEndpoint, "api.carivo.test"},
                      TEndpointCase{"addSummary", &remote::AddSummaryEndpoint, "api.carivo.test"}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
