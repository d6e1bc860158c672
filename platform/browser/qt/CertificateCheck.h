// Verifies a server's certificate chain against the system's trust store plus one more CA file, for
// a page whose certificate the browser's own check refused.
#pragma once

#include <string>
#include <vector>

namespace wv {

struct TChainCheck {
  bool Trusted = false;
  std::string Error;  // why not, when not
};

// `chain`: DER certificates, the server's own first. `host`: the name or IP address the page was
// asked for; the certificate must be made out to it. `caFile`: a PEM file of extra trusted CAs
// (empty: the system's store alone).
TChainCheck VerifyServerChain(const std::vector<std::string>& chain, const std::string& host,
                              const std::string& caFile);

// Reads the trust store that VerifyServerChain uses for `caFile` (the system's bundle takes some
// 20 ms), so that the first check need not; it is kept until the CA file's name or contents change.
void ReadTrustStore(const std::string& caFile);

}  // namespace wv
