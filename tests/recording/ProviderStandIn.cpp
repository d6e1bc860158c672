/*
 * Runs a small HTTPS server inside the test process and remembers what it was asked. The
 * constructor makes a key and a self-signed certificate, writes the certificate to a file for the
 * client to trust, binds a loopback port and starts a thread that serves until the destructor
 * stops it. Requests are handled on server threads while the test sets answers and reads requests
 * on its own, so both sides share that state under one lock.
 */
#include "tests/recording/ProviderStandIn.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace recordingtest {

namespace {

// Turns a C free function into a stateless deleter, so the key and the certificate are released on
// exceptions too.
template <class T, void (*Free)(T*)>
struct TFree {
  void operator()(T* p) const { Free(p); }
};
using TKey = std::unique_ptr<EVP_PKEY, TFree<EVP_PKEY, EVP_PKEY_free>>;
using TCert = std::unique_ptr<X509, TFree<X509, X509_free>>;

void AddExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("certificate extension refused");
  // X509_add_ext stores a copy, so ext still belongs to this function and is freed next.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A self-signed certificate for the host name, valid for a day; it is its own trust anchor.
TCert MakeCertificate(EVP_PKEY* key, const std::string& hostName) {
  TCert cert(X509_new());
  // X.509 versions count from 0: the value 2 means v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(hostName.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), name);
  AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  AddExtension(cert.get(), NID_subject_alt_name, "DNS:" + hostName);
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above.
  if (!X509_sign(cert.get(), key, EVP_sha256())) throw std::runtime_error("certificate not signed");
  return cert;
}

}  // namespace

std::string TProviderStandIn::TRequest::Header(const std::string& name) const {
  // The map compares names case-sensitively, so the name must be spelled as the client sent it.
  auto it = Headers.find(name);
  return it == Headers.end() ? std::string() : it->second;
}

TProviderStandIn::TProviderStandIn(const std::string& hostName, const std::filesystem::path& folder)
    : FHostName(hostName), FCaFile(folder / "provider-ca.pem") {
  TKey key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("no key");
  TCert cert = MakeCertificate(key.get(), hostName);
  {
    // The inner scope closes the file, which flushes the PEM text before the server starts.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(FCaFile.c_str(), "w"), &std::fclose);
    if (!file || !PEM_write_X509(file.get(), cert.get())) throw std::runtime_error("CA file not written");
  }
  FServer = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  if (!FServer->is_valid()) throw std::runtime_error("TLS server not valid");
  FServer->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(FLock);
    TRequest r{req.method, req.path, {}};
    for (const auto& [k, v] : req.headers) r.Headers.emplace(k, v);
    FReceived.push_back(std::move(r));
    res.status = FStatus;
    res.set_content(FBody, "application/json");
  });
  FPort = FServer->bind_to_any_port("127.0.0.1");
  if (FPort <= 0) throw std::runtime_error("no port");
  // listen_after_bind blocks until stop(), hence the thread; the port is already known from the
  // bind.
  FThread = std::thread([this] { FServer->listen_after_bind(); });
  // stop() only ends a server that runs already, so be sure it does before anyone can stop it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!FServer->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("TLS server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TProviderStandIn::~TProviderStandIn() {
  // Must precede the join, which would otherwise wait forever for the listening thread.
  FServer->stop();
  if (FThread.joinable()) FThread.join();
}

std::string TProviderStandIn::ConnectTo() const { return FHostName + ":443:127.0.0.1:" + std::to_string(FPort); }

void TProviderStandIn::SetAnswer(int status, std::string body) {
  std::lock_guard lock(FLock);
  FStatus = status;
  FBody = std::move(body);
}

std::vector<TProviderStandIn::TRequest> TProviderStandIn::Received() const {
  std::lock_guard lock(FLock);
  return FReceived;
}

}  // namespace recordingtest
