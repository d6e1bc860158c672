// A soak of the consultation against services that go away for a moment: consultations one after
// the other through the reference host and the module's package, headless on the virtual clock,
// against the sandbox, which is stopped for 1 to 3 s (virtual) from a random moment between the
// stop of the recording and the doctor's apply, then started again with its data. It counts the
// consultations that end applied (goal: all of them), checks that each visit's diagnosis text got
// the summary's diagnosis exactly once, and counts the reports the exchange service holds at the
// end (those the cut missed wait in the outbox and go out at a later opening). Not a test: run it
// by hand with bench/cut-service-soak.sh [CONSULTATIONS] [SEED].
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "devhost/HeadlessRun.h"
#include "platform/headless/Headless.h"
#include "platform/http/Http.h"
#include "platform/settings/SettingsFile.h"
#include "tests/devhost/SandboxHost.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

const devhosttest::TCredentials Credentials{"tlx-soak-0123456789abcdef01234", "6a1c2d3e-4f50-4a61-8b72-9c8d7e6f5a4c",
                                            "SoakSecretKey0123456789abcdefghi"};
// The doctor reads the summary for 2 s before applying: the cut may fall on the polls, on the
// report of the summary as delivered, or on the apply's report.
constexpr const char* Script = "wait 8000\nanalyse\nwait 2000\napply\n";
constexpr std::int64_t StopToApplyMs = 3500 + 2 * 2000 + 2000;
constexpr const char* StopPath = "/talvox-api/vornal/stop-recorder";

json Control(const sandbox::Sandbox& sandbox, const std::string& path) {
  http::TRequest r;
  r.Server = "127.0.0.1";
  r.Port = std::to_string(sandbox.port());
  r.Path = path;
  r.CaFile = sandbox.certificates().caFile.string();
  r.ReceiveTimeoutMs = 10000;
  const http::TResponse answer = http::Perform(r);
  if (!answer.Ok()) std::fprintf(stderr, "the sandbox's %s: %s\n", path.c_str(), answer.Error.c_str());
  return answer.Ok() ? json::parse(answer.Body, nullptr, false) : json();
}

// The sandbox stopped and started again on its port and data, as a service that went away.
class TCut {
public:
  explicit TCut(devhosttest::TSandboxHost& services) : FServices(services), FPort(services.Sandbox->port()) {}
  void Down() {
    FServices.Sandbox->stop();
    FServices.Sandbox.reset();
  }
  void Up() {
    sandbox::SandboxOptions o;
    o.port = FPort;
    o.dataDir = FServices.Folder() / "sandbox";
    o.scenariosDir = VORNAL_SANDBOX_SCENARIOS_DIR;
    o.credentials = {Credentials.Key, Credentials.ClientId, Credentials.Secret};
    FServices.Sandbox = std::make_unique<sandbox::Sandbox>(o);
    FServices.Sandbox->start();
  }

private:
  devhosttest::TSandboxHost& FServices;
  int FPort;
};

}  // namespace

int main(int argc, char** argv) {
  const int consultations = argc > 1 ? std::atoi(argv[1]) : 100;
  const unsigned seed = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : std::random_device{}();
  std::mt19937 random(seed);
  std::printf("cut-service soak: %d consultations, seed %u\n", consultations, seed);

  const fs::path dir = fs::temp_directory_path() / ("cut-service-soak-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  int applied = 0, writtenOnce = 0, felt = 0;
  std::vector<std::string> notApplied;
  {
    devhosttest::TSandboxHost services(dir, Credentials);
    auto platform = vcl::HeadlessServices();
    platform.Settings = std::make_unique<settings::TFileSettings>(fs::path(VORNAL_PACKAGE_PATH).parent_path());
    vcl::InitPlatform(std::move(platform));
    services.Serve("default", VORNAL_SANDBOX_SCENARIOS_DIR);
    devhost::THostOptions options = services.HostOptions();
    options.ComputerIP = "192.0.2.10";
    devhost::TReferenceHost& host = services.StartHost(options);
    host.LoadModule(VORNAL_PACKAGE_PATH);
    const json scenario =
        json::parse(std::ifstream(fs::path(VORNAL_SANDBOX_SCENARIOS_DIR) / "default.json"))["summary"]["sections"];
    const std::string diag = scenario[2]["diag"];
    const std::vector<devhost::TVisitRow> visits = host.Visits();
    TCut cut(services);

    for (int i = 0; i < consultations; ++i) {
      const std::string vn = visits[static_cast<std::size_t>(i) % visits.size()].VN;
      const std::string before = host.Database().DiagText(vn).value_or("");
      const std::int64_t from = std::uniform_int_distribution<std::int64_t>(0, StopToApplyMs)(random);
      const std::int64_t length = std::uniform_int_distribution<std::int64_t>(1000, 3000)(random);
      std::optional<std::int64_t> stoppedAt;
      bool down = false, over = false, refused = false;
      // The services are down for the calls that go out inside the cut, measured from the stop.
      host.Transport = [&](const http::TRequest& request) {
        if (stoppedAt && !over) {
          const std::int64_t at = vcl::Headless().NowMs() - *stoppedAt;
          if (!down && at >= from && at < from + length) {
            cut.Down();
            down = refused = true;
          } else if (down && at >= from + length) {
            cut.Up();
            down = false;
            over = true;
          }
        }
        return http::Perform(request);
      };
      host.OnPostAnswered = [&](const devhost::TPostRecord& post, const std::string&, const std::string&) {
        if (post.Path == StopPath && !stoppedAt) stoppedAt = vcl::Headless().NowMs();
      };
      devhost::THeadlessRun run(host);
      std::vector<devhost::TStep> steps{devhost::OpenStep(vn)};
      for (auto& s : devhost::ParseScript(Script)) steps.push_back(std::move(s));
      run.Run(steps);
      host.Transport = nullptr;
      host.OnPostAnswered = nullptr;
      if (down) cut.Up();
      felt += refused;

      const json account = run.Account();
      bool saved = false;
      std::string said;
      for (const auto& d : account["dialogs"]) {
        const std::string text = d["text"];
        saved = saved || text.starts_with("บันทึกสำเร็จ!");
        if (!text.starts_with("บันทึกสำเร็จ!")) said += (said.empty() ? "" : " | ") + text;
      }
      const std::string after = host.Database().DiagText(vn).value_or("");
      const bool once = after == before + (before.empty() ? "" : "\r\n") + diag;
      // Applied: told it was saved, and this visit's diagnosis got the summary's, once. (A "saved" of
      // another visit's pending summary, offered at this opening, is not this consultation's.)
      applied += saved && once;
      writtenOnce += once;
      if (!(saved && once))
        notApplied.push_back("consultation " + std::to_string(i + 1) + " (cut " + std::to_string(from) +
                             " ms after the stop for " + std::to_string(length) +
                             " ms): " + (saved ? "saved" : "not saved") + (once ? "" : ", diagnosis not written once") +
                             (said.empty() ? "" : "; said: " + said));
      if ((i + 1) % 10 == 0) std::printf("  %d consultations, %d applied\n", i + 1, applied), std::fflush(stdout);
    }

    // One more opening sends what the outbox kept; then the exchange service's holdings are counted.
    devhost::THeadlessRun flush(host);
    flush.Run({devhost::OpenStep(visits[0].VN), devhost::ParseScript("wait 2000\n")[0]});
    int original = 0, added = 0;
    const json stored = Control(*services.Sandbox, "/_sandbox/summaries");
    for (const auto& s : stored["summaries"]) {
      original += s["endpoint"] == "summaryOrig";
      added += s["endpoint"] == "addSummary";
    }
    std::printf("consultations that end applied: %d of %d\n", applied, consultations);
    std::printf("diagnosis written once: %d of %d\n", writtenOnce, consultations);
    std::printf("consultations whose cut met a call: %d of %d\n", felt, consultations);
    std::printf("reports held by the exchange service: summaryOrig %d, addSummary %d (of %d)\n", original, added,
                consultations);
    for (const auto& line : notApplied) std::printf("  %s\n", line.c_str());
    services.Host.reset();
    vcl::ShutdownPlatform();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return applied == consultations && writtenOnce == consultations ? 0 : 1;
}
