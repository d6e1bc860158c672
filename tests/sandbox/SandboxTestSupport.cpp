/*
 * Holds the shared machinery of the sandbox tests: an HTTPS client on libcurl, a gtest fixture
 * that runs a Sandbox inside the test process, and helpers for child programs. SetUp reads the
 * default scenario, starts the sandbox, then builds the client from the port and CA file the
 * running sandbox reports, so a request needs start() first. The fixture's calls end in
 * Client::send, which leads service host names to the local port. A transaction goes from getTxnID
 * through recorder-screen and stop-recorder to repeated v2/summary calls. Child programs run
 * through Process, which run() wraps when just the exit code and output matter.
 */
#include "SandboxTestSupport.h"

#include "Crypto.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

extern char** environ;

namespace sandbox::test {

fs::path scenariosDir() { return VORNAL_SANDBOX_SCENARIOS_DIR; }
fs::path sandboxProgram() { return VORNAL_SANDBOX_PROGRAM; }

TempDir::TempDir() : path_(fs::temp_directory_path() / ("vornal-sandbox-test-" + randomToken(6))) {
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code form keeps remove_all from throwing out of a destructor, which would end the
  // whole test program; a folder that can't be removed is left behind silently.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

Json HttpResult::json() const {
  // A body that isn't JSON marks the test failed but doesn't stop it: the caller gets a null Json,
  // on which value() throws.
  auto doc = parseJson(body);
  EXPECT_TRUE(doc.has_value()) << "not JSON: " << body;
  return doc.value_or(Json());
}

namespace {

// libcurl hands over the body in pieces, hence the append. Returning anything but the full byte
// count would make it abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

HttpResult Client::send(const Call& c) const {
  HttpResult r;
  CURL* curl = curl_easy_init();
  const bool local = c.host == kLocal;
  const std::string url = "https://" + (local ? kLocal + ":" + std::to_string(port_) : c.host) + c.path;
  const std::string route = c.host + ":443:127.0.0.1:" + std::to_string(port_);
  curl_slist* connectTo = local ? nullptr : curl_slist_append(nullptr, route.c_str());
  // A header with no value removes it: libcurl would otherwise send Expect: 100-continue with
  // larger bodies and wait for the server's go-ahead.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  for (const auto& h : c.headers) headers = curl_slist_append(headers, h.c_str());
  // libcurl writes here during the transfer, so the buffer must outlive curl_easy_perform; zeroed,
  // it reads as an empty string when nothing is written.
  char error[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (connectTo) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo);
  curl_easy_setopt(curl, CURLOPT_CAINFO, caFile_.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, c.method.c_str());
  // CUSTOMREQUEST changes just the method word. The body is attached for POST alone, so c.body is
  // ignored with another method.
  if (c.method == "POST") {
    // libcurl keeps this pointer without copying, so c.body must stay alive until the transfer
    // ends. The explicit size lets binary audio with zero bytes through whole.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, c.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(c.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, c.timeoutMs);
  // Stops libcurl from using signals for its timeouts; signals act on the whole process, and some
  // tests send from a second thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);

  r.curlCode = curl_easy_perform(curl);
  r.error = error;
  // The status stays 0 when no response arrived, which is how a time-out differs from an HTTP
  // error.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  char* type = nullptr;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
  // The string belongs to the handle, so it is copied before curl_easy_cleanup; it is null when
  // the answer had no Content-Type.
  if (type) r.contentType = type;
  // The handle refers to both lists during the transfer, so they are freed after it. Freeing the
  // null connectTo of a local call does nothing.
  curl_slist_free_all(headers);
  curl_slist_free_all(connectTo);
  curl_easy_cleanup(curl);
  return r;
}

HttpResult Client::control(const std::string& method, const std::string& path, const std::string& body) const {
  // The braces fill Call in declaration order, so reordering its fields would break this and the
  // fixture's calls; timeoutMs keeps its default.
  return send({kLocal, method, path, body, {"Content-Type: application/json"}});
}

Json txnRequest(const std::string& vn, const std::string& providerId) {
  // Json is an ordered_json, so the keys are sent in the order written here.
  return {{"client",
           {{"hospital_name", "โรงพยาบาลทดสอบ"},
            {"hospital_code", "11001"},
            {"account_activated", true},
            {"account_suspended", false},
            {"cid_hash", "5f2b9c4e7a1d3f60"},
            {"client_ip", "192.0.2.10"},
            {"provider_id", providerId}}},
          {"vn", vn},
          {"workbench", "doctor"},
          {"moduleName", "tlx"}};
}

void SandboxTest::SetUp() {
  // Read separately from the sandbox. The helpers take credentials, users and the summary count
  // from this copy, so they keep using the default values after a test switches scenario.
  defaults_ = ScenarioLibrary(scenariosDir()).named("default");
  start(options());
}

void SandboxTest::TearDown() { stop(); }

SandboxOptions SandboxTest::options() const {
  SandboxOptions o;
  // Port 0 lets the system pick a free port, which start() asks the sandbox for afterwards.
  o.port = 0;
  // dir_ lives as long as the fixture, so after restart() the new sandbox gets the same data
  // folder.
  o.dataDir = dir_.path() / "data";
  o.scenariosDir = scenariosDir();
  return o;
}

void SandboxTest::start(const SandboxOptions& o) {
  sandbox_ = std::make_unique<Sandbox>(o);
  // Must come before port() is read for the client. A restart may land on another port, which is
  // why the client is rebuilt too.
  sandbox_->start();
  client_ = std::make_unique<Client>(sandbox_->port(), sandbox_->certificates().caFile);
}

void SandboxTest::restart() {
  stop();
  start(options());
}

// May run twice, since TearDown calls it again after a test that stopped the sandbox itself.
// client_ is left alone because another thread may still be inside a request with it.
void SandboxTest::stop() {
  if (sandbox_) sandbox_->stop();
  sandbox_.reset();
}

HttpResult SandboxTest::getTxnID(const Json& body) {
  return client_->send({kExchange, "POST", "/tlx/vornal/getTxnID", body.dump(), {"Content-Type: application/json"}});
}

SandboxTest::Txn SandboxTest::issueTxn(const std::string& vn) {
  const Json answer = getTxnID(txnRequest(vn)).json();
  EXPECT_EQ(answer.value("status", ""), "OK") << answer.dump();
  return {answer["result"].value("txnID", ""), answer["result"].value("vornal_token", "")};
}

HttpResult SandboxTest::transcription(const std::string& endpoint, const Json& body) {
  return transcriptionWithKey(endpoint, body, "Authorization: Key " + defaults_.credentials.transcriptionKey);
}

HttpResult SandboxTest::transcriptionWithKey(const std::string& endpoint, const Json& body,
                                             const std::string& authorization) {
  std::vector<std::string> headers = {"Content-Type: application/json"};
  // An empty authorization leaves the header out altogether, which is how a call without a key is
  // made.
  if (!authorization.empty()) headers.push_back(authorization);
  return client_->send({kTranscription, "POST", "/talvox-api/vornal/" + endpoint, body.dump(), headers});
}

HttpResult SandboxTest::exchange(const std::string& endpoint, const Json& body) {
  return client_->send({kExchange, "POST", "/tlx/vornal/" + endpoint, body.dump(), {"Content-Type: application/json"}});
}

HttpResult SandboxTest::signin(const std::string& username, const std::string& password) {
  return client_->send({kProvider,
                        "POST",
                        "/api/v1/services/signin",
                        Json{{"username", username}, {"password", password}}.dump(),
                        {"Content-Type: application/json", "client-id: " + defaults_.credentials.clientId,
                         "secret-key: " + defaults_.credentials.secretKey}});
}

HttpResult SandboxTest::profile(const std::string& bearer) {
  return client_->send({kProvider,
                        "GET",
                        "/api/v1/services/profile",
                        "",
                        {"Authorization: Bearer " + bearer, "client-id: " + defaults_.credentials.clientId,
                         "secret-key: " + defaults_.credentials.secretKey, "Content-Type: application/json"}});
}

std::string SandboxTest::signedInToken() {
  // Uses the first user of the default scenario; at() throws if it has none.
  const User& u = defaults_.users.at(0);
  return signin(u.username, u.password).json().value("access_token", "");
}

std::string SandboxTest::webUrl(const Txn& t) {
  const Json answer = transcription("recorder-screen", pair(t)).json();
  EXPECT_EQ(answer.value("status", ""), "completed") << answer.dump();
  return answer.value("web_url", "");
}

SandboxTest::Txn SandboxTest::completedTxn() {
  const Txn t = issueTxn();
  // Called for its effect on the transaction; the URL is dropped.
  webUrl(t);
  EXPECT_EQ(transcription("stop-recorder", pair(t)).status, 200);
  // Polls once more than the in-progress count: with 2, the first two calls answer in_progress and
  // the third completes. The count is the default scenario's, so a scenario with a larger one
  // would fail the state check below.
  for (int i = 0; i <= defaults_.summary.inProgress; ++i) transcription("v2/summary", pair(t));
  EXPECT_EQ(txnInfo(t.id)["state"], "completed");
  return t;
}

HttpResult SandboxTest::upload(const std::string& webUrl, int seq, const std::string& data, bool final) {
  // https://127.0.0.1:PORT/recorder/<txn>?t=<token>
  const auto pathStart = webUrl.find("/recorder/");
  const auto query = webUrl.find("?t=");
  const std::string path = webUrl.substr(pathStart, query - pathStart);
  const std::string token = webUrl.substr(query + 3);
  return client_->send({kLocal,
                        "POST",
                        path + "/audio?seq=" + std::to_string(seq) + "&final=" + (final ? "1" : "0"),
                        data,
                        {"Content-Type: audio/webm;codecs=opus", "X-Recorder-Token: " + token}});
}

Json SandboxTest::control(const std::string& method, const std::string& path, const Json& body) {
  // Expects a 200; a test that wants a refusal calls client_->control directly.
  const HttpResult r = client_->control(method, path, body.is_null() ? "" : body.dump());
  EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
  return r.json();
}

void SandboxTest::useScenario(const Json& doc) { control("POST", "/_sandbox/scenario", doc); }

Process::Process(const std::vector<std::string>& argv, const fs::path& outFile, const fs::path& errFile,
                 const std::vector<std::string>& extraEnv) {
  std::vector<char*> args;
  // The pointers borrow argv's strings, and the null below ends the list as posix_spawn requires.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The extra variables replace this process's own of the same name: the child's getenv() would
  // find the first of two.
  const auto named = [&](std::string_view entry) {
    const auto end = entry.find('=');
    if (end == std::string_view::npos) return false;
    // Keeping the '=' makes the whole name count: HOME=/root gives "HOME=", which matches an extra
    // HOME=/tmp/x but not HOMEDIR=/y.
    const std::string name(entry.substr(0, end + 1));
    return std::any_of(extraEnv.begin(), extraEnv.end(),
                       [&](const std::string& extra) { return extra.starts_with(name); });
  };
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e)
    if (!named(*e)) envStore.emplace_back(*e);
  envStore.insert(envStore.end(), extraEnv.begin(), extraEnv.end());
  // Pointers are taken after the last insertion, because growing envStore could move its strings.
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Files rather than pipes: a child that writes a lot can't block on a full pipe nobody reads.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's pid; killGroup() relies on that when it
  // signals -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  // PATH isn't searched, so argv[0] has to be a path. The error comes back as the result, not in
  // errno.
  const int rc = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // Setting code_ marks the process as finished, so waitFor() returns 127 at once and the
    // destructor has nothing to kill.
    pid_ = -1;
    code_ = 127;
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
  }
}

Process::~Process() {
  if (!code_) {
    killGroup();
    // Collects the killed child so that it doesn't stay behind as a zombie.
    waitFor(5s);
  }
}

// The result is kept in code_ because a child can be collected once; later calls return it without
// waiting.
std::optional<int> Process::waitFor(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!code_) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 137.
    if (done == pid_) code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    else if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    else std::this_thread::sleep_for(20ms);
  }
  return code_;
}

void Process::signal(int sig) {
  // Once the child is collected its pid may belong to another process, hence the check of code_.
  if (!code_ && pid_ > 0) ::kill(pid_, sig);
}

void Process::killGroup() {
  // The group is the one this process was started in, so its helpers go with it.
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  TempDir dir;
  RunResult r;
  {
    Process p(argv, dir.path() / "out", dir.path() / "err");
    // A program still running at the limit gives -1, which no exit code equals. The block then
    // ends p, killing it, before the output is read.
    r.code = p.waitFor(limit).value_or(-1);
  }
  r.out = readFile(dir.path() / "out");
  r.err = readFile(dir.path() / "err");
  return r;
}

// A file that can't be opened reads as an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // The condition is tried before the clock, so it runs at least once even with a limit of zero.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::optional<fs::path> onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  std::size_t pos = 0;
  while (pos <= dirs.size()) {
    // The last entry has no colon after it, so npos is cut to the length. For "/a:/b" the turns
    // cover 0 to 2 and 3 to 5, then pos is 6 and the loop ends.
    const auto end = std::min(dirs.find(':', pos), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(pos, end - pos)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    pos = end + 1;
  }
  return std::nullopt;
}

std::vector<std::string> headlessChromiumFlags(const fs::path& profile) {
  std::vector<std::string> flags = {"--headless",
                                    "--disable-gpu",
                                    "--disable-quic",
                                    "--no-first-run",
                                    "--disable-background-networking",
                                    "--disable-component-update",
                                    "--disable-sync",
                                    "--user-data-dir=" + profile.string(),
                                    "--window-size=244,76",
                                    "--use-fake-device-for-media-stream",
                                    "--use-fake-ui-for-media-stream"};
  if (::geteuid() == 0) flags.push_back("--no-sandbox");
  return flags;
}

std::optional<fs::path> findChromium() {
  // An empty variable counts as unset; a set one is returned without checking that the file
  // exists.
  if (const char* set = std::getenv("VORNAL_CHROMIUM"); set && *set) return fs::path(set);
  for (const char* name : {"chromium", "chromium-browser"})
    if (auto p = onPath(name)) return p;
  return std::nullopt;
}

bool trustCaForChromium(const fs::path& home, const fs::path& caFile) {
  const auto certutil = onPath("certutil");
  if (!certutil) return false;
  const fs::path db = home / ".pki" / "nssdb";
  fs::create_directories(db);
  const std::string sqlDb = "sql:" + db.string();
  // -N creates the database that -A then adds the CA to, so the second run depends on the first.
  // "C,," trusts it for TLS servers and not for mail or code signing.
  return run({certutil->string(), "-d", sqlDb, "-N", "--empty-password"}).code == 0 &&
         run({certutil->string(), "-d", sqlDb, "-A", "-t", "C,,", "-n", "vornal-sandbox-ca", "-i", caFile.string()})
                 .code == 0;
}

}  // namespace sandbox::test
