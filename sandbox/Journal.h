// The journal: each request that arrived, its secrets masked, as a line of a JSON-lines file and,
// the newest within a bound, in memory for the control endpoint.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

namespace sandbox {

// What one request looked like when it arrived, with its secrets masked.
struct JournalEntry {
  std::string method;
  std::string host;
  std::string path;
  std::multimap<std::string, std::string> headers;
  std::string contentType;
  std::string body;
  std::string service;   // "exchange", "transcription", "provider", "recorder", "" when none
  std::string endpoint;  // "getTxnID", ..., or the recorder route
  int httpStatus = 0;
  std::string answer;   // the scenario answer kind, or "error" when a check refused the call
  std::string outcome;  // "ok" or what the check found
};

// How much of the journal is kept in memory for the control endpoint: the newest entries, as many
// as fit both bounds (the newest one always). A long run of large summaries would otherwise hold
// every body it sent.
struct JournalLimits {
  std::size_t entries = 10'000;
  std::size_t bytes = 16u << 20;  // of the entries as written
};

// Every request received, in order: the newest kept in memory for the control endpoint, the count
// of the older ones that were let go, and all of them appended to a JSON-lines file that survives
// restarts.
class Journal {
public:
  explicit Journal(std::filesystem::path file, JournalLimits limits = {});

  // Masks, stamps and records the entry; returns its sequence number.
  std::int64_t record(const JournalEntry& e);
  nlohmann::ordered_json entries(std::int64_t after = 0) const;
  // How many entries were recorded but are no longer kept in memory (they are in the file).
  std::int64_t dropped() const;
  void clear();
  const std::filesystem::path& file() const { return file_; }

private:
  struct Kept {
    nlohmann::ordered_json entry;
    std::size_t bytes;
  };
  mutable std::mutex mutex_;
  std::filesystem::path file_;
  JournalLimits limits_;
  std::ofstream out_;
  std::deque<Kept> entries_;
  std::size_t bytes_ = 0;
  std::int64_t dropped_ = 0;
  std::int64_t seq_ = 0;
};

// The mask that stands for a secret; an empty value stays empty, so one can still see it was sent empty.
std::string mask(const std::string& secret);
// Header value with the credential masked: "Key ********", "Bearer ********".
std::string redactHeader(const std::string& name, const std::string& value);
// A request body with the values of secret fields masked, at any depth (every field of a name, when
// a name comes twice). Bodies that are not JSON stay as they are.
std::string redactBody(const std::string& body);
// The path with the query's secret parameters masked.
std::string redactPath(const std::string& path);

}  // namespace sandbox
