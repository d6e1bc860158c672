// Module settings of the wrong form are found when the recording window is created and told as
// settings: the doctor reads which setting and why, nothing is sent, and the window closes.
#include <gtest/gtest.h>

#include "tests/recording/RecordingFixture.h"

namespace {

using namespace recordingtest;

struct TWrongSettings {
  std::string Name;
  std::vector<std::pair<std::string, std::string>> Settings;  // key, value ("" unsets it)
  std::string FileText;                                       // a settings file of the test's own; empty: none
  std::vector<std::string> Lines;                             // "<setting> <why>", one per problem
};
void PrintTo(const TWrongSettings& c, std::ostream* os) { *os << c.Name; }

const std::string Lead = "ตั้งค่าโมดูล Talvox AI ไม่ถูกต้อง: ";
const std::string End = "จึงยังไม่ได้เริ่มการบันทึกเสียงและไม่ได้ติดต่อบริการใด กรุณาแจ้งผู้ดูแลระบบให้แก้ไขการตั้งค่า";

// clang-format off
const TWrongSettings WrongSettingsCases[] = {
    {"SecretKeyTooShort", {{"ProviderSecretKey", "short"}}, "",
     {"ProviderSecretKey ต้องเป็นตัวอักษรภาษาอังกฤษหรือตัวเลข 32 ตัว"}},
    {"ClientIdNotAUuid", {{"ProviderClientId", "NOT-A-UUID"}}, "",
     {"ProviderClientId ต้องเป็น UUID ยาว 36 ตัวอักษร (เลขฐานสิบหกตัวพิมพ์เล็กและขีด)"}},
    {"ClientIdUnset", {{"ProviderClientId", ""}}, "", {"ProviderClientId ยังไม่ได้ตั้งค่า"}},
    {"BothProviderValuesUnset", {{"ProviderClientId", ""}, {"ProviderSecretKey", ""}}, "",
     {"ProviderClientId ยังไม่ได้ตั้งค่า", "ProviderSecretKey ยังไม่ได้ตั้งค่า"}},
    {"HostNameWithABlank", {{"ExchangeHost", "api carivo"}}, "",
     {"ExchangeHost ต้องเป็นชื่อเครื่องแม่ข่าย (host name) ไม่ใช่ \"api carivo\""}},
    {"SwitchNeitherOnNorOff", {{"Outbox", "maybe"}}, "", {"Outbox ต้องเป็น on หรือ off ไม่ใช่ \"maybe\""}},
    {"NoTries", {{"OutboxMaxTries", "0"}}, "", {"OutboxMaxTries ต้องเป็นจำนวนเต็มบวก (ครั้ง) ไม่ใช่ \"0\""}},
    {"CodePageUnknown", {{"SystemCodePage", "1252"}}, "", {"SystemCodePage ต้องเป็น 65001 หรือ 874 ไม่ใช่ \"1252\""}},
    {"CaFileMissing", {{"CaFile", "/no/such/ca.pem"}}, "", {"CaFile ไม่พบไฟล์ \"/no/such/ca.pem\""}},
    {"UnknownSettingInTheFile", {}, "Colour=blue\n", {"Colour ไม่ใช่การตั้งค่าของโมดูลนี้"}},
    {"TwoProblems", {{"ProviderSecretKey", "short"}, {"CallDeadlineMs", "soon"}}, "",
     {"CallDeadlineMs ต้องเป็นจำนวนเต็มบวก (มิลลิวินาที) ไม่ใช่ \"soon\"",
      "ProviderSecretKey ต้องเป็นตัวอักษรภาษาอังกฤษหรือตัวเลข 32 ตัว"}},
};
// clang-format on

class WrongSettingsTest : public RecordingTest, public ::testing::WithParamInterface<TWrongSettings> {};

TEST_P(WrongSettingsTest, AreToldAsSettingsAtCreationAndNothingIsSent) {
  const TWrongSettings& c = GetParam();
  for (const auto& [key, value] : c.Settings) testsettings::TScope::Set(key, value);
  if (!c.FileText.empty()) Settings->Write(c.FileText);

  Open("6701-0001");

  std::string message;
  for (const auto& line : c.Lines) message += Lead + line + "\r\n";
  EXPECT_EQ(Host.Alerts, (TAlerts{{"Talvox AI", message + End}}));
  EXPECT_EQ(CallIndex("DoCheckAndShowProviderIDLogin"), -1);
  EXPECT_TRUE(Provider.Received().empty());
  EXPECT_TRUE(PostPaths().empty()) << "nothing is sent";
  EXPECT_EQ(UserVariable(LastVNKey), "");
  for (const auto& alert : Host.Alerts) EXPECT_EQ(alert.second.find("พบปัญหาการเชื่อมต่อ"), std::string::npos);
  EXPECT_EQ(FreedWithin(1000), std::optional<std::int64_t>(500));
}

INSTANTIATE_TEST_SUITE_P(Settings, WrongSettingsTest, ::testing::ValuesIn(WrongSettingsCases),
                         [](const auto& info) { return info.param.Name; });

}  // namespace
