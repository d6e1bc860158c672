// Scenarios: how each endpoint answers (normally, late, failing, malformed, ...), read from JSON
// files that may extend one another.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

// The calls the sandbox answers as one of the three services.
enum class Endpoint { GetTxnID, SummaryOrig, AddSummary, RecorderScreen, StopRecorder, Summary, Profile, Signin };

inline constexpr std::array kEndpoints = {Endpoint::GetTxnID,       Endpoint::SummaryOrig,  Endpoint::AddSummary,
                                          Endpoint::RecorderScreen, Endpoint::StopRecorder, Endpoint::Summary,
                                          Endpoint::Profile,        Endpoint::Signin};

// The name used in scenario files and the journal: "getTxnID", "v2/summary", ...
std::string_view nameOf(Endpoint e);
std::optional<Endpoint> endpointNamed(std::string_view name);

// What one answer of an endpoint looks like.
enum class AnswerKind {
  Normal,         // what the service answers when all is well (or the error its checks find)
  Delay,          // the normal answer, late by "delay_ms"
  FailingStatus,  // the endpoint's status field with a failing value, and a message
  NoStatus,       // a JSON object without the endpoint's status field
  EmptyBody,      // nothing at all
  HtmlError,      // an HTML error page, as a proxy in front of a service gives
  NonJson,        // plain text
  HttpError,      // an HTTP error status with a JSON body
  Json,           // exactly the given JSON body
  Raw,            // exactly the given text, content type and status
};
std::string_view nameOf(AnswerKind k);

struct Answer {
  AnswerKind kind = AnswerKind::Normal;
  int delayMs = 0;  // wait this long before answering
  std::optional<int> httpStatus;
  std::optional<std::string> status;  // FailingStatus: the value of the status field
  std::optional<std::string> message;
  std::optional<nlohmann::ordered_json> body;  // HttpError, Json
  std::optional<std::string> text;             // NonJson, Raw
  std::optional<std::string> contentType;      // Raw
  int times = 1;                               // how many calls this answer serves; 0: every call from now on
  // Fields laid over a JSON object answer (a JSON merge patch), e.g. a token echoed under other names.
  std::optional<nlohmann::ordered_json> extra;
  // The body goes out trickleBytes at a time, one piece every trickleMs (0: all at once).
  int trickleMs = 0;
  int trickleBytes = 1;
};

// Placeholders that "extra", "body" and "text" may hold: {{name}} or {{name|form}}, filled with
// the secrets of the call as the services know them. Names: vornal_token (the request's, or the
// one a getTxnID answer issues), transcription_key, provider_secret_key, provider_token (the
// request's bearer token, or the one a sign-in issues). Forms: upper, lower, json_escaped (every
// character as \u00XX, for "raw" texts), percent (every byte as %XX).
struct PlaceholderValues {
  std::string vornalToken, transcriptionKey, providerSecretKey, providerToken;
};
std::string fillPlaceholders(std::string_view text, const PlaceholderValues& values);
// Throws SandboxError naming the first placeholder of unknown name or form.
void checkPlaceholders(std::string_view text, const std::string& where);

struct Credentials {
  std::string transcriptionKey;  // "Authorization: Key ..."
  std::string clientId;          // provider "client-id"
  std::string secretKey;         // provider "secret-key"
};

struct User {
  std::string username;
  std::string password;
  nlohmann::ordered_json profile;  // "data" of the "profile" answer; holds "provider_id"
};

struct SummarySettings {
  int inProgress = 2;               // "in_progress" answers after the stop before "completed"
  bool asString = false;            // "summary" as a JSON string holding the array
  nlohmann::ordered_json sections;  // the "summary" array
};

struct Scenario {
  std::string name;
  std::string description;
  Credentials credentials;
  std::vector<User> users;
  SummarySettings summary;
  std::map<Endpoint, std::vector<Answer>> answers;  // the next answers, in order; then normal ones
  nlohmann::ordered_json document;                  // the resolved document, "extends" applied
};

// Checks a scenario's credentials have the forms the module's settings have.
void validate(const Credentials& c);

// Finds scenarios by name in a folder and reads documents, applying "extends" (a JSON merge patch
// over the named parent). Errors name the file and what is wrong.
class ScenarioLibrary {
public:
  explicit ScenarioLibrary(std::filesystem::path dir);

  // A name ("slow-summary") is looked up in the folder; anything with a slash or ending in
  // ".json" is a file path.
  Scenario load(const std::string& nameOrPath) const;
  Scenario named(const std::string& name) const;  // a name only, never a path
  Scenario fromDocument(const nlohmann::ordered_json& doc, const std::string& fallbackName) const;
  std::vector<std::string> names() const;
  const std::filesystem::path& dir() const { return dir_; }

private:
  nlohmann::ordered_json resolve(nlohmann::ordered_json doc, const std::string& origin, int depth) const;
  nlohmann::ordered_json readNamed(const std::string& name, int depth) const;

  std::filesystem::path dir_;
};

// The answers still to come, per endpoint.
class AnswerQueue {
public:
  void reset(const std::map<Endpoint, std::vector<Answer>>& answers);
  Answer next(Endpoint e);  // Normal once nothing is queued
  nlohmann::ordered_json pending() const;

private:
  std::map<Endpoint, std::deque<Answer>> queues_;
};

// Reads a document no deeper and with no more values than the sandbox accepts, in time linear in
// the text; nullopt when it is not exactly one JSON value. Of two members named alike the first is
// read.
std::optional<nlohmann::ordered_json> parseJson(std::string_view text);

// The largest request body the sandbox reads as JSON (a larger one is refused, and not parsed),
// and the journal keeps.
constexpr std::size_t kMaxJsonBody = 1 << 20;
// A summary push carries the whole summary, which may be as large as the summary answers the
// module reads: these are read up to the largest body the server accepts at all.
constexpr std::size_t kMaxSummaryBody = 16u << 20;

}  // namespace sandbox
