#include "ServiceBehaviour.h"

#include "Crypto.h"
#include "Error.h"
#include "Strings.h"
#include "Journal.h"
#include "RecorderPage.h"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <map>

namespace sandbox {

using json = nlohmann::ordered_json;

namespace {

// A check that refused the call: the HTTP status and the reason given in the endpoint's failure form.
struct Refused {
  int status;
  std::string message;
};

constexpr std::array kSectionKeys = {"cc", "hpi", "diag", "note"};
const char* const kDefaultFailure = "ระบบขัดข้องชั่วคราว กรุณาลองใหม่อีกครั้ง";

json requireJsonBody(const httplib::Request& req, std::size_t maxBytes = kMaxJsonBody) {
  const std::string type = lower(req.get_header_value("Content-Type"));
  if (!type.starts_with("application/json")) throw Refused{415, "Content-Type must be application/json"};
  if (req.body.size() > maxBytes) throw Refused{413, "request body is too large"};
  auto doc = parseJson(req.body);
  if (!doc) throw Refused{400, "request body is not valid JSON"};
  if (!doc->is_object()) throw Refused{400, "request body must be a JSON object"};
  return *doc;
}

std::string requireText(const json& obj, const std::string& key, const std::string& where = "") {
  const std::string name = where.empty() ? key : where + "." + key;
  if (!obj.contains(key)) throw Refused{400, "missing field \"" + name + "\""};
  if (!obj[key].is_string()) throw Refused{400, "field \"" + name + "\" must be a string"};
  return obj[key].get<std::string>();
}

bool requireBool(const json& obj, const std::string& key, const std::string& where) {
  if (!obj.contains(key)) throw Refused{400, "missing field \"" + where + "." + key + "\""};
  if (!obj[key].is_boolean()) throw Refused{400, "field \"" + where + "." + key + "\" must be true or false"};
  return obj[key].get<bool>();
}

// {"summary": [{"cc": "..."}, ...]}: one-field objects with text values, known keys in order.
void checkSummaryDocument(const json& doc, bool allFour) {
  if (!doc.is_object()) throw Refused{400, "field \"clientResponse\" must be a JSON object"};
  if (!doc.contains("summary") || !doc["summary"].is_array())
    throw Refused{400, "field \"clientResponse.summary\" must be an array"};
  int last = -1;
  for (const auto& item : doc["summary"]) {
    if (!item.is_object() || item.size() != 1 || !item.begin().value().is_string())
      throw Refused{400, "each item of \"clientResponse.summary\" must be one field holding text"};
    const auto key = item.begin().key();
    const auto it = std::find(kSectionKeys.begin(), kSectionKeys.end(), key);
    if (it == kSectionKeys.end()) throw Refused{400, "unknown section \"" + key + "\" in \"clientResponse.summary\""};
    const int index = static_cast<int>(it - kSectionKeys.begin());
    if (index <= last) throw Refused{400, "sections of \"clientResponse.summary\" must come as cc, hpi, diag, note"};
    last = index;
  }
  if (allFour && doc["summary"].size() != kSectionKeys.size())
    throw Refused{400, "\"clientResponse.summary\" must hold all four sections"};
}

const std::string kHtmlError =
    "<!DOCTYPE html>\n<html><head><title>{S}</title></head><body>\n<center><h1>{S}</h1></center>\n"
    "<hr><center>gateway</center>\n</body></html>\n";

std::string statusLine(int status) {
  static const std::map<int, const char*> reasons = {
      {400, "Bad Request"}, {401, "Unauthorized"},        {403, "Forbidden"},
      {404, "Not Found"},   {429, "Too Many Requests"},   {500, "Internal Server Error"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  const auto it = reasons.find(status);
  return std::to_string(status) + " " + (it == reasons.end() ? "Error" : it->second);
}

std::string fill(std::string text, const std::string& value) {
  for (auto pos = text.find("{S}"); pos != std::string::npos; pos = text.find("{S}", pos + value.size()))
    text.replace(pos, 3, value);
  return text;
}

Reply scenarioReply(Endpoint e, const Answer& a) {
  const std::string message = a.message.value_or(kDefaultFailure);
  switch (a.kind) {
    case AnswerKind::FailingStatus: return jsonReply(a.httpStatus.value_or(200), failureBody(e, message, a.status));
    case AnswerKind::NoStatus: {
      const bool messageIsStatus = e == Endpoint::Profile || e == Endpoint::Signin;
      return jsonReply(a.httpStatus.value_or(200), {{messageIsStatus ? "detail" : "message", message}});
    }
    case AnswerKind::EmptyBody: return {a.httpStatus.value_or(200), "application/json; charset=utf-8", ""};
    case AnswerKind::HtmlError: {
      const int status = a.httpStatus.value_or(502);
      return {status, "text/html; charset=utf-8", fill(kHtmlError, statusLine(status))};
    }
    case AnswerKind::NonJson:
      return {a.httpStatus.value_or(200), "text/plain; charset=utf-8",
              a.text.value_or("Service temporarily unavailable, please try again later")};
    case AnswerKind::HttpError:
      return jsonReply(*a.httpStatus, a.body.value_or(failureBody(e, a.message.value_or(statusLine(*a.httpStatus)))));
    case AnswerKind::Json: return jsonReply(a.httpStatus.value_or(200), *a.body);
    case AnswerKind::Raw:
      return {a.httpStatus.value_or(200), a.contentType.value_or("text/plain; charset=utf-8"), *a.text};
    case AnswerKind::Normal:
    case AnswerKind::Delay: break;
  }
  return {};
}

}  // namespace

Reply jsonReply(int status, const json& body) {
  Reply r;
  r.status = status;
  r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return r;
}

json failureBody(Endpoint e, const std::string& message, const std::optional<std::string>& status) {
  switch (e) {
    case Endpoint::StopRecorder: return {{"error", message}};
    case Endpoint::Profile:
    case Endpoint::Signin: return {{"message", message}};
    default: return {{"status", status.value_or("error")}, {"message", message}};
  }
}

Services::Services(Store& store, Scenario scenario, CredentialOverrides overrides, std::string publicBase)
    : store_(store), overrides_(std::move(overrides)), publicBase_(std::move(publicBase)) {
  setScenario(std::move(scenario));
}

void Services::setScenario(Scenario scenario) {
  Credentials& c = scenario.credentials;
  if (overrides_.transcriptionKey) c.transcriptionKey = *overrides_.transcriptionKey;
  if (overrides_.clientId) c.clientId = *overrides_.clientId;
  if (overrides_.secretKey) c.secretKey = *overrides_.secretKey;
  try {
    validate(c);
  } catch (const SandboxError& e) {
    throw SandboxError("scenario \"" + scenario.name + "\": " + e.what());
  }
  std::lock_guard lock(mutex_);
  scenario_ = std::move(scenario);
  queue_.reset(scenario_.answers);
}

void Services::setPublicBase(std::string base) {
  std::lock_guard lock(mutex_);
  publicBase_ = std::move(base);
}

json Services::scenarioInfo() {
  std::lock_guard lock(mutex_);
  json doc = scenario_.document;
  if (doc.contains("credentials") && doc["credentials"].is_object())
    for (auto& [_, v] : doc["credentials"].items()) v = mask(v.is_string() ? v.get<std::string>() : "x");
  if (doc.contains("users") && doc["users"].is_array())
    for (auto& u : doc["users"])
      if (u.is_object() && u.contains("password")) u["password"] = mask("x");
  return {{"name", scenario_.name},
          {"description", scenario_.description},
          {"pending_answers", queue_.pending()},
          {"document", doc}};
}

Reply Services::handle(Endpoint e, const httplib::Request& req) {
  Answer a;
  {
    std::lock_guard lock(mutex_);
    a = queue_.next(e);
  }
  const bool served = a.kind == AnswerKind::Normal || a.kind == AnswerKind::Delay;
  Reply r = served ? normal(e, req) : scenarioReply(e, a);
  if (!served) r.outcome = "scenario answer";
  if (r.answer == "normal") r.answer = nameOf(a.kind);
  r.delayMs = a.delayMs;
  r.trickleMs = a.trickleMs;
  r.trickleBytes = a.trickleBytes;
  applyScenarioTouches(a, req, r);
  return r;
}

// A scenario's extra fields laid over the answer, and its placeholders filled with the call's secrets.
void Services::applyScenarioTouches(const Answer& a, const httplib::Request& req, Reply& r) {
  const bool placeholders = a.extra || a.kind == AnswerKind::Json || a.kind == AnswerKind::Raw;
  if (!placeholders) return;
  if (a.extra) {
    json doc = json::parse(r.body, nullptr, false);
    if (doc.is_object()) {
      doc.merge_patch(*a.extra);
      r.body = doc.dump(-1, ' ', false, json::error_handler_t::replace);
    }
  }
  PlaceholderValues v;
  {
    std::lock_guard lock(mutex_);
    v.transcriptionKey = scenario_.credentials.transcriptionKey;
    v.providerSecretKey = scenario_.credentials.secretKey;
  }
  // The session token the call carries, else the one its answer issues.
  const json body = json::parse(req.body, nullptr, false);
  const json answer = json::parse(r.body, nullptr, false);
  if (body.is_object() && body.contains("vornal_token") && body["vornal_token"].is_string())
    v.vornalToken = body["vornal_token"];
  else if (answer.is_object() && answer.contains("result") && answer["result"].is_object() &&
           answer["result"].contains("vornal_token") && answer["result"]["vornal_token"].is_string())
    v.vornalToken = answer["result"]["vornal_token"];
  const std::string auth = req.get_header_value("Authorization");
  if (lower(auth).starts_with("bearer ")) v.providerToken = auth.substr(7);
  else if (answer.is_object() && answer.contains("access_token") && answer["access_token"].is_string())
    v.providerToken = answer["access_token"];
  r.body = fillPlaceholders(r.body, v);
}

Reply Services::normal(Endpoint e, const httplib::Request& req) {
  try {
    std::lock_guard lock(mutex_);
    switch (e) {
      case Endpoint::GetTxnID: return getTxnID(req);
      case Endpoint::SummaryOrig:
      case Endpoint::AddSummary: return storeSummary(e, req);
      case Endpoint::RecorderScreen: return recorderScreen(req);
      case Endpoint::StopRecorder: return stopRecorder(req);
      case Endpoint::Summary: return summary(req);
      case Endpoint::Profile: return profile(req);
      case Endpoint::Signin: return signin(req);
    }
    throw Refused{404, "unknown endpoint"};
  } catch (const Refused& refused) {
    Reply r = jsonReply(refused.status, failureBody(e, refused.message));
    r.answer = "error";
    r.outcome = refused.message;
    return r;
  }
}

void Services::checkKey(const httplib::Request& req) const {
  if (!req.has_header("Authorization")) throw Refused{401, "missing Authorization header"};
  const std::string value = req.get_header_value("Authorization");
  const auto space = value.find(' ');
  if (space == std::string::npos || lower(value.substr(0, space)) != "key")
    throw Refused{401, "Authorization must be \"Key <API key>\""};
  if (!sameSecret(value.substr(space + 1), scenario_.credentials.transcriptionKey))
    throw Refused{401, "invalid API key"};
}

void Services::checkClient(const httplib::Request& req) const {
  if (!req.has_header("client-id") || !req.has_header("secret-key"))
    throw Refused{401, "missing client-id or secret-key header"};
  // Both are compared before deciding, so the answer does not tell which one was wrong.
  const bool idOk = sameSecret(req.get_header_value("client-id"), scenario_.credentials.clientId);
  const bool keyOk = sameSecret(req.get_header_value("secret-key"), scenario_.credentials.secretKey);
  if (!idOk || !keyOk) throw Refused{401, "invalid client credentials"};
}

Transaction Services::txnOf(const json& body, const char* idField) {
  const std::string id = requireText(body, idField);
  const std::string token = requireText(body, "vornal_token");
  if (id.empty()) throw Refused{400, std::string("field \"") + idField + "\" is empty"};
  auto t = store_.transaction(id);
  // One answer for an unknown id and a wrong token, so ids cannot be probed.
  if (!t || !sameSecret(sha256Hex(token), t->tokenHash))
    throw Refused{403, std::string(idField) + " and vornal_token do not belong together"};
  return *t;
}

std::string Services::webUrl(const Transaction& t) const {
  return publicBase_ + "/recorder/" + t.id + "?t=" + t.pageToken;
}

Reply Services::getTxnID(const httplib::Request& req) {
  const json body = requireJsonBody(req);
  if (!body.contains("client") || !body["client"].is_object()) throw Refused{400, "field \"client\" must be an object"};
  const json& client = body["client"];
  for (const char* key : {"hospital_name", "hospital_code", "cid_hash", "client_ip", "provider_id"})
    requireText(client, key, "client");
  const bool activated = requireBool(client, "account_activated", "client");
  const bool suspended = requireBool(client, "account_suspended", "client");
  if (requireText(client, "hospital_code", "client").empty())
    throw Refused{400, "field \"client.hospital_code\" is empty"};
  const std::string vn = requireText(body, "vn");
  if (vn.empty()) throw Refused{400, "field \"vn\" is empty"};
  if (requireText(body, "workbench") != "doctor") throw Refused{400, "field \"workbench\" must be \"doctor\""};
  if (requireText(body, "moduleName") != "tlx") throw Refused{400, "field \"moduleName\" must be \"tlx\""};
  if (!activated || suspended) throw Refused{403, "the hospital account is not active"};

  const std::string token = randomToken();
  Transaction t;
  t.id = randomUuid();
  t.tokenHash = sha256Hex(token);
  t.pageToken = randomToken(24);
  t.vn = vn;
  t.client = client;
  t.createdAt = t.updatedAt = nowIso();
  store_.addTransaction(t);
  return jsonReply(200,
                   {{"status", "OK"}, {"message", "success"}, {"result", {{"txnID", t.id}, {"vornal_token", token}}}});
}

Reply Services::recorderScreen(const httplib::Request& req) {
  checkKey(req);
  Transaction t = txnOf(requireJsonBody(req), "txn_id");
  if (t.state != TxnState::Issued && t.state != TxnState::Recording)
    throw Refused{409, std::string("the recording of this transaction is already ") + toString(t.state)};
  t.state = TxnState::Recording;
  store_.updateProgress(t);
  return jsonReply(200, {{"status", "completed"}, {"message", "success"}, {"web_url", webUrl(t)}});
}

Reply Services::stopRecorder(const httplib::Request& req) {
  checkKey(req);
  Transaction t = txnOf(requireJsonBody(req), "txn_id");
  if (t.state == TxnState::Issued) throw Refused{409, "the recording has not started"};
  if (t.state != TxnState::Recording) throw Refused{409, "the recording is already stopped"};
  t.state = TxnState::Stopped;
  store_.updateProgress(t);
  return jsonReply(200, {{"status", "stopped"}, {"message", "recording stopped"}, {"txn_id", t.id}});
}

Reply Services::summary(const httplib::Request& req) {
  checkKey(req);
  Transaction t = txnOf(requireJsonBody(req), "txn_id");
  switch (t.state) {
    case TxnState::Issued:
    case TxnState::Recording: throw Refused{409, "the recording has not been stopped"};
    case TxnState::Completed: return {200, "application/json; charset=utf-8", t.summary};
    case TxnState::Stopped:
    case TxnState::Summarising: break;
  }
  // The summary is made from the whole recording: while the page is still sending its last chunk
  // the answer is "in_progress", and the scenario's count of such answers has not begun.
  if (pageStillSending(t.id)) {
    t.state = TxnState::Summarising;
    store_.updateProgress(t);
    Reply r = jsonReply(200, {{"status", "in_progress"}, {"message", "กำลังรับเสียงส่วนสุดท้าย"}, {"txn_id", t.id}});
    r.outcome = "waiting for the recording page's final chunk";
    return r;
  }
  ++t.summaryPolls;
  if (t.summaryPolls <= scenario_.summary.inProgress) {
    t.state = TxnState::Summarising;
    store_.updateProgress(t);
    return jsonReply(200, {{"status", "in_progress"}, {"message", "กำลังสรุปผลการตรวจ"}, {"txn_id", t.id}});
  }
  const json& sections = scenario_.summary.sections;
  const json answer = {{"status", "completed"},
                       {"message", "success"},
                       {"txn_id", t.id},
                       {"summary", scenario_.summary.asString ? json(sections.dump()) : sections}};
  t.state = TxnState::Completed;
  t.summary = answer.dump();
  store_.updateProgress(t);
  return {200, "application/json; charset=utf-8", t.summary};
}

Reply Services::storeSummary(Endpoint e, const httplib::Request& req) {
  const json body = requireJsonBody(req, kMaxSummaryBody);
  Transaction t = txnOf(body, "txnID");
  if (!body.contains("clientResponse")) throw Refused{400, "missing field \"clientResponse\""};
  checkSummaryDocument(body["clientResponse"], e == Endpoint::SummaryOrig);
  if (t.state != TxnState::Completed) throw Refused{409, "no summary has been made for this transaction yet"};
  store_.addSummary(t.id, std::string(nameOf(e)), body["clientResponse"]);
  return jsonReply(200, {{"status", "OK"}, {"message", "saved"}});
}

Reply Services::profile(const httplib::Request& req) {
  checkClient(req);
  const std::string auth = req.get_header_value("Authorization");
  const auto space = auth.find(' ');
  if (space == std::string::npos || lower(auth.substr(0, space)) != "bearer" || space + 1 == auth.size())
    throw Refused{401, "missing bearer token"};
  const auto session = store_.providerSession(sha256Hex(auth.substr(space + 1)));
  if (!session) throw Refused{401, "invalid or expired access token"};
  for (const auto& u : scenario_.users)
    if (u.username == session->username) return jsonReply(200, {{"message", "OK"}, {"data", u.profile}});
  throw Refused{401, "the signed-in user is no longer known"};
}

Reply Services::signin(const httplib::Request& req) {
  checkClient(req);
  const json body = requireJsonBody(req);
  const std::string username = requireText(body, "username");
  const std::string password = requireText(body, "password");
  const User* found = nullptr;
  for (const auto& u : scenario_.users)
    if (u.username == username) found = &u;
  // The password is compared even for an unknown user, so timing does not tell which names exist.
  const bool passwordOk = sameSecret(password, found ? found->password : std::string("\x01"));
  if (!found || !passwordOk) throw Refused{401, "invalid username or password"};
  const std::string token = randomToken();
  store_.addProviderSession(sha256Hex(token), username);
  return jsonReply(200, {{"message", "OK"}, {"access_token", token}});
}

std::optional<Transaction> Services::pageTxn(const std::string& txnId, const std::string& pageToken) {
  auto t = store_.transaction(txnId);
  if (!t || t->pageToken.empty() || !sameSecret(pageToken, t->pageToken)) return std::nullopt;
  return t;
}

Reply Services::recorderPage(const std::string& txnId, const std::string& pageToken) {
  std::lock_guard lock(mutex_);
  Reply r;
  r.contentType = "text/html; charset=utf-8";
  if (!pageTxn(txnId, pageToken)) {
    r.status = 403;
    r.body = recorderErrorHtml("ลิงก์บันทึกเสียงไม่ถูกต้องหรือหมดอายุ");
    r.answer = "error";
    r.outcome = "unknown transaction or page token";
    return r;
  }
  r.body = recorderPageHtml();
  return r;
}

Reply Services::recorderState(const std::string& txnId, const std::string& pageToken) {
  std::lock_guard lock(mutex_);
  const auto t = pageTxn(txnId, pageToken);
  if (!t) {
    Reply r = jsonReply(403, {{"error", "unknown transaction or page token"}});
    r.answer = "error";
    r.outcome = "unknown transaction or page token";
    return r;
  }
  pageSeen(t->id);
  return jsonReply(200, {{"state", toString(t->state)}, {"audio_bytes", store_.audioStats(t->id).bytes}});
}

Reply Services::recorderPainted(const std::string& txnId, const std::string& pageToken) {
  std::lock_guard lock(mutex_);
  if (!pageTxn(txnId, pageToken)) {
    Reply r = jsonReply(403, {{"error", "unknown transaction or page token"}});
    r.answer = "error";
    r.outcome = "unknown transaction or page token";
    return r;
  }
  return jsonReply(200, {{"status", "ok"}});
}

Reply Services::uploadAudio(const std::string& txnId, const std::string& pageToken, const std::string& seqText,
                            bool final, const std::string& mime, const std::string& data) {
  auto refuse = [](int status, const std::string& why) {
    Reply r = jsonReply(status, {{"error", why}});
    r.answer = "error";
    r.outcome = why;
    return r;
  };
  int seq = -1;
  const auto [end, ec] = std::from_chars(seqText.data(), seqText.data() + seqText.size(), seq);
  if (ec != std::errc() || end != seqText.data() + seqText.size() || seq < 0 || seq > 10'000'000)
    return refuse(400, "seq must be a whole number");
  if (!lower(mime).starts_with("audio/")) return refuse(415, "Content-Type must be an audio type");
  std::lock_guard lock(mutex_);
  const auto t = pageTxn(txnId, pageToken);
  if (!t) return refuse(403, "unknown transaction or page token");
  if (t->state == TxnState::Issued || t->state == TxnState::Completed)
    return refuse(409, std::string("the transaction is ") + toString(t->state) + "; no audio is taken");
  // The page's final chunk ends the recording; that chunk sent again still replaces itself.
  if (const AudioStats before = store_.audioStats(t->id); before.final && seq > before.finalSeq)
    return refuse(409, "chunk " + std::to_string(seq) + " comes after the final chunk " +
                           std::to_string(before.finalSeq) + "; no audio is taken after it");
  store_.putAudioChunk(t->id, seq, mime, data, final);
  const AudioStats stats = store_.audioStats(t->id);
  return jsonReply(200, {{"ok", true}, {"audio_bytes", stats.bytes}, {"chunks", stats.chunks}});
}

json Services::info(const Transaction& t) {
  const AudioStats a = store_.audioStats(t.id);
  json summaries = json::array();
  for (const auto& s : store_.summaries(t.id))
    summaries.push_back(
        {{"endpoint", s.endpoint}, {"client_response", s.clientResponse}, {"received_at", s.receivedAt}});
  return {{"txn_id", t.id},
          {"vn", t.vn},
          {"state", toString(t.state)},
          {"client", t.client},
          {"summary_polls", t.summaryPolls},
          {"web_url", t.state == TxnState::Issued ? "" : webUrl(t)},
          {"audio", {{"bytes", a.bytes}, {"chunks", a.chunks}, {"final", a.final}, {"mime", a.mime}}},
          {"delivered_summary", parseJson(t.summary).value_or(json())},
          {"summaries", summaries},
          {"created_at", t.createdAt},
          {"updated_at", t.updatedAt}};
}

json Services::transactionsInfo() {
  std::lock_guard lock(mutex_);
  json out = json::array();
  for (const auto& t : store_.transactions()) out.push_back(info(t));
  return out;
}

std::optional<json> Services::transactionInfo(const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto t = store_.transaction(id);
  if (!t) return std::nullopt;
  return info(*t);
}

std::optional<std::string> Services::audio(const std::string& id, std::string& mime) {
  std::lock_guard lock(mutex_);
  if (!store_.transaction(id)) return std::nullopt;
  mime = store_.audioStats(id).mime;
  return store_.audio(id);
}

json Services::summariesInfo() {
  std::lock_guard lock(mutex_);
  json out = json::array();
  for (const auto& s : store_.summaries())
    out.push_back({{"id", s.id},
                   {"txn_id", s.txnId},
                   {"endpoint", s.endpoint},
                   {"client_response", s.clientResponse},
                   {"received_at", s.receivedAt}});
  return out;
}

// How long a page may stay silent and still count as sending: it asks for its state twice a second.
constexpr auto kPageGone = std::chrono::seconds(3);

void Services::pageSeen(const std::string& txnId) { pageSeenAt_[txnId] = std::chrono::steady_clock::now(); }

bool Services::pageStillSending(const std::string& txnId) {
  const auto seen = pageSeenAt_.find(txnId);
  if (seen == pageSeenAt_.end()) return false;
  if (store_.audioStats(txnId).final || std::chrono::steady_clock::now() - seen->second > kPageGone) {
    pageSeenAt_.erase(seen);
    return false;
  }
  return true;
}

void Services::reset() {
  std::lock_guard lock(mutex_);
  pageSeenAt_.clear();
  store_.clear();
  queue_.reset(scenario_.answers);
}

}  // namespace sandbox
