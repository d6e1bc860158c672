// The administrator's check of the services against the sandbox: all good, a CA file that does not
// hold the sandbox's CA, a stopped sandbox, an expired and an expiring certificate.
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "Sandbox.h"
#include "devhost/ServiceCheck.h"
#include "tests/devhost/DevhostFixture.h"
#include "tests/support/CaseNames.h"
#include "tests/support/TestHttps.h"

namespace {

// Runs the service check against a live sandbox on loopback, first by calling CheckServices
// directly, then through the program's --check-services option. Each parameter case picks the
// sandbox's certificate, the CA file and whether the sandbox still listens, and states the exit
// code and report text to expect. The sandbox has to be started before its port, CA file and
// routing are read, and those are read before a case stops it. The program test passes the same
// settings through the environment and changes only the CA file between its two runs.
struct TCheckCase {
  const char* Name;
  sandbox::CertificateValidity Certificate = sandbox::CertificateValidity::Valid;
  bool OtherCa = false;  // a CA file that does not hold the sandbox's CA
  bool Stopped = false;  // the sandbox is no longer listening
  int Exit = 0;
  const char* Verdict;      // what each host's verdict line says after its host name
  const char* Detail = "";  // a line of the report
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name where it
// would otherwise dump the struct's bytes.
void PrintTo(const TCheckCase& c, std::ostream* os) { *os << c.Name; }

class ServiceCheckTest : public ::testing::TestWithParam<TCheckCase> {};

TEST_P(ServiceCheckTest, GivesOneVerdictPerHostAndExitsZeroOnlyWhenAllAreReachableAndTrusted) {
  const TCheckCase& c = GetParam();
  devhosttest::TTempDir dir;
  sandbox::SandboxOptions o;
  // Port 0 lets the system pick a free port, so the real number is known only after start().
  o.port = 0;
  o.dataDir = dir.Path() / "sandbox";
  o.scenariosDir = VORNAL_SANDBOX_SCENARIOS_DIR;
  o.certificate = c.Certificate;
  sandbox::Sandbox sb(o);
  sb.start();

  devhost::THostOptions settings;
  settings.Post.CaFile = c.OtherCa ? testhttps::Pki().OtherCaFile.string() : sb.certificates().caFile.string();
  settings.Post.ConnectTo = sb.connectTo();
  settings.SignIn.SecretKey = "Zq8Rt2Wx5Yv7Ub3Nm6Kp9Lj4Hg1Fd0Sa";  // never sent by the check, never printed
  const std::string port = std::to_string(sb.port());
  // The settings keep the port that was just released, so the stopped case is routed to an address
  // where the sandbox no longer listens.
  if (c.Stopped) sb.stop();

  std::ostringstream out;
  const int exit = devhost::CheckServices(settings, out);
  const std::string report = out.str();

  EXPECT_EQ(exit, c.Exit) << report;
  for (const char* host : {"api.carivo.test", "api.talvox.test", "provider.vornal.test"}) {
    // Verdict is matched as the beginning of the text after the host name; what varies, such as
    // the time a certificate has left, stays out of the comparison.
    EXPECT_NE(report.find("VERDICT " + std::string(host) + ": " + c.Verdict), std::string::npos) << report;
    EXPECT_NE(report.find("routed to     127.0.0.1:" + port), std::string::npos) << report;
  }
  const std::regex verdicts("VERDICT ");
  // Counts the verdict lines, since the searches above would also pass if a host were reported
  // twice.
  EXPECT_EQ(std::distance(std::sregex_iterator(report.begin(), report.end(), verdicts), std::sregex_iterator()), 3);
  EXPECT_NE(report.find(c.Detail), std::string::npos) << report;
  // Looks for just the first four characters of the key, so a shortened print of it fails too.
  EXPECT_EQ(report.find("Zq8R"), std::string::npos);
  if (!c.Stopped) {
    sb.stop();
    // Read after the stop, when no further request can add to the journal.
    const std::string journal = devhosttest::ReadFile(sb.journalFile());
    EXPECT_EQ(journal.find("getTxnID"), std::string::npos) << "the check creates no transaction";
    EXPECT_EQ(journal.find("\"POST\""), std::string::npos) << journal;
  }
}

// An expiring certificate still exits 0, because its verdict is a warning; the other three faults
// exit 1. Fields a case leaves out keep the defaults of TCheckCase.
INSTANTIATE_TEST_SUITE_P(
    Sandbox, ServiceCheckTest,
    ::testing::Values(
        TCheckCase{.Name = "AllGood",
                   .Exit = 0,
                   .Verdict = "OK, reachable and trusted, certificate valid for ",
                   .Detail = "round trip    HEAD / answered "},
        TCheckCase{
            .Name = "WrongCaFile",
            .OtherCa = true,
            .Exit = 1,
            .Verdict = "FAILED, certificate not trusted: the certificate was issued by a CA that is not trusted here",
            .Detail = "issued by     O = Vornal sandbox, CN = Vornal sandbox local CA"},
        TCheckCase{.Name = "StoppedService",
                   .Stopped = true,
                   .Exit = 1,
                   .Verdict = "FAILED, not reachable: ",
                   .Detail = ", no connection"},
        TCheckCase{.Name = "ExpiredCertificate",
                   .Certificate = sandbox::CertificateValidity::Expired,
                   .Exit = 1,
                   .Verdict = "FAILED, certificate not trusted: the certificate has expired",
                   .Detail = "(expired 1 day ago)"},
        TCheckCase{.Name = "ExpiringCertificate",
                   .Certificate = sandbox::CertificateValidity::ExpiringSoon,
                   .Exit = 0,
                   .Verdict = "WARNING, reachable and trusted, but the certificate expires in ",
                   .Detail = "verification  trusted: the certificate verifies for "}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace

namespace {

// The program's own option, with the settings from its environment as an administrator runs it.
TEST(ServiceCheckProgramTest, CheckServicesExitsZeroWhenAllThreeAreGoodAndOneOtherwise) {
  devhosttest::TTempDir dir;
  sandbox::SandboxOptions o;
  o.port = 0;
  o.dataDir = dir.Path() / "sandbox";
  o.scenariosDir = VORNAL_SANDBOX_SCENARIOS_DIR;
  sandbox::Sandbox sb(o);
  sb.start();
  const auto run = [&](const std::string& caFile, int& exit) {
    // The assignments in front of the command hold for that child process only, so the test's own
    // environment stays unchanged. 2>&1 is needed because popen captures standard output alone.
    const std::string command = "VORNAL_TALVOX_SETTINGS='" + (dir.Path() / "none.ini").string() +
                                "' VORNAL_TALVOX_CA_FILE='" + caFile + "' VORNAL_TALVOX_CONNECT_TO='" + sb.connectTo() +
                                "' '" + VORNAL_DEVHOST_PATH + "' --check-services 2>&1";
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    char buffer[512];
    while (p && std::fgets(buffer, sizeof buffer, p)) out += buffer;
    const int status = p ? ::pclose(p) : -1;
    // pclose returns a wait status, not the exit code: on Linux an exit of 1 arrives as 256 and
    // WEXITSTATUS turns it back into 1. A failed popen or a child ended by a signal gives -1,
    // which matches neither expectation below.
    exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
  };
  // Opening the stream creates an empty none.ini, the settings file both runs name, so it has to
  // come before the first run.
  std::ofstream(dir.Path() / "none.ini").flush();
  int exit = -1;
  const std::string good = run(sb.certificates().caFile.string(), exit);
  EXPECT_EQ(exit, 0) << good;
  EXPECT_NE(good.find("All three services are reachable and trusted."), std::string::npos) << good;
  // The same sandbox is still running, so a different result can be put down to the CA file.
  const std::string wrong = run(testhttps::Pki().OtherCaFile.string(), exit);
  EXPECT_EQ(exit, 1) << wrong;
  EXPECT_NE(wrong.find("VERDICT api.talvox.test: FAILED, certificate not trusted"), std::string::npos) << wrong;
  EXPECT_EQ(wrong.find("invalid url"), std::string::npos);
}

using testcases::PrintTo;

// A setting of where requests go, of the wrong form, is a bad setting: exit status 2 naming it,
// before any name is looked up.
struct TWrongForm {
  const char* Name;
  const char* Variable;
  const char* Value;
  const char* Told;
};

class ServiceCheckWrongFormTest : public ::testing::TestWithParam<TWrongForm> {};

TEST_P(ServiceCheckWrongFormTest, ExitsTwoNamingTheSetting) {
  devhosttest::TTempDir dir;
  std::ofstream(dir.Path() / "none.ini").flush();
  const std::string command = "VORNAL_TALVOX_SETTINGS='" + (dir.Path() / "none.ini").string() + "' " +
                              GetParam().Variable + "='" + GetParam().Value + "' '" + VORNAL_DEVHOST_PATH +
                              "' --check-services --data '" + (dir.Path() / "host").string() + "' 2>&1";
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char buffer[512];
  while (p && std::fgets(buffer, sizeof buffer, p)) out += buffer;
  const int status = p ? ::pclose(p) : -1;
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 2) << out;
  EXPECT_NE(out.find(GetParam().Told), std::string::npos) << out;
  EXPECT_EQ(out.find("VERDICT"), std::string::npos) << "nothing was tried: " << out;
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceCheckWrongFormTest,
                         ::testing::Values(TWrongForm{"RoutingWithoutPorts", "VORNAL_TALVOX_CONNECT_TO",
                                                      "api.talvox.test", "ConnectTo must be entries"},
                                           TWrongForm{"HostWithPort", "VORNAL_TALVOX_EXCHANGE_HOST",
                                                      "api.carivo.test:443", "ExchangeHost must be a host"},
                                           TWrongForm{"HostWithPath", "VORNAL_TALVOX_PROVIDER_HOST",
                                                      "provider.vornal.test/x", "ProviderHost must be"}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
