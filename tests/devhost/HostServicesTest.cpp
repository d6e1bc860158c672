// The reference host's services on their own: digest, log session, visit screens, calls by name,
// the alert, posting and the provider sign-in's refusals.
#include <sys/stat.h>

#include <httplib.h>

#include <optional>
#include <regex>
#include <sstream>

#include "devhost/Secrets.h"
#include "platform/redact/Redact.h"
#include "tests/devhost/DevhostFixture.h"
#include "tests/support/TestHttps.h"
#include "tests/support/CaseNames.h"

namespace {

using testcases::PrintTo;

namespace fs = std::filesystem;
using devhosttest::ReadFile;
using devhosttest::THostTest;

using HostServicesTest = THostTest;

// The host's posting and digest calls take byte strings that carry their code page, so the plain
// test strings are tagged as UTF-8 here.
text::TRawByteString Raw(const std::string& s) { return {s, text::CodePageUtf8}; }

TEST_F(HostServicesTest, CitizenIdDigestIsKeyedStableAndItsKeyIsKeptPrivately) {
  std::string first, other;
  {
    // This reference stays inside the block because Host.reset() below ends the host it refers to;
    // the next start hands out a new one.
    auto& host = StartHost();
    first = host.EncryptCIDMD5CRCPHR(Raw("1103700012345"));
    EXPECT_EQ(host.EncryptCIDMD5CRCPHR(Raw("1103700012345")), first);
    other = host.EncryptCIDMD5CRCPHR(Raw("1103700012346"));
    EXPECT_NE(other, first);
    // An MD5 written in hex has 32 characters. The 64 expected here show that, whatever the
    // method's name says, the result is not a bare MD5.
    EXPECT_EQ(first.size(), 64u);
  }
  const fs::path keyFile = Options.DataDir / "cid-digest.key";
  struct stat st {};
  ASSERT_EQ(stat(keyFile.c_str(), &st), 0);
  // st_mode also holds the file type bits, so they are masked off before the comparison; 0600
  // leaves read and write to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Just the first 64 characters are taken, so whatever may follow them in the file does not
  // matter to the search of the log below.
  const std::string key = ReadFile(keyFile).substr(0, 64);

  Host.reset();
  auto& again = StartHost();  // the same key after a restart
  EXPECT_EQ(again.EncryptCIDMD5CRCPHR(Raw("1103700012345")), first);
  // Searching for the first 16 characters also catches a key that was logged in part. An empty key
  // file cannot pass by accident: an empty string is found at position 0, which is not npos.
  EXPECT_EQ(Log().find(key.substr(0, 16)), std::string::npos);

  Host.reset();
  // Options must be changed before StartHost to take effect. The key file of the earlier starts is
  // still in the data folder, so a different digest for the same number shows that the key from
  // the settings wins over it.
  Options.CidDigestKey = "another key set by the host's settings, long enough";
  EXPECT_NE(StartHost().EncryptCIDMD5CRCPHR(Raw("1103700012345")), first);
}

TEST_F(HostServicesTest, LogSessionWritesOneTimestampedLinePerCallWithItsLevel) {
  auto& host = StartHost();
  host.SiMain().LogMessage("LastVN:681218080001");
  host.SiMain().LogDebug("FProviderIDAccessToken:***");
  // The text holds a real CR, a real LF and one backslash. In the log they must become
  // two-character escapes, since a raw line break would split this call over two lines.
  host.SiMain().LogError("line one\r\nline two\\");
  const std::string log = Log();
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4} )");
  std::vector<std::string> lines;
  std::stringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // regex_search would accept a stamp in the middle of a line; match_continuous ties it to the
    // line's first character.
    EXPECT_TRUE(std::regex_search(line, stamp, std::regex_constants::match_continuous)) << line;
    // The stamp is 29 characters long: 10 for the date, 1 for the T, 12 for the time with
    // milliseconds, 5 for the zone offset and 1 for the blank. What is left starts with the level.
    lines.push_back(line.substr(29));
  }
  // The host may log lines of its own before these, so the last three are compared. This has to
  // stop the test on fewer lines, or lines.end() - 3 would point before the start.
  ASSERT_GE(lines.size(), 3u);
  const std::vector<std::string> last(lines.end() - 3, lines.end());
  EXPECT_EQ(last, (std::vector<std::string>{"[message] LastVN:681218080001", "[debug] FProviderIDAccessToken:***",
                                            "[error] line one\\r\\nline two\\\\"}));
}

struct TEscapeCase {
  const char* Name;
  // Both are std::string rather than const char* so that a case can hold a NUL byte, with its
  // length given explicitly.
  std::string Text, Written;
};

class HostLogEscapeTest : public ::testing::TestWithParam<TEscapeCase> {};

TEST_P(HostLogEscapeTest, KeepsOneCallOnOneLine) {
  EXPECT_EQ(devhost::THostLog::Escape(GetParam().Text), GetParam().Written);
}

// Backslashes are doubled so that the result stays unambiguous: a backslash followed by n in the
// text is written differently from a real line break. In OtherControlBytes the length 4 counts
// 0x01, x, 0x7F and the final NUL, which a plain literal would lose. Thai letters, whose UTF-8
// bytes all lie above 0x7F, pass unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, HostLogEscapeTest,
    ::testing::Values(TEscapeCase{"Empty", "", ""}, TEscapeCase{"Plain", "ผู้ป่วย {\"a\":1}", "ผู้ป่วย {\"a\":1}"},
                      TEscapeCase{"LineBreaksAndTab", "\r\na\tb\n", "\\r\\na\\tb\\n"},
                      TEscapeCase{"OtherControlBytes", std::string("\x01x\x7F\0", 4), "\\x01x\\x7F\\x00"},
                      TEscapeCase{"Backslashes", "\\\\n", "\\\\\\\\n"},
                      TEscapeCase{"AtBothEnds", "\tmiddle\x1B", "\\tmiddle\\x1B"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(HostServicesTest, VisitScreensAreReachedByNameAndRecordWhatTheyGet) {
  auto& host = StartHost();
  host.OpenVisitScreen("681218080001");
  host.OpenVisitScreen("681218080002");
  ASSERT_EQ(host.Count(), 2);
  // Indexes start at 0 in the order of opening, so 1 is the second screen.
  rtti::TObject* screen = host.Items(1);
  EXPECT_EQ(host.GetRTTIObjectProperty(screen, "VN"), "681218080002");
  host.ExecuteRTTIObjectMethod(screen, "AddCCText", {std::string("ไข้ ไอ")});
  host.ExecuteRTTIObjectMethod(screen, "AddHPIText", {std::string("เป็นมา 3 วัน")});
  // The texts went in through calls by name and are read back from the screen object itself, which
  // shows that the name lookup reached the right object and kept the two lists apart.
  EXPECT_EQ(host.VisitScreens()[1]->CCTexts, std::vector<std::string>{"ไข้ ไอ"});
  EXPECT_EQ(host.VisitScreens()[1]->HPITexts, std::vector<std::string>{"เป็นมา 3 วัน"});
  EXPECT_THROW(host.ExecuteRTTIObjectMethod(screen, "AddXText", {std::string("x")}), std::exception);
  EXPECT_THROW(host.GetRTTIObjectProperty(screen, "HN"), std::exception);
  // With two screens open, 2 is the first index past the end.
  EXPECT_THROW(host.Items(2), std::out_of_range);
  // Deleting the first screen moves the second down to index 0, so code that holds an index across
  // a Delete must look it up again.
  host.Delete(0);
  ASSERT_EQ(host.Count(), 1);
  EXPECT_EQ(host.GetRTTIObjectProperty(host.Items(0), "VN"), "681218080002");
}

TEST_F(HostServicesTest, MainFormAlertIsReachedByNameAndBadCallsAreRefused) {
  auto& host = StartHost();
  std::vector<std::string> shown;
  // An alert goes two ways, into the host's Alerts list and to this callback; the lines below
  // check both. The lambda holds shown by reference, so shown must live as long as alerts can
  // arrive.
  host.OnAlert = [&](const std::string& title, const std::string& message) { shown.push_back(title + "|" + message); };
  host.ExecuteRTTIFunction("MainFormUnit.TMainForm", "ShowAutoHideAlertWindow",
                           {std::string("Talvox AI"), std::string("กรุณาตั้งค่า System Setting ให้ครบก่อน !")});
  ASSERT_EQ(host.Alerts.size(), 1u);
  EXPECT_EQ(host.Alerts[0].Title, "Talvox AI");
  EXPECT_EQ(shown, std::vector<std::string>{"Talvox AI|กรุณาตั้งค่า System Setting ให้ครบก่อน !"});
  // The method takes a title and a message. One argument is refused with an error instead of an
  // alert with a blank half.
  EXPECT_THROW(host.ExecuteRTTIFunction("MainFormUnit.TMainForm", "ShowAutoHideAlertWindow", {std::string("one")}),
               rtti::ERttiError);
  EXPECT_THROW(host.ExecuteRTTIFunction("MainFormUnit.TNoForm", "ShowAutoHideAlertWindow", {}), rtti::ERttiError);
}

TEST_F(HostServicesTest, DataServicesReadTheDatabase) {
  Options.Settings = {{"CRV_TLX_APIKEY", "key-from-settings"}};
  Options.UserName = "doctor2";
  auto& host = StartHost();
  EXPECT_EQ(host.GetVornalVariable("CRV_TLX_APIKEY"), "key-from-settings");
  // A variable that was not set reads as empty text and does not throw, so callers cannot tell it
  // from one that was set to nothing.
  EXPECT_EQ(host.GetVornalVariable("NOT_SET"), "");
  host.SetUserVariable("TVornalTalvoxSpeech2TextViewForm:LastSummary", "Y");
  EXPECT_EQ(host.GetUserVariable("TVornalTalvoxSpeech2TextViewForm:LastSummary"), "Y");
  // User variables are kept per user: the value was stored for doctor2, the name in Options, so
  // the same key read for another user gives nothing.
  EXPECT_EQ(host.Database().UserVariable("doctor", "TVornalTalvoxSpeech2TextViewForm:LastSummary"), "");
  EXPECT_EQ(host.fhospitalname(), "โรงพยาบาลวรนาลทดสอบ");
  EXPECT_EQ(host.fhospitalcode(), "10999");
  EXPECT_EQ(host.FComputerIPAddress(), "192.0.2.10");
  host.DoAddDiagText("681218080004", "Acute gastroenteritis");
  EXPECT_EQ(host.Database().DiagText("681218080004"), "Acute gastroenteritis");
}

// A plain-HTTP loopback server that keeps what it was sent.
class TCapture {
public:
  // The route is registered before the listener starts, so no request can arrive without a
  // handler. The handler runs on the server's threads, hence the lock, and each request overwrites
  // the one before it.
  TCapture() {
    FServer.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(FLock);
      Headers = req.headers;
      Body = req.body;
      res.set_content(R"({"status":"OK"})", "application/json");
    });
    Port = FListener.emplace(FServer).Port();
  }
  // Returns a copy made under the lock, because the next request replaces the map. "(none)" tells
  // a missing header from one sent with an empty value. httplib compares header names without
  // regard to case.
  std::string Header(const std::string& name) {
    std::lock_guard lock(FLock);
    auto it = Headers.find(name);
    return it == Headers.end() ? std::string("(none)") : it->second;
  }
  int Port = 0;
  httplib::Headers Headers;
  std::string Body;

private:
  httplib::Server FServer;
  std::mutex FLock;
  std::optional<testhttps::TLoopbackListener> FListener;  // last: stopped before what its handlers use
};

TEST_F(HostServicesTest, PostsSendTheTokenAsBearerAndTheHeaderLineAsOneHeader) {
  auto& host = StartHost();
  TCapture server;
  const std::string port = std::to_string(server.Port);
  // This call takes the bare token and puts "Bearer " in front of it itself; the custom header
  // variant further down takes a complete "Name: value" line and sends it with the scheme it came
  // with.
  auto answer =
      host.PostCurlWithContentType("127.0.0.1", port, "/tlx/vornal/addSummary", R"({"txnID":"t"})",
                                   Raw("exchange-token-1234"), "application/json", false, true, 5000, 5000, 5000);
  EXPECT_EQ(answer.Bytes, R"({"status":"OK"})");
  EXPECT_EQ(server.Header("Authorization"), "Bearer exchange-token-1234");
  EXPECT_EQ(server.Header("Content-Type"), "application/json");
  EXPECT_EQ(server.Body, R"({"txnID":"t"})");

  host.PostCurlWithContentType("127.0.0.1", port, "/tlx/vornal/getTxnID", "{}", Raw(""), "application/json", false,
                               true, 5000, 5000, 5000);
  // The second post replaced the captured headers, so this speaks of that request and not of the
  // first one's token.
  EXPECT_EQ(server.Header("Authorization"), "(none)");

  host.PostCurlWithContentTypeCustomHeader("127.0.0.1", port, "/talvox-api/vornal/stop-recorder", "{}",
                                           Raw("Authorization: Key tlx-key-5678"), "application/json", false, false,
                                           5000, 5000, 5000);
  EXPECT_EQ(server.Header("Authorization"), "Key tlx-key-5678");

  ASSERT_EQ(host.Posts.size(), 3u);
  // A bare token is recorded fully masked, while a header line keeps its name and scheme. The
  // record thus still shows which kind of credential was sent, but not its value.
  EXPECT_EQ(host.Posts[0].Header, "********");
  EXPECT_EQ(host.Posts[2].Header, "Authorization: Key ********");
  EXPECT_EQ(host.Posts[2].Status, 200);
  EXPECT_TRUE(host.Posts[0].Flag2);
  EXPECT_EQ(Log().find("exchange-token-1234"), std::string::npos);
  EXPECT_EQ(Log().find("tlx-key-5678"), std::string::npos);
}

TEST_F(HostServicesTest, AHeaderLineThatWouldSmuggleInAnotherHeaderIsNotSent) {
  auto& host = StartHost();
  TCapture server;
  auto answer = host.PostCurlWithContentTypeCustomHeader("127.0.0.1", std::to_string(server.Port), "/x", "{}",
                                                         Raw("Authorization: Key k\r\nX-Other: 1"), "application/json",
                                                         false, false, 5000, 5000, 5000);
  EXPECT_EQ(answer.Bytes, "ระบบไม่ได้ส่งคำขอไปยัง 127.0.0.1 เพราะคำขอไม่ถูกต้อง");
  EXPECT_EQ(server.Header("X-Other"), "(none)");
  EXPECT_NE(Log().find("[error] post to http://127.0.0.1"), std::string::npos);
}

TEST_F(HostServicesTest, AFailedPostYieldsItsCauseAsTextThatIsNotJsonAndOneErrorLine) {
  auto& host = StartHost();
  int port = 0;
  {
    TCapture closed;  // a port that was just free: nothing listens there any more
    port = closed.Port;
  }
  // The first flag is true here and the logged address begins with https; in the test above it is
  // false and the address begins with http.
  auto answer = host.PostCurlWithContentType("127.0.0.1", std::to_string(port), "/tlx/vornal/getTxnID", "{}", Raw(""),
                                             "application/json", true, true, 2000, 2000, 2000);
  EXPECT_EQ(answer.Bytes, "ไม่ได้รับคำตอบจาก 127.0.0.1");
  ASSERT_EQ(host.Posts.size(), 1u);
  // A post that got no answer is still recorded, with its cause in Error.
  EXPECT_FALSE(host.Posts[0].Error.empty());
  EXPECT_NE(Log().find("[error] post to https://127.0.0.1:" + std::to_string(port) + "/tlx/vornal/getTxnID failed: "),
            std::string::npos);
}

TEST_F(HostServicesTest, TheDataFolderAndEveryFileInItAreTheOwnersOnly) {
  // The umask belongs to the whole process, so the old value is kept and put back at the end.
  // Under 022 a file created with default rights would be 0644, so owner-only files must be the
  // host's own doing.
  const mode_t before = ::umask(022);  // the usual one, which leaves new files readable by all
  {
    auto& host = StartHost();
    host.LogMessage("a line");
    host.SetUserVariable("TVornalTalvoxSpeech2TextViewForm:LastVN", "681218080001");
    host.DoAddDiagText("681218080001", "Acute pharyngitis (J02.9)");
    EXPECT_TRUE(fs::exists(Options.DataDir / "devhost.sqlite3-wal"));  // the journal files too
    // This has to run while the host is up, because SQLite normally removes the -wal file when the
    // last connection closes.
    EXPECT_EQ(devhosttest::NotOwnerOnly(Options.DataDir), std::vector<std::string>{});
  }
  // A database an older version left readable by others is tightened at the next start.
  Host.reset();
  fs::permissions(Options.DataDir / "devhost.sqlite3", fs::perms(0644));
  StartHost();
  EXPECT_EQ(devhosttest::NotOwnerOnly(Options.DataDir), std::vector<std::string>{});
  ::umask(before);
}

// A log line never grows with what it tells of: a long one keeps its first part and ends with
// the whole text's size and digest; one the module bounded already passes whole.
TEST_F(HostServicesTest, ALongLogLineIsBoundedAndEndsWithItsSize) {
  auto& host = StartHost();
  const std::string answer = "response talvox summary:" + std::string(10u << 20, 'x');
  host.LogMessage(answer);
  const std::string bounded = redact::ForLog(answer, 4096);
  host.LogMessage("second " + bounded);
  std::istringstream lines(Log());
  std::string line, first, second;
  while (std::getline(lines, line))
    if (line.find("[message] response talvox summary:") != std::string::npos) first = line;
    else if (line.find("[message] second ") != std::string::npos) second = line;
  EXPECT_LT(first.size(), (1u << 20) + 600u);  // the bound, the ending, the stamp and the level
  EXPECT_TRUE(first.ends_with(", " + std::to_string(answer.size()) + " bytes]")) << first.substr(first.size() - 120);
  EXPECT_TRUE(second.ends_with("[message] second " + bounded)) << second.substr(second.size() - 120);
}

TEST_F(HostServicesTest, WhatTheHostKnowsToBeSecretIsMaskedInItsLogByValue) {
  Options.SignIn.Password = "Doctor-Password-4711";
  Options.SignIn.SecretKey = "ProviderSecret0123456789abcdefgh";
  Options.Settings = {{"CRV_TLX_APIKEY", "tlx-key-0123456789abcdef"}};
  auto& host = StartHost();
  // The text names no field next to the values, so masking by field name could not work here; the
  // host has to recognise the values it got from its options.
  host.LogError("echoed: Doctor-Password-4711 / providersecret0123456789ABCDEFGH / tlx-key-0123456789abcdef");
  const std::string log = Log();
  // Shows that the line was written at all; without it, a lost line would pass the checks below.
  EXPECT_NE(log.find("echoed: "), std::string::npos);
  for (const char* secret : {"Doctor-Password-4711", "ProviderSecret0123456789", "tlx-key-0123456789abcdef"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(HostServicesTest, SignInWithoutCredentialsIsRefusedWithoutSendingAnything) {
  auto& host = StartHost();
  EXPECT_FALSE(host.DoCheckAndShowProviderIDLogin());
  EXPECT_EQ(host.FProviderIDAccessToken(), "");
  // Posts also records failed attempts, so an empty list means that no request was tried.
  EXPECT_TRUE(host.Posts.empty());
  ASSERT_EQ(host.SignInErrors.size(), 1u);
  bool asked = false;
  // The assignment is also the return value: the handler notes that it was called and reports
  // success.
  host.OnProviderLogin = [&](devhost::TReferenceHost&) { return asked = true; };
  EXPECT_FALSE(host.DoCheckAndShowProviderIDLogin());  // said yes, but holds no token
  EXPECT_TRUE(asked);
}

// What the doctor reads of a failed sign-in, by cause: Thai, saying what to do, with neither the
// HTTP client's words nor the service's raw answer; those are in the log and the details.
struct TSignInCase {
  const char* Name;
  enum { Settings, NotReachable, NotInTime, Certificate, Refused } Cause;
  const char* Said;    // a piece of what the doctor reads
  const char* Logged;  // a piece of the technical cause
  friend void PrintTo(const TSignInCase& c, std::ostream* os) { *os << c.Name; }
};

class SignInErrorTest : public devhosttest::THostTest, public ::testing::WithParamInterface<TSignInCase> {};

TEST_P(SignInErrorTest, TellsTheDoctorInThaiWhatHappenedAndKeepsTheCauseForTheLog) {
  const TSignInCase& c = GetParam();
  testhttps::TServer server(c.Cause == TSignInCase::Certificate ? testhttps::TCertificate::SelfSigned
                                                                : testhttps::TCertificate::Trusted);
  testhttps::TReply reply{.Body = R"({"message":"invalid password","access_token":""})"};
  if (c.Cause == TSignInCase::NotInTime) reply.Stall = testhttps::TReply::TStall::BeforeAnswer;
  server.On("POST", "*", reply);
  server.Start();
  Options.Post.CaFile = testhttps::Pki().CaFile.string();
  Options.Post.ConnectTo = server.ConnectTo(Options.SignIn.Host);
  if (c.Cause == TSignInCase::NotReachable)  // a port that nothing listens on
    Options.Post.ConnectTo = Options.SignIn.Host + ":443:127.0.0.1:1";
  if (c.Cause == TSignInCase::NotInTime) Options.Post.DeadlineMs = 300;
  if (c.Cause != TSignInCase::Settings) Options.SignIn.ClientId = "client-1", Options.SignIn.SecretKey = "secret-1";
  auto& host = StartHost();
  devhost::TReferenceHost::TSignInError error;
  EXPECT_FALSE(host.SignIn("doctor", "Doctor-Password-4711", error));
  server.Release();
  EXPECT_NE(error.Said.find(c.Said), std::string::npos) << error.Said;
  EXPECT_NE(error.Said.find("กรุณา"), std::string::npos) << "says what to do: " << error.Said;
  for (const char* raw : {"libcurl", "{", "invalid password", "Failed", "error"})
    EXPECT_EQ(error.Said.find(raw), std::string::npos) << raw << " in: " << error.Said;
  EXPECT_NE(error.Cause.find(c.Logged), std::string::npos) << error.Cause;
  EXPECT_NE(Log().find("Provider ID sign-in: " + error.Cause), std::string::npos);
  EXPECT_EQ(Log().find("Doctor-Password-4711"), std::string::npos);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Causes, SignInErrorTest, ::testing::Values(
    TSignInCase{"Settings", TSignInCase::Settings, "ยังไม่ได้ตั้งค่า", "client id and secret key are not set"},
    TSignInCase{"NotReachable", TSignInCase::NotReachable, "ไม่ได้รับคำตอบจาก provider.vornal.test", "cannot be reached"},
    TSignInCase{"NotInTime", TSignInCase::NotInTime, "ไม่ตอบภายในเวลาที่กำหนด", "did not answer in time"},
    TSignInCase{"Certificate", TSignInCase::Certificate, "ใบรับรองความปลอดภัย", "is not trusted"},
    TSignInCase{"Refused", TSignInCase::Refused, "ชื่อผู้ใช้และรหัสผ่าน", "refused the sign-in: invalid password"}),
    [](const auto& info) { return std::string(info.param.Name); });
// clang-format on

TEST(SecretsTest, MasksCredentialsInHeaderLinesAndJson) {
  using devhost::MaskHeaderLine;
  EXPECT_EQ(MaskHeaderLine("Authorization: Key abc123"), "Authorization: Key ********");
  EXPECT_EQ(MaskHeaderLine("Authorization: Bearer x.y.z"), "Authorization: Bearer ********");
  EXPECT_EQ(MaskHeaderLine("secret-key: S3cr3t"), "secret-key: ********");
  EXPECT_EQ(MaskHeaderLine("client-id: 3f6c2a9e"), "client-id: 3f6c2a9e");
  // A line without a colon has no name to keep, so all of it is masked.
  EXPECT_EQ(MaskHeaderLine("nonsense"), "********");
  EXPECT_EQ(
      devhost::MaskJsonSecrets(
          R"({"txn_id":"t1","vornal_token":"abc","inner":{"Password":"p","x":[{"access_token":"q"}]},"empty_token":""})"),
      R"({"txn_id":"t1","vornal_token":"********","inner":{"Password":"********","x":[{"access_token":"********"}]},"empty_token":""})");
  // Text that cannot be read as JSON is replaced by its length, as there are no fields to tell
  // secrets by: "vornal_token=abc" has 12 + 1 + 3 = 16 bytes.
  EXPECT_EQ(devhost::MaskJsonSecrets("vornal_token=abc"), "(16 bytes, not JSON)");
}

struct TMaskCase {
  const char* Name;
  std::string Text, Masked;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of the bytes of the
// struct.
void PrintTo(const TMaskCase& c, std::ostream* os) { *os << c.Name; }

class MaskJsonTest : public ::testing::TestWithParam<TMaskCase> {};

// The scan keeps every byte but the secrets' values: blanks, escapes and field order as sent.
TEST_P(MaskJsonTest, MasksSecretValuesAndKeepsEveryOtherByte) {
  EXPECT_EQ(devhost::MaskJsonSecrets(GetParam().Text), GetParam().Masked);
}

// A record keeps the first part of a long body, masked, and the size and digest of the whole, also
// when the cut falls inside a secret's value.
TEST(SecretsTest, ALongBodyIsKeptShortMaskedAndWithItsSize) {
  const std::string body =
      R"({"txnID":"t1","vornal_token":"0123456789abcdef","summary":")" + std::string(100000, 's') + "\"}";
  // The token's value starts at offset 30, so a limit of 40 keeps 10 of its 16 characters and
  // loses its closing quote. The mask must still cover the piece, and it adds the quote itself.
  const std::string cut = devhost::MaskJsonSecrets(body, 40);  // inside the token
  EXPECT_TRUE(cut.starts_with(R"({"txnID":"t1","vornal_token":"********")")) << cut;
  EXPECT_TRUE(cut.ends_with(", " + std::to_string(body.size()) + " bytes]")) << cut;
  EXPECT_EQ(cut.find("0123"), std::string::npos);
  const std::string kept = devhost::MaskJsonSecrets(body, 1000);
  // The limit applies to the body; the 200 bytes above it leave room for the mask and the ending
  // with digest and size.
  EXPECT_LT(kept.size(), 1200u);
  EXPECT_TRUE(kept.starts_with(R"({"txnID":"t1","vornal_token":"********","summary":"sss)")) << kept.substr(0, 80);
  // A limit of 0 does not mean an empty result: it gives the same text as leaving the limit out.
  EXPECT_EQ(devhost::MaskJsonSecrets(body, 0), devhost::MaskJsonSecrets(body));
}

INSTANTIATE_TEST_SUITE_P(
    Table, MaskJsonTest,
    ::testing::Values(
        TMaskCase{"blanks_kept", "{ \"a\" : \"\\u0e01\" ,\n \"Vornal_Token\" :\t\"abc\" }",
                  "{ \"a\" : \"\\u0e01\" ,\n \"Vornal_Token\" :\t\"********\" }"},
        TMaskCase{"escaped_name", R"({"vornal\u005Ftok\u0065n":"abc","x":1})",
                  R"({"vornal\u005Ftok\u0065n":"********","x":1})"},
        TMaskCase{"escaped_quote_in_value", R"({"password":"a\"b,c","x":"y"})", R"({"password":"********","x":"y"})"},
        TMaskCase{"name_inside_a_value", R"({"note":"\"token\": abc","x":1})", R"({"note":"\"token\": abc","x":1})"},
        TMaskCase{"number_and_null", R"({"key":12345,"secret":null,"n":[1,2]})",
                  R"({"key":"********","secret":"********","n":[1,2]})"},
        TMaskCase{"nested_secret_object", R"({"tokens":{"a":"1","access_token":"q"}})",
                  R"({"tokens":{"a":"1","access_token":"********"}})"},
        TMaskCase{"cut_short_in_the_value", R"({"x":"y","vornal_token":"abcdef)",
                  R"({"x":"y","vornal_token":"********")"},
        TMaskCase{"cut_short_after_the_name", R"({"vornal_token":)", R"({"vornal_token":)"},
        TMaskCase{"array_of_objects", R"([{"Password":"p"},{"password":""}])",
                  R"([{"Password":"********"},{"password":""}])"},
        TMaskCase{"no_secret_same_text", R"({"summary":[{"cc":"ไข้"}]})", R"({"summary":[{"cc":"ไข้"}]})"}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
