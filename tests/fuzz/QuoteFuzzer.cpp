// The visit number's quoting, checked by SQLite's own parser: whatever the visit number holds,
// "SELECT " followed by its quoted form is one statement of one string literal, whose value is the
// visit number with each backslash doubled (so a value that holds one matches nothing, in any SQL
// dialect) and a NUL made U+FFFD; and the visit lookup built around it is one statement that
// prepares.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/fuzz/FuzzCheck.h"
#include "utils/VisitLookup.h"

namespace {

sqlite3* Database() {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    FUZZ_CHECK(sqlite3_open(":memory:", &d) == SQLITE_OK);
    FUZZ_CHECK(sqlite3_exec(d,
                            "create table ovst(vn text, hn text, oqueue text);"
                            "create table patient(hn text, pname text, fname text, lname text, cid text);",
                            nullptr, nullptr, nullptr) == SQLITE_OK);
    // SQLite before 3.44 has no concat(); the lookup only needs it to exist.
    FUZZ_CHECK(sqlite3_create_function(
                   d, "concat", -1, SQLITE_UTF8, nullptr,
                   [](sqlite3_context* c, int, sqlite3_value**) { sqlite3_result_text(c, "", 0, SQLITE_STATIC); },
                   nullptr, nullptr) == SQLITE_OK);
    return d;
  }();
  return db;
}

// The statement and whether all of the text was one statement.
sqlite3_stmt* Prepare(const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  FUZZ_CHECK(sqlite3_prepare_v2(Database(), sql.data(), static_cast<int>(sql.size()), &statement, &tail) == SQLITE_OK);
  FUZZ_CHECK(statement != nullptr);
  FUZZ_CHECK(tail == sql.data() + sql.size());
  FUZZ_CHECK(sqlite3_bind_parameter_count(statement) == 0);
  return statement;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view vn(reinterpret_cast<const char*>(data), size);
  std::string expected;
  for (char c : vn) {
    if (c == '\0') expected += "\xEF\xBF\xBD";
    else if (c == '\\') expected += "\\\\";
    else expected += c;
  }

  sqlite3_stmt* select = Prepare("SELECT " + VornalTalvoxUtilsUnit::QuotedSQLStr(vn));
  FUZZ_CHECK(sqlite3_column_count(select) == 1);
  FUZZ_CHECK(sqlite3_step(select) == SQLITE_ROW);
  FUZZ_CHECK(sqlite3_column_type(select, 0) == SQLITE_TEXT);
  const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(select, 0));
  FUZZ_CHECK(std::string_view(value, static_cast<std::size_t>(sqlite3_column_bytes(select, 0))) == expected);
  FUZZ_CHECK(sqlite3_step(select) == SQLITE_DONE);
  sqlite3_finalize(select);

  sqlite3_stmt* lookup = Prepare(VornalTalvoxUtilsUnit::VisitLookupSQL(vn));
  FUZZ_CHECK(sqlite3_column_count(lookup) == 3);
  FUZZ_CHECK(sqlite3_step(lookup) == SQLITE_DONE);  // the tables are empty
  sqlite3_finalize(lookup);
  return 0;
}
