#include "platform/http/Request.h"

#include <cctype>
#include <climits>
#include <cstdio>

namespace http {

namespace {

bool ValidServer(std::string_view s) {
  // Only the characters between the brackets are checked, not the address's structure. "[]" is too
  // short for this branch and is refused below, as a bracket is not allowed there.
  if (s.size() > 2 && s.front() == '[' && s.back() == ']')  // an IPv6 address
    return std::all_of(s.begin() + 1, s.end() - 1,
                       [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
  // 253 is the longest host name DNS allows in text form.
  return !s.empty() && s.size() <= 253 && s.front() != '.' && s.front() != '-' &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-'; });
}

bool ValidPort(std::string_view s) {
  // The cap of five digits keeps std::stoi from throwing: the largest value it can see is 99999,
  // which the range check then refuses.
  if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); }))
    return false;
  const int port = std::stoi(std::string(s));
  return port >= 1 && port <= 65535;
}

bool ValidPath(std::string_view s) {
  // A space or line break would end the path early in the request line, and '#' would start a
  // fragment, which is not sent. A query string passes, as do bytes above 0x7F.
  return !s.empty() && s.front() == '/' &&
         std::none_of(s.begin(), s.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7F || c == '#'; });
}

// Header values and the content type go out as they are: a control byte in one (a NUL would
// cut it short, a tab or escape changes what the server reads) refuses the whole request.
std::optional<std::string> BadHeader(std::string_view lines, std::string_view contentType) {
  const auto control = [](std::string_view text) {
    return std::find_if(text.begin(), text.end(), [](unsigned char c) { return c < 0x20; });
  };
  const auto refusal = [](unsigned char c, const std::string& what) {
    char code[8];
    std::snprintf(code, sizeof code, "0x%02X", c);
    return "Invalid header: a control character (" + std::string(code) + ") in " + what + "; nothing was sent";
  };
  std::optional<std::string> bad;
  ForEachPiece(lines, "\r\n", [&](std::string_view line) {
    const auto at = control(line);
    if (bad || at == line.end()) return;
    const std::string_view name = line.substr(0, std::min(line.find(':'), line.size()));
    const bool plainName =
        !name.empty() && name.size() <= 64 &&
        std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
    bad = refusal(*at, plainName ? "the header \"" + std::string(name) + "\"" : std::string("a header line"));
  });
  if (const auto at = control(contentType); !bad && at != contentType.end()) bad = refusal(*at, "the content type");
  return bad;
}

}  // namespace

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The message must not be empty, since TResponse::Ok() judges by Error alone. Status stays 0, as
// for a call without an answer.
TResponse Fail(std::string message, TFailure failure) { return {0, {}, std::move(message), failure}; }

std::optional<TResponse> Refused(const TRequest& request) {
  if (request.Method != "GET" && request.Method != "POST" && request.Method != "HEAD")
    return Fail("Unsupported HTTP method: " + request.Method, TFailure::NotSent);
  if (!ValidServer(request.Server)) return Fail("Invalid server name: \"" + request.Server + "\"", TFailure::NotSent);
  if (!ValidPort(request.Port)) return Fail("Invalid port: \"" + request.Port + "\"", TFailure::NotSent);
  if (!ValidPath(request.Path)) return Fail("Invalid path: \"" + request.Path + "\"", TFailure::NotSent);
  if (auto bad = BadHeader(request.HeaderLines, request.ContentType)) return Fail(*bad, TFailure::NotSent);
  return std::nullopt;
}

std::string RoutedAddress(const TRequest& r) {
  std::string routed;
  const std::string from = r.Server + ":" + r.Port + ":";
  ForEachPiece(r.ConnectTo, ",", [&](std::string_view entry) {
    entry = TrimBlanks(entry);
    if (!routed.empty() || entry.substr(0, from.size()) != from) return;
    const std::string_view to = entry.substr(from.size());  // "address:port", either part may be empty
    // Searched from the end, so that the colons inside an address such as "[::1]:8443" stay with
    // the address.
    const auto colon = to.rfind(':');
    if (colon == std::string_view::npos) return;
    const std::string_view address = to.substr(0, colon), port = to.substr(colon + 1);
    routed = std::string(address.empty() ? std::string_view(r.Server) : address) + ":" +
             std::string(port.empty() ? std::string_view(r.Port) : port);
  });
  return routed;
}

int DeadlineMs(const TRequest& r) {
  const bool allLimited = r.ConnectTimeoutMs > 0 && r.SendTimeoutMs > 0 && r.ReceiveTimeoutMs > 0;
  // Added as long long, since three large int limits could overflow an int.
  const long long sum = static_cast<long long>(r.ConnectTimeoutMs) + r.SendTimeoutMs + r.ReceiveTimeoutMs;
  // With one limit open the sum bounds nothing, so only the request's own deadline counts; a
  // negative one becomes 0, no limit.
  if (!allLimited) return std::max(r.DeadlineMs, 0);
  if (r.DeadlineMs <= 0) return static_cast<int>(std::min<long long>(sum, INT_MAX));
  // Limits of 15000, 30000 and 60000 add up to 105000: a deadline of 120000 is cut to that, one of
  // 60000 stands.
  return static_cast<int>(std::min<long long>(r.DeadlineMs, sum));
}

TRequest RoutedRequest(const TRoute& route, std::string method, std::string server, std::string port,
                       std::string path) {
  TRequest r;
  r.Method = std::move(method);
  r.Server = std::move(server);
  r.Port = std::move(port);
  r.Path = std::move(path);
  r.DeadlineMs = route.DeadlineMs;
  r.CaFile = route.CaFile;
  r.ConnectTo = route.ConnectTo;
  return r;
}

std::string FailureText(TFailure failure, const std::string& server) {
  switch (failure) {
    case TFailure::None: return {};
    case TFailure::NotSent: return "ระบบไม่ได้ส่งคำขอไปยัง " + server + " เพราะคำขอไม่ถูกต้อง";
    case TFailure::NoAnswer: return "ไม่ได้รับคำตอบจาก " + server;
    case TFailure::NotInTime: return server + " ไม่ตอบภายในเวลาที่กำหนด";
    case TFailure::Certificate: return "ใบรับรองความปลอดภัยของ " + server + " ไม่น่าเชื่อถือ";
    case TFailure::TooLarge: return "คำตอบจาก " + server + " มีขนาดใหญ่เกินกำหนด";
    case TFailure::HeaderTooLarge: return server + " ได้รับคำขอแล้ว แต่ส่วนหัวของคำตอบมีขนาดใหญ่เกินกำหนด";
  }
  return "ไม่ได้รับคำตอบจาก " + server;
}

bool IsHostName(std::string_view s) {
  return !s.empty() && s.size() <= 253 && s.front() != '.' && s.front() != '-' &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-'; });
}

bool IsConnectTo(std::string_view list) {
  bool ok = true;
  std::size_t entries = 0;
  ForEachPiece(list, ",", [&](std::string_view e) {
    e = TrimBlanks(e);
    if (!e.empty()) ++entries, ok &= std::count(e.begin(), e.end(), ':') >= 3;
  });
  return ok && entries > 0;
}

}  // namespace http
