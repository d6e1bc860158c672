// The host's data on an embedded SQLite database file: system settings, per-user variables, the
// hospital, the visit and patient tables the module's visit lookup reads, and the visits'
// diagnosis texts. Created and seeded on first start.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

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

  // Writes of one step of the doctor's (an action in a window, a line of a script) go in one
  // transaction: BeginStep opens a step, EndStep commits what it wrote (and throws
  // std::runtime_error when the commit fails). Steps may nest (a modal window's steps run inside
  // the step that opened it); each end commits what was written so far. Outside a step every
  // write commits on its own. The module's queries see the step's writes (they are committed
  // first). A diagnosis text is a clinical record: the transaction that holds one is synced to
  // the disk in full (SQLite fixes the level when a transaction begins, so the step's writes
  // before it are committed first). Everything else (settings, the module's user variables) is
  // synced as far as WAL's synchronous=NORMAL goes: no commit is lost when the host crashes,
  // the last ones may be when the machine loses power.
  void BeginStep();
  void EndStep();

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
  // One write: in the open step's transaction, or in one of its own when no step is open.
  void Write(bool clinical, const std::function<void()>& write);
  void Commit();
  void Relax();  // back to synchronous=NORMAL after a transaction synced in full
  // The statements of the calls the module makes often, prepared once (by their text's address).
  sqlite3_stmt* Kept(const char* sql);
  std::map<const char*, sqlite3_stmt*> FKept;
  // The module's queries, each prepared and checked once (by its text): a few are asked again and
  // again, and preparing one costs more than running it.
  sqlite3_stmt* Query(const std::string& sql);
  std::map<std::string, sqlite3_stmt*, std::less<>> FQueries;
  std::filesystem::path FFile;
  int FStepDepth = 0;
  bool FInTransaction = false;
  bool FClinical = false;        // the open transaction is synced in full: it holds a diagnosis text
  sqlite3* FDb = nullptr;        // read and write: the host's own operations
  sqlite3* FReadOnly = nullptr;  // read only: the module's queries
};

}  // namespace devhost
