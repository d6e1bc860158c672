/*
 * Gives HTTP client tests real servers on the loopback address, with certificates made on first
 * use, so that trust, host names, redirects, slow answers and broken connections can be tried
 * without a network. A test sets routes with On and calls Start; the server's threads then match,
 * record and answer requests in TImpl::Answer while the test reads the counts, both sides sharing
 * TImpl under its Lock. Http(), for a test's own handlers, has to be called before Start, which
 * decides once who answers. TRelay stands between client and server and can cut a connection that
 * was already in use.
 */
#include "tests/support/TestHttps.h"

#include "platform/http/Http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <cstdio>
#include <random>
#include <stdexcept>

namespace testhttps {

namespace fs = std::filesystem;

namespace {

// Lets unique_ptr own the OpenSSL object, so it is freed even when a later Check throws.
struct TKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct TCertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using TKey = std::unique_ptr<EVP_PKEY, TKeyDeleter>;
using TCert = std::unique_ptr<X509, TCertDeleter>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

TKey NewKey() {
  TKey key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key");
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Values such as "hash" and "keyid" are worked out from the certificates in this context, so the
  // public key must be set before this is called, and the issuer needs its own subject key
  // identifier before "keyid" can refer to it.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// Issues a certificate for key; self-signed when issuer is null.
TCert Issue(EVP_PKEY* key, const std::string& commonName, const char* altNames, X509* issuer, EVP_PKEY* issuerKey) {
  // Certificates of one issuer must differ in serial number. The counter needs no lock, as
  // certificates are only issued while the static holder in Pki() is being built.
  static long serial = 1;
  TCert cert(X509_new());
  // The field counts from zero: 2 means X.509 version 3, the first with extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Valid from an hour ago, so a small clock difference doesn't make it "not yet valid", and for 7
  // * 24 * 3600 = 604800 seconds from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Null altNames marks a certificate authority, which may sign others; with names it becomes a
  // server certificate that may not.
  if (!altNames) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_subject_alt_name, altNames);
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    if (issuer) AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Signed again until both halves of the signature take their full 32 bytes, with the top bit
  // clear: Wine's check of an ECDSA signature fails now and then on the other forms.
  for (int attempt = 0;; ++attempt) {
    Check(attempt < 200 && X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, cert.get());
    const unsigned char* der = ASN1_STRING_get0_data(signature);
    ECDSA_SIG* pair = d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(signature));
    Check(pair != nullptr, "signature");
    const BIGNUM *r = nullptr, *s = nullptr;
    ECDSA_SIG_get0(pair, &r, &s);
    // Exactly 255 bits means 32 bytes with the top bit clear, so DER adds no leading zero byte.
    // About one value in four is like that, hence one signature in sixteen for both halves; 200
    // attempts practically always suffice.
    const bool full = BN_num_bits(r) == 255 && BN_num_bits(s) == 255;
    ECDSA_SIG_free(pair);
    if (full) return cert;
  }
}

void WriteCert(const fs::path& file, X509* cert) {
  FILE* f = std::fopen(file.c_str(), "w");
  Check(f && PEM_write_X509(f, cert), "write certificate");
  std::fclose(f);
}

void WriteKey(const fs::path& file, EVP_PKEY* key) {
  FILE* f = std::fopen(file.c_str(), "w");
  // No cipher is given, so the key is written unencrypted and the server can load it without a
  // password.
  Check(f && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr), "write key");
  std::fclose(f);
}

// Shared by the trusted and the self-signed certificate, so that the second one fails for its
// missing trust and not for its name.
constexpr const char* ServiceNames =
    "DNS:api.carivo.test,DNS:api.talvox.test,DNS:provider.vornal.test,DNS:localhost,IP:127.0.0.1";

TPki MakePki() {
  TPki p;
  // The process id and a random number keep test programs that run at the same time out of each
  // other's folders.
  p.Folder = fs::temp_directory_path() /
             ("vornal-test-pki-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
  fs::create_directories(p.Folder);
  p.CaFile = p.Folder / "ca.pem";
  p.OtherCaFile = p.Folder / "other-ca.pem";
  p.CertFile = p.Folder / "server.pem";
  p.KeyFile = p.Folder / "server.key";
  p.WrongHostCertFile = p.Folder / "wrong-host.pem";
  p.WrongHostKeyFile = p.Folder / "wrong-host.key";
  p.SelfSignedCertFile = p.Folder / "self-signed.pem";
  p.SelfSignedKeyFile = p.Folder / "self-signed.key";

  TKey caKey = NewKey();
  TCert ca = Issue(caKey.get(), "Vornal test CA", nullptr, nullptr, nullptr);
  WriteCert(p.CaFile, ca.get());
  // This authority signs none of the server certificates: a client that trusts only its file must
  // refuse the trusted server.
  TKey otherCaKey = NewKey();
  WriteCert(p.OtherCaFile, Issue(otherCaKey.get(), "Vornal other test CA", nullptr, nullptr, nullptr).get());

  TKey serverKey = NewKey();
  WriteCert(p.CertFile, Issue(serverKey.get(), "api.talvox.test", ServiceNames, ca.get(), caKey.get()).get());
  WriteKey(p.KeyFile, serverKey.get());

  TKey wrongKey = NewKey();
  // Signed by the same authority as the good certificate, so the host name is the only thing wrong
  // with it.
  WriteCert(p.WrongHostCertFile, Issue(wrongKey.get(), "other.test", "DNS:other.test", ca.get(), caKey.get()).get());
  WriteKey(p.WrongHostKeyFile, wrongKey.get());

  TKey selfKey = NewKey();
  WriteCert(p.SelfSignedCertFile, Issue(selfKey.get(), "api.talvox.test", ServiceNames, nullptr, nullptr).get());
  WriteKey(p.SelfSignedKeyFile, selfKey.get());
  return p;
}

struct TPkiHolder {
  TPki Pki = MakePki();
  ~TPkiHolder() {
    // The error code form doesn't throw when the folder can't be removed, which matters in a
    // destructor run at process exit.
    std::error_code ec;
    fs::remove_all(Pki.Folder, ec);
  }
};

}  // namespace

const TPki& Pki() {
  // Made by the first caller while other threads wait, then shared; the files stay until the
  // process ends.
  static const TPkiHolder holder;
  return holder.Pki;
}

std::string SubjectHash(const fs::path& certificate) {
  FILE* f = std::fopen(certificate.c_str(), "r");
  Check(f != nullptr, "read certificate");
  TCert cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  Check(cert != nullptr, "parse certificate");
  char hash[16];
  // OpenSSL looks up authorities in a certificate folder by this hash as eight hex digits, so a
  // test can name a file after it.
  std::snprintf(hash, sizeof hash, "%08lx", X509_subject_name_hash(cert.get()));
  return hash;
}

std::vector<std::string> TReceived::Values(const std::string& name) const {
  std::vector<std::string> values;
  // Header names compare without regard to case, and repeated headers keep their order. The size
  // check comes first so that std::equal can't run past the shorter name.
  for (const auto& [key, value] : Headers)
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(),
                                                [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      values.push_back(value);
  return values;
}

std::string TReceived::Header(const std::string& name) const {
  const auto values = Values(name);
  // A header that is missing and one that is empty both give an empty string; Values tells them
  // apart.
  return values.empty() ? std::string() : values.front();
}

namespace {
// Ends the server's side of the connections still open to a port of this process (those from one
// client port only, when it is given). A client that keeps them idle would have the server wait out
// its keep-alive time before it stops; WinHTTP under Wine keeps its connections even after its
// session is closed.
void EndConnection(int port, int clientPort) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_in local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    // The listening socket has no peer, so getpeername fails and it is left alone. The client's
    // end, if it is in this process too, has the server's port as its peer and not as its local
    // port, so it isn't touched either.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 && local.sin_family == AF_INET &&
        ntohs(local.sin_port) == port && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
        (clientPort == 0 || ntohs(peer.sin_port) == clientPort))
      ::shutdown(fd, SHUT_RDWR);
  }
}
}  // namespace

struct TServer::TImpl {
  std::unique_ptr<httplib::Server> Server;
  std::mutex Lock;
  std::condition_variable Released;
  bool Release = false;
  // Each connection has its own client port, so the size of this set is the number of connections,
  // save for a port the system gives out twice.
  std::set<int> ClientPorts;
  std::map<int, int> RequestsBy;  // by the client's port: the requests each connection brought
  int Requests = 0;
  std::map<std::pair<std::string, std::string>, TReply> Routes;
  std::vector<TReceived> Received;
  bool OwnHandlers = false;                   // Http() was asked for: the test's handlers answer, not the routes
  std::optional<TLoopbackListener> Listener;  // last: stopped before what its handlers use

  // Waits until Release, at most 10 s.
  void Stall() {
    std::unique_lock lock(Lock);
    // The lock is given up while waiting, so other requests go on. Release is never reset: once it
    // is set, later stalls return at once.
    Released.wait_for(lock, std::chrono::seconds(10), [this] { return Release; });
  }

  std::optional<TReply> RouteFor(const std::string& method, const std::string& path) {
    std::lock_guard lock(Lock);
    const std::string m = method == "HEAD" ? "GET" : method;
    // An exact path wins over "*". The reply is returned as a copy, so a test may change the route
    // with On while this request is still being answered.
    for (const std::string& p : {path, std::string("*")})
      if (auto it = Routes.find({m, p}); it != Routes.end()) return it->second;
    return std::nullopt;
  }

  int RequestsOn(int clientPort) {
    std::lock_guard lock(Lock);
    return RequestsBy[clientPort];
  }

  // Ends the connection from the client's port before anything of the answer is written. What the
  // server then writes fails: the signal for that is held on this thread, not sent to the process.
  void Drop(int clientPort) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    EndConnection(Listener->Port(), clientPort);
  }

  std::size_t Record(const httplib::Request& req) {
    TReceived r{req.method, req.path, {}, {}};
    for (const auto& [key, value] : req.headers)
      if (key != "REMOTE_ADDR" && key != "REMOTE_PORT" && key != "LOCAL_ADDR" && key != "LOCAL_PORT")
        r.Headers.emplace_back(key, value);
    std::lock_guard lock(Lock);
    Received.push_back(std::move(r));
    // The caller fills in the body later by this index, which stays right because Received only
    // grows.
    return Received.size() - 1;
  }

  void Answer(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    const std::optional<TReply> found = RouteFor(req.method, req.path);
    if (!found) {
      res.status = 404;
      return;
    }
    const TReply reply = *found;
    // A HEAD carries nothing of a call (WinHTTP sets up and checks a connection with one).
    if (req.method == "HEAD") return void(res.status = reply.Status);
    // Recorded before the body is read, so a request stalled with UnreadBody can already be seen
    // by the test, with an empty body.
    const std::size_t index = Record(req);
    if (reply.Stall == TReply::TStall::UnreadBody) return Stall();
    std::string body = req.body;
    // POST, PUT and PATCH come with a reader and have their body pulled here; for the others it is
    // already in req.body.
    if (reader)
      (*reader)([&](const char* data, std::size_t length) {
        body.append(data, length);
        return true;
      });
    {
      std::lock_guard lock(Lock);
      // Found again by index, since requests on other threads may have made the vector move its
      // elements.
      Received[index].Body = body;
    }
    // The count is per connection and already includes this request: with DropAt 2 the first
    // request on a connection is answered and the second one is cut off.
    if (reply.DropAt > 0 && RequestsOn(req.remote_port) == reply.DropAt) return Drop(req.remote_port);
    if (reply.Stall == TReply::TStall::BeforeAnswer) Stall();
    res.status = reply.Status;
    if (!reply.Location.empty()) res.set_header("Location", reply.Location);
    const std::string content = reply.Echo ? body : reply.Body;
    if (reply.PieceBytes == 0) return res.set_content(content, reply.ContentType);
    // The library calls this again and again with the number of bytes sent so far, after Answer
    // has returned, so it holds copies of the reply and the content. With 10 bytes in pieces of 4,
    // offsets 0, 4 and 8 send 4, 4 and 2 bytes, and offset 10 ends the body.
    res.set_chunked_content_provider(
        reply.ContentType, [this, reply, content](std::size_t offset, httplib::DataSink& sink) {
          if (offset > 0 && reply.Stall == TReply::TStall::AfterFirstPiece) {
            Stall();
            // False breaks off the answer without its closing chunk, so the client sees an
            // incomplete body.
            return false;
          }
          if (!reply.Endless && offset >= content.size()) {
            sink.done();
            return true;
          }
          if (reply.PauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.PauseMs));
          // An endless reply with no content gets this far, and the remainder below would divide
          // by zero.
          if (content.empty()) return false;
          // An endless reply starts its content over: with 10 bytes, offset 10 reads from 0 again.
          const std::size_t at = offset % content.size();
          return sink.write(content.data() + at, std::min(reply.PieceBytes, content.size() - at));
        });
  }
};

TServer::TServer(TCertificate certificate) : F(std::make_unique<TImpl>()) {
  const TPki& p = Pki();
  switch (certificate) {
    case TCertificate::Trusted:
      F->Server = std::make_unique<httplib::SSLServer>(p.CertFile.c_str(), p.KeyFile.c_str());
      break;
    case TCertificate::WrongHost:
      F->Server = std::make_unique<httplib::SSLServer>(p.WrongHostCertFile.c_str(), p.WrongHostKeyFile.c_str());
      break;
    case TCertificate::SelfSigned:
      F->Server = std::make_unique<httplib::SSLServer>(p.SelfSignedCertFile.c_str(), p.SelfSignedKeyFile.c_str());
      break;
    case TCertificate::PlainHttp: F->Server = std::make_unique<httplib::Server>(); break;
  }
  if (!F->Server->is_valid()) throw std::runtime_error("test server: certificate not loaded");
}

httplib::Server& TServer::Http() {
  // From Start on the routes are not consulted and Received stays empty; connections and requests
  // are still counted.
  F->OwnHandlers = true;
  return *F->Server;
}

void TServer::On(const std::string& method, const std::string& path, const TReply& reply) {
  std::lock_guard lock(F->Lock);
  F->Routes[{method, path}] = reply;
}

void TServer::KeepAliveSeconds(int seconds) { F->Server->set_keep_alive_timeout(seconds); }

void TServer::Start() {
  httplib::Server& s = *F->Server;
  // A high limit, so the server doesn't end a kept connection by itself while a test counts the
  // requests on it.
  s.set_keep_alive_max_count(1000);
  s.set_tcp_nodelay(true);
  // Runs ahead of the routes and the test's own handlers. A HEAD counts as a connection but not as
  // a request, and Unhandled passes the request on.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(F->Lock);
    F->ClientPorts.insert(req.remote_port);
    if (req.method != "HEAD") ++F->Requests, ++F->RequestsBy[req.remote_port];
    return httplib::Server::HandlerResponse::Unhandled;
  });
  if (F->OwnHandlers) {
    F->Listener.emplace(s);
    return;
  }
  TImpl* impl = F.get();
  const auto plain = [impl](const httplib::Request& req, httplib::Response& res) { impl->Answer(req, res, nullptr); };
  const auto reading = [impl](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) { impl->Answer(req, res, &reader); };
  s.Get(".*", plain);
  s.Delete(".*", plain);
  s.Options(".*", plain);
  // The reader form hands over the request before its body is read, which lets Answer stall with
  // the body still unread.
  s.Post(".*", reading);
  s.Put(".*", reading);
  s.Patch(".*", reading);
  F->Listener.emplace(s);
}

TServer::~TServer() {
  // Stalled handlers are woken first, as they would otherwise hold up the stop for as long as 10
  // seconds. Then new connections are refused and the open ones ended, before the listener is let
  // go.
  Release();
  // The test's client lets go of its kept connections first.
  http::CloseConnections();
  if (F->Listener) {
    F->Server->stop();
    EndConnection(F->Listener->Port(), 0);
  }
  F->Listener.reset();
}

int TServer::Port() const { return F->Listener ? F->Listener->Port() : 0; }

// The entry has the form of curl's connect-to option: the client still asks for the host on port
// 443, and checks the certificate against that name, but connects to this server's port.
std::string TServer::ConnectTo(const std::string& host) const {
  return host + ":443:127.0.0.1:" + std::to_string(Port());
}

int TServer::Connections() {
  std::lock_guard lock(F->Lock);
  return static_cast<int>(F->ClientPorts.size());
}

int TServer::Requests() {
  std::lock_guard lock(F->Lock);
  return F->Requests;
}

std::vector<TReceived> TServer::Received() {
  std::lock_guard lock(F->Lock);
  return F->Received;
}

int TServer::Hits(const std::string& path) {
  std::lock_guard lock(F->Lock);
  // Counts recorded requests only, so a HEAD or a request without a route is left out, though
  // Requests() does count the latter.
  return static_cast<int>(
      std::count_if(F->Received.begin(), F->Received.end(), [&](const TReceived& r) { return r.Path == path; }));
}

void TServer::Release() {
  {
    // Set under the lock, so a handler can't miss the wake-up between testing the flag and going
    // to sleep.
    std::lock_guard lock(F->Lock);
    F->Release = true;
  }
  F->Released.notify_all();
}

namespace {
// A socket bound to 127.0.0.1 and a free port.
int BoundSocket(int& port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("test socket: bind");
  socklen_t length = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &length);
  port = ntohs(addr.sin_port);
  return s;
}
}  // namespace

int ClosedPort() {
  // The port was free a moment ago and nothing listens on it now, so connecting is refused unless
  // another program takes it meanwhile.
  int port = 0;
  ::close(BoundSocket(port));
  return port;
}

TSilentListener::TSilentListener() {
  FHandle = BoundSocket(FPort);
  // The system completes connections by itself while nobody accepts them, so a client connects and
  // then waits for an answer that never comes.
  if (::listen(FHandle, 8) != 0) throw std::runtime_error("test socket: listen");
}

TSilentListener::~TSilentListener() { ::close(FHandle); }

struct TRelay::TImpl {
  explicit TImpl(int target) : Target(target) {}
  void Pipe(int client);
  int Target, Port = 0, Listener = -1;
  // Set by the test's thread and read by the relay's threads without the lock, hence atomic.
  std::atomic<bool> Drop{false}, Stop{false};
  std::atomic<int> Accepted{0};
  std::thread Acceptor;
  std::mutex Lock;
  std::vector<std::thread> Pipes;
};

TRelay::TRelay(int targetPort) : F(std::make_unique<TImpl>(targetPort)) {
  F->Listener = BoundSocket(F->Port);
  if (::listen(F->Listener, 8) != 0) throw std::runtime_error("test relay: listen");
  TImpl* f = F.get();
  F->Acceptor = std::thread([f] {
    while (!f->Stop) {
      pollfd p{f->Listener, POLLIN, 0};
      // Waits at most 20 ms at a time, so the loop soon notices Stop.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int client = ::accept(f->Listener, nullptr, nullptr);
      if (client < 0) continue;
      ++f->Accepted;
      std::lock_guard lock(f->Lock);
      f->Pipes.emplace_back([f, client] { f->Pipe(client); });
    }
  });
}

TRelay::~TRelay() {
  F->Stop = true;
  // The acceptor ends first; after that no thread can be added to Pipes, so they are joined
  // without the lock.
  F->Acceptor.join();
  for (auto& t : F->Pipes) t.join();
  ::close(F->Listener);
}

int TRelay::Port() const { return F->Port; }
std::string TRelay::ConnectTo(const std::string& host) const {
  return host + ":443:127.0.0.1:" + std::to_string(F->Port);
}
void TRelay::DropNextRequest() { F->Drop = true; }
int TRelay::Connections() const { return F->Accepted; }

// Copies bytes both ways without looking into them, so TLS passes through and the client still
// sees the real server's certificate.
void TRelay::TImpl::Pipe(int client) {
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(Target));
  bool answered = false;  // the server has sent something on this connection
  if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    char buffer[16384];
    while (!Stop) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      if (p[0].revents) {
        // The exchange clears the flag, so one call of DropNextRequest ends one connection. A
        // connection on which the server hasn't sent anything yet leaves it set; TLS handshake
        // bytes count as sent.
        if (answered && Drop.exchange(false)) break;  // swallowed: the connection just ends
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        // Zero bytes means the other side has closed; then, as after an error or a short write,
        // both sockets are closed.
        if (n <= 0 || ::write(server, buffer, static_cast<size_t>(n)) != n) break;
      }
      if (p[1].revents) {
        const ssize_t n = ::read(server, buffer, sizeof buffer);
        if (n <= 0 || ::write(client, buffer, static_cast<size_t>(n)) != n) break;
        answered = true;
      }
    }
  }
  ::close(server);
  ::close(client);
}

}  // namespace testhttps
