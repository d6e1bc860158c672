// The host's data on an embedded SQLite database file: system settings, per-user variables, the
// hospital, the visit and patient tables the module's visit lookup reads, and the visits'
// diagnosis texts. Created and seeded on first start.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace devhost {

// One visit of the visit list, as the host's windows show it.
struct TVisitRow {
  std::string VN, HN, VisitDate, VisitTime, OQueue, PatientName, DiagText;
};

class THostDatabase {
public:
  // Opens the database file, creating and seeding it when it does not exist yet. Throws
  // std::runtime_error naming the file when it cannot be opened or is not the host's database.
  explicit THostDatabase(const std::filesystem::path& file);
  ~THostDatabase();
  THostDatabase(const THostDatabase&) = delete;
  THostDatabase& operator=(const THostDatabase&) = delete;

  const std::filesystem::path& File() const { return FFile; }

  // System settings; an unset one reads as empty.
  std::string Setting(const std::string& name);
  void SetSetting(const std::string& name, const std::string& value);

  std::string UserVariable(const std::string& user, const std::string& key);
  void SetUserVariable(const std::string& user, const std::string& key, const std::string& value);
  std::vector<std::pair<std::string, std::string>> UserVariables(const std::string& user);

  std::string HospitalName();
  std::string HospitalCode();

  std::vector<TVisitRow> Visits();
  // The visit's diagnosis text; nullopt when the visit is not in the table.
  std::optional<std::string> DiagText(const std::string& vn);
  // Adds the text to the visit's diagnosis text, on a line of its own. Throws std::runtime_error
  // when the visit is not in the table.
  void AddDiagText(const std::string& vn, const std::string& text);

  // Runs one read-only statement on a connection that can only read and returns its rows as a data
  // packet (vcl::TClientDataSet). Throws std::runtime_error for anything but a single statement
  // that only reads.
  std::string QueryPacket(const std::string& sql);

  // A digest of every table's content but the user variables (which the module writes), to show
  // that a run changed nothing it should not have.
  std::string ContentDigest();

private:
  void Seed();
  std::filesystem::path FFile;
  sqlite3* FDb = nullptr;        // read and write: the host's own operations
  sqlite3* FReadOnly = nullptr;  // read only: the module's queries
};

}  // namespace devhost
