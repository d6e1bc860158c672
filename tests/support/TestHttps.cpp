#include "tests/support/TestHttps.h"

#include "platform/http/Http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <stdexcept>

namespace testhttps {

namespace fs = std::filesystem;

namespace {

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
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Issues a certificate for key; self-signed when issuer is null.
TCert Issue(EVP_PKEY* key, const std::string& commonName, const char* altNames, X509* issuer, EVP_PKEY* issuerKey) {
  static long serial = 1;
  TCert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (!altNames) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_subject_alt_name, altNames);
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    if (issuer) AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  Check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return cert;
}

void WriteCert(const fs::path& file, X509* cert) {
  FILE* f = std::fopen(file.c_str(), "w");
  Check(f && PEM_write_X509(f, cert), "write certificate");
  std::fclose(f);
}

void WriteKey(const fs::path& file, EVP_PKEY* key) {
  FILE* f = std::fopen(file.c_str(), "w");
  Check(f && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr), "write key");
  std::fclose(f);
}

constexpr const char* ServiceNames =
    "DNS:api.carivo.test,DNS:api.talvox.test,DNS:provider.vornal.test,DNS:localhost,IP:127.0.0.1";

TPki MakePki() {
  TPki p;
  p.Folder = fs::temp_directory_path() / ("vornal-test-pki-" + std::to_string(::getpid()) + "-" +
                                          std::to_string(std::random_device{}()));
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
  TKey otherCaKey = NewKey();
  WriteCert(p.OtherCaFile, Issue(otherCaKey.get(), "Vornal other test CA", nullptr, nullptr, nullptr).get());

  TKey serverKey = NewKey();
  WriteCert(p.CertFile, Issue(serverKey.get(), "api.talvox.test", ServiceNames, ca.get(), caKey.get()).get());
  WriteKey(p.KeyFile, serverKey.get());

  TKey wrongKey = NewKey();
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
    std::error_code ec;
    fs::remove_all(Pki.Folder, ec);
  }
};

}  // namespace

const TPki& Pki() {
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
  std::snprintf(hash, sizeof hash, "%08lx", X509_subject_name_hash(cert.get()));
  return hash;
}

TServer::TServer(TCertificate certificate) {
  const TPki& p = Pki();
  switch (certificate) {
    case TCertificate::Trusted:
      FServer = std::make_unique<httplib::SSLServer>(p.CertFile.c_str(), p.KeyFile.c_str());
      break;
    case TCertificate::WrongHost:
      FServer = std::make_unique<httplib::SSLServer>(p.WrongHostCertFile.c_str(), p.WrongHostKeyFile.c_str());
      break;
    case TCertificate::SelfSigned:
      FServer = std::make_unique<httplib::SSLServer>(p.SelfSignedCertFile.c_str(), p.SelfSignedKeyFile.c_str());
      break;
    case TCertificate::PlainHttp: FServer = std::make_unique<httplib::Server>(); break;
  }
  if (!FServer->is_valid()) throw std::runtime_error("test server: certificate not loaded");
}

void TServer::Start() {
  FServer->set_keep_alive_max_count(1000);
  FServer->set_tcp_nodelay(true);
  FServer->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(FLock);
    FClientPorts.insert(req.remote_port);
    ++FRequests;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  FListener.emplace(*FServer);
}

TServer::~TServer() {
  Release();
  // The test's client lets go of its kept connections first, or the server would wait out its
  // keep-alive time on them.
  http::CloseConnections();
  FListener.reset();
}

std::string TServer::ConnectTo(const std::string& host) const {
  return host + ":443:127.0.0.1:" + std::to_string(Port());
}

int TServer::Connections() {
  std::lock_guard lock(FLock);
  return static_cast<int>(FClientPorts.size());
}

int TServer::Requests() {
  std::lock_guard lock(FLock);
  return FRequests;
}

void TServer::Stall() {
  std::unique_lock lock(FLock);
  FReleased.wait_for(lock, std::chrono::seconds(10), [this] { return FRelease; });
}

void TServer::Release() {
  {
    std::lock_guard lock(FLock);
    FRelease = true;
  }
  FReleased.notify_all();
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
  int port = 0;
  ::close(BoundSocket(port));
  return port;
}

TSilentListener::TSilentListener() {
  FSocket = BoundSocket(FPort);
  if (::listen(FSocket, 8) != 0) throw std::runtime_error("test socket: listen");
}

TSilentListener::~TSilentListener() { ::close(FSocket); }

TRelay::TRelay(int targetPort) : FTarget(targetPort) {
  FListener = BoundSocket(FPort);
  if (::listen(FListener, 8) != 0) throw std::runtime_error("test relay: listen");
  FAcceptor = std::thread([this] {
    while (!FStop) {
      pollfd p{FListener, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int client = ::accept(FListener, nullptr, nullptr);
      if (client < 0) continue;
      ++FAccepted;
      std::lock_guard lock(FLock);
      FPipes.emplace_back([this, client] { Pipe(client); });
    }
  });
}

TRelay::~TRelay() {
  FStop = true;
  FAcceptor.join();
  for (auto& t : FPipes) t.join();
  ::close(FListener);
}

std::string TRelay::ConnectTo(const std::string& host) const { return host + ":443:127.0.0.1:" + std::to_string(FPort); }

void TRelay::Pipe(int client) {
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(FTarget));
  bool answered = false;  // the server has sent something on this connection
  if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    char buffer[16384];
    while (!FStop) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      if (p[0].revents) {
        if (answered && FDrop.exchange(false)) break;  // swallowed: the connection just ends
        const ssize_t n = ::read(client, buffer, sizeof buffer);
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
