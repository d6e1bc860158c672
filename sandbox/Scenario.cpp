/*
 * Reads scenario documents, checks them and deals out the answers they prescribe. A scenario comes
 * by name, by file path or as a posted document, and each way ends in fromDocument(), which merges
 * the "extends" chain, refuses unknown fields and turns the rest into typed values; mistakes are
 * thrown as SandboxError naming the scenario and the place. AnswerQueue then hands out each
 * endpoint's answers in order and keeps count of repeats. Apart from that, the code fills
 * placeholders in answer texts and offers parseJson(), a JSON reader with limits on depth and
 * size.
 */
#include "Scenario.h"

#include "Error.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

namespace sandbox {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Serves both directions, nameOf() and endpointNamed(), and gives the keys allowed under
// "endpoints". An endpoint without a row here shows as "?" and cannot be given answers; the array
// size has to grow with the rows.
constexpr std::array<std::pair<Endpoint, std::string_view>, 8> kEndpointNames = {{
    {Endpoint::GetTxnID, "getTxnID"},
    {Endpoint::SummaryOrig, "summaryOrig"},
    {Endpoint::AddSummary, "addSummary"},
    {Endpoint::RecorderScreen, "recorder-screen"},
    {Endpoint::StopRecorder, "stop-recorder"},
    {Endpoint::Summary, "v2/summary"},
    {Endpoint::Profile, "profile"},
    {Endpoint::Signin, "signin"},
}};

// The names a scenario may give as "kind"; the error for an unknown kind lists them in this order.
constexpr std::array<std::pair<AnswerKind, std::string_view>, 10> kKindNames = {{
    {AnswerKind::Normal, "normal"},
    {AnswerKind::Delay, "delay"},
    {AnswerKind::FailingStatus, "failing_status"},
    {AnswerKind::NoStatus, "no_status"},
    {AnswerKind::EmptyBody, "empty_body"},
    {AnswerKind::HtmlError, "html_error"},
    {AnswerKind::NonJson, "non_json"},
    {AnswerKind::HttpError, "http_error"},
    {AnswerKind::Json, "json"},
    {AnswerKind::Raw, "raw"},
}};

// A chain of 8 parents still loads; if the eighth extends another one, it is refused.
constexpr int kMaxExtendsDepth = 8;
// Both limits hold for parseJson() only, not for scenario files. The 65th nested container is
// refused.
constexpr int kMaxJsonDepth = 64;
// 1,048,576 values, with each object and array counted as one and member names not counted.
constexpr std::size_t kMaxJsonValues = 1u << 20;

// Being noreturn, it may stand at the end of a function that has to return a value, as in
// kindNamed().
[[noreturn]] void bad(const std::string& origin, const std::string& what) {
  throw SandboxError("bad scenario " + origin + ": " + what);
}

// Makes a misspelt field fail the load; otherwise it would be ignored and the scenario would
// quietly behave differently.
void onlyKeys(const json& obj, std::initializer_list<std::string_view> allowed, const std::string& origin,
              const std::string& where) {
  for (const auto& [key, _] : obj.items())
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
      bad(origin, "unknown field \"" + key + "\" in " + where);
}

// An absent field and an empty one both give "", so callers that need a value test for empty.
std::string textField(const json& obj, const char* key, const std::string& origin, const std::string& where) {
  if (!obj.contains(key)) return {};
  if (!obj[key].is_string()) bad(origin, where + "." + key + " must be a string");
  return obj[key].get<std::string>();
}

std::optional<std::string> optText(const json& obj, const char* key, const std::string& origin,
                                   const std::string& where) {
  // Keeps absent apart from empty: an answer may set "status" to "" on purpose, which differs from
  // not setting it.
  if (!obj.contains(key)) return std::nullopt;
  return textField(obj, key, origin, where);
}

// The key must be present, because reading a missing one from a const object is undefined; callers
// test contains() first or know it is there.
int intField(const json& obj, const char* key, int min, int max, const std::string& origin, const std::string& where) {
  const json& v = obj[key];
  // Compared as 64 bits before narrowing to int, so a huge number is refused instead of wrapping
  // into the range. Unsigned values past the signed range turn negative and fail too, as the
  // callers' minimum is 0 or more. 1.0 is not an integer here.
  if (!v.is_number_integer() || v.get<std::int64_t>() < min || v.get<std::int64_t>() > max)
    bad(origin,
        where + "." + key + " must be a whole number from " + std::to_string(min) + " to " + std::to_string(max));
  return v.get<int>();
}

AnswerKind kindNamed(const std::string& name, const std::string& origin, const std::string& where) {
  for (const auto& [k, n] : kKindNames)
    if (n == name) return k;
  // Reached only when no name matched.
  std::string known;
  for (const auto& [_, n] : kKindNames) known += (known.empty() ? "" : ", ") + std::string(n);
  bad(origin, where + ": unknown kind \"" + name + "\" (known: " + known + ")");
}

// Checks in three steps: the shape of each field, then the placeholders, then what the chosen kind
// cannot do without.
Answer readAnswer(const json& a, const std::string& origin, const std::string& where) {
  if (!a.is_object()) bad(origin, where + " must be an object");
  onlyKeys(a,
           {"kind", "delay_ms", "http_status", "status", "message", "body", "text", "content_type", "times", "extra",
            "trickle_ms", "trickle_bytes"},
           origin, where);
  Answer ans;
  // Asked for separately, so that a missing kind is not reported as an unknown kind "".
  if (!a.contains("kind")) bad(origin, where + " needs a \"kind\"");
  ans.kind = kindNamed(textField(a, "kind", origin, where), origin, where);
  if (a.contains("delay_ms")) ans.delayMs = intField(a, "delay_ms", 0, 3'600'000, origin, where);
  if (a.contains("http_status")) ans.httpStatus = intField(a, "http_status", 100, 599, origin, where);
  ans.status = optText(a, "status", origin, where);
  ans.message = optText(a, "message", origin, where);
  ans.text = optText(a, "text", origin, where);
  ans.contentType = optText(a, "content_type", origin, where);
  if (a.contains("body")) ans.body = a["body"];
  if (a.contains("times")) {
    // Inside the program 0 means without end, and AnswerQueue::next() relies on that. A written 0
    // is refused by the minimum of 1, so "always" is the one way to get it.
    if (a["times"] == "always") ans.times = 0;
    else ans.times = intField(a, "times", 1, 1'000'000, origin, where);
  }
  if (a.contains("extra")) {
    if (!a["extra"].is_object()) bad(origin, where + ".extra must be an object of fields");
    ans.extra = a["extra"];
  }
  if (a.contains("trickle_ms")) ans.trickleMs = intField(a, "trickle_ms", 1, 600'000, origin, where);
  if (a.contains("trickle_bytes")) ans.trickleBytes = intField(a, "trickle_bytes", 1, 1 << 20, origin, where);
  try {
    // Checking the dumped text reaches placeholders at any depth, in member names as well as
    // values.
    if (ans.extra) checkPlaceholders(ans.extra->dump(), where + ".extra");
    if (ans.body) checkPlaceholders(ans.body->dump(), where + ".body");
    if (ans.text) checkPlaceholders(*ans.text, where + ".text");
  } catch (const SandboxError& e) {
    // Thrown again to put the scenario's name in front of the message.
    bad(origin, e.what());
  }
  // These checks come last because they look at several fields together.
  if (ans.kind == AnswerKind::Delay && !a.contains("delay_ms"))
    bad(origin, where + ": kind \"delay\" needs \"delay_ms\"");
  if (ans.kind == AnswerKind::HttpError && !ans.httpStatus)
    bad(origin, where + ": kind \"http_error\" needs \"http_status\"");
  if (ans.kind == AnswerKind::Json && !ans.body) bad(origin, where + ": kind \"json\" needs \"body\"");
  if (ans.kind == AnswerKind::Raw && !ans.text) bad(origin, where + ": kind \"raw\" needs \"text\"");
  return ans;
}

// Missing fields become empty strings and formats are not looked at; that is the work of
// validate().
Credentials readCredentials(const json& c, const std::string& origin) {
  if (!c.is_object()) bad(origin, "\"credentials\" must be an object");
  onlyKeys(c, {"transcription_key", "provider_client_id", "provider_secret_key"}, origin, "credentials");
  return {textField(c, "transcription_key", origin, "credentials"),
          textField(c, "provider_client_id", origin, "credentials"),
          textField(c, "provider_secret_key", origin, "credentials")};
}

std::vector<User> readUsers(const json& users, const std::string& origin) {
  if (!users.is_array()) bad(origin, "\"users\" must be an array");
  std::vector<User> out;
  for (std::size_t i = 0; i < users.size(); ++i) {
    const std::string where = "users[" + std::to_string(i) + "]";
    const json& u = users[i];
    if (!u.is_object()) bad(origin, where + " must be an object");
    onlyKeys(u, {"username", "password", "profile"}, origin, where);
    // A missing profile becomes an empty object, which then fails the provider_id check below and
    // so gets the same message as an incomplete one.
    User user{textField(u, "username", origin, where), textField(u, "password", origin, where),
              u.value("profile", json::object())};
    // textField() gives "" for a missing field, so this covers both missing and empty.
    if (user.username.empty() || user.password.empty()) bad(origin, where + " needs a username and a password");
    if (!user.profile.is_object() || !user.profile.contains("provider_id") || !user.profile["provider_id"].is_string())
      bad(origin, where + ".profile must be an object with a string \"provider_id\"");
    out.push_back(std::move(user));
  }
  return out;
}

SummarySettings readSummary(const json& s, const std::string& origin) {
  if (!s.is_object()) bad(origin, "\"summary\" must be an object");
  onlyKeys(s, {"in_progress", "as_string", "sections"}, origin, "summary");
  SummarySettings out;
  if (s.contains("in_progress")) out.inProgress = intField(s, "in_progress", 0, 100'000, origin, "summary");
  if (s.contains("as_string")) {
    if (!s["as_string"].is_boolean()) bad(origin, "summary.as_string must be true or false");
    out.asString = s["as_string"].get<bool>();
  }
  // Without sections the list is empty, which is allowed; an empty object inside the list is not.
  out.sections = s.value("sections", json::array());
  if (!out.sections.is_array()) bad(origin, "summary.sections must be an array");
  for (const auto& item : out.sections)
    if (!item.is_object() || item.empty()) bad(origin, "summary.sections must hold objects such as {\"cc\": \"...\"}");
  return out;
}

bool isFileReference(const std::string& s) {
  // "slow.json" and "dir/slow" are files, "slow" is a name. ".json" alone has just 5 characters
  // and counts as a name, which isValidName() then refuses for its leading dot.
  return s.find('/') != std::string::npos || (s.size() > 5 && s.ends_with(".json"));
}

// Names select a file in the scenarios folder, so they may hold nothing that leaves it.
bool isValidName(const std::string& name) {
  // From 1 to 100 characters, beginning with a letter or digit. A slash is not among them, and two
  // dots in a row are refused separately because single dots are allowed.
  static const std::regex re("[A-Za-z0-9][A-Za-z0-9._-]{0,99}");
  return std::regex_match(name, re) && name.find("..") == std::string::npos;
}

// Uses the library's throwing parser, unlike parseJson(), because its message tells the author of
// a file where the mistake is.
json readFile(const fs::path& path, const std::string& origin) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw SandboxError("cannot read scenario " + origin + " (" + path.string() + ")");
  std::ostringstream ss;
  ss << in.rdbuf();
  try {
    return json::parse(ss.str());
  } catch (const json::parse_error& e) {
    // "[json.exception.parse_error.101] parse error at line 1, ..." without the library's tag
    const std::string what = e.what();
    const auto tag = what.find("] ");
    bad(origin, "not valid JSON: " + (tag == std::string::npos ? what : what.substr(tag + 2)));
  }
}

constexpr std::string_view kOpen = "{{", kClose = "}}";

// "name|form" -> the value in that form; nullopt for an unknown name or form.
std::optional<std::string> placeholder(std::string_view spec, const PlaceholderValues& v) {
  // "vornal_token|upper" splits into the name "vornal_token" and the form "upper". Without a bar,
  // or with nothing after it, the form is empty and the value is used unchanged.
  const auto bar = spec.find('|');
  const std::string_view name = spec.substr(0, bar), form = bar == std::string_view::npos ? "" : spec.substr(bar + 1);
  const std::string* value = name == "vornal_token"          ? &v.vornalToken
                             : name == "transcription_key"   ? &v.transcriptionKey
                             : name == "provider_secret_key" ? &v.providerSecretKey
                             : name == "provider_token"      ? &v.providerToken
                                                             : nullptr;
  // Whether a spec is known depends on its name and form, not on the value: an empty value still
  // gives a result. checkPlaceholders() builds on this.
  if (!value) return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  if (form.empty()) return *value;
  if (form == "upper" || form == "lower") {
    for (const char c : *value)
      out += static_cast<char>(form == "upper" ? std::toupper(static_cast<unsigned char>(c))
                                               : std::tolower(static_cast<unsigned char>(c)));
    return out;
  }
  if (form == "json_escaped" || form == "percent") {
    for (const char c : *value) {
      // A char may be negative, and shifted as such it would index outside the digit table.
      const auto b = static_cast<unsigned char>(c);
      out += form == "percent" ? "%" : "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace

// Goes through the text once and never looks into what it has inserted, so a value that contains
// "{{" itself is not expanded again.
std::string fillPlaceholders(std::string_view text, const PlaceholderValues& values) {
  std::string out;
  for (std::size_t i = 0;;) {
    const auto open = text.find(kOpen, i);
    // Without an opening there is no search for an end. An opening that is never closed is copied
    // as plain text with all that follows.
    const auto close = open == std::string_view::npos ? open : text.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) {
      out.append(text.substr(i));
      return out;
    }
    out.append(text.substr(i, open - i));
    // In "a{{vornal_token}}b" the opening is at 1 and the end at 15, so the spec is the 12
    // characters from 3 on, and the search goes on at 17 with "b".
    const std::string_view spec = text.substr(open + kOpen.size(), close - open - kOpen.size());
    // An unknown spec is copied with its braces, so text that only looks like a placeholder
    // survives.
    if (auto value = placeholder(spec, values)) out += *value;
    else out.append(text.substr(open, close + kClose.size() - open));
    i = close + kClose.size();
  }
}

// Has to scan just as fillPlaceholders() does, or a scenario could pass the check and still be
// sent with a placeholder left in it.
void checkPlaceholders(std::string_view text, const std::string& where) {
  for (std::size_t i = 0;;) {
    const auto open = text.find(kOpen, i);
    const auto close = open == std::string_view::npos ? open : text.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) return;
    const std::string_view spec = text.substr(open + kOpen.size(), close - open - kOpen.size());
    // Empty values will do, as only the name and form are tested.
    if (!placeholder(spec, PlaceholderValues{}))
      throw SandboxError(where + ": unknown placeholder {{" + std::string(spec) +
                         "}} (names: vornal_token, transcription_key, provider_secret_key, provider_token; "
                         "forms: upper, lower, json_escaped, percent)");
    i = close + kClose.size();
  }
}

std::string_view nameOf(Endpoint e) {
  for (const auto& [k, n] : kEndpointNames)
    if (k == e) return n;
  return "?";
}

std::optional<Endpoint> endpointNamed(std::string_view name) {
  for (const auto& [k, n] : kEndpointNames)
    if (n == name) return k;
  return std::nullopt;
}

std::string_view nameOf(AnswerKind k) {
  for (const auto& [kind, n] : kKindNames)
    if (kind == k) return n;
  return "?";
}

void validate(const Credentials& c) {
  // regex_match() compares the whole string, so longer text that merely contains a valid id is
  // refused. Both patterns are static because compiling them is costly.
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  static const std::regex secret("[A-Za-z0-9]{32}");
  if (c.transcriptionKey.empty()) throw SandboxError("the transcription key is not set");
  if (!std::regex_match(c.clientId, uuid))
    throw SandboxError("the provider client id must be a lower-case UUID (8-4-4-4-12 hex digits)");
  if (!std::regex_match(c.secretKey, secret))
    throw SandboxError("the provider secret key must be 32 letters and digits");
}

ScenarioLibrary::ScenarioLibrary(fs::path dir) : dir_(std::move(dir)) {}

// Returns the document with its parents already merged in. It calls resolve(), which calls back
// here for the parent one level deeper.
json ScenarioLibrary::readNamed(const std::string& name, int depth) const {
  // Has to come before the path is put together, since the name may stem from a request or from
  // "extends".
  if (!isValidName(name)) throw SandboxError("bad scenario name \"" + name + "\" (letters, digits, . _ - only)");
  const fs::path file = dir_ / (name + ".json");
  if (!fs::is_regular_file(file)) {
    std::string known;
    for (const auto& n : names()) known += (known.empty() ? "" : ", ") + n;
    throw SandboxError("unknown scenario \"" + name + "\"" + (known.empty() ? "" : " (known: " + known + ")"));
  }
  json doc = readFile(file, "\"" + name + "\"");
  if (!doc.is_object()) bad("\"" + name + "\"", "the document must be a JSON object");
  // The file name stands in for a missing name.
  if (!doc.contains("name")) doc["name"] = name;
  return resolve(std::move(doc), "\"" + name + "\"", depth);
}

// The parent is the base and the document is laid over it, so the nearest document wins at every
// level.
json ScenarioLibrary::resolve(json doc, const std::string& origin, int depth) const {
  if (!doc.is_object()) bad(origin, "the document must be a JSON object");
  if (!doc.contains("extends")) return doc;
  if (!doc["extends"].is_string()) bad(origin, "\"extends\" must be a scenario name");
  // Cycles are not looked for as such; two scenarios that extend each other simply run into this
  // limit.
  if (depth >= kMaxExtendsDepth)
    bad(origin, "\"extends\" goes deeper than " + std::to_string(kMaxExtendsDepth) + " levels (a cycle?)");
  const std::string parentName = doc["extends"].get<std::string>();
  // Left in, it would be merged into the result, and fromDocument() would refuse it as an unknown
  // field.
  doc.erase("extends");
  json merged = readNamed(parentName, depth + 1);
  // Name and description belong to the parent itself; without this, a child that gives none would
  // appear under its parent's.
  merged.erase("name");
  merged.erase("description");
  // Objects are merged member by member, a null removes the parent's member, and anything else
  // replaces it whole: a child with one user has one user, even if the parent lists three.
  merged.merge_patch(doc);
  return merged;
}

Scenario ScenarioLibrary::fromDocument(const json& input, const std::string& fallbackName) const {
  const std::string origin = "\"" + (input.is_object() ? input.value("name", fallbackName) : fallbackName) + "\"";
  // A document that comes through named() has no "extends" left and passes unchanged; a posted one
  // or one read by path is merged here.
  json doc = resolve(input, origin, 0);
  onlyKeys(doc, {"name", "description", "credentials", "users", "summary", "endpoints"}, origin, "the scenario");

  Scenario s;
  s.name = textField(doc, "name", origin, "scenario");
  if (s.name.empty()) s.name = fallbackName;
  s.description = textField(doc, "description", origin, "scenario");
  s.credentials = readCredentials(doc.value("credentials", json::object()), origin);
  s.users = readUsers(doc.value("users", json::array()), origin);
  s.summary = readSummary(doc.value("summary", json::object()), origin);
  const json endpoints = doc.value("endpoints", json::object());
  if (!endpoints.is_object()) bad(origin, "\"endpoints\" must be an object");
  for (const auto& [name, list] : endpoints.items()) {
    const auto ep = endpointNamed(name);
    if (!ep) {
      std::string known;
      for (const auto& [_, n] : kEndpointNames) known += (known.empty() ? "" : ", ") + std::string(n);
      bad(origin, "unknown endpoint \"" + name + "\" (known: " + known + ")");
    }
    // A single answer may be written without the list around it. An empty list adds nothing, so
    // the endpoint behaves as if it were not mentioned.
    const json answers = list.is_array() ? list : json::array({list});
    for (std::size_t i = 0; i < answers.size(); ++i)
      s.answers[*ep].push_back(readAnswer(answers[i], origin, "endpoints." + name + "[" + std::to_string(i) + "]"));
  }
  // Moved out last, since the steps above read from it. It is the merged document, not the one
  // that came in.
  s.document = std::move(doc);
  return s;
}

Scenario ScenarioLibrary::named(const std::string& name) const { return fromDocument(readNamed(name, 0), name); }

Scenario ScenarioLibrary::load(const std::string& nameOrPath) const {
  // Only names are held to the folder and its naming rule. A path may point anywhere, but its
  // "extends" is still looked up in the folder.
  if (!isFileReference(nameOrPath)) return named(nameOrPath);
  const fs::path path(nameOrPath);
  const std::string stem = path.stem().string();
  json doc = readFile(path, "file " + path.string());
  // "/tmp/slow.json" without a name of its own is called "slow".
  if (doc.is_object() && !doc.contains("name")) doc["name"] = stem;
  return fromDocument(doc, stem);
}

std::vector<std::string> ScenarioLibrary::names() const {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code a missing folder gives an empty list instead of an exception. Files whose
  // names readNamed() would refuse are left out.
  for (const auto& entry : fs::directory_iterator(dir_, ec))
    if (entry.path().extension() == ".json" && isValidName(entry.path().stem().string()))
      out.push_back(entry.path().stem().string());
  // Directory order is not defined; sorting keeps listings and error texts the same from run to
  // run.
  std::sort(out.begin(), out.end());
  return out;
}

// Copies the answers, so counting down repeats leaves the scenario itself as it was loaded.
void AnswerQueue::reset(const std::map<Endpoint, std::vector<Answer>>& answers) {
  queues_.clear();
  for (const auto& [ep, list] : answers) queues_[ep].assign(list.begin(), list.end());
}

// Changes the queue without a lock of its own, so callers on several threads have to take turns.
Answer AnswerQueue::next(Endpoint e) {
  auto it = queues_.find(e);
  // An endpoint without answers, or with all of them used up, gets a default-built Answer.
  if (it == queues_.end() || it->second.empty()) return {};
  auto& q = it->second;
  // Copied before the entry is counted down or removed. The copy carries the count from before
  // this use.
  Answer a = q.front();
  // An answer with 3 times is served at 3, 2 and 1 and then dropped. One with 0 matches neither
  // branch and stays in front, so entries behind it are never reached.
  if (q.front().times == 1) q.pop_front();
  else if (q.front().times > 1) --q.front().times;
  return a;
}

// Shows what is still to come: used-up answers are gone and the counts are those left.
json AnswerQueue::pending() const {
  json out = json::object();
  for (const auto& [ep, q] : queues_) {
    if (q.empty()) continue;
    json list = json::array();
    for (const auto& a : q)
      list.push_back({{"kind", nameOf(a.kind)}, {"times", a.times == 0 ? json("always") : json(a.times)}});
    out[std::string(nameOf(ep))] = std::move(list);
  }
  return out;
}

namespace {

// Builds a document in one pass, refusing it past the depth and value limits. Members are appended
// in the order they come without a look for an earlier one of the same name (the ordered map's own
// insertion looks, which makes a wide object quadratic); lookups then find the first.
class DocumentBuilder final : public nlohmann::json_sax<json> {
public:
  // A false from one of these callbacks makes the parser stop, and parseJson() then returns
  // nothing.
  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool key(string_t& name) override {
    // Seen as its underlying vector, the object takes the new member without the name comparison.
    auto& members = static_cast<json::object_t::Container&>(open_.back()->get_ref<json::object_t&>());
    members.emplace_back(std::move(name), nullptr);
    // The value comes right after its name, and until then nothing else is added to this object,
    // so the pointer is still good when place() uses it.
    member_ = &members.back().second;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }
  // Syntax errors end the parse like a passed limit does, without an exception.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // Meant for after a successful parse; a broken-off one leaves a partial document here.
  json take() { return std::move(root_); }

private:
  template <class V> json* place(V&& v) {
    // Nothing is open, so this is the outermost value.
    if (open_.empty()) return &(root_ = json(std::forward<V>(v)));
    json& parent = *open_.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<json::array_t&>();
      elements.emplace_back(std::forward<V>(v));
      return &elements.back();
    }
    return &(*member_ = json(std::forward<V>(v)));
  }
  template <class V> bool put(V&& v) {
    // Counted before it is stored, so the value past the limit takes no room.
    if (++values_ > kMaxJsonValues) return false;
    place(std::forward<V>(v));
    return true;
  }
  // An open container is its parent's last element until it closes, so the pointers stay valid.
  bool open(json empty) {
    if (++values_ > kMaxJsonValues || static_cast<int>(open_.size()) >= kMaxJsonDepth) return false;
    // place() has to run before the push, as it looks for the parent at the end of open_.
    open_.push_back(place(std::move(empty)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  json root_;
  // The containers not yet closed, outermost first. They point into root_, so it must not move
  // during the parse.
  std::vector<json*> open_;
  // The slot of the name read last, waiting for its value; used only while the innermost container
  // is an object.
  json* member_ = nullptr;
  std::size_t values_ = 0;
};

}  // namespace

std::optional<json> parseJson(std::string_view text) {
  // The parser would take a NUL byte for the end of the text; JSON never holds one raw.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  DocumentBuilder builder;
  try {
    // Text after the document is refused too, as the parser expects the input to end there.
    if (!json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return builder.take();
}

}  // namespace sandbox
