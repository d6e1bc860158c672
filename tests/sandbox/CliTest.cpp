// The vornal-sandbox command line, run as a program.

#include "SandboxTestSupport.h"

#include <csignal>
#include <fstream>
#include <regex>

namespace sandbox::test {
namespace {

const std::string program() { return sandboxProgram().string(); }

TEST(Cli, HelpTellsHowToStartAndStop) {
  const RunResult r = run({program(), "--help"});
  EXPECT_EQ(r.code, 0);
  for (const char* part : {"Usage: vornal-sandbox", "--port N", "--data DIR", "--scenario NAME|FILE", "--public-base",
                           "vornal-sandbox stop", "CRV_TLX_APIKEY"})
    EXPECT_NE(r.out.find(part), std::string::npos) << part;
}

TEST(Cli, ListsTheNamedScenarios) {
  const RunResult r = run({program(), "--list-scenarios", "--scenarios", scenariosDir().string()});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("default\n"), std::string::npos);
  EXPECT_NE(r.out.find("slow-summary\n"), std::string::npos);
}

// Exit code 2 goes with arguments refused by their own form, such as port 70000, which is above
// 65535. Exit code 1 goes with well-formed arguments that fail once they are used: a scenario, a
// host name or a data folder.
TEST(Cli, BadInputGivesAClearErrorAndExitCode) {
  TempDir dir;
  // The array is cut off, so the file is found but does not parse, which is a different error from
  // an unknown scenario name. The temporary stream closes at the end of this statement, so the
  // text is on disk before the program reads it.
  std::ofstream(dir.path() / "broken.json") << "{\"endpoints\": [";
  const std::string data = (dir.path() / "data").string();
  const std::string scenarios = scenariosDir().string();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string error;
  };
  const Case cases[] = {
      {{"--port", "http"}, 2, "--port needs a number from 0 to 65535"},
      {{"--port", "70000"}, 2, "--port needs a number from 0 to 65535"},
      {{"--bogus"}, 2, "unknown argument \"--bogus\""},
      {{"--data"}, 2, "--data needs a value"},
      {{"--public-base", "ftp://x"}, 2, "--public-base must start with https:// or http://"},
      {{"--scenario", "no-such-scenario"}, 1, "unknown scenario \"no-such-scenario\""},
      {{"--scenario", (dir.path() / "broken.json").string()}, 1, "not valid JSON"},
      {{"--exchange-host", "Bad Host"}, 1, "bad service host name \"Bad Host\""},
      {{"stop"}, 1, "no sandbox is running with the data folder"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {program()};
    if (c.args.front() == "stop") argv.push_back("stop");
    else argv.insert(argv.end(), c.args.begin(), c.args.end());
    // A bare "--data" must stay last on the command line, or it would take the next word as its
    // value. The two port cases end up with a second, valid "--port 0", so they also show that a
    // later good value does not hide an earlier bad one.
    if (c.args.front() != "--data") argv.insert(argv.end(), {"--data", data, "--port", "0", "--scenarios", scenarios});
    SCOPED_TRACE(c.error);
    const RunResult r = run(argv);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_TRUE(r.err.starts_with("vornal-sandbox: ")) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// The fixture's sandbox already holds the port. The program gets a data folder of its own, so the
// port is the only thing the two compete for.
TEST_F(SandboxTest, CliReportsABusyPort) {
  const std::string port = std::to_string(sandbox_->port());
  const RunResult r = run(
      {program(), "--port", port, "--data", (dir_.path() / "cli").string(), "--scenarios", scenariosDir().string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "vornal-sandbox: port " + port + " on 127.0.0.1 is already in use\n");
}

// Starts the program on a free port and waits until it says where it listens.
struct Running {
  // Members are built in this order and destroyed in reverse: data needs dir, and process goes
  // before the folder that holds its output.
  TempDir dir;
  fs::path data = dir.path() / "data";
  std::unique_ptr<Process> process;
  // Stays 0 unless the listening line is found, which is why tests assert that it is above 0
  // before they connect.
  int port = 0;

  explicit Running(const std::vector<std::string>& extraEnv = {}) {
    process = std::make_unique<Process>(std::vector<std::string>{program(), "start", "--port", "0", "--data",
                                                                 data.string(), "--scenarios", scenariosDir().string()},
                                        dir.path() / "out", dir.path() / "err", extraEnv);
    const std::regex listening(R"(listening on https://127\.0\.0\.1:(\d+))");
    std::smatch m;
    // A fatal assertion cannot be used in a constructor, so a timeout is only recorded here and
    // the caller's check on port ends the test.
    EXPECT_TRUE(eventually([&] { return out().find("Stop with") != std::string::npos; }, 15s)) << err();
    const std::string text = out();
    if (std::regex_search(text, m, listening)) port = std::stoi(m[1]);
  }
  // Reads the file again on each call, so polling sees what the program has written since.
  std::string out() const { return readFile(dir.path() / "out"); }
  std::string err() const { return readFile(dir.path() / "err"); }
};

TEST(Cli, PrintsWhereItListensAndStopsByEveryWay) {
  for (const std::string way : {"stop command", "SIGTERM", "SIGINT"}) {
    SCOPED_TRACE(way);
    Running s;
    ASSERT_GT(s.port, 0) << s.out() << s.err();
    EXPECT_NE(s.out().find("CA file        " + fs::absolute(s.data / "ca.pem").string()), std::string::npos) << s.out();
    // The entry sends port 443 of the service name to the sandbox's own port. The commas on both
    // sides show that it is a whole item inside a longer list.
    EXPECT_NE(s.out().find(",api.talvox.test:443:127.0.0.1:" + std::to_string(s.port) + ","), std::string::npos);
    const Client client(s.port, s.data / "ca.pem");
    EXPECT_EQ(client.control("GET", "/_sandbox/health").status, 200);
    EXPECT_TRUE(fs::exists(s.data / "listening.json"));

    if (way == "stop command") {
      // The command gets only the data folder, yet its answer must name the right port.
      const RunResult r = run({program(), "stop", "--data", s.data.string()});
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.out, "vornal-sandbox on port " + std::to_string(s.port) + " stopped\n");
    } else {
      s.process->signal(way == "SIGTERM" ? SIGTERM : SIGINT);
    }
    // Waiting for the exit comes first, because the last line of output and the removal of
    // listening.json are part of shutting down.
    EXPECT_EQ(s.process->waitFor(10s), 0) << s.err();
    EXPECT_NE(s.out().find("vornal-sandbox stopped"), std::string::npos);
    EXPECT_FALSE(fs::exists(s.data / "listening.json"));
  }
}

TEST(Cli, CredentialsFromTheEnvironmentReplaceTheScenariosAndAreNeverPrinted) {
  const std::string key = "key-from-the-environment-7d1e";
  Running s({"CRV_TLX_APIKEY=" + key});
  ASSERT_GT(s.port, 0) << s.err();
  const Client client(s.port, s.data / "ca.pem");
  // The transaction is unknown on purpose, so the status tells which check refused the request:
  // 401 for the key, 403 for the transaction after the key has passed.
  const auto summaryWith = [&](const std::string& k) {
    return client.send({kTranscription,
                        "POST",
                        "/talvox-api/vornal/v2/summary",
                        R"({"txn_id":"x","vornal_token":"y"})",
                        {"Content-Type: application/json", "Authorization: Key " + k}});
  };
  const Scenario defaults = ScenarioLibrary(scenariosDir()).named("default");
  EXPECT_EQ(summaryWith(key).status, 403) << "the key passes; the unknown transaction does not";
  EXPECT_EQ(summaryWith(defaults.credentials.transcriptionKey).status, 401);
  const Json shown = Json::parse(client.control("GET", "/_sandbox/scenario").body);
  EXPECT_EQ(shown["document"]["credentials"]["transcription_key"], "********");
  // The program is stopped before its output is read, so text printed during shutdown is searched
  // too. The journal matters most here, since the accepted request carried the key in a header.
  s.process->signal(SIGTERM);
  EXPECT_EQ(s.process->waitFor(10s), 0);
  for (const auto& text : {s.out(), s.err(), readFile(s.data / "journal.jsonl")})
    EXPECT_EQ(text.find(key), std::string::npos);
}

}  // namespace
}  // namespace sandbox::test
