#include "platform/http/Http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

namespace http {

namespace {

using TClock = std::chrono::steady_clock;

void GlobalInit() {
  static const bool done = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)done;
}

struct TEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct TMultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct TListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using TEasy = std::unique_ptr<CURL, TEasyDeleter>;
using TMulti = std::unique_ptr<CURLM, TMultiDeleter>;

// A libcurl string list that owns its entries.
class TStringList {
public:
  bool Add(const std::string& entry) {
    curl_slist* grown = curl_slist_append(FList.get(), entry.c_str());
    if (!grown) return false;
    FList.release();
    FList.reset(grown);
    return true;
  }
  curl_slist* Get() const { return FList.get(); }

private:
  std::unique_ptr<curl_slist, TListDeleter> FList;
};

// Splits at any of the separators, dropping empty pieces.
template <class F> void ForEachPiece(std::string_view text, std::string_view separators, F&& f) {
  while (!text.empty()) {
    const auto end = std::min(text.find_first_of(separators), text.size());
    if (end > 0) f(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ValidServer(std::string_view s) {
  if (s.size() > 2 && s.front() == '[' && s.back() == ']')  // an IPv6 address
    return std::all_of(s.begin() + 1, s.end() - 1,
                       [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
  return !s.empty() && s.size() <= 253 && s.front() != '.' && s.front() != '-' &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-'; });
}

bool ValidPort(std::string_view s) {
  if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); }))
    return false;
  const int port = std::stoi(std::string(s));
  return port >= 1 && port <= 65535;
}

bool ValidPath(std::string_view s) {
  return !s.empty() && s.front() == '/' &&
         std::none_of(s.begin(), s.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7F || c == '#'; });
}

// What one transfer has seen, for the answer and for the send and receive limits. libcurl has only
// a connect time-out, so the other two are watched here, as limits on a pause:
// - send: from the connection being up until the whole body is handed over, the uploaded count
//   must not stand still for longer than the limit;
// - receive: from then on, the pause since the last header or body bytes (or since the end of
//   the sending) must not exceed the limit.
struct TTransfer {
  explicit TTransfer(const TRequest& request) : Request(request) {}
  const TRequest& Request;
  std::string Body;
  bool TooLarge = false;
  bool Connected = false;
  bool Sent = false;
  curl_off_t Uploaded = -1;
  TClock::time_point LastSend, LastReceive;

  std::optional<std::string> Stall(CURL* easy, TClock::time_point now) {
    if (!Connected) return std::nullopt;
    curl_off_t uploaded = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    if (uploaded != Uploaded) Uploaded = uploaded, LastSend = now;
    const auto limit = [](int ms) { return std::chrono::milliseconds(ms); };
    if (!Sent && static_cast<std::size_t>(uploaded) < SentBodySize()) {
      if (Request.SendTimeoutMs > 0 && now - LastSend > limit(Request.SendTimeoutMs))
        return "Send time-out: no data sent for " + std::to_string(Request.SendTimeoutMs) + " ms";
      return std::nullopt;
    }
    if (!Sent) Sent = true, LastReceive = std::max(LastReceive, now);
    if (Request.ReceiveTimeoutMs > 0 && now - LastReceive > limit(Request.ReceiveTimeoutMs))
      return "Receive time-out: no data received for " + std::to_string(Request.ReceiveTimeoutMs) + " ms";
    return std::nullopt;
  }

  std::size_t SentBodySize() const { return Request.Method == "POST" ? Request.Body.size() : 0; }
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<TTransfer*>(user);
  const std::size_t length = size * count;
  t.LastReceive = TClock::now();
  if (length > t.Request.MaxAnswerBytes - t.Body.size()) {
    t.TooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  t.Body.append(data, length);
  return length;
}

std::size_t OnHeader(char*, std::size_t size, std::size_t count, void* user) {
  static_cast<TTransfer*>(user)->LastReceive = TClock::now();
  return size * count;
}

// Called once the connection (and its TLS handshake) is up, just before the request goes out.
int OnConnected(void* user, char*, char*, int, int) {
  auto& t = *static_cast<TTransfer*>(user);
  t.Connected = true;
  t.LastSend = t.LastReceive = TClock::now();
  return CURL_PREREQFUNC_OK;
}

std::string TooLargeMessage(std::size_t cap) {
  return "Answer larger than " + std::to_string(cap) + " bytes";
}

TResponse Fail(std::string message) { return {0, {}, std::move(message)}; }

TResponse Run(const TRequest& request) {
  if (request.Method != "GET" && request.Method != "POST") return Fail("Unsupported HTTP method: " + request.Method);
  if (!ValidServer(request.Server)) return Fail("Invalid server name: \"" + request.Server + "\"");
  if (!ValidPort(request.Port)) return Fail("Invalid port: \"" + request.Port + "\"");
  if (!ValidPath(request.Path)) return Fail("Invalid path: \"" + request.Path + "\"");

  GlobalInit();
  TEasy easy(curl_easy_init());
  TMulti multi(curl_multi_init());
  if (!easy || !multi) return Fail("Cannot create the HTTP client");
  CURL* h = easy.get();

  TTransfer transfer(request);
  char errorBuffer[CURL_ERROR_SIZE] = {};
  const std::string url = (request.Https ? "https://" : "http://") + request.Server + ":" + request.Port + request.Path;

  TStringList headers, connectTo;
  bool listsOk = true;
  ForEachPiece(request.HeaderLines, "\r\n", [&](std::string_view line) { listsOk &= headers.Add(std::string(line)); });
  listsOk &= headers.Add("Content-Type:" + (request.ContentType.empty() ? "" : " " + request.ContentType));
  listsOk &= headers.Add("Expect:");  // or libcurl waits for a 100-continue, which looks like a stall
  ForEachPiece(request.ConnectTo, ",", [&](std::string_view entry) {
    if (auto e = TrimBlanks(entry); !e.empty()) listsOk &= connectTo.Add(std::string(e));
  });
  if (!listsOk) return Fail("Out of memory");

  const char* protocols = request.Https ? "https" : "http";
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.CaFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.CaFile.c_str());
  if (connectTo.Get()) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.Get());
  if (request.ConnectTimeoutMs > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.ConnectTimeoutMs));
  if (request.KeepAliveMs > 0) {
    const long seconds = std::max(1L, static_cast<long>(request.KeepAliveMs / 1000));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, seconds);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, seconds);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.Get());
  if (request.Method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.Body.data());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.MaxAnswerBytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, OnConnected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return Fail("Cannot start the HTTP request");
  // Short poll wake-ups let the send and receive limits fire promptly.
  std::optional<std::string> stall;
  for (int running = 1; running;) {
    if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
      curl_multi_remove_handle(multi.get(), h);
      return Fail(curl_multi_strerror(mc));
    }
    if (!running) break;
    if ((stall = transfer.Stall(h, TClock::now()))) break;
    curl_multi_poll(multi.get(), nullptr, 0, 50, nullptr);
  }

  CURLcode result = CURLE_OK;
  int pending = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &pending))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
  curl_multi_remove_handle(multi.get(), h);

  if (stall) return Fail(*stall);
  if (transfer.TooLarge || result == CURLE_FILESIZE_EXCEEDED) return Fail(TooLargeMessage(request.MaxAnswerBytes));
  if (result != CURLE_OK) return Fail(errorBuffer[0] ? errorBuffer : curl_easy_strerror(result));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return {status, std::move(transfer.Body), {}};
}

}  // namespace

TResponse Perform(const TRequest& request) noexcept {
  try {
    return Run(request);
  } catch (const std::exception& e) {
    return Fail(e.what());
  } catch (...) {
    return Fail("Unknown HTTP client error");
  }
}

}  // namespace http
