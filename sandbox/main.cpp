// vornal-sandbox: the exchange, transcription and provider identity services on one loopback port.

#include "Error.h"
#include "Sandbox.h"
#include "Scenario.h"

#include <CLI/CLI.hpp>
#include <httplib.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// kUsage and its --public-base text give this number in words of their own, so a change here needs
// the same change there.
constexpr int kDefaultPort = 8443;
// Lives in the data folder: start() writes it once the server runs and removes it after the wait
// ends; stop() reads the port from it.
constexpr const char* kStateFile = "listening.json";

// Plain text that parse() does not read: an option added or renamed there must be edited here too.
constexpr const char* kUsage = R"(Usage: vornal-sandbox [start] [options]
       vornal-sandbox stop [--data DIR]
       vornal-sandbox --list-scenarios [--scenarios DIR]
       vornal-sandbox --help

Serves the exchange, transcription and provider identity services over HTTPS on
127.0.0.1, one port for all three (told apart by the Host header), with the
recording page and the control endpoints (/_sandbox/...) on 127.0.0.1 itself.
On first start it makes a local CA in the data folder; point the module's CA
setting at the CA file it prints.

Options:
  --port N                   port on 127.0.0.1 (default 8443; 0 picks a free one)
  --data DIR                 data folder: CA, certificates, database, journal
                             (default: sandbox-data)
  --scenario NAME|FILE       scenario by name, or a scenario JSON file
                             (default: default)
  --scenarios DIR            folder of the named scenarios (default: the one
                             installed beside the program)
  --public-base URL          base of the recording page addresses
                             (default: https://127.0.0.1:PORT)
  --exchange-host NAME       exchange service host (default: api.carivo.test)
  --transcription-host NAME  transcription service host (default: api.talvox.test)
  --provider-host NAME       provider identity host (default: provider.vornal.test)
  --certificate KIND         the server certificate: valid (default), expired, or
                             expiring (5 days left), to see how clients take it
  --list-scenarios           print the named scenarios and exit
  -h, --help                 print this help and exit

Environment (the module's own names; replaces the scenario's credentials; never
printed):
  CRV_TLX_APIKEY                      transcription service key
  VORNAL_TALVOX_PROVIDER_CLIENT_ID    provider client id (lower-case UUID)
  VORNAL_TALVOX_PROVIDER_SECRET_KEY   provider secret key (32 letters and digits)

Stop with Ctrl+C, or from another shell with: vornal-sandbox stop --data DIR
)";

// Bad command lines only. main() tells it from other errors and exits with 2 instead of 1.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What parse() hands to main(). The verb is "start" or "stop" and nothing else, because parse()
// copies it from the arguments only after matching one of the two.
struct Command {
  std::string verb = "start";
  sandbox::SandboxOptions options;
  bool help = false;
  bool listScenarios = false;
};

// Follows the /proc/self/exe link, so the result does not depend on how the program was called. If
// the link cannot be read, the current folder stands in.
fs::path programDir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

// Tries the folder beside the program first, then the installed layout: a program in /usr/bin gets
// /usr/share/vornal-sandbox/scenarios, the ".." being folded away. If neither exists, the first
// path is returned all the same, so callers cannot take the result as proof of a folder.
fs::path defaultScenariosDir() {
  const fs::path dir = programDir();
  for (const fs::path& candidate : {dir / "sandbox-scenarios", dir / ".." / "share" / "vornal-sandbox" / "scenarios"})
    if (fs::is_directory(candidate)) return candidate.lexically_normal();
  return dir / "sandbox-scenarios";
}

// An empty variable counts as unset.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  // Copied because a later change of the environment may overwrite what getenv points to.
  return std::string(v);
}

// Starts from values that fail the check below, so a throw from stoi (no digits, or too large for
// an int) needs no handling of its own.
int parsePort(const std::string& text) {
  std::size_t used = 0;
  int port = -1;
  try {
    port = std::stoi(text, &used);
  } catch (const std::exception&) {
  }
  // The length test refuses trailing characters: "80x" converts to 80 but uses 2 of 3 characters.
  // Empty text passes that test with 0 of 0 and is caught by the port still being -1.
  if (used != text.size() || port < 0 || port > 65535) throw UsageError("--port needs a number from 0 to 65535");
  return port;
}

std::string parseBase(std::string url) {
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    throw UsageError("--public-base must start with https:// or http://");
  while (url.ends_with("/")) url.pop_back();
  return url;
}

// The options as kUsage lists them; CLI11 reads them, kUsage stays the help text.
Command parse(int argc, char** argv) {
  Command cmd;
  // Set before parsing, so an option that is not given leaves its default in place.
  cmd.options.port = kDefaultPort;
  cmd.options.dataDir = "sandbox-data";
  std::vector<std::string> args(argv + 1, argv + argc);
  // The verb counts only as the first argument. In "--data d stop" the word stays among the extras
  // and is refused as unknown.
  if (!args.empty() && (args[0] == "start" || args[0] == "stop")) {
    cmd.verb = args[0];
    args.erase(args.begin());
  }
  std::reverse(args.begin(), args.end());  // CLI11 takes the arguments last first

  CLI::App app("vornal-sandbox", "vornal-sandbox");
  app.set_help_flag();  // -h and --help print kUsage
  app.allow_extras();   // and anything unknown is refused below, in our words
  // A repeated option: its last value counts, and every one of the checked ones must be good.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  std::string data;
  std::vector<std::string> ports, publicBases, certificates;
  // Collects every value of a repeated option instead of the last one, so that the loops after the
  // parse can check them all.
  const auto all = [&](const char* name, std::vector<std::string>& values) {
    app.add_option(name, values)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  };
  app.add_flag("-h,--help", cmd.help);
  app.add_flag("--list-scenarios", cmd.listScenarios);
  all("--port", ports);
  app.add_option("--data", data);
  app.add_option("--scenario", cmd.options.scenario);
  app.add_option("--scenarios", cmd.options.scenariosDir);
  all("--public-base", publicBases);
  app.add_option("--exchange-host", cmd.options.hosts.exchange);
  app.add_option("--transcription-host", cmd.options.hosts.transcription);
  app.add_option("--provider-host", cmd.options.hosts.provider);
  all("--certificate", certificates);
  // ArgumentMismatch derives from ParseError, so its handler has to come first or it would never
  // run.
  try {
    app.parse(args);
  } catch (const CLI::ArgumentMismatch& e) {
    const std::string what = e.what();  // "--data: 1 required TEXT missing"
    // The text before the colon is the option's name, which gives "--data needs a value".
    throw UsageError(what.substr(0, what.find(':')) + " needs a value");
  } catch (const CLI::ParseError& e) {
    throw UsageError(e.what());
  }
  if (!app.remaining().empty()) throw UsageError("unknown argument \"" + app.remaining().front() + "\"");

  // Each value is checked and the last one stays: "--port 1 --port 2" gives 2, while "--port x
  // --port 2" is refused.
  for (const auto& port : ports) cmd.options.port = parsePort(port);
  // Asks whether the option was given, as an unset string would otherwise replace the default
  // folder.
  if (app.count("--data")) cmd.options.dataDir = data;
  for (const auto& base : publicBases) cmd.options.publicBase = parseBase(base);
  for (const auto& kind : certificates) {
    if (kind == "valid") cmd.options.certificate = sandbox::CertificateValidity::Valid;
    else if (kind == "expired") cmd.options.certificate = sandbox::CertificateValidity::Expired;
    else if (kind == "expiring") cmd.options.certificate = sandbox::CertificateValidity::ExpiringSoon;
    else throw UsageError("--certificate needs valid, expired or expiring");
  }
  if (cmd.options.scenariosDir.empty()) cmd.options.scenariosDir = defaultScenariosDir();
  cmd.options.credentials = {env("CRV_TLX_APIKEY"), env("VORNAL_TALVOX_PROVIDER_CLIENT_ID"),
                             env("VORNAL_TALVOX_PROVIDER_SECRET_KEY")};
  return cmd;
}

void printListening(const sandbox::Sandbox& s, const std::string& scenario, const fs::path& dataDir) {
  const auto& h = s.hosts();
  std::cout << "vornal-sandbox listening on " << s.baseUrl() << " (scenario \"" << scenario << "\")\n"
            << "  exchange       " << h.exchange << "\n"
            << "  transcription  " << h.transcription << "\n"
            << "  provider       " << h.provider << "\n"
            << "  CA file        " << s.certificates().caFile.string() << "\n"
            << "  ConnectTo      " << s.connectTo() << "\n"
            << "  journal        " << s.journalFile().string() << "\n"
            << "  control        " << s.baseUrl() << "/_sandbox/health\n"
            << "Stop with Ctrl+C or: vornal-sandbox stop --data " << dataDir.string() << std::endl;
}

// Runs the sandbox in the foreground until it is told to stop. An exception from the constructor
// or start() goes to main() before any state file is written.
int start(const Command& cmd) {
  // Signals go to one waiting thread, not to whichever thread happens to run.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Must come before the sandbox is built: new threads inherit the mask. A thread without it could
  // receive SIGINT or SIGTERM with the default action, ending the process before the state file is
  // removed.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  sandbox::Sandbox s(cmd.options);
  s.start();
  const fs::path stateFile = cmd.options.dataDir / kStateFile;
  {
    // Renamed into place, so a script waiting for the file never reads half of it.
    const fs::path tmp = stateFile.string() + ".tmp";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the rename.
    std::ofstream(tmp, std::ios::trunc)
        << json{{"port", s.port()}, {"pid", ::getpid()}, {"ca_file", s.certificates().caFile.string()}}.dump() << "\n";
    // Both names are in the same folder, so the rename is a single step, and it replaces a file
    // left by an earlier run.
    fs::rename(tmp, stateFile);
  }
  printListening(s, s.scenarioName(), cmd.options.dataDir);

  std::thread([&s, signals] {
    int sig = 0;
    // The signal is taken in ordinary thread code, not in a handler, so the call that follows is
    // not bound by the limits on signal handlers.
    sigwait(&signals, &sig);
    s.requestStop();
  }).detach();
  s.wait();
  std::error_code ec;
  // With the error code, a file that is already gone or cannot be removed does not turn a finished
  // run into a failure.
  fs::remove(stateFile, ec);
  std::cout << "vornal-sandbox stopped" << std::endl;
  return 0;
}

// Finds the running sandbox through the state file, asks it over HTTPS to shut down, then polls
// until it stops answering. Success means that the port went quiet, not merely that the request
// was accepted.
int stop(const Command& cmd) {
  const fs::path stateFile = cmd.options.dataDir / kStateFile;
  std::ifstream in(stateFile);
  if (!in) throw sandbox::SandboxError("no sandbox is running with the data folder " + cmd.options.dataDir.string());
  std::stringstream ss;
  ss << in.rdbuf();
  const auto state = sandbox::parseJson(ss.str());
  if (!state || !state->is_object() || !(*state)["port"].is_number_integer())
    throw sandbox::SandboxError("cannot read " + stateFile.string());
  const int port = (*state)["port"].get<int>();

  httplib::SSLClient client("127.0.0.1", port);
  // The server must show a certificate issued by this data folder's CA, so a different server that
  // now holds the port fails the handshake and is not sent the request.
  client.set_ca_cert_path((cmd.options.dataDir / "ca.pem").c_str());
  client.enable_server_certificate_verification(true);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  const auto res = client.Post("/_sandbox/shutdown", "{}", "application/json");
  // No response at all and a status other than 200 both fail; only the first has a transport error
  // to add to the message.
  if (!res || res->status != 200)
    throw sandbox::SandboxError("the sandbox on port " + std::to_string(port) + " did not answer the stop request" +
                                (res ? "" : " (" + httplib::to_string(res.error()) + ")"));
  // Done once the port no longer answers.
  for (int i = 0; i < 100; ++i) {
    httplib::SSLClient probe("127.0.0.1", port);
    probe.set_ca_cert_path((cmd.options.dataDir / "ca.pem").c_str());
    probe.enable_server_certificate_verification(true);
    probe.set_connection_timeout(1);
    // Any HTTP answer, even an error status, counts as still running. Only a request that gets no
    // response ends the wait.
    if (!probe.Get("/_sandbox/health")) {
      std::cout << "vornal-sandbox on port " << port << " stopped" << std::endl;
      return 0;
    }
    // With 100 rounds the pauses alone come to 10 seconds, and the time the probes take is added
    // to that.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw sandbox::SandboxError("the sandbox on port " + std::to_string(port) + " is still running");
}

}  // namespace

// Exit codes: 0 for success, 2 for a bad command line, 1 for any other standard exception.
// UsageError is itself a std::exception, so its handler stays first.
int main(int argc, char** argv) {
  try {
    const Command cmd = parse(argc, argv);
    // Help wins over the listing and the verb, but only after parse() has accepted the whole line:
    // "--help --port x" is still a usage error.
    if (cmd.help) {
      std::cout << kUsage;
      return 0;
    }
    if (cmd.listScenarios) {
      for (const auto& name : sandbox::ScenarioLibrary(cmd.options.scenariosDir).names()) std::cout << name << "\n";
      return 0;
    }
    return cmd.verb == "stop" ? stop(cmd) : start(cmd);
  } catch (const UsageError& e) {
    std::cerr << "vornal-sandbox: " << e.what() << "\n(vornal-sandbox --help tells more)\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "vornal-sandbox: " << e.what() << "\n";
    return 1;
  }
}
