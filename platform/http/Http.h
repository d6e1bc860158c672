// A small HTTP(S) client on libcurl: one request, one response, errors carried in the response.
// The server's certificate is always verified; no proxy, no redirects.
#pragma once

#include <cstddef>
#include <string>

namespace http {

struct TRequest {
  std::string Method = "GET";  // "GET" or "POST"
  bool Https = true;           // false allows plain HTTP (and only then)
  std::string Server;          // host name or address
  std::string Port = "443";
  std::string Path = "/";
  std::string Body;         // sent for POST
  std::string HeaderLines;  // each non-empty line (ended by LF or CR) is one request header
  std::string ContentType;  // empty: no Content-Type header
  int ConnectTimeoutMs = 15000;  // connection and TLS handshake
  int SendTimeoutMs = 0;         // longest pause while the request goes out; 0: no limit
  int ReceiveTimeoutMs = 0;      // longest pause while waiting for or reading the answer; 0: no limit
  int KeepAliveMs = 0;           // TCP keep-alive idle time; 0: off
  std::string CaFile;            // PEM file of trusted CAs; empty: the system's
  std::string ConnectTo;         // libcurl connect-to entries "host:port:address:port", comma separated
  std::size_t MaxAnswerBytes = 32u * 1024u * 1024u;
};

struct TResponse {
  long Status = 0;    // HTTP status, 0 when no answer came
  std::string Body;   // empty on error
  std::string Error;  // empty on success; else the client's message
  bool Ok() const { return Error.empty(); }
};

// Never throws: every failure (bad request, unreachable, time-out, TLS, size cap) is in Error.
TResponse Perform(const TRequest& request) noexcept;

}  // namespace http
