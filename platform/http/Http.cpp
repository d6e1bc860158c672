#include "platform/http/Http.h"
#include "platform/http/Request.h"
#include "platform/os/Files.h"

#include <curl/curl.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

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

// Whether anything (a TLS close notice, the end of the stream, an error) waits on an idle socket.
bool InputWaiting(curl_socket_t socket) {
#ifdef _WIN32
  WSAPOLLFD p{socket, POLLRDNORM, 0};
  return WSAPoll(&p, 1, 0) > 0;
#else
  pollfd p{socket, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
#endif
}

// The sockets of the kept connections, so a kept connection's socket can be looked at before a
// request goes out on it (libcurl tells the connection only by its local port then). A socket's
// local port is read once, when it is first asked for: it is bound by then and does not change.
class TSocketSet {
public:
  static curl_socket_t Open(void* self, curlsocktype, curl_sockaddr* a) {
    int type = a->socktype;
#ifdef SOCK_CLOEXEC
    type |= SOCK_CLOEXEC;  // kept connections live long: programs the host starts must not inherit them
#endif
    const curl_socket_t s = ::socket(a->family, type, a->protocol);
    if (s != CURL_SOCKET_BAD) static_cast<TSocketSet*>(self)->FSockets.push_back({s, 0});
    return s;
  }
  static int Close(void* self, curl_socket_t s) {
    std::erase_if(static_cast<TSocketSet*>(self)->FSockets, [s](const TSocket& k) { return k.Socket == s; });
#ifdef _WIN32
    return ::closesocket(s);
#else
    return ::close(s);
#endif
  }
  curl_socket_t ByLocalPort(int port) {
    for (TSocket& k : FSockets) {
      if (k.LocalPort == 0) k.LocalPort = LocalPort(k.Socket);
      if (k.LocalPort == port) return k.Socket;
    }
    return CURL_SOCKET_BAD;
  }

private:
  struct TSocket {
    curl_socket_t Socket;
    int LocalPort;  // 0: not read yet
  };
  static int LocalPort(curl_socket_t s) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  std::vector<TSocket> FSockets;
};

// What one transfer has seen, for the answer and for the send and receive limits. libcurl has only
// a connect time-out, so the other two are watched here, as limits on a pause:
// - send: from the connection being up until the whole body is handed over, the uploaded count
//   must not stand still for longer than the limit;
// - receive: from then on, the pause since the last header or body bytes (or since the end of
//   the sending) must not exceed the limit.
// The deadline bounds the whole call, however steadily an answer trickles in.
// The longest header of an answer read: a service's answer needs a few hundred bytes.
constexpr std::size_t MaxHeaderBytes = 64 * 1024;

struct TTransfer {
  TTransfer(const TRequest& request, CURL* easy, TClock::time_point start = TClock::now())
      : Request(request), Easy(easy), Start(start) {}
  const TRequest& Request;
  CURL* Easy;
  std::string Body;
  bool TooLarge = false;
  std::size_t HeaderBytes = 0;
  bool HeaderTooLarge = false;
  bool Connected = false;
  bool Sent = false;
  bool Fresh = false;   // on a new connection only
  int Attempts = 0;     // connections the request was about to go out on
  bool Stale = false;   // the kept connection was closed by the server before anything was written
  bool Resent = false;  // libcurl wanted to send again what may have reached the server
  curl_off_t Uploaded = -1;
  TClock::time_point Start, LastSend, LastReceive;

  std::optional<std::string> Stall(TClock::time_point now) {
    if (const int deadline = DeadlineMs(Request); deadline > 0 && now - Start >= std::chrono::milliseconds(deadline))
      return "Deadline: the call did not end within " + std::to_string(deadline) + " ms";
    if (!Connected) return std::nullopt;
    curl_off_t uploaded = 0;
    curl_easy_getinfo(Easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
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
  bool KeptSocketClosed(int localPort) const;
  TSocketSet* Sockets = nullptr;
};

bool TTransfer::KeptSocketClosed(int localPort) const {
  const curl_socket_t s = Sockets ? Sockets->ByLocalPort(localPort) : CURL_SOCKET_BAD;
  return s != CURL_SOCKET_BAD && InputWaiting(s);
}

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
  auto& t = *static_cast<TTransfer*>(user);
  t.LastReceive = TClock::now();
  t.HeaderBytes += size * count;
  if (t.HeaderBytes > MaxHeaderBytes) {
    t.HeaderTooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  return size * count;
}

// Called once the connection (and its TLS handshake) is up, just before the request goes out.
// When a kept connection ends with nothing of an answer after the request was written to it,
// libcurl sends it again on a new one (never after a fresh connection ended so); but the server
// may have received and acted on it (a getTxnID made twice is two transactions). So a second
// attempt goes ahead only when nothing of the request was written the first time or the request
// is idempotent, and there is no third.
int OnConnected(void* user, char*, char*, int, int localPort) {
  auto& t = *static_cast<TTransfer*>(user);
  // libcurl takes a kept TLS connection for alive while the server's close notice waits unread on
  // it (and would then write the request into a closed connection): such a connection is given
  // up here, before anything is written, and the call made once more on a new one.
  if (++t.Attempts == 1 && !t.Fresh) {
    long connects = 0;
    curl_easy_getinfo(t.Easy, CURLINFO_NUM_CONNECTS, &connects);
    if (connects == 0 && t.KeptSocketClosed(localPort)) {
      t.Stale = true;
      return CURL_PREREQFUNC_ABORT;
    }
  }
  if (t.Attempts > 1) {
    long written = 0;
    curl_easy_getinfo(t.Easy, CURLINFO_REQUEST_SIZE, &written);
    if (t.Attempts > 2 || (written > 0 && !t.Request.Idempotent)) {
      t.Resent = true;
      return CURL_PREREQFUNC_ABORT;
    }
  }
  t.Connected = true;
  t.Sent = false;
  t.Uploaded = -1;
  t.LastSend = t.LastReceive = TClock::now();
  return CURL_PREREQFUNC_OK;
}

TFailure FailureOf(CURLcode code) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return TFailure::Certificate;
    case CURLE_OPERATION_TIMEDOUT: return TFailure::NotInTime;
    case CURLE_FILESIZE_EXCEEDED: return TFailure::TooLarge;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_OUT_OF_MEMORY: return TFailure::NotSent;
    default: return TFailure::NoAnswer;
  }
}

// libcurl's own words for a failure, with its code, so a log line tells exactly what happened.
std::string CurlMessage(CURLcode code, const char* detail) {
  const std::string text = curl_easy_strerror(code);
  const std::string head = detail && detail[0] ? detail : text;
  return head + " (libcurl error " + std::to_string(static_cast<int>(code)) + ": " + text + ")";
}

// The CA file's text as last read, kept while the file is unchanged (the same file, size and
// times), so that a call costs one look at the file instead of a read; a changed file counts from
// the next call. A file written within the last seconds is read again each time: a rewrite
// within one tick of the file system's clock would leave its times as they were.
class TCaFile {
public:
  const os::TFileText& Read(const std::string& path) {
    struct stat now {};
    const bool regular = ::stat(path.c_str(), &now) == 0 && S_ISREG(now.st_mode);
    if (regular && FKept && path == FPath && Same(now, FStat)) return FText;
    FText = os::ReadRegularFile(path, CaFileMaxBytes);  // the kind checked again on the opened file
    FPath = path;
    FStat = now;
    FKept = regular && FText.Ok() && std::time(nullptr) - now.st_mtim.tv_sec > 2;
    return FText;
  }

private:
  static bool Same(const struct stat& a, const struct stat& b) {
    const auto same = [](const timespec& x, const timespec& y) {
      return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
    };
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && same(a.st_mtim, b.st_mtim) &&
           same(a.st_ctim, b.st_ctim);
  }
  std::string FPath;
  struct stat FStat {};
  os::TFileText FText;
  bool FKept = false;
};

// The libcurl state kept across calls. Each service host has a multi handle of its own, which
// holds its connection pool and cached CA store: libcurl looks at every kept connection to the
// address a call goes to before it picks one by host name, so with the services routed to one
// address (a gateway, the sandbox) one pool for all would have each call look at the other
// hosts' connections too. The share holds the DNS cache and TLS sessions, so a connection made
// again after one was dropped resumes its session. libcurl allows one thread at a time on these
// handles: see Perform.
class TConnections {
public:
  TConnections() : FShare(curl_share_init()) {
    if (FShare) {
      curl_share_setopt(FShare.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(FShare.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
  }
  // The pool of the request's host; null when it cannot be made.
  CURLM* Multi(const TRequest& request) {
    auto pool = FMultis.find(request.Server);
    if (pool == FMultis.end()) {
      pool = FMultis.emplace(request.Server, curl_multi_init()).first;
      if (pool->second) curl_multi_setopt(pool->second.get(), CURLMOPT_MAXCONNECTS, 2L);  // one in use, one more
    }
    return pool->second.get();
  }
  CURLSH* Share() const { return FShare.get(); }
  TSocketSet& Sockets() { return FSockets; }
  TCaFile& CaFile() { return FCaFile; }
  explicit operator bool() const { return static_cast<bool>(FShare); }
  // One easy handle for every call: a new handle, or a reset of its options, per call costs more
  // than the transfer of a small request on a kept connection. What every call sets alike is set
  // once, when it is made; each call sets all the rest (Configure).
  CURL* Easy() {
    if (!FEasy) FEasy = NewEasy();
    return FEasy.get();
  }
  // A handle with the options that every call sets alike; null when it cannot be made.
  TEasy NewEasy() {
    TEasy easy(curl_easy_init());
    if (!easy) return easy;
    CURL* h = easy.get();
    if (!FSystemCaRead) {  // a new handle's own: libcurl's built-in CA file and folder
      const auto read = [h](CURLINFO what) {
        char* path = nullptr;
        curl_easy_getinfo(h, what, &path);
        return path ? std::optional<std::string>(path) : std::nullopt;
      };
      FSystemCaFile = read(CURLINFO_CAINFO);
      FSystemCaFolder = read(CURLINFO_CAPATH);
      FSystemCaRead = true;
    }
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SHARE, Share());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // The CA store read for a new connection is kept an hour (libcurl: a day), so an administrator's
    // change of the CA file counts within the hour. A connection is only reused under the same trust.
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 3600L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, OnConnected);
    // A connection keeps its socket callbacks after the call that made it, so they point at the
    // long-lived socket set, not at a call.
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, TSocketSet::Open);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &FSockets);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, TSocketSet::Close);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &FSockets);
    return easy;
  }
  // The trust of a call without a CA file of its own, as a new handle has it.
  const char* SystemCaFile() const { return FSystemCaFile ? FSystemCaFile->c_str() : nullptr; }
  const char* SystemCaFolder() const { return FSystemCaFolder ? FSystemCaFolder->c_str() : nullptr; }

private:
  struct TShareDeleter {
    void operator()(CURLSH* s) const { curl_share_cleanup(s); }
  };
  // Declared in this order so the connections go before the share and the socket set they used.
  TSocketSet FSockets;
  TCaFile FCaFile;
  bool FSystemCaRead = false;
  std::optional<std::string> FSystemCaFile, FSystemCaFolder;
  std::unique_ptr<CURLSH, TShareDeleter> FShare;
  TEasy FEasy;  // goes after the multi handles, which it is never added to between calls
  std::map<std::string, TMulti, std::less<>> FMultis;  // by host name
};

std::mutex& KeptLock() {
  static std::mutex lock;
  return lock;
}

std::unique_ptr<TConnections>& Kept() {
  static std::unique_ptr<TConnections> connections;
  return connections;
}

// Runs f with the kept connections, or, when another thread's call holds them, with connections of
// its own for this one call (libcurl handles must never be used by two threads at once).
template <class F> auto WithConnections(F&& f) {
  GlobalInit();
  std::unique_lock lock(KeptLock(), std::try_to_lock);
  if (lock.owns_lock()) {
    if (!Kept()) Kept() = std::make_unique<TConnections>();
    return f(*Kept());
  }
  TConnections own;
  return f(own);
}

// The options of one call, from the request. Every option that a call may set differently is set
// here, on each call, so that nothing of the call before stays with the handle.
struct TSetup {
  TStringList Headers, ConnectTo;
  std::string Url;
  bool Ok = true;
  std::string CaError;  // why the CA file was not read; the call is then not made
};

void Configure(CURL* h, const TRequest& request, TSetup& setup, TConnections& connections, TTransfer& transfer,
               char* errorBuffer) {
  setup.Url.append(request.Https ? "https://" : "http://").append(request.Server).append(":").append(request.Port);
  setup.Url.append(request.Path);
  ForEachPiece(request.HeaderLines, "\r\n",
               [&](std::string_view line) { setup.Ok &= setup.Headers.Add(std::string(line)); });
  setup.Ok &= setup.Headers.Add("Content-Type:" + (request.ContentType.empty() ? "" : " " + request.ContentType));
  setup.Ok &= setup.Headers.Add("Expect:");  // or libcurl waits for a 100-continue, which looks like a stall
  ForEachPiece(request.ConnectTo, ",", [&](std::string_view entry) {
    if (auto e = TrimBlanks(entry); !e.empty()) setup.Ok &= setup.ConnectTo.Add(std::string(e));
  });

  const char* protocols = request.Https ? "https" : "http";
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_URL, setup.Url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  if (!request.CaFile.empty()) {
    // Read here, as a bounded regular file, and handed over in memory: libcurl's own open of a
    // FIFO or a device named as the CA file would never return. libcurl copies the text into each
    // connection it makes and compares it with a kept connection's, so the kept text is only lent.
    const os::TFileText& ca = connections.CaFile().Read(request.CaFile);
    if (!ca.Ok()) {
      setup.CaError = "Cannot read the CA file: " + ca.Error;
      setup.Ok = false;
    }
    curl_blob blob{const_cast<char*>(ca.Text.data()), ca.Text.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    // The CA file is the whole trust: without this, libcurl also trusts its built-in CA file and folder.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  } else {
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, nullptr);
    curl_easy_setopt(h, CURLOPT_CAINFO, connections.SystemCaFile());
    curl_easy_setopt(h, CURLOPT_CAPATH, connections.SystemCaFolder());
  }
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, setup.ConnectTo.Get());  // null: none
  // 0: libcurl's own limit
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max(request.ConnectTimeoutMs, 0)));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, request.KeepAliveMs > 0 ? 1L : 0L);
  if (request.KeepAliveMs > 0) {
    const long seconds = std::max(1L, static_cast<long>(request.KeepAliveMs / 1000));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, seconds);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, seconds);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, setup.Headers.Get());
  // A plain GET first (no body to send, none left out of the answer), then what the method adds.
  // Setting the body (even none) makes a POST, so the body of a call before is taken back first.
  if (request.Method != "POST") curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  if (request.Method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.Body.data());
  } else if (request.Method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  }
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.MaxAnswerBytes));
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
  transfer.Sockets = &connections.Sockets();
}

// One transfer on the connections, driven until it ends, stalls or passes its deadline; the
// response is filled from what came.
TResponse Drive(CURL* h, CURLM* multi, TTransfer& transfer, const char* errorBuffer, CURLcode& result) {
  result = CURLE_OK;
  if (curl_multi_add_handle(multi, h) != CURLM_OK) return Fail("Cannot start the HTTP request", TFailure::NotSent);
  // Short poll wake-ups let the send and receive limits and the deadline fire promptly.
  std::optional<std::string> stall;
  for (int running = 1; running;) {
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      curl_multi_remove_handle(multi, h);
      return Fail(curl_multi_strerror(mc), TFailure::NoAnswer);
    }
    if (!running) break;
    if ((stall = transfer.Stall(TClock::now()))) break;
    curl_multi_poll(multi, nullptr, 0, 50, nullptr);
  }
  int pending = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &pending))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
  // A connection cut off in the middle of an answer is closed by libcurl, never reused.
  curl_multi_remove_handle(multi, h);

  const std::size_t cap = transfer.Request.MaxAnswerBytes;
  if (stall) return Fail(*stall, TFailure::NotInTime);
  if (transfer.Stale) return Fail("The kept connection was closed by the server", TFailure::NoAnswer);
  if (transfer.Resent)
    return Fail("The connection closed after the request had gone out; it is not sent again", TFailure::NoAnswer);
  // libcurl refuses one header line of more than 100 KB as "out of memory"; after the connection
  // was made that is the answer's header, and the request may have reached the server.
  if (transfer.HeaderTooLarge || (result == CURLE_OUT_OF_MEMORY && transfer.Connected))
    return Fail("The answer's header is larger than " + std::to_string(MaxHeaderBytes) +
                    " bytes; the request had gone out" + (errorBuffer[0] ? std::string(" (") + errorBuffer + ")" : ""),
                TFailure::HeaderTooLarge);
  if (transfer.TooLarge || result == CURLE_FILESIZE_EXCEEDED)
    return Fail("Answer larger than " + std::to_string(cap) + " bytes", TFailure::TooLarge);
  if (result != CURLE_OK) return Fail(CurlMessage(result, errorBuffer), FailureOf(result));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return {status, std::move(transfer.Body), {}, TFailure::None};
}

TResponse Attempt(const TRequest& request, TConnections& connections, TClock::time_point start, bool fresh,
                  bool& stale) {
  CURL* easy = connections ? connections.Easy() : nullptr;
  if (!easy) return Fail("Cannot create the HTTP client", TFailure::NotSent);
  TTransfer transfer(request, easy, start);
  transfer.Fresh = fresh;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  TSetup setup;
  Configure(easy, request, setup, connections, transfer, errorBuffer);
  if (!setup.CaError.empty()) return Fail(setup.CaError, TFailure::Certificate);
  if (!setup.Ok) return Fail("Out of memory", TFailure::NotSent);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
  CURLcode result = CURLE_OK;
  TResponse response = Drive(easy, connections.Multi(request), transfer, errorBuffer, result);
  stale = transfer.Stale;
  return response;
}

TResponse Run(const TRequest& request, TConnections& connections) {
  if (auto refused = Refused(request)) return *refused;
  const auto start = TClock::now();  // the deadline counts from here, across both attempts
  bool stale = false;
  TResponse response = Attempt(request, connections, start, false, stale);
  // Nothing was written on the closed connection: the one retry, on a new connection.
  if (stale) response = Attempt(request, connections, start, true, stale);
  return response;
}

// --- the administrator's check -------------------------------------------------------------------

std::string CertField(const curl_certinfo* info, std::string_view name) {
  if (!info || info->num_of_certs < 1) return {};
  for (const curl_slist* f = info->certinfo[0]; f; f = f->next) {
    const std::string_view entry = f->data;
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == ':')
      return std::string(TrimBlanks(entry.substr(name.size() + 1)));
  }
  return {};
}

void ReadCertificate(CURL* h, TServiceCheck& check) {
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CERTINFO, &info) != CURLE_OK || !info || info->num_of_certs < 1) return;
  check.Subject = CertField(info, "Subject");
  check.Issuer = CertField(info, "Issuer");
  const std::string expires = CertField(info, "Expire date");
  if (!expires.empty()) {
    const std::time_t t = curl_getdate(expires.c_str(), nullptr);
    check.Expires = t > 0 ? t : 0;
  }
}

bool IsCertificateProblem(CURLcode c) { return FailureOf(c) == TFailure::Certificate; }

// The verification result in plain words, from OpenSSL's verify code (libcurl's TLS library here)
// or, for the host name that libcurl checks itself, from its message.
std::string PlainWords(long verifyResult, const std::string& message) {
  enum : long {
    NotYetValid = 9,
    Expired = 10,
    SelfSigned = 18,
    SelfSignedInChain = 19,
    UnknownIssuer = 20,
    UnknownIssuerOfLeaf = 21,
    IssuerNotFound = 2,
    Revoked = 23,
    HostMismatch = 62
  };
  switch (verifyResult) {
    case NotYetValid: return "the certificate is not valid yet";
    case Expired: return "the certificate has expired";
    case SelfSigned:
    case SelfSignedInChain: return "the certificate is self-signed and not trusted here";
    case IssuerNotFound:
    case UnknownIssuer:
    case UnknownIssuerOfLeaf: return "the certificate was issued by a CA that is not trusted here";
    case Revoked: return "the certificate has been revoked";
    case HostMismatch: return "the certificate is made out for another host name";
    default: break;
  }
  if (message.find("subject name") != std::string::npos || message.find("host name") != std::string::npos)
    return "the certificate is made out for another host name";
  return "the certificate could not be verified";
}

TServiceCheck Check(const TRequest& asked) {
  TServiceCheck check;
  TRequest request = asked;
  request.Method = "HEAD";
  request.Body.clear();
  if (auto refused = Refused(request)) {
    check.Error = refused->Error;
    return check;
  }
  TConnections connections;  // a check makes its own connection, so the handshake is seen
  TEasy easy = connections.NewEasy();
  if (!easy || !connections) {
    check.Error = "Cannot create the HTTP client";
    return check;
  }
  CURL* h = easy.get();
  TTransfer transfer(request, h);
  char errorBuffer[CURL_ERROR_SIZE] = {};
  TSetup setup;
  Configure(h, request, setup, connections, transfer, errorBuffer);
  if (!setup.CaError.empty()) {
    check.Error = setup.CaError;
    return check;
  }
  curl_easy_setopt(h, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  CURLcode result = CURLE_OK;
  const TResponse response = Drive(h, connections.Multi(request), transfer, errorBuffer, result);

  char* ip = nullptr;
  long port = 0;
  curl_off_t connected = 0, handshaken = 0, total = 0;
  curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port);
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
  curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &handshaken);
  curl_easy_getinfo(h, CURLINFO_TOTAL_TIME_T, &total);
  check.Reached = connected > 0 || transfer.Connected || IsCertificateProblem(result);
  check.Address = ip && ip[0] && port > 0 ? std::string(ip) + ":" + std::to_string(port) : RoutedAddress(request);
  check.Error = response.Error;
  check.Status = response.Status;

  if (!request.Https) {
    check.Verification = "plain HTTP: no certificate";
  } else if (IsCertificateProblem(result)) {
    long verifyResult = 0;
    curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
    check.Verification = "NOT trusted: " + PlainWords(verifyResult, errorBuffer);
  } else if (handshaken > 0) {
    check.Trusted = true;
    check.Verification = "trusted: the certificate verifies for " + request.Server +
                         (request.CaFile.empty() ? " by the system's CAs" : " by the CA file " + request.CaFile);
  } else {
    check.Verification = "not checked: no TLS handshake was completed";
  }
  if (check.Trusted) {
    ReadCertificate(h, check);
    if (response.Ok()) check.RoundTripMs = static_cast<double>(total - std::max(handshaken, connected)) / 1000.0;
    return check;
  }
  if (!request.Https || !check.Reached) return check;

  // Not trusted: shake hands once more without verifying, only to show which certificate the
  // server presents. Nothing is sent on that connection, and it is closed at once.
  TEasy probe = connections.NewEasy();
  if (!probe) return check;
  TTransfer probeTransfer(request, probe.get());
  char probeError[CURL_ERROR_SIZE] = {};
  TSetup probeSetup;
  Configure(probe.get(), request, probeSetup, connections, probeTransfer, probeError);
  curl_easy_setopt(probe.get(), CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(probe.get(), CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(probe.get(), CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(probe.get(), CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(probe.get(), CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(probe.get(), CURLOPT_FORBID_REUSE, 1L);
  CURLcode probeResult = CURLE_OK;
  Drive(probe.get(), connections.Multi(request), probeTransfer, probeError, probeResult);
  if (probeResult == CURLE_OK) ReadCertificate(probe.get(), check);
  return check;
}

}  // namespace

TResponse Perform(const TRequest& request) noexcept {
  try {
    return WithConnections([&](TConnections& c) { return Run(request, c); });
  } catch (const std::exception& e) {
    return Fail(e.what(), TFailure::NoAnswer);
  } catch (...) {
    return Fail("Unknown HTTP client error", TFailure::NoAnswer);
  }
}

void CloseConnections() noexcept {
  std::lock_guard lock(KeptLock());
  Kept().reset();
}

TServiceCheck CheckService(const TRequest& request) noexcept {
  try {
    GlobalInit();
    return Check(request);
  } catch (const std::exception& e) {
    TServiceCheck check;
    check.Error = e.what();
    return check;
  } catch (...) {
    TServiceCheck check;
    check.Error = "Unknown HTTP client error";
    return check;
  }
}

}  // namespace http
