// A small HTTP(S) client on libcurl: one request, one response, errors carried in the response.
// The server's certificate is always verified; no proxy, no redirects. Connections, TLS sessions
// and the CA store are kept across calls, so the calls of a consultation to one service host share
// one connection and one handshake.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace http {

// The longest CA file read: a bundle of some hundreds of certificates.
inline constexpr std::size_t CaFileMaxBytes = 1024u * 1024u;

struct TRequest {
  std::string Method = "GET";  // "GET", "POST" or "HEAD"
  bool Https = true;           // false allows plain HTTP (and only then)
  std::string Server;          // host name or address
  std::string Port = "443";
  std::string Path = "/";
  std::string Body;              // sent for POST
  std::string HeaderLines;       // each non-empty line (ended by LF or CR) is one request header
  std::string ContentType;       // empty: no Content-Type header
  int ConnectTimeoutMs = 15000;  // connection and TLS handshake
  int SendTimeoutMs = 0;         // longest pause while the request goes out; 0: no limit
  int ReceiveTimeoutMs = 0;      // longest pause while waiting for or reading the answer; 0: no limit
  // The whole call, from its start to the answer's last byte; 0: none of its own. Never longer
  // than the three limits together when all three are set (DeadlineMs() below).
  int DeadlineMs = 0;
  int KeepAliveMs = 0;  // TCP keep-alive idle time; 0: off
  // PEM file of trusted CAs, then the only ones trusted; empty: the system's. A regular file of
  // at most CaFileMaxBytes, or the call is not made.
  std::string CaFile;
  std::string ConnectTo;  // libcurl connect-to entries "host:port:address:port", comma separated
  std::size_t MaxAnswerBytes = 32u * 1024u * 1024u;
  // Sending it twice does no harm (it only asks): when it went out on a kept connection that then
  // ended with nothing of an answer, as when the server's idle close crosses it, it is sent once
  // more on a new connection. Otherwise such a call fails, as it may have reached the server.
  bool Idempotent = false;
};

// Where calls go and whom they trust, as settings give it; every request made with it carries it.
struct TRoute {
  std::string CaFile;     // TRequest::CaFile
  std::string ConnectTo;  // TRequest::ConnectTo
  int DeadlineMs = 0;     // TRequest::DeadlineMs
};
// A request by `method` to server:port/path on the route; the rest as TRequest's defaults.
TRequest RoutedRequest(const TRoute& route, std::string method, std::string server, std::string port, std::string path);

// Why a call failed, in terms a user can be told.
enum class TFailure {
  None,
  NotSent,         // refused before anything was sent: a malformed server, port, path or header value
  NoAnswer,        // no connection could be made, or it ended before the answer was complete
  NotInTime,       // a time-out or the call's deadline
  Certificate,     // the server's certificate is not trusted for its name
  TooLarge,        // the answer is larger than the cap
  HeaderTooLarge,  // the answer's header is larger than the client reads (the request had gone out)
};

// What a failed call hands back in place of an answer: a short Thai sentence that names the cause
// (no answer, not in time, certificate not trusted, ...) and the host, so the alert that shows a
// connection problem says what happened. Never valid JSON; empty when the call did not fail.
std::string FailureText(TFailure failure, const std::string& server);

struct TResponse {
  long Status = 0;    // HTTP status, 0 when no answer came
  std::string Body;   // empty on error
  std::string Error;  // empty on success; else the client's message (with libcurl's code and text)
  TFailure Failure = TFailure::None;
  bool Ok() const { return Error.empty(); }
};

// The deadline a call runs under: the request's own, bounded by the sum of its three limits;
// 0 when there is none at all.
int DeadlineMs(const TRequest& request);

// Never throws: every failure (bad request, unreachable, time-out, deadline, TLS, size cap) is in
// Error and Failure. Meant for one thread at a time (the host's user-interface thread); a call
// made while another thread's call runs gets connections of its own, not shared ones.
TResponse Perform(const TRequest& request) noexcept;

// Closes the kept connections (at shut-down; a server that is stopping need not wait for them).
void CloseConnections() noexcept;

// An administrator's look at one service host: a fresh connection with the request's trust and
// routing, the certificate presented, and one harmless request (HEAD of the request's path).
struct TServiceCheck {
  std::string Address;       // where the connection went or was tried ("127.0.0.1:8443"); empty: not known
  bool Reached = false;      // a TCP connection was made
  bool Trusted = false;      // the certificate verified for the host name with the request's trust
  std::string Verification;  // the verification result in plain words
  std::string Subject, Issuer;
  std::time_t Expires = 0;  // the certificate's end of validity; 0 when unknown
  long Status = 0;          // the status of the harmless request; 0 when it got no answer
  double RoundTripMs = 0;   // that request's time on the open connection
  std::string Error;        // why the check failed; empty when reached, trusted and answered
};
TServiceCheck CheckService(const TRequest& request) noexcept;

// The forms of the settings that name where requests go, for whoever reads those settings: a host
// name (letters, digits, dots and dashes), and routing entries "host:port:address:port" separated
// by commas (an address may be a bracketed IPv6 address with colons of its own).
bool IsHostName(std::string_view s);
bool IsConnectTo(std::string_view list);

}  // namespace http
