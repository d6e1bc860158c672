// The road tests' fixture: a sandbox on loopback and the reference host with the module's package,
// the run's own secrets, and after each test a scan of everything written for any piece of them.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "Sandbox.h"
#include "devhost/HeadlessRun.h"
#include "platform/http/Http.h"
#include "platform/settings/SettingsFile.h"
#include "tests/devhost/DevhostFixture.h"
#include "tests/devhost/SandboxHost.h"

namespace devhosttest::road {

namespace fs = std::filesystem;
using devhost::OpenStep;
using devhost::ParseScript;
using devhost::TStep;
using json = nlohmann::ordered_json;

constexpr const char* VN1 = "681218080001";
constexpr const char* VN2 = "681218080002";
constexpr const char* FullRoad =
    "wait 8000\n"
    "analyse\n"
    "edit cc \\sไข้ ไอ เจ็บคอ 3 วัน (แก้ไข)\\n\n"
    "apply\n";

// What the process writes to stdout and stderr while a test runs, kept to be scanned and then
// passed on to where it was going.
class TCapturedOutput {
public:
  void Start(const fs::path& out, const fs::path& err) {
    FOutFile = out, FErrFile = err;
    std::fflush(stdout), std::fflush(stderr);
    FSavedOut = ::dup(1), FSavedErr = ::dup(2);
    Redirect(1, out), Redirect(2, err);
  }
  void Stop() {
    if (FSavedOut < 0) return;
    std::fflush(stdout), std::fflush(stderr);
    ::dup2(FSavedOut, 1), ::dup2(FSavedErr, 2);
    ::close(FSavedOut), ::close(FSavedErr);
    FSavedOut = FSavedErr = -1;
    Out = devhosttest::ReadFile(FOutFile), Err = devhosttest::ReadFile(FErrFile);
    std::fwrite(Out.data(), 1, Out.size(), stdout), std::fwrite(Err.data(), 1, Err.size(), stderr);
  }
  ~TCapturedOutput() { Stop(); }
  std::string Out, Err;

private:
  static void Redirect(int fd, const fs::path& file) {
    const int to = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(to, fd);
    ::close(to);
  }
  fs::path FOutFile, FErrFile;
  int FSavedOut = -1, FSavedErr = -1;
};

inline std::string RandomText(std::string_view alphabet, std::size_t length) {
  static std::mt19937_64 random{std::random_device{}()};
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
  return text;
}

inline std::string Hex(std::size_t n) { return RandomText("0123456789abcdef", n); }

// The secrets of a test are written in capital letters that no id, digest or word of what is
// written holds, as the sandbox's tokens are: any four characters of one found anywhere is a leak.
inline std::string Secret(std::size_t n) { return RandomText("GJKLMNPQRSTUVWXYZ", n); }

// Every string value of a field whose name speaks of a token, at any depth, and the page token
// in the query of a recording page's address.
inline void CollectTokens(const json& doc, std::vector<std::string>& out) {
  if (doc.is_object()) {
    for (auto it = doc.begin(); it != doc.end(); ++it)
      if (it.value().is_string() && it.key().find("token") != std::string::npos) out.push_back(it.value());
      else if (it.value().is_string() && it.key() == "web_url" &&
               it.value().get<std::string>().find("?t=") != std::string::npos)
        out.push_back(it.value().get<std::string>().substr(it.value().get<std::string>().find("?t=") + 3));
      else CollectTokens(it.value(), out);
  } else if (doc.is_array()) {
    for (const auto& e : doc) CollectTokens(e, out);
  }
}

class RoadTest : public devhosttest::THostTest {
protected:
  // The reference host's own settings source, as its headless runs install it: the files and
  // variables beside the package, which the test points at the sandbox.
  vcl::TPlatformServices Services() override {
    auto services = vcl::HeadlessServices();
    services.Settings = std::make_unique<settings::TFileSettings>(fs::path(VORNAL_PACKAGE_PATH).parent_path());
    return services;
  }
  void SetUp() override {
    THostTest::SetUp();
    // Credentials of this test only, so that finding any part of them anywhere means a leak.
    Key = road::Secret(32);
    ClientId = Hex(8) + "-" + Hex(4) + "-4" + Hex(3) + "-a" + Hex(3) + "-" + Hex(12);
    Secret = road::Secret(32);
    Password = road::Secret(20);
    Output.Start(Dir.Path() / "stdout.txt", Dir.Path() / "stderr.txt");
  }
  void TearDown() override {
    Output.Stop();
    if (Sandbox) ExpectNoSecretsAnywhere();
    THostTest::TearDown();
    if (Sandbox) Sandbox->stop();
  }

  // The scenario, with the doctor's password of this test in place of the scenario's.
  fs::path ScenarioWithOurPassword(const std::string& scenario) {
    json doc = json::parse(devhosttest::ReadFile(fs::path(VORNAL_SANDBOX_SCENARIOS_DIR) / "default.json"));
    json users = doc["users"];
    for (auto& user : users) user["password"] = Password;
    const fs::path file = Dir.Path() / ("scenario-" + scenario + ".json");
    std::ofstream(file) << json{{"name", scenario}, {"extends", scenario}, {"users", users}}.dump();
    return file;
  }

  void Start(const std::string& scenario = "default") {
    sandbox::SandboxOptions o;
    o.port = 0;
    o.dataDir = Dir.Path() / "sandbox";
    o.scenariosDir = VORNAL_SANDBOX_SCENARIOS_DIR;
    o.scenario = ScenarioWithOurPassword(scenario).string();
    o.credentials = {Key, ClientId, Secret};
    Sandbox = std::make_unique<sandbox::Sandbox>(o);
    Sandbox->start();
    SandboxOptions = o;
    SandboxOptions.port = Sandbox->port();

    // The module and the host read the same settings: where the services are and whom to trust.
    devhosttest::PointSettingsAt(*Sandbox, Dir.Path() / "config", ClientId, Secret);

    devhost::THostOptions o2 = devhost::OptionsFromModuleSettings(Options.DataDir);
    o2.ComputerIP = Options.ComputerIP;
    o2.AccountRecords = Options.AccountRecords;
    o2.AccountPosts = Options.AccountPosts;
    o2.Settings = {{"CRV_TLX_APIKEY", Key}};
    o2.SignIn.UserName = "doctor";
    o2.SignIn.Password = Password;
    Options = o2;
    auto& host = StartHost();
    host.OnPostAnswered = [this](const devhost::TPostRecord&, const std::string&, const std::string& answer) {
      CollectTokens(json::parse(answer, nullptr, false), Tokens);
    };
    host.LoadModule(VORNAL_PACKAGE_PATH);
  }

  // The services come back after a stop, on the same port and with the same data.
  void RestartSandbox() {
    Sandbox->stop();
    Sandbox = std::make_unique<sandbox::Sandbox>(SandboxOptions);
    Sandbox->start();
  }

  bool Run(std::vector<TStep> steps) {
    devhost::THeadlessRun run(*Host);
    const bool ok = run.Run(steps);
    Account = run.Account();
    Accounts.push_back(Account.dump(-1, ' ', false, json::error_handler_t::replace));
    return ok;
  }
  bool Run(const std::string& vn, const std::string& script) {
    std::vector<TStep> steps{OpenStep(vn)};
    for (auto& s : ParseScript(script)) steps.push_back(std::move(s));
    return Run(std::move(steps));
  }

  json Control(const std::string& path) {
    http::TRequest r;
    r.Server = "127.0.0.1";
    r.Port = std::to_string(Sandbox->port());
    r.Path = path;
    r.CaFile = Sandbox->certificates().caFile.string();
    r.ReceiveTimeoutMs = 5000;
    const http::TResponse answer = http::Perform(r);
    EXPECT_TRUE(answer.Ok()) << answer.Error;
    return json::parse(answer.Body, nullptr, false);
  }
  std::vector<std::string> StoredEndpoints() {
    std::vector<std::string> endpoints;
    const json stored = Control("/_sandbox/summaries");
    for (const auto& s : stored["summaries"]) endpoints.push_back(s["endpoint"]);
    return endpoints;
  }
  std::vector<std::string> AlertTitles() const {
    std::vector<std::string> titles;
    for (const auto& a : Account["alerts"]) titles.push_back(a["title"]);
    return titles;
  }
  std::vector<std::string> RequestPaths() const {
    std::vector<std::string> paths;
    for (const auto& r : Account["requests"]) {
      const std::string url = r["url"];
      paths.push_back(url.substr(url.find('/', 8)));
    }
    return paths;
  }
  std::vector<std::string> DialogTexts() const {
    std::vector<std::string> texts;
    for (const auto& d : Account["dialogs"]) texts.push_back(d["text"]);
    return texts;
  }
  const devhost::TOPDScreenFrame& Screen(const std::string& vn) { return *Host->FindVisitScreen(vn); }

  // No four characters of any secret of the run in the host's logs, the accounts, the sandbox's
  // journal or what the run wrote to stdout and stderr.
  void ExpectNoSecretsAnywhere() {
    std::vector<std::pair<std::string, std::string>> sources;
    for (const auto& entry : fs::recursive_directory_iterator(Options.DataDir / "logs"))
      sources.emplace_back(entry.path().string(), devhosttest::ReadFile(entry.path()));
    if (Sandbox) sources.emplace_back("sandbox journal", devhosttest::ReadFile(Sandbox->journalFile()));
    for (std::size_t i = 0; i < Accounts.size(); ++i) sources.emplace_back("account " + std::to_string(i), Accounts[i]);
    sources.emplace_back("stdout", Output.Out);
    sources.emplace_back("stderr", Output.Err);
    std::vector<std::string> secrets = Tokens;
    for (const auto& s : {Key, Secret, Password}) secrets.push_back(s);
    if (InProcess && ReachedTheServices) {
      ASSERT_FALSE(Tokens.empty()) << "the run received no token to look for";
    }
    for (const auto& secret : secrets) {
      for (std::size_t at = 0; at + 4 <= secret.size(); ++at) {
        for (const auto& [name, text] : sources) {
          const auto found = text.find(secret.substr(at, 4));
          ASSERT_EQ(found, std::string::npos)
              << "a part of a secret (" << secret.size() << " characters, from " << at << ") is in " << name << ": ..."
              << text.substr(found < 60 ? 0 : found - 60, 120) << "...";
        }
      }
    }
  }

  std::string Key, ClientId, Secret, Password;
  TCapturedOutput Output;
  std::vector<std::string> Tokens;  // as the services issued them
  bool InProcess = true;            // the host ran in this process, so its tokens were seen
  bool ReachedTheServices = true;   // false: the run sent nothing, so no token was issued
  std::vector<std::string> Accounts;
  std::unique_ptr<sandbox::Sandbox> Sandbox;
  sandbox::SandboxOptions SandboxOptions;
  json Account;
};

}  // namespace devhosttest::road
