/*
 * Keeps transactions, their audio chunks, delivered summaries and provider sessions in one SQLite
 * database. The constructor opens the connection, creates the tables and checks the schema version
 * before any other call can run. Each later operation prepares a statement on that shared
 * connection, binds its values in placeholder order, steps it and copies the columns out, so
 * results stay valid after the statement is gone. SQLite failures surface as SandboxError, while a
 * lookup by key that finds nothing returns an empty optional.
 */
#include "Store.h"

#include "Error.h"
#include "Scenario.h"

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

namespace sandbox {

namespace {

// Indexed by the numeric value of TxnState, so the order must match the enum. These words are also
// what the state column holds: changing one makes existing rows unreadable, because stateFrom
// throws on a word it does not find.
constexpr std::array kStates = {"issued", "recording", "stopped", "summarising", "completed"};

// The position of the match is the enum value: "stopped" is found at index 2, which is
// TxnState::Stopped.
TxnState stateFrom(const std::string& s) {
  for (std::size_t i = 0; i < kStates.size(); ++i)
    if (s == kStates[i]) return static_cast<TxnState>(i);
  throw SandboxError("the database holds an unknown transaction state: " + s);
}

// The schema version this code writes; older files are brought up to it.
constexpr int kSchemaVersion = 1;

// Runs on every open, and IF NOT EXISTS leaves existing tables as they are. Editing a column here
// therefore reaches new databases only; an existing file would need its own ALTER step.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS transactions (
  id TEXT PRIMARY KEY,
  token_hash TEXT NOT NULL,
  page_token TEXT NOT NULL DEFAULT '',
  vn TEXT NOT NULL,
  client TEXT NOT NULL,
  state TEXT NOT NULL,
  summary_polls INTEGER NOT NULL DEFAULT 0,
  summary TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS audio_chunks (
  txn_id TEXT NOT NULL REFERENCES transactions(id),
  seq INTEGER NOT NULL,
  mime TEXT NOT NULL,
  data BLOB NOT NULL,
  final INTEGER NOT NULL,
  received_at TEXT NOT NULL,
  PRIMARY KEY (txn_id, seq)
);
CREATE TABLE IF NOT EXISTS summaries (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  txn_id TEXT NOT NULL REFERENCES transactions(id),
  endpoint TEXT NOT NULL,
  client_response TEXT NOT NULL,
  received_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS provider_sessions (
  token_hash TEXT PRIMARY KEY,
  username TEXT NOT NULL,
  issued_at TEXT NOT NULL
);
)sql";

}  // namespace

const char* toString(TxnState s) { return kStates.at(static_cast<std::size_t>(s)); }

std::string nowIso() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  // The remainder keeps only the part within the current second: 1500123 ms since the epoch gives
  // 123.
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

// A prepared statement; values are always bound, never spliced into the SQL text.
class Store::Statement {
public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail();
  }
  // The source is left with a null handle, which sqlite3_finalize ignores, so the statement is
  // finalized once. The bind counter is not carried over, so move a statement only before its
  // first bind.
  Statement(Statement&& o) noexcept : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)) {}
  ~Statement() { sqlite3_finalize(stmt_); }

  // Each bind call fills the next placeholder, counting from 1, so the order of the chain must
  // follow the SQL. SQLITE_TRANSIENT makes SQLite take its own copy, which lets callers pass
  // temporaries such as the result of dump().
  Statement& bind(const std::string& v) {
    check(sqlite3_bind_text(stmt_, ++arg_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bind(std::int64_t v) {
    check(sqlite3_bind_int64(stmt_, ++arg_, v));
    return *this;
  }
  Statement& bindBlob(const std::string& v) {
    check(sqlite3_bind_blob64(stmt_, ++arg_, v.data(), v.size(), SQLITE_TRANSIENT));
    return *this;
  }
  // True while there is a row to read.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail();
  }
  void run() { step(); }
  // Serves text and blob columns alike. The length comes from SQLite, not from a terminator, so
  // audio with zero bytes survives; NULL and an empty blob give a null pointer and become an empty
  // string.
  std::string text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(stmt_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }

private:
  void check(int rc) {
    if (rc != SQLITE_OK) fail();
  }
  [[noreturn]] void fail() const { throw SandboxError(std::string("database error: ") + sqlite3_errmsg(db_)); }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int arg_ = 0;
};

Store::Store(const std::filesystem::path& file) {
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // A failed open usually still yields a handle, which carries the message and has to be closed;
    // it is null only when SQLite could not allocate it.
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw SandboxError("cannot open the database " + file.string() + ": " + msg);
  }
  // Wait up to 5 seconds for another connection's lock before reporting the database as busy.
  sqlite3_busy_timeout(db_, 5000);
  try {
    // foreign_keys applies per connection and must be set on each open; without it the REFERENCES
    // clauses are not enforced.
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;");
    exec(kSchema);
    Statement v = prepare("PRAGMA user_version");
    v.step();
    // A new file reports 0 and is stamped with 1 below; a file stamped 2 would be refused.
    const auto version = v.integer(0);
    if (version > kSchemaVersion)
      throw SandboxError("the database " + file.string() + " was written by a newer sandbox");
    exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
  } catch (...) {
    // The destructor does not run when a constructor throws, so the connection is closed here. The
    // statement above is already finalized by unwinding, as sqlite3_close requires.
    sqlite3_close(db_);
    throw;
  }
}

Store::~Store() { sqlite3_close(db_); }

Store::Statement Store::prepare(const char* sql) { return Statement(db_, sql); }

void Store::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is copied first because SQLite allocated it and sqlite3_free releases it.
    std::string msg = err ? err : "unknown";
    sqlite3_free(err);
    throw SandboxError("database error: " + msg);
  }
}

void Store::addTransaction(const Transaction& t) {
  prepare(
      "INSERT INTO transactions (id, token_hash, page_token, vn, client, state, summary_polls, summary, "
      "created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,?,?)")
      .bind(t.id)
      .bind(t.tokenHash)
      .bind(t.pageToken)
      .bind(t.vn)
      .bind(t.client.dump())
      .bind(std::string(toString(t.state)))
      .bind(std::int64_t{t.summaryPolls})
      .bind(t.summary)
      .bind(t.createdAt)
      .bind(t.updatedAt)
      .run();
}

namespace {
// The column order is a contract with readTransaction, which reads by position.
constexpr const char* kTxnColumns =
    "SELECT id, token_hash, page_token, vn, client, state, summary_polls, summary, created_at, updated_at "
    "FROM transactions ";
}

// A template because Store::Statement is private and a free function cannot name it; the type is
// deduced instead. The statement must be on a row. Client text that does not parse becomes a null
// JSON value, whereas an unknown state throws.
template <class Stmt> static Transaction readTransaction(const Stmt& s) {
  Transaction t;
  t.id = s.text(0);
  t.tokenHash = s.text(1);
  t.pageToken = s.text(2);
  t.vn = s.text(3);
  t.client = parseJson(s.text(4)).value_or(nlohmann::ordered_json());
  t.state = stateFrom(s.text(5));
  t.summaryPolls = static_cast<int>(s.integer(6));
  t.summary = s.text(7);
  t.createdAt = s.text(8);
  t.updatedAt = s.text(9);
  return t;
}

std::optional<Transaction> Store::transaction(const std::string& id) {
  Statement s = prepare((std::string(kTxnColumns) + "WHERE id = ?").c_str());
  s.bind(id);
  if (!s.step()) return std::nullopt;
  return readTransaction(s);
}

std::vector<Transaction> Store::transactions() {
  // Timestamps in nowIso's fixed-width form sort as text in time order; rowid settles ties within
  // one millisecond.
  Statement s = prepare((std::string(kTxnColumns) + "ORDER BY created_at, rowid").c_str());
  std::vector<Transaction> out;
  while (s.step()) out.push_back(readTransaction(s));
  return out;
}

// Stamps the row with the current time and ignores t.updatedAt, so the caller's copy keeps its old
// value. An id with no row changes nothing and raises no error.
void Store::updateProgress(const Transaction& t) {
  prepare(
      "UPDATE transactions SET state = ?, summary_polls = ?, page_token = ?, summary = ?, updated_at = ? "
      "WHERE id = ?")
      .bind(std::string(toString(t.state)))
      .bind(std::int64_t{t.summaryPolls})
      .bind(t.pageToken)
      .bind(t.summary)
      .bind(nowIso())
      .bind(t.id)
      .run();
}

void Store::putAudioChunk(const std::string& txnId, int seq, const std::string& mime, const std::string& data,
                          bool final) {
  // A chunk sent again after a lost answer replaces itself instead of being stored twice.
  prepare(
      "INSERT OR REPLACE INTO audio_chunks (txn_id, seq, mime, data, final, received_at) "
      "VALUES (?,?,?,?,?,?)")
      .bind(txnId)
      .bind(std::int64_t{seq})
      .bind(mime)
      .bindBlob(data)
      .bind(std::int64_t{final ? 1 : 0})
      .bind(nowIso())
      .run();
}

// An aggregate without GROUP BY yields exactly one row, so the result of step needs no check. With
// no chunks the COALESCE defaults give 0 bytes, 0 chunks, not final, -1 and an empty type. Chunks
// 0 (100 bytes) and 1 (50 bytes, final) give 150, 2, true, 1 and the type of chunk 0. ?1 appears
// three times but is bound once.
AudioStats Store::audioStats(const std::string& txnId) {
  Statement s = prepare(
      "SELECT COALESCE(SUM(LENGTH(data)),0), COUNT(*), COALESCE(MAX(final),0), "
      "COALESCE((SELECT MIN(seq) FROM audio_chunks WHERE txn_id = ?1 AND final = 1),-1), "
      "COALESCE((SELECT mime FROM audio_chunks WHERE txn_id = ?1 ORDER BY seq LIMIT 1),'') "
      "FROM audio_chunks WHERE txn_id = ?1");
  s.bind(txnId);
  s.step();
  return {s.integer(0), static_cast<int>(s.integer(1)), s.integer(2) != 0, static_cast<int>(s.integer(3)), s.text(4)};
}

// Gaps in the numbering are not detected: chunks 0 and 2 are simply joined. An unknown id gives an
// empty string.
std::string Store::audio(const std::string& txnId) {
  Statement s = prepare("SELECT data FROM audio_chunks WHERE txn_id = ? ORDER BY seq");
  s.bind(txnId);
  std::string out;
  while (s.step()) out += s.text(0);
  return out;
}

void Store::addSummary(const std::string& txnId, const std::string& endpoint,
                       const nlohmann::ordered_json& clientResponse) {
  prepare("INSERT INTO summaries (txn_id, endpoint, client_response, received_at) VALUES (?,?,?,?)")
      .bind(txnId)
      .bind(endpoint)
      .bind(clientResponse.dump())
      .bind(nowIso())
      .run();
}

std::vector<StoredSummary> Store::summaries(const std::optional<std::string>& txnId) {
  Statement s = prepare(txnId ? "SELECT id, txn_id, endpoint, client_response, received_at FROM summaries "
                                "WHERE txn_id = ? ORDER BY id"
                              : "SELECT id, txn_id, endpoint, client_response, received_at FROM summaries "
                                "ORDER BY id");
  // Only the filtered query has a placeholder; binding to the other would fail as out of range.
  if (txnId) s.bind(*txnId);
  std::vector<StoredSummary> out;
  while (s.step())
    out.push_back(
        {s.integer(0), s.text(1), s.text(2), parseJson(s.text(3)).value_or(nlohmann::ordered_json()), s.text(4)});
  return out;
}

// A plain INSERT: a token hash that is already stored violates the primary key and throws.
void Store::addProviderSession(const std::string& tokenHash, const std::string& username) {
  prepare("INSERT INTO provider_sessions (token_hash, username, issued_at) VALUES (?,?,?)")
      .bind(tokenHash)
      .bind(username)
      .bind(nowIso())
      .run();
}

std::optional<ProviderSession> Store::providerSession(const std::string& tokenHash) {
  Statement s = prepare("SELECT username, issued_at FROM provider_sessions WHERE token_hash = ?");
  s.bind(tokenHash);
  if (!s.step()) return std::nullopt;
  return ProviderSession{s.text(0), s.text(1)};
}

// Rows that refer to transactions go first, since the foreign keys would reject deleting a parent
// still in use. Summary ids do not restart at 1 afterwards, because AUTOINCREMENT remembers the
// highest one used.
void Store::clear() {
  exec(
      "BEGIN; DELETE FROM audio_chunks; DELETE FROM summaries; DELETE FROM transactions; "
      "DELETE FROM provider_sessions; COMMIT;");
}

}  // namespace sandbox
