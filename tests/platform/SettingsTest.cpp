// The settings files and variables as a host gives them to the module: which files, in which
// order, and the variables that win over them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "platform/settings/SettingsFile.h"
#include "tests/support/Posix.h"

namespace {

namespace fs = std::filesystem;

// Checks how setting keys map to environment variables, then runs TFileSettings against real files
// in a temporary folder. The fixture saves and clears the variables that could influence a read,
// points the configuration home into that folder, and puts everything back afterwards. Each test
// writes its files first and reads them through a new TFileSettings, so a result depends only on
// the files and variables of that test.
TEST(SettingsTest, AKeysVariableIsItsWordsInCapitals) {
  const std::pair<const char*, const char*> rows[] = {
      {"CaFile", "VORNAL_TALVOX_CA_FILE"},
      {"ExchangeHost", "VORNAL_TALVOX_EXCHANGE_HOST"},
      {"ProviderClientId", "VORNAL_TALVOX_PROVIDER_CLIENT_ID"},
      {"SummaryMaxWaitMs", "VORNAL_TALVOX_SUMMARY_MAX_WAIT_MS"},
      {"MaxSummaryAnswerBytes", "VORNAL_TALVOX_MAX_SUMMARY_ANSWER_BYTES"},
      {"Outbox", "VORNAL_TALVOX_OUTBOX"},
  };
  // Each capital after the first starts a new word, so SummaryMaxWaitMs becomes
  // SUMMARY_MAX_WAIT_MS behind the common prefix.
  for (const auto& [key, variable] : rows) EXPECT_EQ(settings::VariableOf(key), variable) << key;
}

// A package folder and a user configuration folder of the test's own, and no variable set.
class FileSettingsTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the six X characters
    // in place.
    char pattern[] = "/tmp/vornal-settings-XXXXXX";
    Dir = ::mkdtemp(pattern);
    fs::create_directories(Dir / "package");
    fs::create_directories(Dir / "config" / "Vornal");
    for (const char* name : {testposix::ConfigHomeVariable, "VORNAL_TALVOX_SETTINGS", "VORNAL_TALVOX_CA_FILE",
                             "VORNAL_TALVOX_CONNECT_TO"}) {
      const char* before = std::getenv(name);
      // An unset variable is remembered as an empty string, which Set turns back into an unset one
      // in TearDown.
      Saved[name] = before ? before : "";
      Set(name, "");
    }
    // Must come after the loop, which has just cleared this same variable and saved its earlier
    // value.
    Set(testposix::ConfigHomeVariable, (Dir / "config").string());
  }
  void TearDown() override {
    for (const auto& [name, value] : Saved) Set(name, value);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(Dir, ec);
  }
  static void Set(const std::string& name, const std::string& value) {
    if (value.empty()) ::unsetenv(name.c_str());
    else ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Flattens a read into key and value pairs, the later value winning if a key is repeated. Errors
  // and origins are dropped, so tests that need those call TFileSettings directly.
  std::map<std::string, std::string> Read() {
    static constexpr std::string_view keys[] = {"CaFile", "ConnectTo"};
    std::map<std::string, std::string> values;
    for (const auto& s : settings::TFileSettings(Dir / "package").Read(keys).Values) values[s.Key] = s.Value;
    return values;
  }
  fs::path Dir;
  std::map<std::string, std::string> Saved;
};

TEST_F(FileSettingsTest, ThePackagesFileThenTheUsersThenTheVariablesWin) {
  std::ofstream(Dir / "package" / settings::SettingsFileName) << "CaFile = package.pem\nConnectTo = a:443:b:1\n";
  std::ofstream(Dir / "config" / "Vornal" / settings::SettingsFileName) << "ConnectTo = c:443:d:2\n";
  // CaFile stands only in the package's file and survives, while ConnectTo stands in both and
  // takes the user's value. The files are merged key by key, not replaced whole.
  EXPECT_EQ(Read(), (std::map<std::string, std::string>{{"CaFile", "package.pem"}, {"ConnectTo", "c:443:d:2"}}));
  Set("VORNAL_TALVOX_CA_FILE", "variable.pem");
  EXPECT_EQ(Read()["CaFile"], "variable.pem");
}

TEST_F(FileSettingsTest, TheNamedFileIsReadInPlaceOfTheOthers) {
  std::ofstream(Dir / "package" / settings::SettingsFileName) << "CaFile = package.pem\n";
  std::ofstream(Dir / "named.ini") << "ConnectTo = e:443:f:3\n";
  Set("VORNAL_TALVOX_SETTINGS", (Dir / "named.ini").string());
  // The package's CaFile is missing from the result, so naming a file switches the usual ones off
  // even for keys it does not set.
  EXPECT_EQ(Read(), (std::map<std::string, std::string>{{"ConnectTo", "e:443:f:3"}}));

  Set("VORNAL_TALVOX_SETTINGS", (Dir / "missing.ini").string());
  static constexpr std::string_view none[] = {"CaFile"};
  const settings::TSettingsRead read = settings::TFileSettings(Dir / "package").Read(none);
  ASSERT_EQ(read.Errors.size(), 1u);
  EXPECT_EQ(read.Errors[0], "Cannot read the settings file " + (Dir / "missing.ini").string());
}

TEST_F(FileSettingsTest, ARelativePathIsRelativeToItsFile) {
  std::ofstream(Dir / "package" / settings::SettingsFileName) << "CaFile = ca.pem\n";
  static constexpr std::string_view keys[] = {"CaFile"};
  const auto read = settings::TFileSettings(Dir / "package").Read(keys);
  ASSERT_EQ(read.Values.size(), 1u);
  EXPECT_EQ(settings::PathOf(read.Values[0]), Dir / "package" / "ca.pem");
  EXPECT_EQ(read.Values[0].Origin, (Dir / "package" / settings::SettingsFileName).string() + ":1");
}

#ifndef _WIN32
// The user's configuration folder as the XDG rules and the home give it.
class UserFolderTest : public FileSettingsTest {
protected:
  void SetUp() override {
    FileSettingsTest::SetUp();
    const char* home = std::getenv("HOME");
    SavedHome = home ? home : "";
  }
  void TearDown() override {
    Set("HOME", SavedHome);
    FileSettingsTest::TearDown();
  }
  std::string SavedHome;
};

TEST_F(UserFolderTest, ARelativeXdgConfigHomeIsIgnored) {
  Set("XDG_CONFIG_HOME", "relative/config");
  Set("HOME", (Dir / "home").string());
  EXPECT_EQ(settings::UserConfigFolder(), Dir / "home" / ".config" / "Vornal");
}

TEST_F(UserFolderTest, IsMadeOwnerOnlyInsideAnExistingHome) {
  Set("XDG_CONFIG_HOME", "");
  fs::create_directories(Dir / "home");
  Set("HOME", (Dir / "home").string());
  std::string error;
  EXPECT_EQ(settings::MakeUserConfigFolder(error), Dir / "home" / ".config" / "Vornal") << error;
  EXPECT_EQ(fs::status(Dir / "home" / ".config" / "Vornal").permissions(), fs::perms::owner_all);
}

TEST_F(UserFolderTest, NothingIsMadeOutsideAHomeThatIsNotThere) {
  Set("XDG_CONFIG_HOME", "");
  Set("HOME", (Dir / "nonexistent" / "home").string());
  std::string error;
  EXPECT_TRUE(settings::MakeUserConfigFolder(error).empty());
  EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(Dir / "nonexistent"));

  Set("XDG_CONFIG_HOME", (Dir / "nonexistent" / "config").string());
  EXPECT_TRUE(settings::MakeUserConfigFolder(error).empty());
  EXPECT_FALSE(fs::exists(Dir / "nonexistent"));
}

TEST_F(UserFolderTest, WithoutHomeThereIsNone) {
  Set("XDG_CONFIG_HOME", "");
  Set("HOME", "");
  EXPECT_TRUE(settings::UserConfigFolder().empty());
  std::string error;
  EXPECT_TRUE(settings::MakeUserConfigFolder(error).empty());
  EXPECT_NE(error.find("HOME is not set"), std::string::npos) << error;
}
#endif

// A settings file that is not a file is an error naming it, never read (the table of kinds is in
// FilesTest).
TEST_F(FileSettingsTest, AFolderGivenAsTheSettingsFileIsAnError) {
  fs::create_directories(Dir / "named.ini");
  Set("VORNAL_TALVOX_SETTINGS", (Dir / "named.ini").string());
  static constexpr std::string_view none[] = {"CaFile"};
  const settings::TSettingsRead read = settings::TFileSettings(Dir / "package").Read(none);
  ASSERT_EQ(read.Errors.size(), 1u);
  EXPECT_NE(read.Errors[0].find("is a folder"), std::string::npos) << read.Errors[0];
}

}  // namespace
