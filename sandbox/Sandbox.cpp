#include "Sandbox.h"

#include "Error.h"
#include "Strings.h"
#include "Journal.h"
#include "Scenario.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

namespace sandbox {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// The bind, the probe in bindFailure() and the advertised addresses use this constant, but
// hostKind() and some 404 texts spell the address out, so a change has to be made there too.
constexpr const char* kLoopback = "127.0.0.1";
// The biggest request taken: an audio chunk of a long recording fits with room to spare.
constexpr std::size_t kMaxRequestBody = 16u << 20;  // the 413 message below names it

// "api.talvox.test:443" -> "api.talvox.test", "[::1]:8443" -> "::1"
std::string hostOnly(const std::string& header) {
  // An IPv6 address holds colons itself, so the closing bracket ends it, not the first colon: in
  // "[::1]:8443" the bracket is at 4 and the 3 characters from 1 on are "::1".
  if (header.starts_with("[")) {
    const auto close = header.find(']');
    return lower(header.substr(1, close == std::string::npos ? std::string::npos : close - 1));
  }
  // Without a colon the whole header is kept. Lowering it lets hostKind() compare with ==, since
  // checkHostName() admits only lower-case names.
  return lower(header.substr(0, header.find(':')));
}

// The message goes out twice: to the client in the body and to the journal as the outcome.
Reply notFound(const std::string& message) {
  Reply r = jsonReply(404, {{"status", "error"}, {"message", message}});
  r.answer = "error";
  r.outcome = message;
  return r;
}

Reply controlError(int status, const std::string& message) {
  Reply r = jsonReply(status, {{"status", "error"}, {"message", message}});
  r.answer = "error";
  r.outcome = message;
  return r;
}

// Why a bind failed, in words a person can act on.
std::string bindFailure(int port) {
  // The server's bind calls tell only that they failed, so the same bind is tried once more on a
  // plain socket to get at the errno.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // If socket() itself fails, rc stays -1 and this is the error reported.
  int err = errno;
  int rc = -1;
  if (fd >= 0) {
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The constructor has limited the port to 0..65535, so the cast cuts nothing off.
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, kLoopback, &addr.sin_addr);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Kept before close(), which may set errno anew.
    err = errno;
    ::close(fd);
  }
  const std::string where = std::string(kLoopback) + ":" + std::to_string(port);
  if (rc != 0 && err == EADDRINUSE) return "port " + std::to_string(port) + " on " + kLoopback + " is already in use";
  if (rc != 0) return "cannot listen on " + where + ": " + std::strerror(err);
  // The probe got the port, so the cause has gone or lies elsewhere, and the message names none.
  return "cannot listen on " + where;
}

void checkHostName(const std::string& name) {
  // From 1 to 253 characters. Colons and commas are refused, which keeps the entries built by
  // connectTo() unambiguous.
  const bool ok = !name.empty() && name.size() < 254 && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::islower(c) || std::isdigit(c) || c == '-' || c == '.';
  });
  if (!ok) throw SandboxError("bad service host name \"" + name + "\" (lower-case letters, digits, '-' and '.')");
}

}  // namespace

Sandbox::Sandbox(SandboxOptions options) : options_(std::move(options)) {
  const ServiceHosts& h = options_.hosts;
  for (const auto* name : {&h.exchange, &h.transcription, &h.provider}) checkHostName(*name);
  if (h.exchange == h.transcription || h.exchange == h.provider || h.transcription == h.provider)
    throw SandboxError("the three service host names must differ");
  if (options_.port < 0 || options_.port > 65535) throw SandboxError("the port must be from 0 to 65535");
  if (options_.dataDir.empty()) throw SandboxError("no data folder given");

  library_ = std::make_unique<ScenarioLibrary>(options_.scenariosDir);
  Scenario scenario = library_->load(options_.scenario);
  certs_ = ensureCertificates(options_.dataDir, {h.exchange, h.transcription, h.provider, "localhost"},
                              options_.certificate);
  store_ = std::make_unique<Store>(options_.dataDir / "sandbox.db");
  journal_ = std::make_unique<Journal>(options_.dataDir / "journal.jsonl", options_.journal);
  services_ = std::make_unique<Services>(*store_, std::move(scenario), options_.credentials, options_.publicBase);

  server_ = std::make_unique<httplib::SSLServer>(certs_.certFile.c_str(), certs_.keyFile.c_str());
  if (!server_->is_valid()) throw SandboxError("cannot load the server certificate " + certs_.certFile.string());
  // SO_REUSEADDR only: with SO_REUSEPORT a second sandbox would share the port instead of failing.
  server_->set_socket_options([](int sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server_->set_tcp_nodelay(true);  // small answers go out at once, not after the peer's delayed ACK
  server_->set_payload_max_length(kMaxRequestBody);
  // An idle connection is closed after 5 s, clear of the module's regular pauses on one service
  // (2 s between summary polls, 3.5 s before the first): closed at the very end of such a pause,
  // it would take the next request down with it, and a post is not sent again.
  server_->set_keep_alive_timeout(5);
  // A client keeps one connection per service host for a whole consultation (about ten calls):
  // the default of 5 requests per connection would make it shake hands again midway.
  server_->set_keep_alive_max_count(1000);
  const auto handler = [this](const httplib::Request& req, httplib::Response& res) { route(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->Options(".*", handler);
  // Errors found before routing (an oversized body, a bad request line) still answer in JSON.
  server_->set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (res.has_header("Content-Type")) return httplib::Server::HandlerResponse::Unhandled;
    const std::string message = res.status == 413   ? "request body is too large (16 MiB at most)"
                                : res.status == 400 ? "malformed HTTP request"
                                                    : "HTTP " + std::to_string(res.status);
    res.set_content(json{{"status", "error"}, {"message", message}}.dump(), "application/json; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  }));
}

// Destroying a thread that is still joinable would end the program. stop() also works when start()
// was never called.
Sandbox::~Sandbox() { stop(); }

void Sandbox::start() {
  {
    // Stopping is final: nothing sets the flag back, so a new run needs a new Sandbox.
    std::lock_guard lock(stopMutex_);
    if (stopping_) throw SandboxError("the sandbox has been stopped");
  }
  // A second call while the thread exists changes nothing.
  if (thread_.joinable()) return;
  if (options_.port == 0) {
    // Returns the port the system picked, or a negative number on failure.
    port_ = server_->bind_to_any_port(kLoopback);
    if (port_ <= 0) throw SandboxError(bindFailure(0));
  } else {
    if (!server_->bind_to_port(kLoopback, options_.port)) throw SandboxError(bindFailure(options_.port));
    port_ = options_.port;
  }
  // The address contains the port, so it can be set only after the bind, and it has to be set
  // before the first request is served.
  if (options_.publicBase.empty()) services_->setPublicBase(baseUrl());
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop() that came before the server runs would be lost, so start() returns only once it runs.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!server_->is_running()) {
    server_->stop();
    thread_.join();
    throw SandboxError("the server did not start listening within 5 s");
  }
}

void Sandbox::requestStop() {
  bool first = false;
  {
    std::lock_guard lock(stopMutex_);
    // exchange() returns the old value, so only the first caller stops the server. The flag
    // changes under the mutex, or a thread in waitOut() could test it, miss the notification and
    // sleep on.
    first = !std::exchange(stopping_, true);
  }
  // The listening loop returns only when its workers are done, so those waiting out a delay are
  // woken.
  stopCv_.notify_all();
  if (first && server_) server_->stop();
}

void Sandbox::stop() {
  requestStop();
  wait();
}

// Must not be called on a serving thread, onRequest included: the listening thread waits for its
// workers, and a worker waiting here would wait for the listening thread. The shutdown request
// therefore calls requestStop() alone.
void Sandbox::wait() {
  // Two threads may not join the same thread at once; the second one waits here and then finds
  // nothing left to join.
  std::lock_guard lock(joinMutex_);
  if (thread_.joinable()) thread_.join();
}

// Holds port 0 until start() has bound one.
std::string Sandbox::baseUrl() const { return "https://" + std::string(kLoopback) + ":" + std::to_string(port_); }

std::string Sandbox::connectTo() const {
  const std::string target = ":443:" + std::string(kLoopback) + ":" + std::to_string(port_);
  const ServiceHosts& h = options_.hosts;
  return h.exchange + target + "," + h.transcription + target + "," + h.provider + target;
}

fs::path Sandbox::journalFile() const { return journal_->file(); }

std::string Sandbox::scenarioName() { return services_->scenarioInfo()["name"]; }

bool Sandbox::stopRequested() {
  std::lock_guard lock(stopMutex_);
  return stopping_;
}

// Waits on the condition variable instead of sleeping, so requestStop() cuts it short; once a stop
// has been asked for, it returns at once.
void Sandbox::waitOut(int delayMs) {
  if (delayMs <= 0) return;
  std::unique_lock lock(stopMutex_);
  stopCv_.wait_for(lock, std::chrono::milliseconds(delayMs), [this] { return stopping_; });
}

Sandbox::HostKind Sandbox::hostKind(const httplib::Request& req) const {
  // The port is dropped, so a service is recognised whatever port the client believes it is
  // calling.
  const std::string host = hostOnly(req.get_header_value("Host"));
  if (host == options_.hosts.exchange) return HostKind::Exchange;
  if (host == options_.hosts.transcription) return HostKind::Transcription;
  if (host == options_.hosts.provider) return HostKind::Provider;
  if (host == "127.0.0.1" || host == "localhost" || host == "::1") return HostKind::Local;
  return HostKind::Unknown;
}

// The name is looked up as clients sent it, without the port and with its case unchanged. An
// unseen name gives 0, and a client port that is used again later counts once.
int Sandbox::connections(const std::string& host) {
  std::lock_guard lock(connectionsMutex_);
  const auto it = clientPorts_.find(host);
  return it == clientPorts_.end() ? 0 : static_cast<int>(it->second.size());
}

void Sandbox::route(const httplib::Request& req, httplib::Response& res) {
  {
    std::string host = req.get_header_value("Host");
    // Cuts the port off: "api.talvox.test:443" becomes "api.talvox.test", while "[::1]" ends in a
    // bracket and stays whole. The npos test has to come first, because back() may not be called
    // on an empty header.
    host = host.substr(0, host.rfind(':') == std::string::npos || host.back() == ']' ? host.size() : host.rfind(':'));
    std::lock_guard lock(connectionsMutex_);
    clientPorts_[host].insert(req.remote_port);
  }
  std::string service, endpoint;
  Reply r;
  // A failure becomes a 500 reply instead of leaving the handler, so it is journaled too, with the
  // service and endpoint that dispatch() had filled in by then.
  try {
    r = dispatch(req, service, endpoint);
  } catch (const std::exception& e) {
    r = jsonReply(500, {{"status", "error"}, {"message", std::string("sandbox failure: ") + e.what()}});
    r.answer = "error";
    r.outcome = e.what();
  }
  // Control requests stay out, or reading the journal would add to it.
  if (service != "control") {
    JournalEntry entry{req.method,
                       req.get_header_value("Host"),
                       req.target,
                       {},
                       req.get_header_value("Content-Type"),
                       req.body,
                       service,
                       endpoint,
                       r.status,
                       r.answer,
                       r.outcome};
    entry.headers.insert(req.headers.begin(), req.headers.end());
    journal_->record(entry);
    if (options_.onRequest) options_.onRequest(entry);
  }
  // Waits after recording, so the journal shows the request while its answer is still held back. A
  // stop ends the wait and the answer goes out early.
  waitOut(r.delayMs);
  res.status = r.status;
  res.set_header("Cache-Control", "no-store");
  if (r.trickleMs <= 0) {
    res.set_content(r.body, r.contentType);
    return;
  }
  // A service that keeps sending: the whole length is announced, then a few bytes at a time.
  const auto body = std::make_shared<std::string>(std::move(r.body));
  // The provider below runs after route() has returned and r is gone, so it takes copies of these
  // numbers and a share in the body.
  const std::size_t piece = static_cast<std::size_t>(r.trickleBytes);
  const int pauseMs = r.trickleMs;
  // A body of 10 bytes sent 4 at a time is asked for at offsets 0, 4 and 8 and goes out as 4, 4
  // and 2 bytes, with a pause before the second and third piece.
  res.set_content_provider(
      body->size(), r.contentType,
      [this, body, piece, pauseMs](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (offset > 0) waitOut(pauseMs);
        // Returning false breaks the transfer off before the announced length, so a slow body does
        // not hold up a stop.
        if (stopRequested()) return false;
        return sink.write(body->data() + offset, std::min(piece, length));
      });
}

// Fills service and endpoint as soon as they are known, since route() journals them even when the
// request is refused. Control and recorder paths come first because they are matched by prefix,
// not through the table.
Reply Sandbox::dispatch(const httplib::Request& req, std::string& service, std::string& endpoint) {
  struct Route {
    HostKind host;
    const char* method;
    const char* path;
    Endpoint endpoint;
  };
  // Paths must be unique: the search goes by path alone and takes the first hit, so a second row
  // with another method or host would never be found.
  static constexpr Route kRoutes[] = {
      {HostKind::Exchange, "POST", "/tlx/vornal/getTxnID", Endpoint::GetTxnID},
      {HostKind::Exchange, "POST", "/tlx/vornal/summaryOrig", Endpoint::SummaryOrig},
      {HostKind::Exchange, "POST", "/tlx/vornal/addSummary", Endpoint::AddSummary},
      {HostKind::Transcription, "POST", "/talvox-api/vornal/recorder-screen", Endpoint::RecorderScreen},
      {HostKind::Transcription, "POST", "/talvox-api/vornal/stop-recorder", Endpoint::StopRecorder},
      {HostKind::Transcription, "POST", "/talvox-api/vornal/v2/summary", Endpoint::Summary},
      {HostKind::Provider, "GET", "/api/v1/services/profile", Endpoint::Profile},
      {HostKind::Provider, "POST", "/api/v1/services/signin", Endpoint::Signin},
  };
  const auto hostNameOf = [this](HostKind k) {
    switch (k) {
      case HostKind::Exchange: return options_.hosts.exchange;
      case HostKind::Transcription: return options_.hosts.transcription;
      case HostKind::Provider: return options_.hosts.provider;
      default: return std::string(kLoopback);
    }
  };

  const HostKind kind = hostKind(req);
  const std::string& path = req.path;
  if (kind == HostKind::Local && path.starts_with("/_sandbox/")) {
    service = "control";
    return control(req);
  }
  // The page is also served under the transcription host's name; control paths are not and end in
  // a 404 there.
  if ((kind == HostKind::Local || kind == HostKind::Transcription) && path.starts_with("/recorder/")) {
    service = "recorder";
    return recorder(req, endpoint);
  }
  if (kind == HostKind::Unknown)
    return notFound("unknown host \"" + req.get_header_value("Host") + "\": this sandbox serves " +
                    options_.hosts.exchange + ", " + options_.hosts.transcription + ", " + options_.hosts.provider +
                    " and, for the recording page and control, 127.0.0.1");

  const auto route =
      std::find_if(std::begin(kRoutes), std::end(kRoutes), [&](const Route& r) { return path == r.path; });
  // A known path on the wrong service host is answered like an unknown one. Only a call to the
  // local address gets the hint which Host header to send.
  if (route == std::end(kRoutes) || route->host != kind) {
    if (route != std::end(kRoutes) && kind == HostKind::Local)
      return notFound(path + " is served on host " + hostNameOf(route->host) +
                      ": send that Host header (curl: --connect-to " + hostNameOf(route->host) +
                      ":443:127.0.0.1:" + std::to_string(port_) + ")");
    return notFound("no endpoint " + req.method + " " + path + " on host " + hostNameOf(kind));
  }
  service = kind == HostKind::Exchange ? "exchange" : kind == HostKind::Transcription ? "transcription" : "provider";
  endpoint = nameOf(route->endpoint);
  // Checked after service and endpoint are set, so a 405 is journaled under its endpoint. The
  // comparison is exact: HEAD on the profile path is refused.
  if (req.method != route->method) {
    Reply r = jsonReply(405, failureBody(route->endpoint, std::string("use ") + route->method + " for " + path));
    r.answer = "error";
    r.outcome = "wrong method " + req.method;
    return r;
  }
  return services_->handle(route->endpoint, req);
}

Reply Sandbox::recorder(const httplib::Request& req, std::string& endpoint) {
  // /recorder/<txn>, /recorder/<txn>/state, /recorder/<txn>/audio, /recorder/<txn>/painted
  const std::string rest = req.path.substr(std::strlen("/recorder/"));
  // "/recorder/T1/audio" leaves "T1/audio", which splits at 2 into "T1" and "audio". Without a
  // slash the whole rest is the transaction and the action is empty.
  const auto slash = rest.find('/');
  const std::string txnId = rest.substr(0, slash);
  const std::string action = slash == std::string::npos ? "" : rest.substr(slash + 1);
  const std::string headerToken = req.get_header_value("X-Recorder-Token");
  // The page is opened by its address, so its token comes in the query; the other routes take it
  // from the header.
  if (action.empty() && req.method == "GET") {
    endpoint = "recorder page";
    return services_->recorderPage(txnId, req.get_param_value("t"));
  }
  if (action == "state" && req.method == "GET") {
    endpoint = "recorder state";
    return services_->recorderState(txnId, headerToken);
  }
  if (action == "audio" && req.method == "POST") {
    endpoint = "recorder audio";
    // The sequence number is passed on as text, and only the exact value "1" marks the last chunk.
    return services_->uploadAudio(txnId, headerToken, req.get_param_value("seq"), req.get_param_value("final") == "1",
                                  req.get_header_value("Content-Type"), req.body);
  }
  if (action == "painted" && req.method == "POST") {
    endpoint = "recorder painted";
    return services_->recorderPainted(txnId, headerToken);
  }
  return notFound("no recorder route " + req.method + " " + req.path);
}

Reply Sandbox::control(const httplib::Request& req) {
  const std::string& path = req.path;
  const bool get = req.method == "GET" || req.method == "HEAD";
  const bool post = req.method == "POST";
  // A web page elsewhere cannot send a JSON request to another origin without asking first, so
  // requiring one keeps other pages in the same browser from driving the sandbox.
  if (post && !lower(req.get_header_value("Content-Type")).starts_with("application/json"))
    return controlError(415, "control requests must be sent with Content-Type: application/json");
  const auto ok = [](const json& body) {
    Reply r = jsonReply(200, body);
    r.answer = "control";
    return r;
  };

  if (get && path == "/_sandbox/health")
    return ok({{"status", "ok"},
               {"base_url", baseUrl()},
               {"port", port_},
               {"ca_file", certs_.caFile.string()},
               {"connect_to", connectTo()},
               {"journal_file", journal_->file().string()},
               {"scenario", scenarioName()},
               {"hosts",
                {{"exchange", options_.hosts.exchange},
                 {"transcription", options_.hosts.transcription},
                 {"provider", options_.hosts.provider}}}});
  if (get && path == "/_sandbox/journal") {
    std::int64_t after = 0;
    try {
      if (req.has_param("after")) after = std::stoll(req.get_param_value("after"));
    } catch (const std::exception&) {
      return controlError(400, "after must be a number");
    }
    return ok({{"entries", journal_->entries(after)}, {"dropped", journal_->dropped()}});
  }
  if (get && path == "/_sandbox/scenario") return ok(services_->scenarioInfo());
  if (get && path == "/_sandbox/scenarios") return ok({{"scenarios", library_->names()}});
  if (post && (path == "/_sandbox/scenario" || path.starts_with("/_sandbox/scenario/"))) {
    try {
      if (path == "/_sandbox/scenario") {
        const auto doc = parseJson(req.body);
        if (!doc || !doc->is_object()) return controlError(400, "the scenario must be a JSON object");
        services_->setScenario(library_->fromDocument(*doc, "posted"));
      } else {
        services_->setScenario(library_->named(path.substr(std::strlen("/_sandbox/scenario/"))));
      }
    } catch (const SandboxError& e) {
      return controlError(400, e.what());
    }
    return ok({{"status", "ok"}, {"scenario", scenarioName()}});
  }
  if (get && path == "/_sandbox/transactions") return ok({{"transactions", services_->transactionsInfo()}});
  if (get && path == "/_sandbox/summaries") return ok({{"summaries", services_->summariesInfo()}});
  if (get && path.starts_with("/_sandbox/transactions/")) {
    std::string id = path.substr(std::strlen("/_sandbox/transactions/"));
    if (id.ends_with("/audio")) {
      id.resize(id.size() - std::strlen("/audio"));
      std::string mime;
      const auto audio = services_->audio(id, mime);
      if (!audio) return controlError(404, "unknown transaction " + id);
      Reply r{200, mime.empty() ? "application/octet-stream" : mime, *audio};
      r.answer = "control";
      return r;
    }
    const auto info = services_->transactionInfo(id);
    if (!info) return controlError(404, "unknown transaction " + id);
    return ok(*info);
  }
  if (post && path == "/_sandbox/reset") {
    services_->reset();
    journal_->clear();
    return ok({{"status", "ok"}});
  }
  if (post && path == "/_sandbox/shutdown") {
    requestStop();  // the listening thread finishes once this answer is out
    return ok({{"status", "stopping"}});
  }
  return controlError(404, "no control endpoint " + req.method + " " + path);
}

}  // namespace sandbox
