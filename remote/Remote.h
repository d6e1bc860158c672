// The seven remote endpoints of the exchange, transcription and provider identity services.
// Every call follows one pattern, driven by the endpoint's descriptor: build the request, log it
// (redacted and bounded), call the transport, turn the answer into text, log it (the same), test its
// validity and parse it. What follows from the answer (alerts, retries, what is kept) is the
// caller's. Transport failures arrive as an answer that is not valid; errors raised by the host's
// post calls are not caught here and pass to the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/json/Json.h"
#include "platform/redact/Redact.h"

namespace remote {

enum class TService { Exchange, Transcription, ProviderIdentity };

enum class TTransport {
  PostWithToken,       // the host's PostCurlWithContentType (header argument: a token)
  PostWithHeaderLine,  // the host's PostCurlWithContentTypeCustomHeader (one header line)
  Get,                 // the module's own GetCurlWithContentTypeCustomHeader
};

enum class THeader {
  ExchangeToken,     // the exchange-service token, passed as 8-bit text
  TranscriptionKey,  // "Authorization: Key " + CRV_TLX_APIKEY
  ProviderLines,     // the three provider identity lines, joined by LF CR
};

// How the answer's bytes become text.
enum class TDecoding {
  ByCodePage,  // by the code page the transport says they carry
  Utf8,        // as UTF-8, whatever code page they carry
};

// How the answer's status decides between a good and a bad answer.
enum class TStatusRule {
  Exact,        // the field is membership-tested, then compared exactly with GoodValue
  Stripped,     // membership-tested, stripped of U+0000..U+0020 at both ends, then compared exactly
  NotTested,    // no membership test: a missing field reads as "" and is compared exactly
  PresenceBad,  // only the field's presence is tested: present means bad, absent means good
};

// Which setting caps the length of the endpoint's answers (see TModuleSettings).
enum class TAnswerCap {
  Small,    // MaxAnswerBytes: a status, ids, an address
  Summary,  // MaxSummaryAnswerBytes: a whole clinical summary
};

struct TEndpoint {
  std::string_view Name;  // "getTxnID"
  TService Service;
  TTransport Transport;
  std::string_view Path;
  THeader Header;
  bool UseHttps;         // always
  bool ExchangeService;  // the host's post flag 2: set for the exchange service only
  std::chrono::milliseconds ConnectTimeout, SendTimeout, ReceiveTimeout;
  std::string_view RequestPrefix;  // empty: the request is not logged
  std::string_view ResponsePrefix;
  std::string_view DoneLine;  // logged after a good answer; empty: none
  TDecoding Decoding;
  std::string_view StatusField;
  TStatusRule StatusRule;
  std::string_view GoodValue;
  TAnswerCap AnswerCap;
};

extern const TEndpoint ProfileEndpoint, GetTxnIDEndpoint, RecorderScreenEndpoint, StopRecorderEndpoint, SummaryEndpoint,
    SummaryOrigEndpoint, AddSummaryEndpoint;

enum class TOutcome {
  Invalid,   // the answer is not one well-formed JSON value (empty, transport error, HTML page...)
  NoStatus,  // valid, but the membership-tested status field is missing
  Bad,       // valid, the status is not the endpoint's good value (or "error" is present)
  Good,
};

// One answer, as the callers read it.
struct TAnswer {
  std::string Text;  // the whole answer as Unicode (UTF-8) text, as received (the log shows it masked)
  bool Valid = false;
  json::TNode Doc;  // the parsed answer, field names matched without regard to case; null when not valid
  TOutcome Outcome = TOutcome::Invalid;
  // Why nothing came, in words the doctor can be told, when the module's own transport knows it
  // (the GET); empty otherwise. The host's posts hand their cause back in place of the answer.
  std::string Cause;
  // The token values written in the answer, learned once as it arrived, for the log lines that
  // show it or what is made of it.
  redact::TTokens Tokens;
  bool OverCap = false;  // longer than the endpoint's cap, so dropped unread (and not valid)

  bool HasField(std::string_view name) const { return Doc.Has(name); }
  // A field read as text: "" when missing or null; numbers, arrays and objects as JSON text.
  std::string Field(std::string_view name) const { return Doc[name].AsText(); }
  std::string Field(std::string_view outer, std::string_view inner) const { return Doc[outer][inner].AsText(); }
  bool Good() const { return Outcome == TOutcome::Good; }
};

// --- the calls ---------------------------------------------------------------------------------
// Each blocks (with the busy cursor) until the answer or a time-out.

// GET "profile" with the provider access token. Reads: "message" ("OK" exact), "data"."provider_id".
TAnswer Profile(const std::string& providerAccessToken);
// POST "getTxnID". Hospital name and code, the computer's IP and the digest of cid (handed over as
// 8-bit text in the system code page) come from the host. Reads: "status" ("OK" exact, not
// stripped), "message", "result"."txnID", "result"."vornal_token".
TAnswer GetTxnID(const std::string& vn, const std::string& providerId, const std::string& cid);
// POST "recorder-screen". Reads: "status" ("completed" exact), "message", "web_url".
TAnswer RecorderScreen(const std::string& tranID, const std::string& accessToken);
// POST "stop-recorder". Outcome Bad when the answer has an "error" field, whatever its value.
TAnswer StopRecorder(const std::string& tranID, const std::string& accessToken);
// POST "v2/summary" (answer decoded as UTF-8). Outcome Good on "completed"; read Field("status")
// for "in_progress". The sections: SummaryItems below.
TAnswer Summary(const std::string& tranID, const std::string& token);
// POST "summaryOrig" / "addSummary" with the summary document nested under "clientResponse".
// Reads: "status" (stripped, then "OK" exact), "message". Logs the done line on a good answer.
TAnswer SummaryOrig(const std::string& tranID, const std::string& token, const std::string& crvToken,
                    const json::TDocument& summary);
TAnswer AddSummary(const std::string& tranID, const std::string& token, const std::string& crvToken,
                   const json::TDocument& summary);

// The "summary" field of a v2/summary answer: the parsed value itself, or, when the service sent
// the list as a JSON string, that string parsed, so both read alike. Null when it is missing or
// does not parse.
json::TNode SummaryItems(const TAnswer& answer);

// --- request documents (used by the calls above; public for tests and benchmarks) ---------------
json::TDocument GetTxnIDRequest(const std::string& vn, const std::string& providerId, const std::string& cid);
// {"txn_id": tranID, "vornal_token": token}: recorder-screen, stop-recorder and v2/summary.
json::TDocument TranscriptionRequest(const std::string& tranID, const std::string& token);
// {"txnID": tranID, "vornal_token": token, "clientResponse": summary}: summaryOrig and addSummary.
json::TDocument SummaryPushRequest(const std::string& tranID, const std::string& token, json::TDocument summary);

// --- the pattern, for any endpoint ----------------------------------------------------------------
// Logs, sends and reads one call. request is null for "profile"; headerValue is the exchange token
// or the provider access token, as the endpoint's header kind needs (the key comes from the settings).
// validPart: a part of the request whose strings are valid UTF-8 already (json::Write).
TAnswer Call(const TEndpoint& endpoint, const json::TDocument* request, const std::string& headerValue = {},
             const json::TDocument* validPart = nullptr);
// The longest answer of the endpoint that is read, by the settings. The module's GET is given it
// as its cap; an answer of the host's post calls that is longer is not read (an error line, and the
// answer counts as empty).
std::size_t MaxAnswerBytes(const TEndpoint& endpoint);
// Validity, parsing and the status rule, without any call or log line (tests, benchmarks).
TAnswer ReadAnswer(const TEndpoint& endpoint, std::string text);

// --- masking and texts shared by the callers --------------------------------------------------------
// The fixed mask that stands for a token in log lines; it does not depend on the token at all.
// Log lines, alerts and dialogs are masked by the module's redaction (utils, platform/redact).
std::string MaskToken(std::string_view token);
// "พบปัญหาการเชื่อมต่อ " + title + ":" + answer, the alert text for an answer that is not valid.
std::string ConnectionProblemText(std::string_view title, std::string_view answer);

}  // namespace remote
