// What the three services do with a request: the checks, the transactions' states, the stored
// reports and the scenario's answers, as replies ready to send.
#pragma once

#include "Scenario.h"
#include "Store.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <unordered_map>
#include <optional>
#include <string>

namespace httplib {
struct Request;
}

namespace sandbox {

// An answer ready to be sent, with what the journal says about it.
struct Reply {
  int status = 200;
  std::string contentType = "application/json; charset=utf-8";
  std::string body;
  std::string answer = "normal";  // scenario answer kind, or "error" when a check refused the call
  std::string outcome = "ok";
  int delayMs = 0;
  int trickleMs = 0;  // send the body trickleBytes at a time, one piece every trickleMs
  int trickleBytes = 1;
};

Reply jsonReply(int status, const nlohmann::ordered_json& body);

// The failure document in the form each endpoint uses: {"status","message"}, {"error"} for
// "stop-recorder", {"message"} for the provider identity service.
nlohmann::ordered_json failureBody(Endpoint e, const std::string& message,
                                   const std::optional<std::string>& status = {});

// Credentials that replace the scenario's, from the command line's environment.
struct CredentialOverrides {
  std::optional<std::string> transcriptionKey;
  std::optional<std::string> clientId;
  std::optional<std::string> secretKey;
};

// The three services' behaviour: checks, transaction states, stored reports, scenario answers.
// Safe to call from many threads.
class Services {
public:
  Services(Store& store, Scenario scenario, CredentialOverrides overrides, std::string publicBase);

  Reply handle(Endpoint e, const httplib::Request& req);

  // The recording page and its calls; the page token comes from the page's address.
  Reply recorderPage(const std::string& txnId, const std::string& pageToken);
  Reply recorderState(const std::string& txnId, const std::string& pageToken);
  // The page's note that it is on screen: journaled, changes nothing.
  Reply recorderPainted(const std::string& txnId, const std::string& pageToken);
  Reply uploadAudio(const std::string& txnId, const std::string& pageToken, const std::string& seq, bool final,
                    const std::string& mime, const std::string& data);

  void setScenario(Scenario scenario);    // also restarts the queued answers
  nlohmann::ordered_json scenarioInfo();  // credentials masked
  void setPublicBase(std::string base);

  nlohmann::ordered_json transactionsInfo();
  std::optional<nlohmann::ordered_json> transactionInfo(const std::string& id);
  std::optional<std::string> audio(const std::string& id, std::string& mime);
  nlohmann::ordered_json summariesInfo();
  void reset();

private:
  Reply normal(Endpoint e, const httplib::Request& req);
  void applyScenarioTouches(const Answer& a, const httplib::Request& req, Reply& r);
  Reply getTxnID(const httplib::Request& req);
  Reply recorderScreen(const httplib::Request& req);
  Reply stopRecorder(const httplib::Request& req);
  Reply summary(const httplib::Request& req);
  Reply storeSummary(Endpoint e, const httplib::Request& req);
  Reply profile(const httplib::Request& req);
  Reply signin(const httplib::Request& req);

  void checkKey(const httplib::Request& req) const;
  void checkClient(const httplib::Request& req) const;
  Transaction txnOf(const nlohmann::ordered_json& body, const char* idField);
  std::optional<Transaction> pageTxn(const std::string& txnId, const std::string& pageToken);
  std::string webUrl(const Transaction& t) const;
  nlohmann::ordered_json info(const Transaction& t);

  // A recording page that asked for its state a moment ago is still at work (it asks while it records).
  void pageSeen(const std::string& txnId);
  bool pageStillSending(const std::string& txnId);

  std::mutex mutex_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> pageSeenAt_;
  Store& store_;
  Scenario scenario_;
  CredentialOverrides overrides_;
  AnswerQueue queue_;
  std::string publicBase_;
};

}  // namespace sandbox
