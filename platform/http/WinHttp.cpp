// The HTTP client on Windows: the system's WinHTTP, with the behaviour of the libcurl client
// (Http.h). One session is kept until CloseConnections; WinHTTP keeps its connections per host and port,
// so the calls of a consultation to one service host share one connection.
//
// Trust: with no CA file and no routing, WinHTTP verifies the certificate against the system's
// store for the host name itself. A CA file (then the only trust) or a route to another address is
// beyond what WinHTTP can be told, so there WinHTTP's checks of the issuer or the name are relaxed
// and the chain is verified here instead, once the handshake is done: on a connection set up by a
// HEAD that carries nothing of the call, before the call goes out on it.
#include "platform/http/Http.h"
#include "platform/http/Request.h"
#include "platform/os/Files.h"

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <filesystem>
#include <sstream>

namespace http {

namespace {

using TClock = std::chrono::steady_clock;

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n, nullptr, nullptr);
  return text;
}

// Words for the codes met most, where the system has none (some versions carry no message table).
const char* KnownText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "The operation timed out";
    case WSAETIMEDOUT: return "The connection timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "The server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "Cannot connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "The connection with the server was reset or ended";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "The server's answer could not be read";
    case ERROR_WINHTTP_SECURE_FAILURE: return "The server's certificate was refused";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "The secure channel (TLS) could not be set up";
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH): return "the certificate's names do not match the host name";
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT): return "the certificate was issued by a CA that is not trusted here";
    case static_cast<DWORD>(CERT_E_EXPIRED): return "the certificate has expired or is not yet valid";
    case static_cast<DWORD>(CERT_E_WRONG_USAGE): return "the certificate is not for a server";
    case static_cast<DWORD>(CERT_E_CHAINING): return "the certificate's chain could not be built";
    default: return nullptr;
  }
}

// WinHTTP's or the system's words for an error code, with the code.
std::string ErrorText(DWORD code) {
  wchar_t* text = nullptr;
  const bool own = code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                     (own ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM),
                 own ? GetModuleHandleW(L"winhttp.dll") : nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0,
                 nullptr);
  std::string message = text ? Narrow(text) : std::string();
  if (text) LocalFree(text);
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' || message.back() == '.'))
    message.pop_back();
  if (message.empty() && KnownText(code)) message = KnownText(code);
  char number[16];
  std::snprintf(number, sizeof number, code >= 0x80000000u ? "0x%08lX" : "%lu", static_cast<unsigned long>(code));
  return "WinHTTP error " + std::string(number) + (message.empty() ? "" : ": " + message);
}

TFailure FailureOf(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT: return TFailure::NotInTime;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:  // how some versions report a certificate they refused
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE: return TFailure::Certificate;
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
    case ERROR_NOT_ENOUGH_MEMORY: return TFailure::NotSent;
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW: return TFailure::HeaderTooLarge;
    default: return TFailure::NoAnswer;
  }
}

bool TimedOut(DWORD code) { return code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT; }

// Wine's WinHTTP passes a reset that comes while a request is still being written on as the
// socket's own error.
constexpr DWORD ConnectionReset = 10054;  // WSAECONNRESET

struct THandleDeleter {
  void operator()(void* h) const { WinHttpCloseHandle(h); }
};
using THandle = std::unique_ptr<void, THandleDeleter>;

struct TStoreDeleter {
  void operator()(HCERTSTORE s) const { CertCloseStore(s, 0); }
};
using TStore = std::unique_ptr<void, TStoreDeleter>;

// The certificates of a PEM file, in a store of their own; null when none could be read.
TStore ReadCaFile(const std::string& file, std::string& error) {
  const os::TFileText read = os::ReadRegularFile(file, CaFileMaxBytes);
  if (!read.Ok()) {
    error = read.Error;
    return nullptr;
  }
  const std::string& pem = read.Text;
  TStore store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!store) return nullptr;
  int added = 0;
  static constexpr std::string_view Begin = "-----BEGIN CERTIFICATE-----", End = "-----END CERTIFICATE-----";
  for (std::size_t at = pem.find(Begin); at != std::string::npos; at = pem.find(Begin, at + 1)) {
    const std::size_t end = pem.find(End, at);
    if (end == std::string::npos) break;
    const std::string block = pem.substr(at, end + End.size() - at);
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr))
      continue;
    std::string der(size, '\0');
    if (CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                             reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr) &&
        CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                         size, CERT_STORE_ADD_ALWAYS, nullptr))
      ++added;
  }
  if (added == 0) error = "the file \"" + file + "\" holds no certificate";
  return added > 0 ? std::move(store) : nullptr;
}

// Whether the server's certificate is trusted for the host name: by the system's store, or, with
// a CA file, only when its chain runs through a certificate of that file. Empty: trusted.
std::string VerifyChain(PCCERT_CONTEXT certificate, const std::string& server, HCERTSTORE caFile) {
  HCERTSTORE extra = certificate->hCertStore;  // the intermediates the server sent
  TStore both;
  if (caFile) {
    // The chain may use the CA file as well.
    both.reset(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    if (!both) return "cannot open a certificate store";
    CertAddStoreToCollection(both.get(), caFile, 0, 0);
    CertAddStoreToCollection(both.get(), certificate->hCertStore, 0, 0);
    extra = both.get();
  }
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(nullptr, certificate, nullptr, extra, &para, 0, nullptr, &chain))
    return ErrorText(GetLastError());
  std::unique_ptr<const CERT_CHAIN_CONTEXT, decltype(&CertFreeCertificateChain)> owned(chain, CertFreeCertificateChain);

  std::wstring name = Wide(server);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  if (caFile) policy.dwFlags = CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG;  // the anchor is checked below
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status))
    return ErrorText(GetLastError());
  if (status.dwError != 0) return ErrorText(status.dwError);
  // The chain's own verdict too: some versions of the policy pass a root that nothing trusts.
  if (chain->cChain < 1) return "the certificate has no chain";
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  const DWORD ignorable = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION |
                          (caFile ? CERT_TRUST_IS_UNTRUSTED_ROOT : 0);
  if (simple->TrustStatus.dwErrorStatus & CERT_TRUST_IS_UNTRUSTED_ROOT && !caFile)
    return "the certificate was issued by a CA that is not trusted here";
  if (simple->TrustStatus.dwErrorStatus & ~ignorable) return "the certificate chain is not valid";
  if (!caFile) return {};
  for (DWORD k = 0; k < simple->cElement; ++k)
    if (PCCERT_CONTEXT found = CertFindCertificateInStore(caFile, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                                          simple->rgpElement[k]->pCertContext, nullptr)) {
      CertFreeCertificateContext(found);
      return {};
    }
  return "the certificate was issued by a CA that is not in the CA file";
}

// What one call carries into WinHTTP's status callback.
struct TCall {
  std::string Server;
  HCERTSTORE CaFile = nullptr;
  bool OwnCheck = false;
  std::string Rejected;        // why the certificate was refused; empty while it is not
  bool NewConnection = false;  // a connection was made for the call (WinHTTP tells only of new ones)
};

void CALLBACK OnStatus(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  auto* call = reinterpret_cast<TCall*>(context);
  if (call && status == WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER) call->NewConnection = true;
  if (!call || status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || !call->OwnCheck) return;
  PCCERT_CONTEXT certificate = nullptr;
  DWORD size = sizeof certificate;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &certificate, &size) || !certificate) {
    call->Rejected = "the server presented no certificate";
  } else {
    call->Rejected = VerifyChain(certificate, call->Server, call->CaFile);
    CertFreeCertificateContext(certificate);
  }
}

// The session, kept until CloseConnections; WinHTTP's sessions may be used by several threads at
// once. A call holds its own reference, so closing the kept one never pulls it from under a call.
std::mutex& SessionLock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<void>& KeptSession() {
  static std::shared_ptr<void> session;
  return session;
}

std::shared_ptr<void> Session() {
  std::lock_guard lock(SessionLock());
  std::shared_ptr<void>& kept = KeptSession();
  if (kept) return kept;
  HINTERNET h = WinHttpOpen(L"Vornal", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (!h) return nullptr;
  // TLS 1.2: asking for 1.3 as well fails every handshake on some versions.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
  WinHttpSetOption(h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof redirects);
  WinHttpSetStatusCallback(h, OnStatus, WINHTTP_CALLBACK_FLAG_SEND_REQUEST | WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER,
                           0);
  kept = std::shared_ptr<void>(h, THandleDeleter());
  return kept;
}

int RemainingMs(int deadline, TClock::time_point start) {
  if (deadline <= 0) return 0;
  const auto left = deadline - std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start).count();
  return static_cast<int>(std::max<long long>(left, 1));
}

// A limit bounded by what is left of the deadline; 0 is no limit.
int Bounded(int limit, int remaining) {
  if (remaining <= 0) return limit;
  return limit <= 0 ? remaining : std::min(limit, remaining);
}

TResponse Run(const TRequest& request) {
  if (auto refused = Refused(request)) return *refused;
  const auto start = TClock::now();
  const int deadline = DeadlineMs(request);
  const std::shared_ptr<void> session = Session();
  if (!session) return Fail(ErrorText(GetLastError()), TFailure::NotSent);

  // Routing: the connection goes to the routed address, the request names the service host.
  std::string address = request.Server, port = request.Port;
  if (const std::string routed = RoutedAddress(request); !routed.empty()) {
    const auto colon = routed.rfind(':');
    address = routed.substr(0, colon);
    port = routed.substr(colon + 1);
  }
  if (address.size() > 2 && address.front() == '[') address = address.substr(1, address.size() - 2);
  const bool routedElsewhere = address != request.Server;

  TStore caFile;
  if (request.Https && !request.CaFile.empty()) {
    std::string error;
    caFile = ReadCaFile(request.CaFile, error);
    if (!caFile) return Fail("Cannot read the CA file: " + error, TFailure::Certificate);
  }

  THandle connection(
      WinHttpConnect(session.get(), Wide(address).c_str(), static_cast<INTERNET_PORT>(std::stoi(port)), 0));
  if (!connection) return Fail(ErrorText(GetLastError()), TFailure::NoAnswer);
  TCall call{request.Server, caFile.get(), request.Https && (caFile || routedElsewhere), {}, false};
  TCall* context = &call;
  const std::string hostHeader =
      routedElsewhere ? "Host: " + request.Server +
                            (request.Port == (request.Https ? "443" : "80") ? "" : ":" + request.Port) + "\r\n"
                      : std::string();
  // A request handle with the call's limits, trust and context, and the given header lines.
  const auto open = [&](const std::string& method, const std::string& headers, int responseMs) -> THandle {
    THandle handle(WinHttpOpenRequest(connection.get(), Wide(method).c_str(), Wide(request.Path).c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      request.Https ? WINHTTP_FLAG_SECURE : 0));
    if (!handle) return handle;
    HINTERNET h = handle.get();
    const int remaining = RemainingMs(deadline, start);
    WinHttpSetTimeouts(h, Bounded(request.ConnectTimeoutMs, remaining), Bounded(request.ConnectTimeoutMs, remaining),
                       Bounded(request.SendTimeoutMs, remaining), Bounded(request.ReceiveTimeoutMs, remaining));
    // Until the answer's head has come; some versions wait for the TLS handshake under it alone.
    DWORD response = static_cast<DWORD>(Bounded(responseMs, remaining));
    if (response > 0) WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response, sizeof response);
    DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects);
    if (call.OwnCheck) {
      // Ours is the whole check then: WinHTTP's own would judge the name by the routed address, or
      // the issuer by the system's store alone.
      DWORD relaxed = SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      WinHttpSetOption(h, WINHTTP_OPTION_SECURITY_FLAGS, &relaxed, sizeof relaxed);
    }
    WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    if (!headers.empty() && !WinHttpAddRequestHeaders(h, Wide(headers).c_str(), static_cast<DWORD>(-1L),
                                                      WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
      return nullptr;
    return handle;
  };
  const auto pastDeadline = [&] {
    return Fail("Deadline: the call did not end within " + std::to_string(deadline) + " ms", TFailure::NotInTime);
  };
  const auto receiveTimeOut = [&] {
    return Fail("Receive time-out: no data received for " + std::to_string(request.ReceiveTimeoutMs) + " ms",
                TFailure::NotInTime);
  };
  const auto rejected = [&] {
    return Fail("The server's certificate is not trusted for " + request.Server + ": " + call.Rejected,
                TFailure::Certificate);
  };

  std::string headers;
  ForEachPiece(request.HeaderLines, "\r\n", [&](std::string_view line) { headers.append(line).append("\r\n"); });
  if (!request.ContentType.empty()) headers += "Content-Type: " + request.ContentType + "\r\n";
  headers += hostHeader;
  THandle handle;
  for (int pass = 0;; ++pass) {
    call.NewConnection = false;
    // WinHTTP cannot be stopped from the status callback once the handshake is done, so where the
    // certificate is ours to check, a HEAD of the path that carries nothing of the call (no header
    // lines, no body) sets up and verifies the connection first; the call then goes out on it.
    if (call.OwnCheck) {
      THandle preflight;
      bool answered = false;
      DWORD code = 0;
      // A kept connection the server ended as the HEAD went out fails it: the HEAD carries nothing
      // of the call, so it is sent once more, on a new connection.
      for (int attempt = 0; attempt < 2 && !answered; ++attempt) {
        preflight = open("HEAD", hostHeader, request.ConnectTimeoutMs);  // setting up the connection
        if (!preflight) return Fail(ErrorText(GetLastError()), TFailure::NotSent);
        answered = WinHttpSendRequest(preflight.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                                      reinterpret_cast<DWORD_PTR>(context)) &&
                   WinHttpReceiveResponse(preflight.get(), nullptr);
        code = answered ? 0 : GetLastError();
        if (code != ERROR_WINHTTP_INVALID_SERVER_RESPONSE && code != ERROR_WINHTTP_CONNECTION_ERROR &&
            code != ConnectionReset)
          break;
      }
      if (!call.Rejected.empty()) return rejected();
      if (!answered) {
        // A handshake that did not come in time ends as a timed-out or failed secure channel.
        const bool late = TClock::now() - start >= std::chrono::milliseconds(request.ConnectTimeoutMs);
        if (late && (TimedOut(code) || code == ERROR_WINHTTP_SECURE_CHANNEL_ERROR))
          return Fail("Connection time-out: no TLS connection within " + std::to_string(request.ConnectTimeoutMs) +
                          " ms (" + ErrorText(code) + ")",
                      TFailure::NotInTime);
        // The certificate is ours to judge here: a channel that failed is no refused certificate.
        if (code == ERROR_WINHTTP_SECURE_CHANNEL_ERROR) return Fail(ErrorText(code), TFailure::NoAnswer);
        return Fail(ErrorText(code), FailureOf(code));
      }
      // Read to its end, so the connection goes back to be kept for the call.
      char none[64];
      for (DWORD read = 1; read > 0;)
        if (!WinHttpReadData(preflight.get(), none, sizeof none, &read)) break;
    }

    handle = open(request.Method, headers, request.ReceiveTimeoutMs);
    if (!handle) return Fail(ErrorText(GetLastError()), TFailure::NotSent);
    HINTERNET h = handle.get();
    const bool post = request.Method == "POST";
    const DWORD bodySize = post ? static_cast<DWORD>(request.Body.size()) : 0;
    const bool sent = WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                         post ? const_cast<char*>(request.Body.data()) : WINHTTP_NO_REQUEST_DATA,
                                         bodySize, bodySize, reinterpret_cast<DWORD_PTR>(context));
    const DWORD sendError = sent ? 0 : GetLastError();
    // Checked again: the server may have closed the verified connection and a new one been made.
    if (!call.Rejected.empty()) return rejected();
    if (!sent || !WinHttpReceiveResponse(h, nullptr)) {
      const DWORD code = sent ? GetLastError() : sendError;
      if (deadline > 0 && TClock::now() - start >= std::chrono::milliseconds(deadline)) return pastDeadline();
      if (TimedOut(code) && sent) return receiveTimeOut();
      if (TimedOut(code) && call.OwnCheck && bodySize > 0 && request.SendTimeoutMs > 0)
        return Fail("Send time-out: no data sent for " + std::to_string(request.SendTimeoutMs) + " ms",
                    TFailure::NotInTime);
      // WinHTTP does not send a request again once it went out: it may have reached the server. An
      // idempotent one that went out on a kept connection is sent once more, on a new connection.
      const bool dropped =
          code == ERROR_WINHTTP_INVALID_SERVER_RESPONSE || (sent && code == ERROR_WINHTTP_CONNECTION_ERROR);
      if ((dropped || code == ConnectionReset) && request.Idempotent && !call.NewConnection && pass == 0) continue;
      if (dropped)
        return Fail("The connection closed after the request had gone out; it is not sent again", TFailure::NoAnswer);
      return Fail(ErrorText(code), FailureOf(code));
    }
    break;
  }
  HINTERNET h = handle.get();

  DWORD status = 0, size = sizeof status;
  WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX, &status,
                      &size, WINHTTP_NO_HEADER_INDEX);
  std::string body;
  if (request.Method != "HEAD") {
    char buffer[16384];
    for (;;) {
      if (deadline > 0 && TClock::now() - start >= std::chrono::milliseconds(deadline)) return pastDeadline();
      // Only what has come: a read for more waits until its buffer is full, past every limit.
      DWORD available = 0, read = 0;
      if (!WinHttpQueryDataAvailable(h, &available) ||
          (available > 0 && !WinHttpReadData(h, buffer, std::min<DWORD>(available, sizeof buffer), &read))) {
        const DWORD code = GetLastError();
        if (deadline > 0 && TClock::now() - start >= std::chrono::milliseconds(deadline)) return pastDeadline();
        if (TimedOut(code)) return receiveTimeOut();
        return Fail(ErrorText(code), FailureOf(code));
      }
      if (read == 0) break;
      if (read > request.MaxAnswerBytes - body.size())
        return Fail("Answer larger than " + std::to_string(request.MaxAnswerBytes) + " bytes", TFailure::TooLarge);
      body.append(buffer, read);
    }
  }
  return {static_cast<long>(status), std::move(body), {}, TFailure::None};
}

}  // namespace

TResponse Perform(const TRequest& request) noexcept {
  try {
    return Run(request);
  } catch (const std::exception& e) {
    return Fail(e.what(), TFailure::NoAnswer);
  } catch (...) {
    return Fail("Unknown HTTP client error", TFailure::NoAnswer);
  }
}

void CloseConnections() noexcept {
  std::lock_guard lock(SessionLock());
  KeptSession().reset();  // its connections close with the session, once no call holds it
}

TServiceCheck CheckService(const TRequest& asked) noexcept {
  TServiceCheck check;
  TRequest request = asked;
  request.Method = "HEAD";
  request.Body.clear();
  check.Address = RoutedAddress(request);
  if (check.Address.empty()) check.Address = request.Server + ":" + request.Port;
  const auto start = TClock::now();
  const TResponse response = Perform(request);
  check.Reached = response.Ok() || response.Failure == TFailure::Certificate;
  check.Trusted = request.Https && response.Ok();
  check.Status = response.Status;
  check.Error = response.Error;
  if (!request.Https) check.Verification = "plain HTTP: no certificate";
  else if (response.Failure == TFailure::Certificate)
    check.Verification = "NOT trusted: the certificate could not be verified";
  else if (check.Trusted)
    check.Verification = "trusted: the certificate verifies for " + request.Server +
                         (request.CaFile.empty() ? " by the system's CAs" : " by the CA file " + request.CaFile);
  else check.Verification = "not checked: no TLS handshake was completed";
  if (response.Ok()) check.RoundTripMs = std::chrono::duration<double, std::milli>(TClock::now() - start).count();
  return check;
}

}  // namespace http
