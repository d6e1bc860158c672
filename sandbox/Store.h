// The sandbox's store (SQLite in the data folder): transactions, their audio and summaries, and
// the reports received, kept across restarts.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace sandbox {

// How far a transaction has come.
enum class TxnState { Issued, Recording, Stopped, Summarising, Completed };
const char* toString(TxnState s);

struct Transaction {
  std::string id;
  std::string tokenHash;  // the session token is kept only as its digest
  std::string pageToken;  // capability in the recording page's address
  std::string vn;
  nlohmann::ordered_json client;  // "client" of the getTxnID request
  TxnState state = TxnState::Issued;
  int summaryPolls = 0;  // "v2/summary" answers given since the stop
  std::string summary;   // the summary as delivered once completed (JSON text)
  std::string createdAt;
  std::string updatedAt;
};

struct AudioStats {
  std::int64_t bytes = 0;
  int chunks = 0;
  bool final = false;  // the page sent its last chunk
  int finalSeq = -1;   // the number of that chunk
  std::string mime;
};

struct StoredSummary {
  std::int64_t id = 0;
  std::string txnId;
  std::string endpoint;  // "summaryOrig" or "addSummary"
  nlohmann::ordered_json clientResponse;
  std::string receivedAt;
};

struct ProviderSession {
  std::string username;
  std::string issuedAt;
};

// Everything the module reported, kept in SQLite so that a restart loses nothing.
// Not thread-safe: the caller serialises access.
class Store {
public:
  explicit Store(const std::filesystem::path& file);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void addTransaction(const Transaction& t);
  std::optional<Transaction> transaction(const std::string& id);
  std::vector<Transaction> transactions();
  void updateProgress(const Transaction& t);  // state, polls, page token, summary

  void putAudioChunk(const std::string& txnId, int seq, const std::string& mime, const std::string& data, bool final);
  AudioStats audioStats(const std::string& txnId);
  std::string audio(const std::string& txnId);  // chunks joined in order

  void addSummary(const std::string& txnId, const std::string& endpoint, const nlohmann::ordered_json& clientResponse);
  std::vector<StoredSummary> summaries(const std::optional<std::string>& txnId = std::nullopt);

  void addProviderSession(const std::string& tokenHash, const std::string& username);
  std::optional<ProviderSession> providerSession(const std::string& tokenHash);

  void clear();

private:
  class Statement;
  Statement prepare(const char* sql);
  void exec(const char* sql);

  sqlite3* db_ = nullptr;
};

std::string nowIso();  // UTC, milliseconds, e.g. 2026-01-31T08:15:02.123Z

}  // namespace sandbox
