// The administrator's check of the three services (vornal-devhost --check-services): with the
// settings the module reads too and its transport, each service host is reached once and judged.
#pragma once

#include <ostream>

#include "devhost/ReferenceHost.h"

namespace devhost {

// A certificate that expires sooner than this is reported with a warning.
constexpr int CertificateWarningDays = 14;

// Checks the exchange, transcription and provider identity hosts: the address each is routed to,
// a TLS handshake with the settings' trust, the certificate's subject, issuer and expiry, the
// verification result, the round trip of a HEAD of "/" (which creates nothing), and one verdict
// line per host. Nothing secret is sent or printed. Returns 0 when all three are reachable and
// trusted, else 1.
int CheckServices(const THostOptions& options, std::ostream& out);

}  // namespace devhost
