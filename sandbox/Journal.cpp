#include "Journal.h"

#include "Error.h"
#include "Strings.h"
#include "Scenario.h"
#include "Store.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace sandbox {

using json = nlohmann::ordered_json;

namespace {

// Expects the name in lower case already; redactHeader sees to that.
bool isSecretHeader(const std::string& lowerName) {
  static constexpr std::array names = {"authorization", "proxy-authorization", "client-id", "secret-key",
                                       "cookie",        "x-recorder-token"};
  return std::find(names.begin(), names.end(), lowerName) != names.end();
}

bool isSecretField(const std::string& name) {
  static constexpr std::array names = {"vornal_token", "access_token", "token", "password", "secret_key", "secret-key"};
  return std::find(names.begin(), names.end(), lower(name)) != names.end();
}

// Matches parts of names, so "upload_token" and "api_key" count as secret. The bare "t" is the
// parameter in which the recorder page gets its token.
bool isSecretParam(const std::string& name) {
  const std::string n = lower(name);
  return n == "t" || n.find("token") != std::string::npos || n.find("key") != std::string::npos ||
         n.find("secret") != std::string::npos || n.find("password") != std::string::npos;
}

// Masks secret fields at any depth; tells whether there was one.
bool maskFields(json& v) {
  bool masked = false;
  if (v.is_object()) {
    for (auto& [key, value] : v.items()) {
      if (isSecretField(key) && value.is_string()) {
        value = mask(value.get<std::string>());
        masked = true;
      } else {
        // The recursive call stands first: with `masked` on the left, || would skip it after the
        // first hit and leave later secrets readable.
        masked = maskFields(value) || masked;
      }
    }
  } else if (v.is_array()) {
    for (auto& item : v) masked = maskFields(item) || masked;
  }
  return masked;
}

// Added by the HTTP server to every request; not sent by the client.
bool isConnectionInfo(const std::string& lowerName) {
  return lowerName == "local_addr" || lowerName == "local_port" || lowerName == "remote_addr" ||
         lowerName == "remote_port";
}

// Tests the beginning only, so parameters as in "audio/webm;codecs=opus" do not matter.
bool isBinary(const std::string& contentType) {
  const std::string t = lower(contentType);
  return t.starts_with("audio/") || t.starts_with("video/") || t.starts_with("application/octet-stream");
}

// Without indentation the result is a single line, as the journal file needs. Invalid UTF-8 is
// replaced, where the default handler would throw.
std::string dumpSafe(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

// The mask has a fixed length, so it does not give away how long the secret was.
std::string mask(const std::string& secret) { return secret.empty() ? std::string() : "********"; }

std::string redactHeader(const std::string& name, const std::string& value) {
  const std::string n = lower(name);
  if (!isSecretHeader(n)) return value;
  if (n == "authorization" || n == "proxy-authorization") {
    const auto space = value.find(' ');
    if (space != std::string::npos) return value.substr(0, space + 1) + mask(value.substr(space + 1));
  }
  return mask(value);
}

std::string redactBody(const std::string& body) {
  auto doc = parseJson(body);  // callers hand over no more than kMaxJsonBody
  // Unchanged bytes where nothing is secret, so the journal shows exactly what was sent.
  if (!doc || !maskFields(*doc)) return body;
  return dumpSafe(*doc);
}

// "/r?t=ab&seq=3" becomes "/r?t=********&seq=3". Order, separators and empty parameters are kept.
std::string redactPath(const std::string& path) {
  const auto q = path.find('?');
  if (q == std::string::npos) return path;
  std::string out = path.substr(0, q + 1);
  std::size_t pos = q + 1;
  // `<=` lets the loop also visit an empty last parameter; after it pos is size + 1, which ends
  // the loop.
  while (pos <= path.size()) {
    std::size_t amp = path.find('&', pos);
    if (amp == std::string::npos) amp = path.size();
    const std::string pair = path.substr(pos, amp - pos);
    const auto eq = pair.find('=');
    if (eq != std::string::npos && isSecretParam(pair.substr(0, eq)))
      out += pair.substr(0, eq + 1) + mask(pair.substr(eq + 1));
    else out += pair;
    if (amp < path.size()) out += '&';
    pos = amp + 1;
  }
  return out;
}

Journal::Journal(std::filesystem::path file, JournalLimits limits) : file_(std::move(file)), limits_(limits) {
  out_.open(file_, std::ios::app | std::ios::binary);
  if (!out_) throw SandboxError("cannot write the journal " + file_.string());
}

std::int64_t Journal::record(const JournalEntry& e) {
  json headers = json::object();
  for (const auto& [name, value] : e.headers) {
    const std::string key = lower(name);
    if (isConnectionInfo(key)) continue;
    const std::string shown = redactHeader(name, value);
    if (!headers.contains(key)) headers[key] = shown;
    else if (headers[key].is_array()) headers[key].push_back(shown);
    else headers[key] = json::array({headers[key], shown});
  }
  json entry = {{"time", nowIso()},     {"method", e.method},     {"host", e.host},     {"path", redactPath(e.path)},
                {"service", e.service}, {"endpoint", e.endpoint}, {"headers", headers}, {"body_bytes", e.body.size()}};
  // A body larger than any request the services read is counted, not copied: it is not parsed, so
  // its secrets could not be masked.
  if (!isBinary(e.contentType) && e.body.size() <= kMaxJsonBody) entry["body"] = redactBody(e.body);
  entry["http_status"] = e.httpStatus;
  entry["answer"] = e.answer;
  entry["outcome"] = e.outcome;

  std::lock_guard lock(mutex_);
  entry["seq"] = ++seq_;
  const std::string line = dumpSafe(entry);
  out_ << line << '\n';
  out_.flush();
  entries_.push_back({std::move(entry), line.size()});
  bytes_ += line.size();
  while (entries_.size() > 1 && (entries_.size() > limits_.entries || bytes_ > limits_.bytes)) {
    bytes_ -= entries_.front().bytes;
    entries_.pop_front();
    ++dropped_;
  }
  return seq_;
}

json Journal::entries(std::int64_t after) const {
  std::lock_guard lock(mutex_);
  json out = json::array();
  for (const auto& e : entries_)
    if (e.entry["seq"].get<std::int64_t>() > after) out.push_back(e.entry);
  return out;
}

std::int64_t Journal::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void Journal::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  bytes_ = 0;
  dropped_ = 0;
  out_.close();
  out_.open(file_, std::ios::trunc | std::ios::binary);
  if (!out_) throw SandboxError("cannot write the journal " + file_.string());
}

}  // namespace sandbox
