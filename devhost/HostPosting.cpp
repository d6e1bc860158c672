// The reference host's posts: the module's two post calls and the doctor's sign-in at the provider
// identity service, each recorded in the account with its secrets masked.
#include "devhost/ReferenceHost.h"

#include <algorithm>
#include <string_view>

#include <nlohmann/json.hpp>

#include "devhost/Secrets.h"
#include "platform/http/Http.h"
#include "platform/json/Json.h"
#include "platform/redact/Redact.h"
#include "platform/ui/System.h"

namespace devhost {

namespace {

// A control byte (CR and LF among them) in a header value would smuggle in other headers or cut it short.
bool HoldsControlByte(std::string_view s) {
  // The parameter has to be an unsigned char: as a signed one, a UTF-8 byte such as 0xE0 would be
  // -32, below 0x20, and ordinary non-English text would be refused. A tab (0x09) counts as a
  // control byte, 0x7F does not.
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20; });
}

// A post made off the user-interface thread on a desktop, so its windows stay painted while a
// slow service answers.
http::TResponse PerformAside(const http::TRequest& r) {
  http::TResponse answer;
  vcl::RunAside([&] { answer = http::Perform(r); });
  return answer;
}

}  // namespace

// One post as the two public calls hand it to Post. It is filled by position in braces, so the
// order of the fields matters. The reference fields point at the caller's arguments and hold only
// while that call runs; the two header texts are built on the way and so are owned here.
struct TReferenceHost::TPostCall {
  const char* Transport;
  const std::string &Server, &Port, &Path, &Body;
  std::string HeaderLine;   // the one request header sent; empty: none
  std::string HeaderShown;  // the header argument as the account shows it
  const std::string& ContentType;
  // Flag2 goes into the account's record; Post sets nothing on the request from it.
  bool UseHttps, Flag2;
  int ConnectTimeoutMs, SendTimeoutMs, ReceiveTimeoutMs;
};

// --- sign-in ---------------------------------------------------------------------------------

// A sign-in answer holds a message and a token.
constexpr std::size_t SignInMaxAnswerBytes = 64u * 1024u;

bool TReferenceHost::SignIn(const std::string& userName, const std::string& password, TSignInError& error) {
  const TProviderSignIn& s = FOptions.SignIn;
  error = {};
  redact::Remember(password);  // the desktop asks for it
  const auto fail = [&](std::string said, std::string cause) {
    error = {std::move(said), std::move(cause)};
    SignInErrors.push_back(error.Cause);
    LogError("Provider ID sign-in: " + error.Cause);
    return false;
  };
  if (userName.empty() || password.empty())
    return fail("กรุณากรอกชื่อผู้ใช้และรหัสผ่าน", "no provider user name and password are given");
  const std::string notSet = "ยังไม่ได้ตั้งค่าการเข้าสู่ระบบ Provider ID ให้ครบ กรุณาแจ้งผู้ดูแลระบบ";
  if (s.ClientId.empty() || s.SecretKey.empty())
    return fail(notSet, "the provider client id and secret key are not set");
  if (HoldsControlByte(s.ClientId) || HoldsControlByte(s.SecretKey))
    return fail(notSet, "the provider client settings hold a control character");

  nlohmann::ordered_json request{{"username", userName}, {"password", password}};
  http::TRequest r = http::RoutedRequest(FOptions.Post, "POST", s.Host, s.Port, s.Path);
  r.Body = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  r.HeaderLines = "client-id: " + s.ClientId + "\nsecret-key: " + s.SecretKey;
  r.ContentType = "application/json";
  r.ConnectTimeoutMs = r.SendTimeoutMs = r.ReceiveTimeoutMs = 10000;
  r.MaxAnswerBytes = SignInMaxAnswerBytes;
  const http::TResponse answer = Transport ? Transport(r) : PerformAside(r);
  Posts.push_back({"ProviderSignIn", s.Host, s.Port, s.Path, "client-id, secret-key: " + std::string(SecretMask),
                   r.ContentType, true, false, r.ConnectTimeoutMs, r.SendTimeoutMs, r.ReceiveTimeoutMs,
                   MaskJsonSecrets(r.Body, FOptions.AccountTextMaxBytes), answer.Status, answer.Error,
                   answer.Body.size(), PlatformNow()});
  if (OnPostAnswered) OnPostAnswered(Posts.back(), r.Body, answer.Body);

  // Read as the module reads its answers: strictly, in one pass, field names in any letter case.
  const json::TNode doc = json::Parse(answer.Body).value_or(json::TNode());
  const auto text = [&](const char* field) { return doc[field].IsString() ? doc[field].AsText() : std::string(); };
  const std::string service = "the provider identity service (" + s.Host + ")";
  switch (answer.Failure) {
    case http::TFailure::None: break;
    case http::TFailure::Certificate:
      return fail(http::FailureText(answer.Failure, s.Host) + " จึงเข้าสู่ระบบไม่ได้ กรุณาแจ้งผู้ดูแลระบบ",
                  "the certificate of " + service + " is not trusted: " + answer.Error);
    case http::TFailure::NotInTime:
      return fail(http::FailureText(answer.Failure, s.Host) + " กรุณาลองเข้าสู่ระบบอีกครั้ง",
                  service + " did not answer in time: " + answer.Error);
    default:
      return fail(http::FailureText(answer.Failure, s.Host) +
                      " กรุณาตรวจสอบการเชื่อมต่อเครือข่ายแล้วลองอีกครั้ง หากยังไม่ได้ กรุณาแจ้งผู้ดูแลระบบ",
                  service + " cannot be reached: " + answer.Error);
  }
  if (text("message") != "OK" || text("access_token").empty())
    return fail("เข้าสู่ระบบไม่สำเร็จ กรุณาตรวจสอบชื่อผู้ใช้และรหัสผ่านแล้วลองอีกครั้ง",
                "the provider identity service refused the sign-in" +
                    (text("message").empty() ? std::string() : ": " + text("message")));
  FProviderToken = text("access_token");
  redact::Remember(FProviderToken);
  LogMessage("Provider ID sign-in: " + userName + " signed in");
  return true;
}

bool TReferenceHost::DoCheckAndShowProviderIDLogin() {
  if (OnProviderLogin) return OnProviderLogin(*this) && !FProviderToken.empty();
  TSignInError error;
  return SignIn(FOptions.SignIn.UserName, FOptions.SignIn.Password, error);
}

// --- the module's posts ---------------------------------------------------------------------

text::TRawByteString TReferenceHost::PostCurlWithContentType(const std::string& server, const std::string& port,
                                                             const std::string& path, const std::string& body,
                                                             const text::TRawByteString& token,
                                                             const std::string& contentType, bool useHttps, bool flag2,
                                                             int connectTimeoutMs, int sendTimeoutMs,
                                                             int receiveTimeoutMs) {
  // A token, when there is one, goes out as a bearer credential.
  const std::string tokenText = text::ToUnicode(token);
  redact::Remember(tokenText);
  const std::string header = tokenText.empty() ? std::string() : "Authorization: Bearer " + tokenText;
  // The header to send and the header to show are neighbours of the same type. Swapped, they would
  // still compile, but would send the mask and put the token in the account.
  return Post({"PostCurlWithContentType", server, port, path, body, header,
               tokenText.empty() ? std::string() : std::string(SecretMask), contentType, useHttps, flag2,
               connectTimeoutMs, sendTimeoutMs, receiveTimeoutMs});
}

text::TRawByteString TReferenceHost::PostCurlWithContentTypeCustomHeader(
    const std::string& server, const std::string& port, const std::string& path, const std::string& body,
    const text::TRawByteString& headerLine, const std::string& contentType, bool useHttps, bool flag2,
    int connectTimeoutMs, int sendTimeoutMs, int receiveTimeoutMs) {
  // The caller supplies the whole header line, name included, so it is sent as it stands and the
  // account gets what MaskHeaderLine makes of it.
  const std::string header = text::ToUnicode(headerLine);
  return Post({"PostCurlWithContentTypeCustomHeader", server, port, path, body, header, MaskHeaderLine(header),
               contentType, useHttps, flag2, connectTimeoutMs, sendTimeoutMs, receiveTimeoutMs});
}

text::TRawByteString TReferenceHost::Post(const TPostCall& call) {
  const std::uint64_t number = Posts.Recorded();
  Posts.push_back(TPostRecord{call.Transport,
                              call.Server,
                              call.Port,
                              call.Path,
                              call.HeaderShown,
                              call.ContentType,
                              call.UseHttps,
                              call.Flag2,
                              call.ConnectTimeoutMs,
                              call.SendTimeoutMs,
                              call.ReceiveTimeoutMs,
                              MaskJsonSecrets(call.Body, FOptions.AccountTextMaxBytes),
                              0,
                              {},
                              0,
                              PlatformNow()});
  const std::string target =
      std::string(call.UseHttps ? "https://" : "http://") + call.Server + ":" + call.Port + call.Path;
  // The header argument is one header: a line break in it would smuggle in others.
  if (HoldsControlByte(call.HeaderLine)) {
    const std::string why = "the header argument holds a control character; nothing was sent";
    Posts.back().Error = why;
    LogError("post to " + target + " refused: " + why);
    return {http::FailureText(http::TFailure::NotSent, call.Server), text::CodePageUtf8};
  }
  http::TRequest r = http::RoutedRequest(FOptions.Post, "POST", call.Server, call.Port, call.Path);
  r.Https = call.UseHttps;
  r.Body = call.Body;
  r.HeaderLines = call.HeaderLine;
  r.ContentType = call.ContentType;
  r.ConnectTimeoutMs = call.ConnectTimeoutMs;
  r.SendTimeoutMs = call.SendTimeoutMs;
  r.ReceiveTimeoutMs = call.ReceiveTimeoutMs;
  http::TResponse answer = Transport ? Transport(r) : PerformAside(r);
  // Were other posts recorded meanwhile (a desktop's windows stay live) and this one let go, there
  // is no record to complete.
  if (TPostRecord* done = Posts.Numbered(number)) {
    done->Status = answer.Status;
    done->Error = answer.Error;
    done->AnswerBytes = answer.Body.size();
    if (OnPostAnswered) OnPostAnswered(*done, call.Body, answer.Body);
  }
  if (!answer.Ok()) {
    // A failed post hands back a short text naming the cause (never valid JSON), which the
    // module's connection-problem alert shows.
    LogError("post to " + target + " failed: " + answer.Error);
    return {http::FailureText(answer.Failure, call.Server), text::CodePageUtf8};
  }
  return {std::move(answer.Body), text::CodePageUtf8};
}

}  // namespace devhost
