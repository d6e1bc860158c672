// The sandbox's own certificate authority and the server certificate it issues for the three
// service names on loopback, kept in the data folder and issued again when they no longer fit.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace sandbox {

struct CertificateFiles {
  std::filesystem::path caFile;    // what clients trust
  std::filesystem::path certFile;  // server certificate, issued by the CA
  std::filesystem::path keyFile;   // server private key
};

// How long the server certificate is valid: as usual, or (to see how clients take it) already
// expired or expiring within a few days.
enum class CertificateValidity { Valid, Expired, ExpiringSoon };

// Makes sure the data folder holds a local CA and a server certificate that covers every name in
// `dnsNames` plus 127.0.0.1 and ::1. The CA is made once and kept; a valid server certificate is
// issued again only when it no longer fits (names changed, expiring, or not issued by the kept
// CA). An expired or expiring one is issued afresh every time, into files of its own.
CertificateFiles ensureCertificates(const std::filesystem::path& dataDir, const std::vector<std::string>& dnsNames,
                                    CertificateValidity validity = CertificateValidity::Valid);

// base64 of the SHA-256 of the certificate's public key, the form browsers use for key pins.
std::string publicKeyPin(const std::filesystem::path& certFile);

}  // namespace sandbox
