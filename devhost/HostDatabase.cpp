/*
 * Keeps the host's data in one SQLite file over two connections: FDb for the host's own reads and
 * writes, FReadOnly for the SQL text given to QueryPacket, which an authorizer limits to reading.
 * Once the file is set up, changes go through Write, which begins a transaction when needed;
 * outside a step it is committed at once, within one it stays open until EndStep, a query or a
 * clinical write commits it. Clinical writes are synced in full, the others more cheaply. Prepared
 * statements are kept for reuse on both connections and must be finalized before these close.
 */
#include "devhost/HostDatabase.h"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <utility>

#include "devhost/Files.h"
#include "platform/ui/DataSet.h"

namespace devhost {

namespace {

// Written by Seed and compared by the constructor: a file holding another value, or none, is
// refused.
constexpr const char* SchemaMark = "vornal-devhost 1";

// The references are enforced only on a connection that has foreign keys switched on, which the
// constructor does before seeding. With them, a diagnosis text needs its visit and a visit needs
// its patient.
constexpr const char* Schema = R"sql(
create table host_info (key text primary key, value text not null);
create table sys_setting (name text primary key, value text not null);
create table user_variable (user_name text not null, var_key text not null, var_value text not null,
                            primary key (user_name, var_key));
create table opdconfig (hospitalname text not null, hospitalcode text not null);
create table patient (hn text primary key, cid text not null, pname text not null, fname text not null,
                      lname text not null, sex text not null, birthday text not null);
create table ovst (vn text primary key, hn text not null references patient (hn), vstdate text not null,
                   vsttime text not null, oqueue integer not null, cur_dep text not null);
create table opd_diag_text (vn text primary key references ovst (vn), diag_text text not null);
)sql";

// A handful of outpatients, each with one visit today.
constexpr const char* Seed = R"sql(
insert into sys_setting values ('CRV_TLX_APIKEY', '');
insert into opdconfig values ('โรงพยาบาลวรนาลทดสอบ', '10999');
insert into patient values
  ('0001234', '1103700012345', 'นาย', 'สมชาย', 'ใจดี', '1', '1978-03-14'),
  ('0001235', '3100500123456', 'นาง', 'สมศรี', 'มีสุข', '2', '1965-11-02'),
  ('0001236', '1209900234567', 'น.ส.', 'กมลวรรณ', 'ศรีสวัสดิ์', '2', '1996-07-21'),
  ('0001237', '1100800345678', 'ด.ช.', 'ธนกฤต', 'วงศ์ไทย', '1', '2015-01-09'),
  ('0001238', '3650100456789', 'นาย', 'ประเสริฐ', 'บุญมา', '1', '1950-05-30');
insert into ovst values
  ('681218080001', '0001234', date('now', 'localtime'), '08:12:40', 1, '001'),
  ('681218080002', '0001235', date('now', 'localtime'), '08:25:03', 2, '001'),
  ('681218080003', '0001236', date('now', 'localtime'), '08:41:17', 3, '001'),
  ('681218080004', '0001237', date('now', 'localtime'), '09:02:55', 4, '002'),
  ('681218080005', '0001238', date('now', 'localtime'), '09:20:31', 5, '001');
insert into opd_diag_text select vn, '' from ovst;
)sql";

// SQLite 3.40 has no concat(): the text of every argument, NULLs as nothing.
void Concat(sqlite3_context* context, int argc, sqlite3_value** argv) {
  // concat('a', NULL, 5) gives 'a5'. The text is fetched before its byte count, because fetching
  // may convert the value and change its length. The result is copied by SQLite, since this string
  // ends with the call.
  std::string joined;
  for (int i = 0; i < argc; ++i)
    if (const auto* text = sqlite3_value_text(argv[i]))
      joined.append(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_value_bytes(argv[i])));
  sqlite3_result_text(context, joined.data(), static_cast<int>(joined.size()), SQLITE_TRANSIENT);
}

// The module's connection may read and call functions, nothing else: no write, no pragma, no
// attach, no transaction control.
int ReadOnlyAuthorizer(void*, int action, const char*, const char*, const char*, const char*) {
  // Asked while a statement is compiled, so a forbidden one fails in prepare and never runs.
  // Actions not listed are denied, including any a later SQLite may add.
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE: return SQLITE_OK;
    default: return SQLITE_DENY;
  }
}

// The caller owns the statement. Blank or comment-only SQL is no error and gives null.
sqlite3_stmt* Prepare(sqlite3* db, std::string_view sql, unsigned flags = 0) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db));
  return stmt;
}

// A statement run once, or one of the database's kept statements (reset for its next use).
class TStatement {
public:
  // Compiled here and finalized by the destructor.
  TStatement(sqlite3* db, std::string_view sql) : FDb(db), FStmt(Prepare(db, sql)), FKept(false) {}
  // Borrowed from Kept. Only one TStatement at a time may use a kept statement, as both would
  // share its position and bindings.
  TStatement(sqlite3* db, sqlite3_stmt* kept) : FDb(db), FStmt(kept), FKept(true) {}
  ~TStatement() {
    if (!FKept) {
      sqlite3_finalize(FStmt);
      return;
    }
    // The reset ends the read the statement may still hold open, which could otherwise get in the
    // way of a commit or checkpoint; clearing the bindings keeps old values out of the next use.
    sqlite3_reset(FStmt);
    sqlite3_clear_bindings(FStmt);
  }
  TStatement(const TStatement&) = delete;
  TStatement& operator=(const TStatement&) = delete;

  // Indexes start at 1, unlike the columns in Text. The value is copied, so a temporary will do,
  // and the calls can be chained.
  TStatement& Bind(int index, const std::string& value) {
    sqlite3_bind_text(FStmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // True while there is a row to read, false at the end; a write gives false when done. Anything
  // else throws, a lock not released in time included.
  bool Step() {
    const int rc = sqlite3_step(FStmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(FDb));
  }
  // Valid only after a Step that returned true. Columns start at 0, and NULL reads as an empty
  // string.
  std::string Text(int column) const {
    const auto* text = sqlite3_column_text(FStmt, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<std::size_t>(sqlite3_column_bytes(FStmt, column)))
                : std::string();
  }
  sqlite3_stmt* Get() const { return FStmt; }

private:
  sqlite3* FDb;
  sqlite3_stmt* FStmt = nullptr;
  bool FKept;
};

void Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    // Copied first, because SQLite allocated the message and it must be freed before the throw.
    std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error("database: " + message);
  }
}

sqlite3* Open(const std::filesystem::path& file, int flags) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.string().c_str(), &db, flags, nullptr) != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    // A failed open usually still yields a handle that has to be closed; closing null does
    // nothing.
    sqlite3_close(db);
    throw std::runtime_error("cannot open the host database " + file.string() + ": " + message);
  }
  sqlite3_extended_result_codes(db, 1);
  // Waits up to two seconds for another connection's lock before giving up.
  sqlite3_busy_timeout(db, 2000);
  // These settings and the concat function belong to a connection, not to the file, so they are
  // made here for both connections.
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_create_function(db, "concat", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &Concat, nullptr, nullptr);
  return db;
}

}  // namespace

THostDatabase::THostDatabase(const std::filesystem::path& file) : FFile(file) {
  // The file is made owner-only before SQLite writes to it; its journal files take its mode.
  std::error_code ec;
  // For a missing file file_size returns the largest value, which is above 0, so the error code
  // has to be tested too. An empty file counts as new and is seeded.
  const bool existed = std::filesystem::file_size(file, ec) > 0 && !ec;
  MakePrivateFile(file);
  FDb = Open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  try {
    // Off by default in SQLite and without effect inside a transaction, so it must come before
    // Seed begins one.
    Exec(FDb, "pragma foreign_keys = on");
    if (!existed) Seed();
    bool ours = false;
    try {
      // A missing host_info table makes this throw, which counts as not ours. The statement ends
      // with the block: the journal mode cannot be changed while one is still reading.
      TStatement mark(FDb, "select value from host_info where key = 'schema'");
      ours = mark.Step() && mark.Text(0) == SchemaMark;
    } catch (const std::runtime_error&) {
    }
    if (!ours) throw std::runtime_error("the file " + file.string() + " is not a database of this host");
    // WAL: a commit is one append to the log, and the module's read-only connection reads while
    // the host writes. The mode is kept in the file.
    Exec(FDb, "pragma journal_mode = wal");
    // In WAL mode this leaves the file consistent after a power cut, but the last commits may be
    // lost; Write raises the level for clinical texts.
    Exec(FDb, "pragma synchronous = normal");
    // Opened last, when the file surely exists and holds the schema, since this connection could
    // create neither.
    FReadOnly = Open(file, SQLITE_OPEN_READONLY);
    sqlite3_set_authorizer(FReadOnly, &ReadOnlyAuthorizer, nullptr);
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so both connections are
    // closed here.
    sqlite3_close(FReadOnly);
    sqlite3_close(FDb);
    throw;
  }
}

THostDatabase::~THostDatabase() {
  // Keeps what a step left uncommitted. An exception must not leave a destructor, so a failure is
  // dropped.
  try {
    Commit();
  } catch (const std::runtime_error&) {
  }
  // sqlite3_close refuses a connection that still has statements, so they all go first.
  for (const auto& [sql, stmt] : FKept) sqlite3_finalize(stmt);
  for (const auto& [sql, stmt] : FQueries) sqlite3_finalize(stmt);
  sqlite3_close(FReadOnly);
  sqlite3_close(FDb);
}

// Tables, rows and mark go in as one transaction, so a failure part way leaves no half-filled
// database that would later be taken for a finished one.
void THostDatabase::Seed() {
  Exec(FDb, "begin");
  try {
    Exec(FDb, Schema);
    // Qualified because inside this method the plain name means the method itself.
    Exec(FDb, devhost::Seed);
    // The temporary is finalized at the end of this line, before the commit.
    TStatement(FDb, "insert into host_info values ('schema', ?)").Bind(1, SchemaMark).Step();
    Exec(FDb, "commit");
  } catch (...) {
    Exec(FDb, "rollback");
    throw;
  }
}

sqlite3_stmt* THostDatabase::Kept(const char* sql) {
  // A reference into the map, so the new statement is stored by the assignment below. If Prepare
  // throws, the entry stays null and the next call tries again.
  sqlite3_stmt*& stmt = FKept[sql];
  if (!stmt) stmt = Prepare(FDb, sql, SQLITE_PREPARE_PERSISTENT);
  return stmt;
}

void THostDatabase::BeginStep() { ++FStepDepth; }

// Commits at every depth, not just the outermost. With a step inside a step the depth goes from 2
// to 1 and the writes so far are kept; what the outer step writes later begins a new transaction.
void THostDatabase::EndStep() {
  if (FStepDepth > 0) --FStepDepth;
  Commit();
}

// Runs the write in the open transaction or begins one. For a setting, a diagnosis text and
// another setting in one step, the first is committed when the text arrives, the text and the last
// setting share a fully synced transaction, and EndStep commits that.
void THostDatabase::Write(bool clinical, const std::function<void()>& write) {
  // SQLite takes the sync level when a transaction begins: a clinical write that comes into a
  // step's transaction commits what the step wrote so far and begins one that is synced in full.
  if (clinical && FInTransaction && !FClinical) Commit();
  if (!FInTransaction) {
    // The level cannot be changed inside a transaction, so this comes before the begin.
    if (clinical) Exec(FDb, "pragma synchronous = full");
    FClinical = clinical;
    try {
      // Takes the write lock at once, so a busy database fails here, before any of the write has
      // run.
      Exec(FDb, "begin immediate");
    } catch (...) {
      Relax();
      throw;
    }
    FInTransaction = true;
  }
  try {
    write();
  } catch (...) {
    // Outside a step the failed write was the transaction's only one.
    if (FStepDepth == 0) {
      FInTransaction = false;
      sqlite3_exec(FDb, "rollback", nullptr, nullptr, nullptr);
      Relax();
    }
    // Within a step the transaction stays open after a failure, so the step's earlier writes can
    // still be committed.
    throw;
  }
  if (FStepDepth == 0) Commit();
}

// Does nothing without an open transaction, so callers need not check.
void THostDatabase::Commit() {
  if (!FInTransaction) return;
  FInTransaction = false;
  const int rc = sqlite3_exec(FDb, "commit", nullptr, nullptr, nullptr);
  // Copied now, because the rollback below would replace the connection's message.
  const std::string error = rc == SQLITE_OK ? std::string() : sqlite3_errmsg(FDb);
  // A failed commit can leave the transaction open, and the next begin would then be refused.
  if (rc != SQLITE_OK) sqlite3_exec(FDb, "rollback", nullptr, nullptr, nullptr);
  Relax();
  if (rc != SQLITE_OK) throw std::runtime_error("database: " + error);
}

void THostDatabase::Relax() {
  if (!std::exchange(FClinical, false)) return;
  sqlite3_exec(FDb, "pragma synchronous = normal", nullptr, nullptr, nullptr);
}

// A setting that is missing and one that is empty both give an empty string.
std::string THostDatabase::Setting(const std::string& name) {
  TStatement s(FDb, Kept("select value from sys_setting where name = ?"));
  s.Bind(1, name);
  return s.Step() ? s.Text(0) : std::string();
}

void THostDatabase::SetSetting(const std::string& name, const std::string& value) {
  Write(false, [&] {
    // ?2 stands in both the insert and the update, so the value is bound once. An existing name
    // gets the new value instead of failing on the primary key.
    TStatement(FDb, Kept("insert into sys_setting values (?1, ?2) on conflict (name) do update set value = ?2"))
        .Bind(1, name)
        .Bind(2, value)
        .Step();
  });
}

std::string THostDatabase::UserVariable(const std::string& user, const std::string& key) {
  TStatement s(FDb, Kept("select var_value from user_variable where user_name = ? and var_key = ?"));
  s.Bind(1, user).Bind(2, key);
  return s.Step() ? s.Text(0) : std::string();
}

void THostDatabase::SetUserVariable(const std::string& user, const std::string& key, const std::string& value) {
  Write(false, [&] {
    TStatement(FDb, Kept("insert into user_variable values (?1, ?2, ?3) "
                         "on conflict (user_name, var_key) do update set var_value = ?3"))
        .Bind(1, user)
        .Bind(2, key)
        .Bind(3, value)
        .Step();
  });
}

// Ordered by key, so the same variables come out the same way each time.
std::vector<std::pair<std::string, std::string>> THostDatabase::UserVariables(const std::string& user) {
  TStatement s(FDb, "select var_key, var_value from user_variable where user_name = ? order by var_key");
  s.Bind(1, user);
  std::vector<std::pair<std::string, std::string>> vars;
  while (s.Step()) vars.emplace_back(s.Text(0), s.Text(1));
  return vars;
}

std::string THostDatabase::HospitalName() {
  TStatement s(FDb, Kept("select hospitalname from opdconfig"));
  return s.Step() ? s.Text(0) : std::string();
}

std::string THostDatabase::HospitalCode() {
  TStatement s(FDb, Kept("select hospitalcode from opdconfig"));
  return s.Step() ? s.Text(0) : std::string();
}

// A visit without a diagnosis row is still listed, with an empty text. Visits with equal date and
// time are ordered by vn, which keeps the list stable.
std::vector<TVisitRow> THostDatabase::Visits() {
  TStatement s(FDb,
               "select o.vn, o.hn, o.vstdate, o.vsttime, o.oqueue, p.pname || p.fname || ' ' || p.lname, "
               "coalesce(d.diag_text, '') from ovst o join patient p on p.hn = o.hn "
               "left join opd_diag_text d on d.vn = o.vn order by o.vstdate, o.vsttime, o.vn");
  std::vector<TVisitRow> rows;
  while (s.Step()) rows.push_back({s.Text(0), s.Text(1), s.Text(2), s.Text(3), s.Text(4), s.Text(5), s.Text(6)});
  return rows;
}

// Nothing when the visit does not exist, an empty string when it exists without a text. Reads on
// FDb, so it also sees writes not yet committed.
std::optional<std::string> THostDatabase::DiagText(const std::string& vn) {
  TStatement s(
      FDb,
      Kept("select coalesce(d.diag_text, '') from ovst o left join opd_diag_text d on d.vn = o.vn where o.vn = ?"));
  s.Bind(1, vn);
  if (!s.Step()) return std::nullopt;
  return s.Text(0);
}

void THostDatabase::AddDiagText(const std::string& vn, const std::string& text) {
  // Checked first so that the error names the visit; otherwise the foreign key would refuse the
  // insert with a general message.
  if (!DiagText(vn)) throw std::runtime_error("there is no visit " + vn + " to add a diagnosis text to");
  Write(true, [&] {
    // Adds and does not replace: an empty text plus "A" gives "A", and "B" after that gives "A", a
    // CR LF line break and "B".
    TStatement(FDb, Kept("insert into opd_diag_text values (?1, ?2) on conflict (vn) do update set diag_text = "
                         "case when diag_text = '' then ?2 else diag_text || char(13, 10) || ?2 end"))
        .Bind(1, vn)
        .Bind(2, text)
        .Step();
  });
}

// Compiles the SQL on the read-only connection, or returns the statement kept for exactly the same
// text. The map owns the result, which a later call with new text may finalize, so callers must
// not hold on to it.
sqlite3_stmt* THostDatabase::Query(const std::string& sql) {
  if (const auto kept = FQueries.find(sql); kept != FQueries.end()) return kept->second;
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(FReadOnly, sql.data(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK)
    throw std::runtime_error(std::string("query refused: ") + sqlite3_errmsg(FReadOnly));
  // Owned from here on, so each refusal below also finalizes it.
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, &sqlite3_finalize);
  if (!stmt) throw std::runtime_error("query refused: it holds no statement");
  // Whatever follows the first statement must be blanks or comments only.
  const std::size_t used = static_cast<std::size_t>(tail - sql.data());
  // "select 1; -- x" passes, as the rest compiles to no statement. "select 1; select 2" is refused
  // because there is a second one, and a rest that does not compile is refused as well.
  if (used < sql.size()) {
    sqlite3_stmt* next = nullptr;
    const int rc = sqlite3_prepare_v2(FReadOnly, tail, static_cast<int>(sql.size() - used), &next, nullptr);
    sqlite3_finalize(next);
    if (rc != SQLITE_OK || next) throw std::runtime_error("query refused: only one statement is run");
  }
  // A second barrier behind the authorizer, on SQLite's own judgement of the compiled statement.
  if (!sqlite3_stmt_readonly(stmt.get())) throw std::runtime_error("query refused: it does not only read");
  constexpr std::size_t KeptQueries = 16;  // more than the module has; each visit's lookup is one of its own
  // When full, all are dropped at once: the 17th distinct text finalizes the 16 before it and
  // starts anew.
  if (FQueries.size() >= KeptQueries) {
    for (const auto& [text, kept] : FQueries) sqlite3_finalize(kept);
    FQueries.clear();
  }
  return FQueries.emplace(sql, stmt.release()).first->second;
}

std::string THostDatabase::QueryPacket(const std::string& sql) {
  Commit();  // the module reads on its own connection: it must see what it wrote in this step
  // SQLite stops reading at a NUL, so whatever followed it would escape the check for a second
  // statement.
  if (sql.find('\0') != std::string::npos) throw std::runtime_error("query refused: it holds a NUL character");
  sqlite3_stmt* stmt = Query(sql);
  // Back to its start however the reading ends, for the next time it is asked.
  const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_reset)> rewind(stmt, &sqlite3_reset);

  std::vector<std::string> columns;
  const int count = sqlite3_column_count(stmt);
  // Taken from the statement, so the packet has its columns even when no row comes back.
  for (int i = 0; i < count; ++i) columns.emplace_back(sqlite3_column_name(stmt, i));
  std::vector<std::vector<std::string>> rows;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    // An error part way throws, so a partial result is not returned as a whole one.
    if (rc != SQLITE_ROW) throw std::runtime_error(std::string("query failed: ") + sqlite3_errmsg(FReadOnly));
    auto& row = rows.emplace_back();
    for (int i = 0; i < count; ++i) {
      const auto* text = sqlite3_column_text(stmt, i);
      // NULL becomes an empty string, so the packet does not tell the two apart.
      row.emplace_back(text ? std::string(reinterpret_cast<const char*>(text),
                                          static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)))
                            : std::string());
    }
  }
  return vcl::TClientDataSet::MakePacket(columns, rows);
}

// A SHA-256 over the names and rows of the tables except user_variable, so a change to a user's
// variables leaves it the same. It reads on FDb and so includes writes not yet committed.
std::string THostDatabase::ContentDigest() {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  auto feed = [&](const std::string& s) {
    // The length in front keeps neighbouring values apart: "ab", "c" is fed as 2:ab1:c and "a",
    // "bc" as 1:a2:bc, where bare text would be the same for both.
    const std::string framed = std::to_string(s.size()) + ":" + s;
    EVP_DigestUpdate(ctx.get(), framed.data(), framed.size());
  };
  std::vector<std::string> tables;
  {
    TStatement s(FDb, "select name from sqlite_schema where type = 'table' and name <> 'user_variable' order by name");
    while (s.Step()) tables.push_back(s.Text(0));
  }
  for (const auto& table : tables) {
    feed(table);
    // The fixed order of tables and rows makes equal content give an equal digest; rows inserted
    // in another order can give a different one.
    TStatement s(FDb, "select * from \"" + table + "\" order by rowid");
    const int count = sqlite3_column_count(s.Get());
    while (s.Step())
      for (int i = 0; i < count; ++i) feed(s.Text(i));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // Two hex digits and the closing NUL; the 32 bytes of the digest become 64 characters.
    char byte[3];
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

}  // namespace devhost
