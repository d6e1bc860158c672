// The host's SQLite database: seeded at first start, the module's read-only queries, diagnosis texts.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>

#include "devhost/Files.h"
#include "devhost/HostDatabase.h"
#include "platform/ui/DataSet.h"
#include "tests/devhost/DevhostFixture.h"
#include "utils/VisitLookup.h"

namespace {

namespace fs = std::filesystem;
using devhost::THostDatabase;
using devhosttest::TTempDir;

// Runs the host's SQLite database against a new file for each test, inside a temporary folder that
// goes away with the fixture. Opening File() again after the first object is gone plays a restart;
// opening it while the first still lives gives a second connection, which shows what has been
// committed. Query results travel as packets that Load turns into a data set. Tests of refused
// input compare ContentDigest before and after, so a change in the content shows even when the
// call threw.
class HostDatabaseTest : public ::testing::Test {
protected:
  fs::path File() const { return Dir.Path() / "devhost.sqlite3"; }
  TTempDir Dir;
};

// The caller owns the data set. Used as a temporary, it lives to the end of the full expression,
// long enough to read one field from it.
std::unique_ptr<vcl::TClientDataSet> Load(const std::string& packet) {
  auto data = std::make_unique<vcl::TClientDataSet>(nullptr);
  data->SetData(packet);
  return data;
}

TEST_F(HostDatabaseTest, FirstStartSeedsVisitsOfThaiPatientsAndTheHospital) {
  THostDatabase db(File());
  const auto visits = db.Visits();
  // Fatal on a mismatch, because the next lines index the first visit.
  ASSERT_EQ(visits.size(), 5u);
  EXPECT_EQ(visits[0].VN, "681218080001");
  EXPECT_EQ(visits[0].PatientName, "นายสมชาย ใจดี");
  EXPECT_EQ(db.HospitalName(), "โรงพยาบาลวรนาลทดสอบ");
  EXPECT_EQ(db.HospitalCode(), "10999");
  EXPECT_EQ(db.Setting("CRV_TLX_APIKEY"), "");
}

// "--list-visits" as a new user runs it first: the data folder it names may not exist yet.
struct TListing {
  const char* Name;
  const char* Data;  // under the test's folder
  bool Exists;       // the folder and its database are there before
  // The exit status wanted. A nonzero one also makes the test put a file in the folder's place and
  // expect an empty listing.
  int Status;
  const char* Says;  // part of what the program prints on stderr
};
// Lets GoogleTest print a case by its name instead of its raw bytes.
std::ostream& operator<<(std::ostream& os, const TListing& c) { return os << c.Name; }
class ListVisitsTest : public HostDatabaseTest, public ::testing::WithParamInterface<TListing> {};

// Runs the real program through the shell, with standard output read from the pipe and standard
// error sent to a file beside the data folder, so that the two can be checked apart.
TEST_P(ListVisitsTest, TheProgramListsTheVisitsOrSaysWhyNot) {
  const TListing& c = GetParam();
  const fs::path data = Dir.Path() / c.Data;
  if (c.Exists) {
    devhost::MakePrivateFolder(data);
    // Seeds the database and closes it at the end of the block, before the program opens the same
    // file.
    THostDatabase seeded(data / "devhost.sqlite3");
  }
  if (c.Status != 0) std::ofstream(data).put('x');  // a file where the folder should be
  const std::string command = std::string(VORNAL_DEVHOST_PATH) + " --data '" + data.string() + "' --list-visits 2>'" +
                              (Dir.Path() / "stderr.txt").string() + "'";
  FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string listed;
  char buffer[4096];
  // Reads to the end of the output before pclose, so the program is not cut off while it still has
  // lines to write.
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, out)) > 0;) listed.append(buffer, n);
  const int status = pclose(out);
  std::ifstream errors(Dir.Path() / "stderr.txt");
  const std::string said{std::istreambuf_iterator<char>(errors), {}};
  // The exit status has a meaning only if the program ended by itself; one killed by a signal
  // fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), c.Status) << said;
  if (*c.Says) {
    EXPECT_NE(said.find(c.Says), std::string::npos) << said;
  } else {
    EXPECT_EQ(said, "");
  }
  if (c.Status != 0) {
    EXPECT_EQ(listed, "");
    return;
  }
  // One line for each of the five seeded visits, and nothing else.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 5) << listed;
  // A search from the back limited to position 0 matches only at the start, so this asks whether
  // the listing begins with the first visit.
  EXPECT_EQ(listed.rfind("681218080001  HN ", 0), 0u) << listed;
  // Owner only, 0700, whether the program made the folder or found it. For "new/data" this looks
  // at the inner folder alone.
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
}

INSTANTIATE_TEST_SUITE_P(HostDatabase, ListVisitsTest,
                         ::testing::Values(TListing{"ANewFolder", "new", false, 0, "created it with the sample visits"},
                                           TListing{"ANewFolderInANewFolder", "new/data", false, 0,
                                                    "created it with the sample visits"},
                                           TListing{"AnExistingFolderSaysNothing", "kept", true, 0, ""},
                                           TListing{"AFileInsteadOfAFolder", "file", false, 2, "vornal-devhost: "}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The inner block closes the database, so all that is read afterwards comes from the file. A
// setting written twice keeps the last value, a user variable is kept per user, and diagnosis
// texts add up in order, joined by CR LF.
TEST_F(HostDatabaseTest, SettingsUserVariablesAndDiagnosisTextsSurviveARestart) {
  {
    THostDatabase db(File());
    db.SetSetting("CRV_TLX_APIKEY", "k1");
    db.SetSetting("CRV_TLX_APIKEY", "k2");
    db.SetUserVariable("doctor", "TVornalTalvoxSpeech2TextViewForm:LastVN", "681218080002");
    db.SetUserVariable("nurse", "TVornalTalvoxSpeech2TextViewForm:LastVN", "681218080003");
    db.AddDiagText("681218080002", "Acute pharyngitis (J02.9)");
    db.AddDiagText("681218080002", "r/o Acute bronchitis");
  }
  THostDatabase db(File());
  EXPECT_EQ(db.Setting("CRV_TLX_APIKEY"), "k2");
  EXPECT_EQ(db.UserVariable("doctor", "TVornalTalvoxSpeech2TextViewForm:LastVN"), "681218080002");
  EXPECT_EQ(db.UserVariable("nurse", "TVornalTalvoxSpeech2TextViewForm:LastVN"), "681218080003");
  EXPECT_EQ(db.UserVariable("doctor", "unset"), "");
  EXPECT_EQ(db.DiagText("681218080002"), "Acute pharyngitis (J02.9)\r\nr/o Acute bronchitis");
  EXPECT_EQ(db.DiagText("681218080001"), "");
}

// The writes of one step are one transaction: another connection sees none of them until the
// step ends; the module's own queries see them at once. A diagnosis text begins a transaction of
// its own (synced in full), so what the step wrote before it is committed then.
TEST_F(HostDatabaseTest, TheWritesOfAStepAreSeenByOthersWhenTheStepEnds) {
  THostDatabase db(File());
  // A second connection to the same file, which sees only what the first has committed.
  THostDatabase other(File());
  const std::string key = "TVornalTalvoxSpeech2TextViewForm:LastVN";
  const std::string summarised = "TVornalTalvoxSpeech2TextViewForm:LastSummary";
  db.SetUserVariable("doctor", key, "681218080001");  // outside a step: at once
  EXPECT_EQ(other.UserVariable("doctor", key), "681218080001");

  db.BeginStep();
  db.SetUserVariable("doctor", key, "681218080002");
  db.SetUserVariable("doctor", summarised, "N");
  EXPECT_EQ(other.UserVariable("doctor", key), "681218080001");
  EXPECT_EQ(other.UserVariable("doctor", summarised), "");
  db.AddDiagText("681218080002", "Acute pharyngitis (J02.9)");
  // The first text has committed the step's earlier writes, so the other connection moves from
  // visit ...0001 to ...0002, while the text itself is still pending.
  EXPECT_EQ(other.UserVariable("doctor", key), "681218080002");
  EXPECT_EQ(other.DiagText("681218080002"), "");
  db.SetUserVariable("doctor", summarised, "Y");
  db.BeginStep();  // a modal window's step inside it
  db.AddDiagText("681218080002", "r/o Acute bronchitis");
  // Ending the inner step commits what is pending although the outer step is still open: both
  // texts and the "Y" become visible.
  db.EndStep();
  EXPECT_EQ(other.DiagText("681218080002"), "Acute pharyngitis (J02.9)\r\nr/o Acute bronchitis");
  EXPECT_EQ(other.UserVariable("doctor", summarised), "Y");
  // Still inside the outer step, so this write waits for the second EndStep: the other connection
  // keeps reading ...0002 while the writing one already reads ...0003.
  db.SetUserVariable("doctor", key, "681218080003");
  EXPECT_EQ(other.UserVariable("doctor", key), "681218080002");
  const std::string query = "select var_value from user_variable where var_key = '" + key + "'";
  EXPECT_EQ(Load(db.QueryPacket(query))->FieldByName("var_value").AsString(), "681218080003");
  db.EndStep();
  EXPECT_EQ(other.UserVariable("doctor", key), "681218080003");
  // The same query asked again reads what was written since, not what it read the first time.
  db.SetUserVariable("doctor", key, "681218080004");
  EXPECT_EQ(Load(db.QueryPacket(query))->FieldByName("var_value").AsString(), "681218080004");
}

// BeginStep has no EndStep here: the database is destroyed with the step open, and the text must
// still be in the file when it is opened again.
TEST_F(HostDatabaseTest, AStepThatEndsWhileTheHostStopsKeepsItsWrites) {
  {
    THostDatabase db(File());
    db.BeginStep();
    db.AddDiagText("681218080001", "Acute pharyngitis (J02.9)");
  }
  EXPECT_EQ(THostDatabase(File()).DiagText("681218080001"), "Acute pharyngitis (J02.9)");
}

TEST_F(HostDatabaseTest, DiagnosisForAnUnknownVisitIsRefusedAndChangesNothing) {
  THostDatabase db(File());
  const std::string before = db.ContentDigest();
  EXPECT_THROW(db.AddDiagText("999999999999", "x"), std::runtime_error);
  // An unknown visit gives no value at all, unlike a known visit without a text, which gives an
  // empty one.
  EXPECT_EQ(db.DiagText("999999999999"), std::nullopt);
  EXPECT_EQ(db.ContentDigest(), before);
}

TEST_F(HostDatabaseTest, AFileThatIsNotTheHostsDatabaseIsRefusedByName) {
  { std::ofstream(File()) << "not a database at all, but long enough to be looked at by the engine........"; }
  try {
    THostDatabase db(File());
    // Reached only if the constructor did not throw.
    FAIL() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(File().string()), std::string::npos) << e.what();
  }
}

TEST_F(HostDatabaseTest, TheModulesVisitLookupReadsNameQueueAndCitizenId) {
  THostDatabase db(File());
  // Runs the module's own statement through the same read-only path as any query, so the column
  // names it selects are checked as well.
  auto data = Load(db.QueryPacket(VornalTalvoxUtilsUnit::VisitLookupSQL("681218080003")));
  ASSERT_EQ(data->RecordCount(), 1);
  EXPECT_EQ(data->FieldByName("ptname").AsString(), "น.ส.กมลวรรณ ศรีสวัสดิ์");
  EXPECT_EQ(data->FieldByName("oqueue").AsString(), "3");
  EXPECT_EQ(data->FieldByName("cid").AsString(), "1209900234567");
}

// Queries that do anything but read one statement's rows are refused, and change nothing.
TEST_F(HostDatabaseTest, QueriesThatWouldNotOnlyReadAreRefused) {
  THostDatabase db(File());
  const std::string before = db.ContentDigest();
  // Each entry pairs a label for the failure message with a statement. Two harmless selects are
  // refused too, because only a single statement is accepted, and so is text that holds none. The
  // NUL entry is given its length, 8 + 1 + 18 = 27 bytes, or the string would end at "select 1"
  // and be a valid query.
  const std::pair<const char*, std::string> refused[] = {
      {"insert", "insert into ovst values ('1','0001234','2025-01-01','08:00:00',9,'001')"},
      {"update", "update patient set fname = 'x'"},
      {"delete", "delete from ovst"},
      {"drop", "drop table ovst"},
      {"create", "create table t (x)"},
      {"temp table", "create temp table t (x)"},
      {"pragma", "pragma writable_schema = 1"},
      {"attach", "attach database 'other.db' as other"},
      {"transaction", "begin"},
      {"second statement", "select 1; delete from ovst"},
      {"second select", "select 1; select 2"},
      {"extension", "select load_extension('libx')"},
      {"NUL", std::string("select 1\0; delete from ovst", 27)},
      {"empty", ""},
      {"comment only", "-- nothing"},
      {"not SQL", "hello"},
  };
  for (int pass = 0; pass < 2; ++pass)  // refused again when asked again
    for (const auto& [name, sql] : refused) EXPECT_THROW(db.QueryPacket(sql), std::runtime_error) << name << pass;
  EXPECT_EQ(db.ContentDigest(), before);
  EXPECT_EQ(db.Visits().size(), 5u);
  // A comment after the statement is not a second statement; this also shows that the connection
  // still answers after 32 refusals.
  EXPECT_NO_THROW(db.QueryPacket("select count(*) as n from ovst -- a trailing comment\n"));
}

// Visit numbers that try to break out of the lookup's literal find no visit and change nothing.
class HostileVNTest : public HostDatabaseTest, public ::testing::WithParamInterface<devhosttest::THostileVN> {};

// The lookup has to run and find nothing; a refusal would throw and fail the test. Some values
// come close to a real visit: "nul_cut" starts with the seeded 681218080001, so cutting it at the
// NUL would find a row, and "thai" is the same number in Thai digits.
TEST_P(HostileVNTest, ReadsNoRowAndChangesNothing) {
  THostDatabase db(File());
  const std::string before = db.ContentDigest();
  auto data = Load(db.QueryPacket(VornalTalvoxUtilsUnit::VisitLookupSQL(GetParam().VN)));
  EXPECT_EQ(data->RecordCount(), 0);
  EXPECT_EQ(db.ContentDigest(), before);
  EXPECT_EQ(db.Visits().size(), 5u);
}

// The names become part of the test names, so each must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, HostileVNTest, ::testing::ValuesIn(devhosttest::HostileVNs()),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
