/*
 * Probes the service hosts one after another and writes a readable account of each to the given
 * stream. CheckServices builds a HEAD request per host from the shared post settings and hands it
 * to Report, which sends it, prints what came back, ends with a verdict line and returns whether
 * the host passed. The other helpers turn times and day counts into text. A warning still counts
 * as a pass, so only an unreached or untrusted host makes the result 1.
 */
#include "devhost/ServiceCheck.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "platform/http/Http.h"

namespace devhost {

namespace {

constexpr int CheckTimeoutMs = 10000;  // connect, send and receive, as the transcription calls have

std::string Date(std::time_t t) {
  std::tm utc{};
#ifdef _WIN32
  // The two calls take the same arguments in opposite order; both fill the local tm, so no shared
  // static buffer is involved.
  gmtime_s(&utc, &t);
#else
  gmtime_r(&t, &utc);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &utc);
  return text;
}

std::string Milliseconds(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", ms);
  return text;
}

// Whole days from now to t (negative once t has passed).
long DaysLeft(std::time_t t, std::time_t now) { return static_cast<long>((static_cast<long long>(t) - now) / 86400); }

std::string Days(long n) { return std::to_string(n) + (n == 1 || n == -1 ? " day" : " days"); }

// The verdict on one host; true when reachable and trusted.
bool Report(const char* service, const std::string& host, const http::TRequest& request, std::ostream& out) {
  const http::TServiceCheck c = http::CheckService(request);
  const std::time_t now = std::time(nullptr);
  out << service << " service, " << host << ":" << request.Port << "\n";
  out << "  routed to     " << (c.Address.empty() ? "(unknown)" : c.Address) << (c.Reached ? "" : ", no connection")
      << "\n";
  if (!c.Subject.empty()) out << "  certificate   " << c.Subject << "\n";
  if (!c.Issuer.empty()) out << "  issued by     " << c.Issuer << "\n";
  // Zero in Expires stands for no known expiry. days is then 0 as well, so it means something only
  // after Expires has been tested, as below.
  const long days = c.Expires ? DaysLeft(c.Expires, now) : 0;
  if (c.Expires) {
    // The count is negative after expiry and is negated for the text: -3 prints "expired 3 days
    // ago". The division drops the fraction, so less than a day either way prints "0 days".
    out << "  expires       " << Date(c.Expires) << " ("
        << (c.Expires <= now ? "expired " + Days(-days) + " ago" : "in " + Days(days)) << ")\n";
  }
  out << "  verification  " << (c.Verification.empty() ? "not checked" : c.Verification) << "\n";
  if (!c.Reached || !c.Trusted) out << "  error         " << c.Error << "\n";
  if (c.Trusted && c.Status > 0)
    out << "  round trip    HEAD " << request.Path << " answered " << c.Status << " in " << Milliseconds(c.RoundTripMs)
        << "\n";

  out << "VERDICT " << host << ": ";
  if (!c.Reached) {
    out << "FAILED, not reachable: " << c.Error << "\n";
    return false;
  }
  if (!c.Trusted) {
    // Keeps what follows the first colon. Without a colon, npos + 1 wraps to 0 and the whole text
    // is kept.
    const std::string words = c.Verification.substr(c.Verification.find(':') + 1);
    out << "FAILED, certificate not trusted:" << words << "\n";
    return false;
  }
  // The missing answer is tested before the expiry, so a host with both shows only this warning.
  // For the expiry, 13 days left warns and 14 is still OK.
  if (c.Status == 0) {
    out << "WARNING, reachable and trusted, but HEAD " << request.Path << " got no answer: " << c.Error << "\n";
  } else if (c.Expires && days < CertificateWarningDays) {
    out << "WARNING, reachable and trusted, but the certificate expires in " << Days(days) << "\n";
  } else {
    out << "OK, reachable and trusted" << (c.Expires ? ", certificate valid for " + Days(days) + " more" : "") << "\n";
  }
  return true;
}

}  // namespace

int CheckServices(const THostOptions& options, std::ostream& out) {
  const TPostSettings& settings = options.Post;
  out << "Trust: " << (settings.CaFile.empty() ? "the system's CAs" : "only the CA file " + settings.CaFile) << "\n"
      << "Routing: " << (settings.ConnectTo.empty() ? "by name (DNS)" : settings.ConnectTo) << "\n\n";
  const struct {
    const char* Service;
    const std::string& Host;
  } hosts[] = {{"exchange", options.ExchangeHost},
               {"transcription", options.TranscriptionHost},
               {"provider identity", options.SignIn.Host}};
  bool all = true;
  for (const auto& h : hosts) {
    http::TRequest r = http::RoutedRequest(settings, "HEAD", h.Host, "443", "/");
    r.ConnectTimeoutMs = r.SendTimeoutMs = r.ReceiveTimeoutMs = CheckTimeoutMs;
    // With &= Report runs for each host even after one has failed; a short-circuiting && would
    // skip the rest.
    all &= Report(h.Service, h.Host, r, out);
    out << "\n";
  }
  out << (all ? "All three services are reachable and trusted.\n" : "Not all services are reachable and trusted.\n");
  return all ? 0 : 1;
}

}  // namespace devhost
