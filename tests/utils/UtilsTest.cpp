// VornalTalvoxUtilsUnit: settings, the alert, the HTTPS GET and the unit's start-up and shut-down.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "tests/support/ModuleFixture.h"
#include "tests/support/TestHttps.h"
#include "tests/support/TestSettings.h"
#include "platform/ui/Application.h"
#include "utils/VornalTalvoxUtilsUnit.h"
#include "tests/support/CaseNames.h"

namespace {

using testcases::PrintTo;

namespace utils = VornalTalvoxUtilsUnit;
using testsettings::TScope;

// Drives the utils unit through a fake host. Tests put values in the host's system settings, in
// the platform's memory settings or in a file of their own, call Initvariables to take them in,
// then act and read what the fake recorded as log lines, alerts and calls. The GET tests add a
// local HTTPS server, reached under the service's name. The fixtures for bad settings, output and
// the GET derive from this one and share its settings scope and its TearDown, which puts the
// system code page back because that is global and would carry over into the next test.
class UtilsTest : public fakehost::TModuleTest {
protected:
  void TearDown() override {
    text::SetSystemCodePage(text::CodePageUtf8);
    fakehost::TModuleTest::TearDown();
  }
  // Only picks a file name until Write is called, so a test that sets values by key alone leaves
  // no file. Its destructor runs after TearDown and removes the file if there is one.
  TScope Settings;
};

// --- settings ----------------------------------------------------------------------------------------

TEST_F(UtilsTest, InitvariablesReadsTheKeyAfreshAndTheExchangeHost) {
  Host.SystemSettings["CRV_TLX_APIKEY"] = "key-1";
  utils::Initvariables();
  EXPECT_EQ(utils::CRV_TLX_APIKEY, "key-1");
  EXPECT_EQ(utils::carivoUrl, "api.carivo.test");

  // Both sources change before the second call, the key in the host and the exchange host in the
  // file, so a value kept from the first call would show in either check.
  Host.SystemSettings["CRV_TLX_APIKEY"] = "key-2";
  Settings.Write("ExchangeHost = exchange.example.test\n");
  utils::Initvariables();
  EXPECT_EQ(utils::CRV_TLX_APIKEY, "key-2");
  EXPECT_EQ(utils::carivoUrl, "exchange.example.test");

  // A key the host no longer has empties the global instead of leaving "key-2" there, and its
  // absence is not logged.
  Host.SystemSettings.erase("CRV_TLX_APIKEY");
  utils::Initvariables();
  EXPECT_EQ(utils::CRV_TLX_APIKEY, "");
  EXPECT_TRUE(Host.LogTexts().empty());
}

TEST_F(UtilsTest, DefaultsWithoutAnySetting) {
  const utils::TModuleSettings s = utils::ReadModuleSettings();
  EXPECT_EQ(s.ExchangeHost, "api.carivo.test");
  EXPECT_EQ(s.TranscriptionHost, "api.talvox.test");
  EXPECT_EQ(s.ProviderHost, "provider.vornal.test");
  EXPECT_EQ(s.ProviderClientId, "");
  EXPECT_EQ(s.ProviderSecretKey, "");  // no built-in value
  EXPECT_EQ(s.CaFile, "");
  EXPECT_EQ(s.ConnectTo, "");
  EXPECT_EQ(s.SystemCodePage, text::CodePageUtf8);
  EXPECT_EQ(s.SummaryMaxWaitMs, 600000);
  EXPECT_EQ(s.LogLineMaxBytes, 1 << 20);
}

TEST_F(UtilsTest, FileValuesAndTheValuesGivenOverThem) {
  // Placed beside the settings file because the CaFile line below gives the bare file name, and
  // really written because a CaFile that does not exist is refused, as the MissingCaFile case
  // shows.
  const auto ca = std::filesystem::path(Settings.File).parent_path() / "vornal-test-ca-file.pem";
  std::ofstream(ca) << "pem";
  // One file covers the forms the reader has to accept: a UTF-8 byte order mark, both comment
  // marks, a section heading, a CRLF line ending, spaces around the equals sign and two routes in
  // one value.
  Settings.Write(std::string("\xEF\xBB\xBF") +
                 "# comment\n[module]\n; another\n"
                 "TranscriptionHost=t.example.test\r\n"
                 "ProviderClientId = " +
                 testsettings::ClientId +
                 "\n"
                 "ProviderSecretKey=" +
                 testsettings::SecretKey +
                 "\n"
                 "CaFile=" +
                 ca.filename().string() +
                 "\n"  // relative to the settings file
                 "ConnectTo=api.talvox.test:443:127.0.0.1:8443, provider.vornal.test:443:127.0.0.1:8443\n"
                 "SystemCodePage=874\nSummaryMaxWaitMs=1500\nProviderHost=\n");
  TScope::Set("TranscriptionHost", "override.example.test");
  const utils::TModuleSettings s = utils::ReadModuleSettings();
  EXPECT_EQ(s.TranscriptionHost, "override.example.test");
  EXPECT_EQ(s.ProviderHost, "provider.vornal.test");  // an empty value keeps the default
  EXPECT_EQ(s.ProviderClientId, testsettings::ClientId);
  EXPECT_EQ(s.ProviderSecretKey, testsettings::SecretKey);
  EXPECT_EQ(std::filesystem::path(s.CaFile), ca);
  EXPECT_EQ(s.ConnectTo, "api.talvox.test:443:127.0.0.1:8443, provider.vornal.test:443:127.0.0.1:8443");
  EXPECT_EQ(s.SystemCodePage, text::CodePageThai);
  EXPECT_EQ(s.SummaryMaxWaitMs, 1500);

  // Initvariables also hands the page to the text layer, which is what TearDown has to undo.
  utils::Initvariables();
  EXPECT_EQ(text::SystemCodePage(), text::CodePageThai);
  // The settings scope removes only its own file, so this one is removed by hand.
  std::filesystem::remove(ca);
}

// One line that makes a whole settings file unacceptable. Name becomes part of the gtest name, so
// it has to be unique and free of spaces and dashes. Lines that carry a secret use the same marker
// text, which the test then looks for in the exception and in the log.
struct TBadSetting {
  const char* Name;
  std::string Line;
  std::string Message;  // part of the error
};

class UtilsBadSettingTest : public UtilsTest, public ::testing::WithParamInterface<TBadSetting> {};

TEST_P(UtilsBadSettingTest, IsAClearErrorThatNeverShowsTheSecret) {
  Settings.Write(GetParam().Line + "\n");
  // Written out in place of EXPECT_THROW so that the message can be examined: it has to name the
  // setting or the mistake and the settings file, without the value. FAIL returns from the test
  // when nothing is thrown.
  try {
    utils::ReadModuleSettings();
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find(GetParam().Message), std::string::npos) << message;
    EXPECT_NE(message.find(Settings.File.string()), std::string::npos) << message;
    EXPECT_EQ(message.find("S3cr3t"), std::string::npos) << message;
  }
  // Initvariables logs it once at error level; nothing may be sent with it.
  utils::Initvariables();
  ASSERT_EQ(Host.LogTexts("error").size(), 1u);
  EXPECT_EQ(Host.LogTexts("error")[0].find("S3cr3t"), std::string::npos);
  // After a failed read the exchange host is empty, not its default, and whoever asks for the
  // module's settings gets the exception in place of a value.
  EXPECT_EQ(utils::carivoUrl, "");
  EXPECT_THROW(utils::ModuleSettings(), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UtilsBadSettingTest,
    ::testing::Values(
        TBadSetting{"ClientIdUpperCase", "ProviderClientId=0F8FAD5B-D9CB-469F-A165-70867728950E", "ProviderClientId"},
        TBadSetting{"ClientIdNoDashes", "ProviderClientId=0f8fad5bd9cb469fa16570867728950e0000", "ProviderClientId"},
        TBadSetting{"ClientIdShort", "ProviderClientId=0f8fad5b-d9cb-469f-a165-70867728950", "ProviderClientId"},
        TBadSetting{"SecretShort", "ProviderSecretKey=S3cr3tS3cr3t", "ProviderSecretKey"},
        TBadSetting{"SecretWithSymbol", "ProviderSecretKey=S3cr3t-S3cr3tS3cr3tS3cr3tS3cr3tS", "ProviderSecretKey"},
        TBadSetting{"HostWithPath", "ExchangeHost=api.carivo.test/evil", "ExchangeHost"},
        TBadSetting{"HostWithUser", "TranscriptionHost=user@api.talvox.test", "TranscriptionHost"},
        TBadSetting{"MissingCaFile", "CaFile=no-such-ca.pem", "CaFile"},
        TBadSetting{"ConnectToShort", "ConnectTo=api.talvox.test:443", "ConnectTo"},
        TBadSetting{"CodePage", "SystemCodePage=1252", "SystemCodePage"},
        TBadSetting{"MaxWait", "SummaryMaxWaitMs=-5", "SummaryMaxWaitMs"},
        TBadSetting{"AnswerCapBelowAKilobyte", "MaxAnswerBytes=1023", "MaxAnswerBytes"},
        TBadSetting{"AnswerCapWithUnit", "MaxAnswerBytes=64k", "MaxAnswerBytes"},
        TBadSetting{"SummaryCapPastTheReader", "MaxSummaryAnswerBytes=33554433", "MaxSummaryAnswerBytes"},
        TBadSetting{"LogLineTooShort", "LogLineMaxBytes=100", "LogLineMaxBytes"},
        TBadSetting{"UnknownKey", "ProviderSecret=S3cr3t", "Unknown setting \"ProviderSecret\""},
        TBadSetting{"NoEquals", "ProviderSecretKey S3cr3t", "without \"=\""}),
    [](const auto& info) { return std::string(info.param.Name); });

// --- start-up and shut-down --------------------------------------------------------------------------

TEST_F(UtilsTest, OnlyTheLastShutDownEmptiesTheGlobals) {
  // Start-ups and shut-downs pair up: after two starts the first Finalization leaves the key and
  // the host in place, so one user's shut-down does not take them from another, and the second
  // empties both.
  utils::initialization();
  utils::initialization();  // a second start-up does nothing
  Host.SystemSettings["CRV_TLX_APIKEY"] = "key";
  utils::Initvariables();
  utils::Finalization();
  EXPECT_EQ(utils::CRV_TLX_APIKEY, "key");
  EXPECT_EQ(utils::carivoUrl, "api.carivo.test");
  utils::Finalization();
  EXPECT_EQ(utils::CRV_TLX_APIKEY, "");
  EXPECT_EQ(utils::carivoUrl, "");
}

// --- the alert -----------------------------------------------------------------------------------------

TEST_F(UtilsTest, AlertGoesToTheHostMainFormOnTheMainThreadOnly) {
  utils::DoShowErrorMessage("CRV Server ! [getTxnID]", "ข้อความ");
  ASSERT_EQ(Host.Calls.size(), 1u);
  EXPECT_EQ(
      Host.Calls[0],
      (fakehost::TCall{"ExecuteRTTIFunction",
                       {"MainFormUnit.TMainForm", "ShowAutoHideAlertWindow", "CRV Server ! [getTxnID]", "ข้อความ"}}));

  // Joined at once, so the counts below are read after the worker's call has ended. Still one call
  // and one alert means that the worker's text did not reach the host, and the empty log that it
  // left no line there either.
  std::thread([] { utils::DoShowErrorMessage("title", "from a worker"); }).join();
  EXPECT_EQ(Host.Calls.size(), 1u);
  EXPECT_EQ(Host.Alerts.size(), 1u);
  EXPECT_TRUE(Host.Log.empty());
}

// --- what the module shows and logs ---------------------------------------------------------------------

// Every way out to people masks the secrets the module knows, whatever the text around them.
struct TOutputCase {
  const char* Name;
  // Sends a text out by one route; Seen then collects what arrived at the far end of that route.
  // This lets one test body serve alerts, log levels, messages and dialogs.
  std::function<void(const std::string&)> Show;
  std::function<std::vector<std::string>(fakehost::TFakeHost&)> Seen;
  bool ForPeople = false;  // an alert or a dialog, not a log line
};
// gtest finds this by argument-dependent lookup and prints the case's name; without it a parameter
// of this type would be shown as a dump of its bytes.
void PrintTo(const TOutputCase& c, std::ostream* os) { *os << c.Name; }

class UtilsOutputTest : public UtilsTest, public ::testing::WithParamInterface<TOutputCase> {};

TEST_P(UtilsOutputTest, NeverShowsAKnownSecret) {
  // These two secrets are known from the settings. The token and the page address in the text
  // below are not set anywhere, so they have to be masked by the fields they stand in.
  Host.SystemSettings["CRV_TLX_APIKEY"] = "TheTranscriptionKey";
  TScope::Set("ProviderSecretKey", testsettings::SecretKey);
  utils::Initvariables();
  GetParam().Show(std::string(R"(answer {"echo":"thetranscriptionkey","k":")") + testsettings::SecretKey +
                  R"(","vornal_token":"S3ssion","web_url":"https://h.test/r?t=page"})");
  const std::vector<std::string> seen = GetParam().Seen(Host);
  // Without this a route that delivered nothing would pass, since the loop would have no text to
  // check.
  ASSERT_FALSE(seen.empty());
  for (const std::string& text : seen) {
    EXPECT_EQ(text.find("ranscriptionKey"), std::string::npos) << text;
    EXPECT_EQ(text.find(testsettings::SecretKey), std::string::npos) << text;
    EXPECT_EQ(text.find("S3ssion"), std::string::npos) << text;
    EXPECT_EQ(text.find("page"), std::string::npos) << text;
    // The text has the key in lower case, which the case-sensitive search for "ranscriptionKey"
    // would miss. This check catches it: the echo value has to come out as ***, so masking ignores
    // case, and the words before it have to survive.
    EXPECT_NE(text.find("answer {\"echo\":\"***\""), std::string::npos) << text;
  }
}

// An answer shown whole may carry a NUL after its value: people see U+FFFD there and the text
// after it; a log line keeps the byte (the host's log escapes it).
TEST_P(UtilsOutputTest, ANulByteOfAnAnswerReachesPeopleAsTheReplacementCharacter) {
  utils::Initvariables();
  // The length is given because a plain literal would end at the NUL: 22 bytes before it, the NUL
  // itself and 7 after it make 30.
  GetParam().Show(std::string("answer {\"status\":\"OK\"}\0garbage", 30));
  const std::vector<std::string> seen = GetParam().Seen(Host);
  ASSERT_FALSE(seen.empty());
  for (const std::string& text : seen) {
    const std::string expected = GetParam().ForPeople ? "answer {\"status\":\"OK\"}\xEF\xBF\xBDgarbage"
                                                      : std::string("answer {\"status\":\"OK\"}\0garbage", 30);
    EXPECT_EQ(text, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, UtilsOutputTest,
    ::testing::Values(
        TOutputCase{"Alert", [](const std::string& t) { utils::DoShowErrorMessage(t, t); },
                    [](fakehost::TFakeHost& h) {
                      std::vector<std::string> out;
                      // Title and message are both collected because Show passes the text as each
                      // of them, so masking is checked in both places.
                      for (const auto& [title, message] : h.Alerts) out.insert(out.end(), {title, message});
                      return out;
                    },
                    true},
        TOutputCase{"LogMessage", [](const std::string& t) { utils::LogMessage(t); },
                    [](fakehost::TFakeHost& h) { return h.LogTexts("message"); }},
        TOutputCase{"LogDebug", [](const std::string& t) { utils::LogDebug(t); },
                    [](fakehost::TFakeHost& h) { return h.LogTexts("debug"); }},
        TOutputCase{"LogError", [](const std::string& t) { utils::LogError(t); },
                    [](fakehost::TFakeHost& h) { return h.LogTexts("error"); }},
        TOutputCase{"HostShowMessage", [](const std::string& t) { utils::ShowMessage(t); },
                    [](fakehost::TFakeHost& h) { return h.Messages; }, true},
        TOutputCase{"Dialog", [](const std::string& t) { vcl::MessageDlg(t, vcl::TMsgDlgType::mtError, vcl::mbOK, 0); },
                    [](fakehost::TFakeHost&) {
                      // Dialogs are recorded by the headless VCL layer, not by the fake host, so
                      // the host parameter goes unused.
                      std::vector<std::string> out;
                      for (const auto& d : vcl::Headless().Dialogs) out.push_back(d.Text);
                      return out;
                    },
                    true}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(UtilsTest, LongLogLineKeepsItsFirstPartThenSizeAndDigest) {
  TScope::Set("LogLineMaxBytes", "300");
  utils::Initvariables();
  const std::string answer(10u << 20, 'x');
  utils::LogMessage("response talvox summary:" + answer);
  const std::string line = Host.LogTexts("message").back();
  EXPECT_TRUE(line.starts_with("response talvox summary:xxxx"));
  // Room for the 300 bytes kept plus the digest and the size, far below the 10 MiB that went in.
  EXPECT_LT(line.size(), 400u);
  // The size is that of the whole line before the cut. The words in front of the answer take 24
  // bytes, so 10485760 + 24 gives 10485784.
  EXPECT_TRUE(line.ends_with(", " + std::to_string(answer.size() + 24) + " bytes]")) << line;
}

// Wide enough for an ordinary consultation's lines; only a pathological answer is cut.
TEST_F(UtilsTest, LogLineBoundIsOneMiBByDefault) {
  constexpr std::size_t MiB = 1u << 20;
  utils::Initvariables();
  utils::LogMessage(std::string(MiB, 'a'));
  utils::LogMessage(std::string(MiB + 1, 'b'));
  EXPECT_EQ(Host.LogTexts("message")[0], std::string(MiB, 'a'));
  EXPECT_EQ(Host.LogTexts("message")[1].substr(0, MiB + 5), std::string(MiB, 'b') + " ...[");
}

// --- the GET -------------------------------------------------------------------------------------------

// How each system's HTTP client names a refused connection and a certificate of another host.
#ifdef _WIN32
constexpr const char* NotConnectedWords = "WinHTTP error 12029: ";
constexpr const char* OtherHostWords = "names do not match the host name";
#else
constexpr const char* NotConnectedWords = "(libcurl error 7: ";
constexpr const char* OtherHostWords = "(libcurl error 60: ";
#endif

class UtilsGetTest : public UtilsTest {
protected:
  // Sends provider.vornal.test:443 to the local server, verified by the test CA.
  void Route(const testhttps::TServer& server) {
    TScope::Set("CaFile", testhttps::Pki().CaFile.string());
    TScope::Set("ConnectTo", server.ConnectTo("provider.vornal.test"));
    utils::Initvariables();
  }
  text::TRawByteString Get(const std::string& path, int t1 = 10000, int t2 = 600000, int t3 = 600000) {
    return utils::GetCurlWithContentTypeCustomHeader("provider.vornal.test", "443", path,
                                                     text::ToAnsi("Authorization: Bearer tok\n\rclient-id: "
                                                                  "id\n\rsecret-key: key"),
                                                     text::ToAnsi("application/json"), true, t1, t2, t3,
                                                     http::TRequest{}.MaxAnswerBytes, &Cause);
  }
  // What the last failed GET gave as its cause, in words the doctor can be told.
  std::string Cause;
};

TEST_F(UtilsGetTest, SendsHeaderLinesContentTypeAndPath) {
  testhttps::TServer server;
  server.On("GET", "*", {.Body = R"({"message":"OK","data":{"provider_id":"ผู้ให้บริการ"}})"});
  server.Start();
  Route(server);

  const text::TRawByteString answer = Get("/api/v1/services/profile");

  // Compared by code page as well as by bytes. The Thai letters arrive unchanged because the
  // system page is UTF-8 here; under page 874 they would be re-encoded.
  EXPECT_EQ(answer,
            (text::TRawByteString{R"({"message":"OK","data":{"provider_id":"ผู้ให้บริการ"}})", text::CodePageUtf8}));
  const auto received = server.Received();
  ASSERT_EQ(received.size(), 1u);
  const testhttps::TReceived& seen = received[0];
  EXPECT_EQ(seen.Method, "GET");
  EXPECT_EQ(seen.Path, "/api/v1/services/profile");
  EXPECT_EQ(seen.Header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen.Header("client-id"), "id");
  EXPECT_EQ(seen.Header("secret-key"), "key");
  EXPECT_EQ(seen.Header("Content-Type"), "application/json");
  EXPECT_EQ(seen.Body, "");
  EXPECT_TRUE(Host.LogTexts().empty());
}

TEST_F(UtilsGetTest, StatusIsNotLookedAt401BodyIsTheAnswer) {
  testhttps::TServer server;
  server.On("GET", "/p", {.Status = 401, .Body = R"({"message":"Unauthorized"})"});
  server.Start();
  Route(server);
  // The return value carries no status, so a caller can tell a refusal only from the body.
  EXPECT_EQ(Get("/p").Bytes, R"({"message":"Unauthorized"})");
  EXPECT_TRUE(Host.LogTexts("error").empty());
}

TEST_F(UtilsGetTest, UnreachableHostGivesOneErrorLineAnEmptyAnswerAndTheCause) {
  TScope::Set("ConnectTo", "provider.vornal.test:443:127.0.0.1:" + std::to_string(testhttps::ClosedPort()));
  utils::Initvariables();
  text::TRawByteString answer;
  EXPECT_NO_THROW(answer = Get("/p"));
  EXPECT_EQ(text::ToUnicode(answer), "") << "no service sent anything";
  EXPECT_EQ(Cause, "ไม่ได้รับคำตอบจาก provider.vornal.test");
  ASSERT_EQ(Host.Log.size(), 1u);
  EXPECT_EQ(Host.Log[0].Level, "error");
  EXPECT_NE(Host.Log[0].Text.find("onnect"), std::string::npos) << Host.Log[0].Text;
  EXPECT_NE(Host.Log[0].Text.find(NotConnectedWords), std::string::npos) << Host.Log[0].Text;
}

TEST_F(UtilsGetTest, ReceiveTimeOutIsTheThirdInteger) {
  testhttps::TServer server;
  server.On("GET", "/p", {.Stall = testhttps::TReply::TStall::BeforeAnswer});
  server.Start();
  Route(server);
  EXPECT_EQ(text::ToUnicode(Get("/p", 10000, 600000, 300)), "");
  EXPECT_EQ(Cause, "provider.vornal.test ไม่ตอบภายในเวลาที่กำหนด");
  EXPECT_EQ(Host.LogTexts("error"), std::vector<std::string>{"Receive time-out: no data received for 300 ms"});
}

TEST_F(UtilsGetTest, CertificateOfAnotherHostIsRefused) {
  testhttps::TServer server(testhttps::TCertificate::WrongHost);
  server.On("GET", "/p", {});
  server.Start();
  Route(server);
  EXPECT_EQ(text::ToUnicode(Get("/p")), "");
  EXPECT_EQ(Cause, "ใบรับรองความปลอดภัยของ provider.vornal.test ไม่น่าเชื่อถือ");
  EXPECT_EQ(server.Hits("/p"), 0);
  ASSERT_EQ(Host.LogTexts("error").size(), 1u);
  EXPECT_NE(Host.LogTexts("error")[0].find(OtherHostWords), std::string::npos) << Host.LogTexts("error")[0];
}

// A GET only asks: when the server's idle close crosses it on the kept connection, it is asked
// again on a new one instead of failing.
TEST_F(UtilsGetTest, AGetThatAKeptConnectionDroppedIsAskedAgainOnANewOne) {
  testhttps::TServer server;
  server.On("GET", "/p", {.Body = R"({"message":"OK"})", .DropAt = 2});
  server.Start();
  Route(server);
  ASSERT_EQ(text::ToUnicode(Get("/p")), R"({"message":"OK"})");
  EXPECT_EQ(text::ToUnicode(Get("/p")), R"({"message":"OK"})");
  // Two calls make three requests: the first is answered on connection 1, the second is dropped
  // there, and its repeat is answered on connection 2. The caller sees only the two answers, and
  // the drop is not logged as an error.
  EXPECT_EQ(server.Hits("/p"), 3);
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_TRUE(Host.LogTexts("error").empty());
}

TEST_F(UtilsGetTest, ConnectTimeOutIs15000WhateverTheFirstInteger) {
  for (int first : {0, 1, 5000, 10000, 600000}) {
    // The limits are read off the request itself, so no server is needed. 222 and 333 differ so
    // that swapping the send and receive time-outs would show.
    const http::TRequest r = utils::GetRequest("provider.vornal.test", "443", "/p", text::ToAnsi("a: b"),
                                               text::ToAnsi("application/json"), true, first, 222, 333);
    EXPECT_EQ(r.ConnectTimeoutMs, 15000) << first;
    EXPECT_EQ(r.SendTimeoutMs, 222);
    EXPECT_EQ(r.ReceiveTimeoutMs, 333);
    EXPECT_EQ(r.Method, "GET");
    EXPECT_TRUE(r.Https);
    EXPECT_EQ(r.Body, "");
  }
}

TEST_F(UtilsGetTest, CharactersOutsideTheSystemCodePageAreLost) {
  testhttps::TServer server;
  server.On("GET", "/p", {.Body = R"({"m":"ไทย é 😀"})"});
  server.Start();
  // Set before Route, because Route calls Initvariables and that is where the page is taken in.
  TScope::Set("SystemCodePage", "874");
  Route(server);
  const text::TRawByteString answer = Get("/p");
  EXPECT_EQ(answer.CodePage, text::CodePageThai);
  // In UTF-8 é has two bytes and the emoji four, yet each becomes a single question mark: the loss
  // is counted in characters. The Thai letters exist in page 874 and survive the way there and
  // back.
  EXPECT_EQ(text::ToUnicode(answer), R"({"m":"ไทย ? ?"})");
}

TEST_F(UtilsGetTest, SettingsOfTheWrongFormSendNothing) {
  testhttps::TServer server;
  server.On("GET", "/p", {});
  server.Start();
  Route(server);
  TScope::Set("ProviderSecretKey", "short");
  utils::Initvariables();
  Host.Log.clear();
  EXPECT_EQ(text::ToUnicode(Get("/p")), "");
  EXPECT_EQ(Cause, "ระบบไม่ได้ส่งคำขอไปยัง provider.vornal.test เพราะคำขอไม่ถูกต้อง");
  EXPECT_EQ(server.Hits("/p"), 0);
  ASSERT_EQ(Host.LogTexts("error").size(), 1u);
  EXPECT_NE(Host.LogTexts("error")[0].find("ProviderSecretKey"), std::string::npos);
  EXPECT_EQ(Host.LogTexts("error")[0].find("short"), std::string::npos);
}

}  // namespace
