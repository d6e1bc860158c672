/*
 * Keeps a local certificate authority and the TLS server certificate it signs as PEM files in a
 * data folder, and computes the public key pin of a certificate. ensureCertificates loads the CA
 * pair first, makes a new one if it is missing or does not match, then tests the server pair
 * against that CA and keeps or reissues it. The order matters: a new CA makes the old server
 * certificate fail that test, so both are replaced in one call. Nothing is held in memory between
 * calls; the files are the state.
 */
#include "Certificates.h"

#include "Error.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>

namespace sandbox {
namespace {

namespace fs = std::filesystem;

// Turns a C free function into a stateless unique_ptr deleter. unique_ptr does not call it for a
// null pointer, so the result of a failed fopen or PEM read can be wrapped at once and tested
// afterwards.
template <auto Free> struct Deleter {
  template <class T> void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreCtx = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;
using File = std::unique_ptr<FILE, Deleter<std::fclose>>;

constexpr long kDay = 24L * 60 * 60;
// Browsers refuse server certificates valid for more than 398 days.
constexpr long kServerDays = 397;
constexpr long kCaDays = 3650;
// Reissue the server certificate when it has less than this left.
constexpr long kRenewDays = 30;

[[noreturn]] void fail(const std::string& what) { throw SandboxError("TLS set-up failed: " + what); }

// OpenSSL reports failure as 0 or, in some calls, as a negative number, so a plain test for zero
// would let some errors through.
void check(int ok, const char* what) {
  if (ok <= 0) fail(what);
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) fail("cannot generate a key");
  return key;
}

File openForRead(const fs::path& path) { return File(std::fopen(path.c_str(), "rb")); }

// Gives null both when the file cannot be opened and when it holds no readable certificate;
// callers treat the two alike.
Cert readCert(const fs::path& path) {
  File f = openForRead(path);
  return Cert(f ? PEM_read_X509(f.get(), nullptr, nullptr, nullptr) : nullptr);
}

Key readKey(const fs::path& path) {
  File f = openForRead(path);
  return Key(f ? PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Writes through a temporary file and a rename, so a crash never leaves half a PEM file behind.
// Private keys are readable by the owner only.
template <class WriteFn> void writePem(const fs::path& path, bool secret, WriteFn write) {
  const fs::path tmp = path.string() + ".tmp";
  // A leftover of an interrupted run has to go first: O_EXCL refuses an existing file, and the
  // mode passed to open applies just to a file it creates.
  fs::remove(tmp);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, secret ? 0600 : 0644);
  if (fd < 0) fail("cannot write " + tmp.string());
  // From here the FILE owns the descriptor and closes it. If fdopen fails, the descriptor still
  // has to be closed by hand.
  File f(::fdopen(fd, "wb"));
  if (!f) {
    ::close(fd);
    fail("cannot write " + tmp.string());
  }
  if (write(f.get()) <= 0 || std::fflush(f.get()) != 0) fail("cannot write " + tmp.string());
  f.reset();
  fs::rename(tmp, path);
}

// Builds the extension from OpenSSL's configuration text. "hash" is worked out from the subject's
// public key and "keyid:always" from the issuer's key identifier, so both must be in place before
// the call.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) fail("bad certificate extension " + value);
  // X509_add_ext stores a copy, so the extension is freed here on success and failure alike,
  // before check can throw.
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  check(ok, "cannot add a certificate extension");
}

// Makes an unsigned certificate whose issuer is still empty. The caller sets the issuer and
// extensions and signs last, because the signature covers them. Days count from now: 397 with the
// default start of -1 spans 398 days, just within the browsers' limit.
Cert newCert(const std::string& commonName, EVP_PKEY* key, long days, long startDays = -1) {
  Cert cert(X509_new());
  if (!cert) fail("out of memory");
  // The field counts from zero: 2 means X.509 version 3, which extensions need.
  check(X509_set_version(cert.get(), 2), "version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial), "random serial");
  serial[0] &= 0x7f;  // keep the serial positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  check(bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr, "serial");
  BN_free(bn);
  // Backdated a little so a clock that is slightly off does not reject a fresh certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), startDays * kDay);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * kDay);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Vornal sandbox"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  check(X509_set_pubkey(cert.get(), key), "public key");
  return cert;
}

// Signs with SHA-256, again until both halves of the ECDSA signature take their full 32 bytes with
// the top bit clear. Every form is valid; the certificate check of Windows programs under Wine
// refuses the others now and then ("the signature of the certificate cannot be verified"). The
// tests' own servers sign theirs the same way; the sandbox shares no code with them.
void signCertificate(X509* cert, EVP_PKEY* signer) {
  // ECDSA uses a fresh random value per signature, so signing again gives another pair. About one
  // number in four has exactly 255 bits, hence about one pair in sixteen passes, and 200 misses in
  // a row are a matter of a few in a million.
  for (int attempt = 0;; ++attempt) {
    check(attempt < 200 && X509_sign(cert, signer, EVP_sha256()) > 0, "signing a certificate");
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, cert);
    const unsigned char* der = ASN1_STRING_get0_data(signature);
    ECDSA_SIG* pair = d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(signature));
    check(pair != nullptr, "reading a signature");
    const BIGNUM *r = nullptr, *s = nullptr;
    ECDSA_SIG_get0(pair, &r, &s);
    // r and s point into pair, so their lengths are read before it is freed.
    const bool full = BN_num_bits(r) == 255 && BN_num_bits(s) == 255;
    ECDSA_SIG_free(pair);
    if (full) return;
  }
}

// The CA signs itself, so issuer and subject are the same name. pathlen:0 lets it issue end
// certificates but no further CA. If a run stops between the two writes, the pair is incomplete or
// mismatched and ensureCertificates makes both again.
void makeCa(const fs::path& certFile, const fs::path& keyFile) {
  Key key = newKey();
  Cert cert = newCert("Vornal sandbox local CA", key.get(), kCaDays);
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())), "issuer");
  addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  signCertificate(cert.get(), key.get());
  writePem(keyFile, true,
           [&](FILE* f) { return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  writePem(certFile, false, [&](FILE* f) { return PEM_write_X509(f, cert.get()); });
}

std::string subjectAltNames(const std::vector<std::string>& dnsNames) {
  std::string san;
  for (const auto& n : dnsNames) san += "DNS:" + n + ",";
  return san + "IP:127.0.0.1,IP:::1";
}

void makeServerCert(const CertificateFiles& files, X509* ca, EVP_PKEY* caKey, const std::vector<std::string>& dnsNames,
                    CertificateValidity validity) {
  Key key = newKey();
  const std::string name = dnsNames.empty() ? "localhost" : dnsNames.front();
  // Expired: valid from 30 days ago until yesterday. Expiring soon: 5 days left.
  Cert cert = validity == CertificateValidity::Expired        ? newCert(name, key.get(), -1, -30)
              : validity == CertificateValidity::ExpiringSoon ? newCert(name, key.get(), 5)
                                                              : newCert(name, key.get(), kServerDays);
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(ca)), "issuer");
  addExtension(cert.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), ca, NID_key_usage, "critical,digitalSignature");
  addExtension(cert.get(), ca, NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), ca, NID_subject_key_identifier, "hash");
  addExtension(cert.get(), ca, NID_authority_key_identifier, "keyid:always");
  addExtension(cert.get(), ca, NID_subject_alt_name, subjectAltNames(dnsNames));
  signCertificate(cert.get(), caKey);
  writePem(files.keyFile, true,
           [&](FILE* f) { return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  writePem(files.certFile, false, [&](FILE* f) { return PEM_write_X509(f, cert.get()); });
}

// Verifies the chain with `ca` as the sole trusted certificate. Comparing issuer names would not
// do, since every CA made here has the same name.
bool issuedBy(X509* cert, X509* ca) {
  Store store(X509_STORE_new());
  // Declared after the store so that it is destroyed first: the context uses the store without
  // owning it.
  StoreCtx ctx(X509_STORE_CTX_new());
  if (!store || !ctx || X509_STORE_add_cert(store.get(), ca) != 1) return false;
  if (X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) != 1) return false;
  return X509_verify_cert(ctx.get()) == 1;
}

bool serverCertFits(const CertificateFiles& files, X509* ca, const std::vector<std::string>& dnsNames) {
  Cert cert = readCert(files.certFile);
  Key key = readKey(files.keyFile);
  if (!cert || !key || X509_check_private_key(cert.get(), key.get()) != 1) return false;
  if (!issuedBy(cert.get(), ca)) return false;
  std::time_t renewAt = std::time(nullptr) + kRenewDays * kDay;
  // A result of 0 means the date could not be read, and counts as due for renewal. A 397-day
  // certificate is thus kept for about 367 days.
  if (X509_cmp_time(X509_get0_notAfter(cert.get()), &renewAt) <= 0) return false;
  for (const auto& n : dnsNames)
    if (X509_check_host(cert.get(), n.c_str(), n.size(), 0, nullptr) != 1) return false;
  for (const char* ip : {"127.0.0.1", "::1"})
    if (X509_check_ip_asc(cert.get(), ip, 0) != 1) return false;
  return true;
}

}  // namespace

CertificateFiles ensureCertificates(const fs::path& dataDir, const std::vector<std::string>& dnsNames,
                                    CertificateValidity validity) {
  std::error_code ec;
  fs::create_directories(dataDir, ec);
  if (ec) throw SandboxError("cannot create the data folder " + dataDir.string() + ": " + ec.message());
  const fs::path caKeyFile = dataDir / "ca-key.pem";
  CertificateFiles files{fs::absolute(dataDir / "ca.pem"), fs::absolute(dataDir / "server.pem"),
                         fs::absolute(dataDir / "server-key.pem")};

  Cert ca = readCert(files.caFile);
  Key caKey = readKey(caKeyFile);
  if (!ca || !caKey || X509_check_private_key(ca.get(), caKey.get()) != 1) {
    makeCa(files.caFile, caKeyFile);
    // Read back from disk, so the server certificate is signed with the same pair the next run
    // will load.
    ca = readCert(files.caFile);
    caKey = readKey(caKeyFile);
    if (!ca || !caKey) fail("cannot read back the CA");
  }
  if (validity != CertificateValidity::Valid) {
    const std::string kind = validity == CertificateValidity::Expired ? "expired" : "expiring";
    // Separate file names leave the ordinary pair untouched for the next run that asks for a valid
    // certificate.
    files.certFile = fs::absolute(dataDir / ("server-" + kind + ".pem"));
    files.keyFile = fs::absolute(dataDir / ("server-" + kind + "-key.pem"));
    makeServerCert(files, ca.get(), caKey.get(), dnsNames, validity);
  } else if (!serverCertFits(files, ca.get(), dnsNames)) {
    makeServerCert(files, ca.get(), caKey.get(), dnsNames, validity);
  }
  return files;
}

std::string publicKeyPin(const fs::path& certFile) {
  Cert cert = readCert(certFile);
  if (!cert) fail("cannot read " + certFile.string());
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(X509_get0_pubkey(cert.get()), &der);
  if (len <= 0) fail("cannot encode the public key");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  const int ok = EVP_Digest(der, len, digest, &digestLen, EVP_sha256(), nullptr);
  // Freed before check, which may throw.
  OPENSSL_free(der);
  check(ok, "digest");
  // Base64 turns every 3 bytes, or part of them, into 4 characters: 32 digest bytes give 4 * 11 =
  // 44. EVP_EncodeBlock also writes a closing zero, which lands on the string's own terminator.
  std::string out(4 * ((digestLen + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(digestLen));
  return out;
}

}  // namespace sandbox
