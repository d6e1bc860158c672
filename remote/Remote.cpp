#include "remote/Remote.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "host/ApplicationDBPackage.h"
#include "host/ApplicationSupportPackage.h"
#include "platform/http/Http.h"
#include "platform/redact/Redact.h"
#include "platform/text/Text.h"
#include "platform/ui/System.h"
#include "remote/Failure.h"
#include "utils/VornalTalvoxUtilsUnit.h"

namespace remote {

using namespace std::chrono_literals;

// clang-format off
//                                   name               service                    transport                         path                                   header                       https  exch.  time-outs                    request log prefix                 answer log prefix             done line           decoding             status    rule                      good value   answer cap
const TEndpoint ProfileEndpoint       {"profile",         TService::ProviderIdentity, TTransport::Get,                "/api/v1/services/profile",            THeader::ProviderLines,      true,  false, 10000ms, 600000ms, 600000ms, "",                                "provider profile:",          "",                 TDecoding::ByCodePage, "message", TStatusRule::Exact,       "OK",        TAnswerCap::Small};
const TEndpoint GetTxnIDEndpoint      {"getTxnID",        TService::Exchange,         TTransport::PostWithToken,      "/tlx/vornal/getTxnID",                THeader::ExchangeToken,      true,  true,  5000ms,  600000ms, 600000ms, "getTxnID request:",               "getTxnID response:",         "",                 TDecoding::ByCodePage, "status",  TStatusRule::Exact,       "OK",        TAnswerCap::Small};
const TEndpoint RecorderScreenEndpoint{"recorder-screen", TService::Transcription,    TTransport::PostWithHeaderLine, "/talvox-api/vornal/recorder-screen",  THeader::TranscriptionKey,   true,  false, 10000ms, 10000ms,  10000ms,  "recorder-screen:request:",        "recorder-screen:response:",  "",                 TDecoding::ByCodePage, "status",  TStatusRule::Exact,       "completed", TAnswerCap::Small};
const TEndpoint StopRecorderEndpoint  {"stop-recorder",   TService::Transcription,    TTransport::PostWithHeaderLine, "/talvox-api/vornal/stop-recorder",    THeader::TranscriptionKey,   true,  false, 10000ms, 10000ms,  10000ms,  "stop-recorder:request :",         "stop-recorder:reponse :",    "",                 TDecoding::ByCodePage, "error",   TStatusRule::PresenceBad, "",          TAnswerCap::Small};
const TEndpoint SummaryEndpoint       {"v2/summary",      TService::Transcription,    TTransport::PostWithHeaderLine, "/talvox-api/vornal/v2/summary",       THeader::TranscriptionKey,   true,  false, 10000ms, 10000ms,  10000ms,  "talvox-api/vornal/v2/summary:",   "response talvox summary:",   "",                 TDecoding::Utf8,       "status",  TStatusRule::NotTested,   "completed", TAnswerCap::Summary};
const TEndpoint SummaryOrigEndpoint   {"summaryOrig",     TService::Exchange,         TTransport::PostWithToken,      "/tlx/vornal/summaryOrig",             THeader::ExchangeToken,      true,  true,  5000ms,  600000ms, 600000ms, "",                                "summaryOrig response:",      "summaryOrig:done", TDecoding::ByCodePage, "status",  TStatusRule::Stripped,    "OK",        TAnswerCap::Summary};
const TEndpoint AddSummaryEndpoint    {"addSummary",      TService::Exchange,         TTransport::PostWithToken,      "/tlx/vornal/addSummary",              THeader::ExchangeToken,      true,  true,  5000ms,  600000ms, 600000ms, "",                                "addSummary response:",       "addSummary:done",  TDecoding::ByCodePage, "status",  TStatusRule::Stripped,    "OK",        TAnswerCap::Summary};
// clang-format on

namespace {

using ApplicationSupportPackage::ApplicationSupport;
namespace utils = VornalTalvoxUtilsUnit;

const std::string Port = "443";
const std::string ContentType = "application/json";
// Shared by both request builders that carry the session token, so the key is spelled the same in
// each.
constexpr std::string_view TokenField = "vornal_token";

// Where a call goes and with which header argument; a settings problem is carried as an error,
// so nothing is sent with settings of the wrong form.
struct TTarget {
  std::string Server;
  text::TRawByteString Header;
  // When this is not empty the other two fields may be half filled and must not be used; Send
  // checks it first.
  std::string Error;
};

// Both switches sit inside the try, so wrong settings met while choosing the server and a bad
// value met while building the header end the same way, as text in Error. Other exception types
// pass through to the caller.
TTarget Target(const TEndpoint& e, const std::string& headerValue) {
  TTarget t;
  try {
    switch (e.Service) {
      case TService::Exchange:
        utils::ModuleSettings();  // settings of the wrong form stop this call too
        t.Server = utils::carivoUrl;
        break;
      case TService::Transcription: t.Server = utils::ModuleSettings().TranscriptionHost; break;
      case TService::ProviderIdentity: t.Server = utils::ModuleSettings().ProviderHost; break;
    }
    switch (e.Header) {
      case THeader::ExchangeToken:
        // Registered before the header is built, so that log lines written from here on can mask
        // the value.
        redact::Remember(headerValue);
        t.Header = text::ToAnsi(headerValue);
        break;
      case THeader::TranscriptionKey:
        redact::Remember(utils::CRV_TLX_APIKEY);
        t.Header = text::ToAnsi("Authorization: Key " + utils::CRV_TLX_APIKEY);
        break;
      case THeader::ProviderLines: {
        const auto& s = utils::ModuleSettings();
        redact::Remember(headerValue);
        redact::Remember(s.ProviderSecretKey);
        // An unset id or key stops the call here, before a header line with a blank value could be
        // built.
        if (s.ProviderClientId.empty() || s.ProviderSecretKey.empty())
          throw std::invalid_argument(
              "Module settings: ProviderClientId and ProviderSecretKey must be set for the provider profile");
        // The lines travel as one text: a line break (or other control byte) in the token would
        // add headers of its own.
        if (std::any_of(headerValue.begin(), headerValue.end(), [](unsigned char c) { return c < 0x20; }))
          throw std::invalid_argument(
              "The provider access token holds a control character; the profile request "
              "was not sent");
        // Joined by LF CR, nothing after the last line; the GET sends each line as one header.
        t.Header = text::ToAnsi("Authorization: Bearer " + headerValue + "\n\r" + "client-id: " + s.ProviderClientId +
                                "\n\r" + "secret-key: " + s.ProviderSecretKey);
        break;
      }
    }
  } catch (const std::invalid_argument& error) {
    // The message is only carried here; Send writes it to the error log.
    t.Error = error.what();
  }
  return t;
}

// The host contract takes time-outs as whole milliseconds.
int Ms(std::chrono::milliseconds d) { return static_cast<int>(d.count()); }

text::TRawByteString Send(const TEndpoint& e, const std::string& body, const std::string& headerValue,
                          std::size_t maxAnswerBytes, std::string& cause) {
  const TTarget t = Target(e, headerValue);
  if (!t.Error.empty()) {
    utils::LogError(t.Error);
    cause = NotSentForSettingsText(e);
    return {};
  }
  const std::string path(e.Path);
  vcl::TBusyCursor busy;
  switch (e.Transport) {
    case TTransport::PostWithToken:
      return ApplicationSupport().PostCurlWithContentType(t.Server, Port, path, body, t.Header, ContentType, e.UseHttps,
                                                          e.ExchangeService, Ms(e.ConnectTimeout), Ms(e.SendTimeout),
                                                          Ms(e.ReceiveTimeout));
    case TTransport::PostWithHeaderLine:
      return ApplicationSupport().PostCurlWithContentTypeCustomHeader(
          t.Server, Port, path, body, t.Header, ContentType, e.UseHttps, e.ExchangeService, Ms(e.ConnectTimeout),
          Ms(e.SendTimeout), Ms(e.ReceiveTimeout));
    case TTransport::Get:
      return utils::GetCurlWithContentTypeCustomHeader(t.Server, Port, path, t.Header, text::ToAnsi(ContentType),
                                                       e.UseHttps, Ms(e.ConnectTimeout), Ms(e.SendTimeout),
                                                       Ms(e.ReceiveTimeout), maxAnswerBytes, &cause);
  }
  return {};
}

// What an answer is when it is not text at all (empty when it is): compressed (the services are
// never asked for that), or bytes no text holds (NUL and other control bytes throughout: UTF-16,
// binary).
std::string CompressedText(const TEndpoint& e) { return "คำตอบจาก " + ServiceHost(e) + " เป็นข้อมูลบีบอัดที่ระบบอ่านไม่ได้"; }
std::string NotUtf8Text(const TEndpoint& e) { return "คำตอบจาก " + ServiceHost(e) + " ไม่ใช่ข้อความ UTF-8 ที่ระบบอ่านได้"; }

std::string NotText(std::string_view b) {
  if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0x1f && static_cast<unsigned char>(b[1]) == 0x8b)
    return "compressed (gzip)";
  // A stray control byte is shown as text is (an alert shows a NUL as a replacement character);
  // as many as in UTF-16 or binary data, where every other byte may be one, are not.
  const auto controls = std::count_if(b.begin(), b.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 && u != '\t' && u != '\n' && u != '\r';
  });
  return static_cast<std::size_t>(controls) * 8 > b.size() ? "not text (control bytes: UTF-16 or binary)"
                                                           : std::string();
}

// Validity comes first, so an unparsed answer is Invalid under each rule, even PresenceBad, where
// a missing "error" would otherwise look Good.
TOutcome Judge(const TEndpoint& e, const TAnswer& a) {
  if (!a.Valid) return TOutcome::Invalid;
  const bool has = a.HasField(e.StatusField);
  switch (e.StatusRule) {
    case TStatusRule::PresenceBad: return has ? TOutcome::Bad : TOutcome::Good;
    case TStatusRule::NotTested: break;
    case TStatusRule::Exact:
    case TStatusRule::Stripped:
      if (!has) return TOutcome::NoStatus;
      break;
  }
  // Kept in a named variable because compared is a view and needs the text to live until the
  // comparison. The comparison is case-sensitive: "ok" against "OK" gives Bad.
  std::string status = a.Field(e.StatusField);
  const std::string_view compared = e.StatusRule == TStatusRule::Stripped ? text::Trim(status) : status;
  return compared == e.GoodValue ? TOutcome::Good : TOutcome::Bad;
}

}  // namespace

std::string MaskToken(std::string_view) { return std::string(redact::Mark); }

// Plain joining with no space after the colon; an empty answer leaves the text ending in the
// colon.
std::string ConnectionProblemText(std::string_view title, std::string_view answer) {
  return "พบปัญหาการเชื่อมต่อ " + std::string(title) + ":" + std::string(answer);
}

// Starts from default settings and switches to the loaded ones if they can be read. Settings of
// the wrong form therefore do not throw here, and Call goes on to Send, which reports them.
std::size_t MaxAnswerBytes(const TEndpoint& endpoint) {
  const utils::TModuleSettings defaults;
  const utils::TModuleSettings* settings = &defaults;
  try {
    settings = &utils::ModuleSettings();
  } catch (const std::invalid_argument&) {  // nothing is sent with such settings; the defaults hold
  }
  switch (endpoint.AnswerCap) {
    case TAnswerCap::Small: return settings->MaxAnswerBytes;
    case TAnswerCap::Summary: return settings->MaxSummaryAnswerBytes;
  }
  return defaults.MaxAnswerBytes;
}

namespace {

// The answer of its text, parsed already or (when parsed is empty) parsed here.
TAnswer Read(const TEndpoint& endpoint, std::string text, std::optional<json::TNode> parsed) {
  // The text is moved into the answer first and parsed from there, because the parameter is no
  // longer usable after the move. Judge has to run last, as it reads Valid and Doc.
  TAnswer a;
  a.Text = std::move(text);
  if (!parsed) parsed = json::Parse(a.Text);
  if (parsed) {
    a.Valid = true;
    a.Doc = std::move(*parsed);
  }
  a.Outcome = Judge(endpoint, a);
  return a;
}

}  // namespace

TAnswer ReadAnswer(const TEndpoint& endpoint, std::string text) { return Read(endpoint, std::move(text), {}); }

TAnswer Call(const TEndpoint& endpoint, const json::TDocument* request, const std::string& headerValue,
             const json::TDocument* validPart) {
  const std::string body = request ? json::Write(*request, validPart) : std::string();
  // The log lines pass the module's redaction and bound (utils): tokens, secrets and page
  // addresses' queries masked, a long request or answer cut after its first part.
  if (!endpoint.RequestPrefix.empty()) utils::LogMessage(std::string(endpoint.RequestPrefix) + body);
  const std::size_t maxAnswerBytes = MaxAnswerBytes(endpoint);
  std::string cause;
  text::TRawByteString raw = Send(endpoint, body, headerValue, maxAnswerBytes, cause);
  bool overCap = false;
  if (raw.Bytes.size() > maxAnswerBytes) {  // the host's posts have no cap of their own
    utils::LogError(std::string(endpoint.Name) + ": the answer of " + std::to_string(raw.Bytes.size()) +
                    " bytes is longer than the " + std::to_string(maxAnswerBytes) +
                    " bytes allowed for it, so it is not read");
    raw.Bytes.clear();
    overCap = true;
    if (cause.empty()) cause = http::FailureText(http::TFailure::TooLarge, ServiceHost(endpoint));
  } else if (const std::string why = NotText(raw.Bytes); !why.empty()) {
    // The doctor is told what it is, never shown its bytes.
    utils::LogError(std::string(endpoint.Name) + ": the answer of " + std::to_string(raw.Bytes.size()) + " bytes is " +
                    why + ", so it is not read");
    raw.Bytes.clear();
    cause = why.starts_with("compressed") ? CompressedText(endpoint) : NotUtf8Text(endpoint);
  }
  // UTF-8 that is broken: read with replacement characters (a summary's text survives a stray
  // byte), but an answer that is no JSON even so is named as what it is, not shown.
  const auto notUtf8 = [&] { return text::ValidUtf8Length(raw.Bytes) != raw.Bytes.size(); };
  bool brokenUtf8 = false;
  std::string answerText;
  std::optional<json::TNode> parsed;
  if (endpoint.Decoding == TDecoding::Utf8) {
    // Bytes that parse are valid UTF-8 throughout (JSON is ASCII outside its strings), so a large
    // answer is read once; only one that does not parse is decoded, and then parsed as decoded.
    parsed = json::Parse(raw.Bytes);
    if (parsed) answerText = std::move(raw.Bytes);
    // Bytes that are not UTF-8 but come with another code page (a host whose HTTP layer answers
    // in the system's code page) are read by that code page rather than turned into U+FFFD.
    else if ((brokenUtf8 = notUtf8()) && raw.CodePage != text::CodePageUtf8 && text::IsSupportedCodePage(raw.CodePage))
      answerText = text::ToUnicode(raw);
    else answerText = text::DecodeUtf8(std::move(raw.Bytes));
  } else {
    brokenUtf8 = raw.CodePage == text::CodePageUtf8 && notUtf8();
    answerText = text::ToUnicode(raw);
  }
  raw = {};
  redact::TTokens tokens = redact::LearnTokens(answerText);
  utils::LogMessage(std::string(endpoint.ResponsePrefix) + answerText, tokens);
  TAnswer answer = Read(endpoint, std::move(answerText), std::move(parsed));
  if (brokenUtf8 && !answer.Valid) {
    utils::LogError(std::string(endpoint.Name) + ": the answer is not UTF-8 text, so it is not shown");
    answer.Text.clear();
    cause = NotUtf8Text(endpoint);
  }
  answer.Cause = std::move(cause);
  answer.Tokens = std::move(tokens);
  answer.OverCap = overCap;
  if (answer.Good() && !endpoint.DoneLine.empty()) utils::LogMessage(std::string(endpoint.DoneLine));
  return answer;
}

// --- request documents --------------------------------------------------------------------------------

json::TDocument GetTxnIDRequest(const std::string& vn, const std::string& providerId, const std::string& cid) {
  auto& db = ApplicationDBPackage::ApplicationDB();
  json::TDocument client = json::TDocument::object();
  client["hospital_name"] = db.fhospitalname();
  client["hospital_code"] = db.fhospitalcode();
  client["account_activated"] = true;
  client["account_suspended"] = false;
  // The request carries a digest of cid, not cid itself. The conversion to 8-bit text comes first
  // because a digest depends on the exact bytes.
  client["cid_hash"] = ApplicationSupport().EncryptCIDMD5CRCPHR(text::ToAnsi(cid));
  client["client_ip"] = db.FComputerIPAddress();
  client["provider_id"] = providerId;
  json::TDocument request = json::TDocument::object();
  // client is moved from here, so fields must be added to it above this line.
  request["client"] = std::move(client);
  request["vn"] = vn;
  request["workbench"] = "doctor";
  request["moduleName"] = "tlx";
  return request;
}

// The token is registered before it enters the document, because the endpoints using this request
// have a request prefix and Call logs their body.
json::TDocument TranscriptionRequest(const std::string& tranID, const std::string& token) {
  redact::Remember(token);
  json::TDocument request = json::TDocument::object();
  request["txn_id"] = tranID;
  request[TokenField] = token;
  return request;
}

// The transaction key is "txnID" here but "txn_id" in TranscriptionRequest; the two builders are
// not interchangeable.
json::TDocument SummaryPushRequest(const std::string& tranID, const std::string& token, json::TDocument summary) {
  redact::Remember(token);
  json::TDocument request = json::TDocument::object();
  request["txnID"] = tranID;
  request[TokenField] = token;
  request["clientResponse"] = std::move(summary);
  return request;
}

// --- the seven calls ----------------------------------------------------------------------------------

TAnswer Profile(const std::string& providerAccessToken) { return Call(ProfileEndpoint, nullptr, providerAccessToken); }

TAnswer GetTxnID(const std::string& vn, const std::string& providerId, const std::string& cid) {
  const auto request = GetTxnIDRequest(vn, providerId, cid);
  return Call(GetTxnIDEndpoint, &request);  // the exchange-service token is always empty
}

// The token travels in the body. No header value is passed, since Target builds this endpoint's
// header from the configured key.
TAnswer RecorderScreen(const std::string& tranID, const std::string& accessToken) {
  const auto request = TranscriptionRequest(tranID, accessToken);
  return Call(RecorderScreenEndpoint, &request);
}

// Good means no more than a parsed answer without an "error" field; an empty answer is still
// Invalid.
TAnswer StopRecorder(const std::string& tranID, const std::string& accessToken) {
  const auto request = TranscriptionRequest(tranID, accessToken);
  return Call(StopRecorderEndpoint, &request);
}

TAnswer Summary(const std::string& tranID, const std::string& token) {
  const auto request = TranscriptionRequest(tranID, token);
  return Call(SummaryEndpoint, &request);
}

// Two different tokens are involved: token goes into the body and crvToken into the header. Both
// are strings, so swapping them would compile. The summary is copied into the request, leaving the
// caller's document unchanged.
TAnswer SummaryOrig(const std::string& tranID, const std::string& token, const std::string& crvToken,
                    const json::TDocument& summary) {
  const auto request = SummaryPushRequest(tranID, token, summary);
  return Call(SummaryOrigEndpoint, &request, crvToken);
}

TAnswer AddSummary(const std::string& tranID, const std::string& token, const std::string& crvToken,
                   const json::TDocument& summary) {
  const auto request = SummaryPushRequest(tranID, token, summary);
  return Call(AddSummaryEndpoint, &request, crvToken);
}

// A "summary" of [1,2] is returned as it stands, while the string "[1,2]" is parsed into the same
// list.
json::TNode SummaryItems(const TAnswer& answer) {
  json::TNode summary = answer.Doc["summary"];
  if (!summary.IsString()) return summary;  // the list itself, already parsed with the answer
  // Unwraps one level only: a string that itself holds a JSON string comes back as a string, not a
  // list.
  auto items = json::Parse(summary.AsText());
  return items ? *items : json::TNode();
}

}  // namespace remote
