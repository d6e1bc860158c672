#pragma once

#include "Sandbox.h"
#include "Scenario.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sandbox::test {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const std::string kExchange = "api.carivo.test";
inline const std::string kTranscription = "api.talvox.test";
inline const std::string kProvider = "provider.vornal.test";
inline const std::string kLocal = "127.0.0.1";

fs::path scenariosDir();
fs::path sandboxProgram();

// A fresh folder, removed with everything in it at the end.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

struct HttpResult {
  long status = 0;
  std::string body;
  std::string contentType;
  int curlCode = 0;  // CURLE_OK when an answer came
  std::string error;
  Json json() const;  // the body parsed; a failed expectation when it is not JSON
};

struct Call {
  std::string host;  // a service host (reached with connect-to, as the module does) or 127.0.0.1
  std::string method = "POST";
  std::string path;
  std::string body;
  std::vector<std::string> headers;
  long timeoutMs = 5000;
};

// An HTTPS client like the module's: the CA file verifies the server, service host names are
// routed to the sandbox's port with libcurl's connect-to.
class Client {
public:
  Client(int port, fs::path caFile) : port_(port), caFile_(std::move(caFile)) {}
  HttpResult send(const Call& c) const;
  HttpResult control(const std::string& method, const std::string& path, const std::string& body = "") const;

private:
  int port_;
  fs::path caFile_;
};

// The getTxnID request the module builds, fields in its order.
Json txnRequest(const std::string& vn = "670001", const std::string& providerId = "PRV-0001-SBX");

// A sandbox running in this process on a free loopback port, with a data folder of its own.
class SandboxTest : public ::testing::Test {
public:  // case tables call these from outside the fixture
  struct Txn {
    std::string id;
    std::string token;
  };

  void SetUp() override;
  void TearDown() override;

  SandboxOptions options() const;
  void start(const SandboxOptions& o);
  void restart();
  void stop();

  // The module's calls, with the default scenario's credentials unless told otherwise.
  HttpResult getTxnID(const Json& body);
  Txn issueTxn(const std::string& vn = "670001");
  HttpResult transcription(const std::string& endpoint, const Json& body);
  HttpResult transcriptionWithKey(const std::string& endpoint, const Json& body, const std::string& authorization);
  HttpResult exchange(const std::string& endpoint, const Json& body);
  HttpResult signin(const std::string& username, const std::string& password);
  HttpResult profile(const std::string& bearer);
  std::string signedInToken();

  static Json pair(const Txn& t) { return {{"txn_id", t.id}, {"vornal_token", t.token}}; }
  static Json push(const Txn& t, const Json& summary) {
    return {{"txnID", t.id}, {"vornal_token", t.token}, {"clientResponse", summary}};
  }
  std::string webUrl(const Txn& t);  // runs recorder-screen
  Txn completedTxn();                // issued, recorded, stopped, summarised
  HttpResult upload(const std::string& webUrl, int seq, const std::string& data, bool final = false);

  Json control(const std::string& method, const std::string& path, const Json& body = nullptr);
  Json txnInfo(const std::string& id) { return control("GET", "/_sandbox/transactions/" + id); }
  void useScenario(const Json& doc);

  Scenario defaults_;  // the default scenario as the tests read it
  TempDir dir_;
  std::unique_ptr<Sandbox> sandbox_;
  std::unique_ptr<Client> client_;
};

// A child process with its own process group and its output in files; killed (group and all) when
// dropped while still running.
class Process {
public:
  Process(const std::vector<std::string>& argv, const fs::path& outFile, const fs::path& errFile,
          const std::vector<std::string>& extraEnv = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The exit code (128 + signal for a signal), or nullopt when it is still running at the limit.
  std::optional<int> waitFor(std::chrono::milliseconds limit);
  void signal(int sig);
  void killGroup();

private:
  pid_t pid_ = -1;
  std::optional<int> code_;
};

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};
// Runs a program to its end, bounded by `limit`.
RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 20s);

std::string readFile(const fs::path& p);

// The first executable of that name on PATH.
std::optional<fs::path> onPath(const std::string& name);
// Chromium: VORNAL_CHROMIUM when set, else chromium or chromium-browser on PATH.
std::optional<fs::path> findChromium();
// Chromium on Linux trusts the certificates of the NSS database under $HOME: makes one under `home`
// that trusts the CA alone (false when certutil is missing or fails). Run Chromium with HOME=home.
bool trustCaForChromium(const fs::path& home, const fs::path& caFile);
// The flags of a quiet headless Chromium with its profile in `profile`, a window of the recording
// page's size and a synthetic microphone it may use without asking (--no-sandbox when run as root,
// which Chromium refuses otherwise).
std::vector<std::string> headlessChromiumFlags(const fs::path& profile);

// Polls `done` every 50 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace sandbox::test
