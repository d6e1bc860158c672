#include "platform/browser/qt/CertificateCheck.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>
#include <optional>

#include "platform/http/Http.h"
#include "platform/os/Files.h"

namespace wv {

namespace {

template <auto Free> struct TDeleter {
  template <class T> void operator()(T* p) const { Free(p); }
};
using TX509 = std::unique_ptr<X509, TDeleter<X509_free>>;
using TStore = std::unique_ptr<X509_STORE, TDeleter<X509_STORE_free>>;
using TStoreCtx = std::unique_ptr<X509_STORE_CTX, TDeleter<X509_STORE_CTX_free>>;
// Frees the certificates along with the stack, so a certificate pushed onto it must no longer have
// another owner.
struct TStackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using TStack = std::unique_ptr<STACK_OF(X509), TStackFree>;

// d2i_X509 moves the pointer it is given, hence the local p; bytes that do not parse give a null
// result.
TX509 FromDer(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return TX509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

TChainCheck Refused(std::string why) { return {false, std::move(why)}; }

// The CA file as a bounded regular file (a FIFO or a device in its place would hold the reader).
std::optional<std::string> Contents(const std::string& file) {
  os::TFileText read = os::ReadRegularFile(file, http::CaFileMaxBytes);
  if (!read.Ok()) return std::nullopt;
  return std::move(read.Text);
}

// Adds the certificates of PEM text to the store; false when it holds none.
bool AddCertificates(X509_STORE* store, const std::string& pem) {
  std::unique_ptr<BIO, TDeleter<BIO_free>> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  int added = 0;
  while (in) {
    TX509 certificate(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!certificate) break;
    if (X509_STORE_add_cert(store, certificate.get()) == 1) ++added;
  }
  ERR_clear_error();  // the end of the text reads as an error
  return added > 0;
}

// The system's trust store plus the CA file, kept; made again when the CA file's name or contents
// change.
TStore TrustStore(const std::string& caFile, std::string& error) {
  static std::mutex mutex;
  static std::string keptFile, keptContents;
  static TStore kept;
  std::optional<std::string> contents;
  if (!caFile.empty() && !(contents = Contents(caFile))) {
    error = "the CA file cannot be read: " + caFile;
    return nullptr;
  }
  std::lock_guard lock(mutex);
  if (!kept || keptFile != caFile || keptContents != contents.value_or("")) {
    TStore store(X509_STORE_new());
    if (!store || X509_STORE_set_default_paths(store.get()) != 1) {
      error = "the system's trust store cannot be read";
      return nullptr;
    }
    if (contents && !AddCertificates(store.get(), *contents)) {
      error = "the CA file cannot be read: " + caFile;
      return nullptr;
    }
    kept = std::move(store);
    keptFile = caFile;
    keptContents = contents.value_or("");
  }
  X509_STORE_up_ref(kept.get());
  return TStore(kept.get());
}

}  // namespace

TChainCheck VerifyServerChain(const std::vector<std::string>& chain, const std::string& host,
                              const std::string& caFile) {
  if (chain.empty()) return Refused("no certificate was presented");
  if (host.empty()) return Refused("no host name to check the certificate against");
  TX509 leaf = FromDer(chain.front());
  if (!leaf) return Refused("the server's certificate cannot be read");
  TStack intermediates(sk_X509_new_null());
  for (std::size_t i = 1; i < chain.size(); ++i) {
    TX509 cert = FromDer(chain[i]);
    if (!cert) return Refused("a certificate of the chain cannot be read");
    sk_X509_push(intermediates.get(), cert.release());
  }

  std::string error;
  TStore store = TrustStore(caFile, error);
  if (!store) return Refused(error);

  // Declared after the certificates and the store it borrows, so it is destroyed before them. The
  // intermediates only help to build the path; trust comes from the store.
  TStoreCtx ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), intermediates.get()) != 1)
    return Refused("the certificate check cannot start");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  std::string name = host;
  // A bracketed IPv6 address loses its brackets: "[::1]" becomes "::1", the form the address
  // parser takes.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  // An address is matched against the certificate's IP entries, a name against its DNS entries.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
    ERR_clear_error();
    if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1) return Refused("bad host name");
  }
  const int ok = X509_verify_cert(ctx.get());
  // Empties the thread's OpenSSL error queue, so later TLS calls do not find leftovers; the reason
  // below comes from the context, not the queue.
  ERR_clear_error();
  if (ok == 1) return {true, {}};
  return Refused(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
}

void ReadTrustStore(const std::string& caFile) {
  std::string error;
  TrustStore(caFile, error);  // a store that cannot be read is told at the check that needs it
}

}  // namespace wv
