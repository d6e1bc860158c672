// The seven endpoints: request bodies, transport arguments, log lines, masking, reading and status rules.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "remote/Failure.h"
#include "remote/Remote.h"
#include "tests/support/ModuleFixture.h"
#include "tests/support/TestHttps.h"
#include "tests/support/TestSettings.h"
#include "utils/VornalTalvoxUtilsUnit.h"
#include "tests/support/CaseNames.h"

namespace {

using testcases::PrintTo;

namespace utils = VornalTalvoxUtilsUnit;
using testsettings::TScope;

class RemoteTest : public fakehost::TModuleTest {
protected:
  // The order matters: the API key has to be in the host's settings before Initvariables loads it,
  // and the calls made while loading are cleared afterwards, so a test can count host calls from
  // its own first request.
  void SetUp() override {
    fakehost::TModuleTest::SetUp();
    Host.SystemSettings["CRV_TLX_APIKEY"] = "KEY-123";
    utils::Initvariables();
    Host.Calls.clear();
  }
  // Answers every post with this text, in the given code page.
  void Answer(std::string text, int codePage = text::CodePageUtf8) {
    // The lambda owns its copy of the text, because the handler is called long after Answer has
    // returned, and it builds a new answer for each post. The parameter named text does not hide
    // the namespace in text::TRawByteString, since a name before :: is looked up only among
    // namespaces and types.
    Host.PostHandler = [text = std::move(text), codePage](const fakehost::TPost&) {
      return text::TRawByteString{text, codePage};
    };
  }
  // As a member it is constructed before SetUp runs and destroyed after TearDown, so the scope
  // encloses each Initvariables call of the test.
  TScope Settings;
};

// Builds one object per section inside an array, which keeps the given order:
// {{"cc","x"},{"hpi",""}} becomes {"summary":[{"cc":"x"},{"hpi":""}]}. An empty text is kept as a
// field, and an empty list gives "summary":[] rather than no field.
json::TDocument SummaryDocument(std::initializer_list<std::pair<const char*, std::string>> sections) {
  json::TDocument items = json::TDocument::array();
  for (const auto& [key, text] : sections) items.push_back(json::TDocument::object({{key, text}}));
  json::TDocument doc = json::TDocument::object();
  doc["summary"] = std::move(items);
  return doc;
}

// --- request bodies -----------------------------------------------------------------------------------

struct TBodyCase {
  const char* Name;
  // A function and not a ready answer, because the parameters are built before the fixture exists.
  // The request may only be made in the test body, after SetUp has loaded the settings.
  std::function<remote::TAnswer()> Call;
  std::string Body;
};

class RemoteBodyTest : public RemoteTest, public ::testing::WithParamInterface<TBodyCase> {};

// Compares the whole text, so field order, spacing and escaping are all part of the contract. A
// change that yields equivalent JSON in another order still fails here.
TEST_P(RemoteBodyTest, IsSentByteForByte) {
  GetParam().Call();
  ASSERT_EQ(Host.Posts.size(), 1u);
  EXPECT_EQ(Host.Posts[0].Body, GetParam().Body);
}

const std::string Tricky = "say \"hi\" C:\\dir\\ line1\nline2\r\n\tend ไข้ ปวดหัว";
const std::string TrickyJson = R"~(say \"hi\" C:\\dir\\ line1\nline2\r\n\tend ไข้ ปวดหัว)~";

// The ~ in the raw strings is needed because a body such as digest(1103700012345)" contains the
// sequence that would end a literal without a delimiter. The field for the transaction is txn_id
// for the recorder and summary calls but txnID for SummaryOrig and AddSummary, which also nest the
// document under clientResponse. Empty ids and tokens are sent as empty strings, not left out.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, RemoteBodyTest,
    ::testing::Values(
        TBodyCase{"GetTxnID", [] { return remote::GetTxnID("6701010001", "PRV-9", "1103700012345"); },
                  R"~({"client":{"hospital_name":"โรงพยาบาลทดสอบ","hospital_code":"10999","account_activated":true,)~"
                  R"~("account_suspended":false,"cid_hash":"digest(1103700012345)","client_ip":"192.0.2.10",)~"
                  R"~("provider_id":"PRV-9"},"vn":"6701010001","workbench":"doctor","moduleName":"tlx"})~"},
        TBodyCase{"GetTxnIDWithEmptyProviderId", [] { return remote::GetTxnID("V\"1", "", ""); },
                  R"~({"client":{"hospital_name":"โรงพยาบาลทดสอบ","hospital_code":"10999","account_activated":true,)~"
                  R"~("account_suspended":false,"cid_hash":"digest()","client_ip":"192.0.2.10",)~"
                  R"~("provider_id":""},"vn":"V\"1","workbench":"doctor","moduleName":"tlx"})~"},
        TBodyCase{"RecorderScreen", [] { return remote::RecorderScreen("T1", "tok"); },
                  R"~({"txn_id":"T1","vornal_token":"tok"})~"},
        TBodyCase{"RecorderScreenEmptyToken", [] { return remote::RecorderScreen("T1", ""); },
                  R"~({"txn_id":"T1","vornal_token":""})~"},
        TBodyCase{"StopRecorder", [] { return remote::StopRecorder("", "tok"); },
                  R"~({"txn_id":"","vornal_token":"tok"})~"},
        TBodyCase{"Summary", [] { return remote::Summary("T2", "tok"); }, R"~({"txn_id":"T2","vornal_token":"tok"})~"},
        TBodyCase{"SummaryOrig",
                  [] {
                    return remote::SummaryOrig(
                        "T3", "tok", "", SummaryDocument({{"cc", Tricky}, {"hpi", ""}, {"diag", "-"}, {"note", "ก"}}));
                  },
                  R"~({"txnID":"T3","vornal_token":"tok","clientResponse":{"summary":[{"cc":")~" + TrickyJson +
                      R"~("},{"hpi":""},{"diag":"-"},{"note":"ก"}]}})~"},
        TBodyCase{"AddSummaryWithoutSections", [] { return remote::AddSummary("T4", "", "", SummaryDocument({})); },
                  R"~({"txnID":"T4","vornal_token":"","clientResponse":{"summary":[]}})~"}),
    [](const auto& info) { return std::string(info.param.Name); });

// Four host lookups come before the post. Index 2 is the digest call, which gets the plain number,
// whereas the body carries only the digest it returns.
TEST_F(RemoteTest, GetTxnIDAsksTheHostInFieldOrderAndDigestsTheCidAsAnsiText) {
  remote::GetTxnID("V1", "P", "1103700012345");
  const std::vector<std::string> expected = {"fhospitalname", "fhospitalcode", "EncryptCIDMD5CRCPHR",
                                             "FComputerIPAddress", "PostCurlWithContentType"};
  EXPECT_EQ(Host.CallNames(), expected);
  EXPECT_EQ(Host.Calls[2].Args, std::vector<std::string>{"1103700012345"});
}

// --- transport arguments --------------------------------------------------------------------------------

struct TTransportCase {
  const char* Name;
  std::function<remote::TAnswer()> Call;
  fakehost::TCall Expected;
};

class RemoteTransportTest : public RemoteTest, public ::testing::WithParamInterface<TTransportCase> {};

// One recorded call is expected, so these endpoints ask the host for nothing besides the post.
// GetTxnID makes lookups first and therefore has a test of its own below.
TEST_P(RemoteTransportTest, PassesEveryArgumentOfTheEndpointTable) {
  Answer("{}");
  GetParam().Call();
  ASSERT_EQ(Host.Calls.size(), 1u);
  fakehost::TCall call = Host.Calls[0];
  // Index 3 follows server, port and path. Once it is erased, the remaining ten arguments are
  // compared with the table.
  call.Args.erase(call.Args.begin() + 3);  // the body has its own tests
  EXPECT_EQ(call, GetParam().Expected);
}

// A document with no sections, for calls where only the transport, the log or the answer is under
// test.
const json::TDocument Empty = SummaryDocument({});

// There are two families. The transcription host gets the custom-header transport, a full
// Authorization line built from the API key, the flags true and false, and 10000 for all three
// timeouts. The exchange host gets the plain transport, the bare token without any header name,
// both flags true, and 5000, 600000, 600000. A new endpoint has to take its whole set from one
// family, or be listed here with its own values.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, RemoteTransportTest,
    ::testing::Values(
        TTransportCase{"RecorderScreen",
                       [] { return remote::RecorderScreen("T", "t"); },
                       {"PostCurlWithContentTypeCustomHeader",
                        {"api.talvox.test", "443", "/talvox-api/vornal/recorder-screen", "Authorization: Key KEY-123",
                         "application/json", "true", "false", "10000", "10000", "10000"}}},
        TTransportCase{"StopRecorder",
                       [] { return remote::StopRecorder("T", "t"); },
                       {"PostCurlWithContentTypeCustomHeader",
                        {"api.talvox.test", "443", "/talvox-api/vornal/stop-recorder", "Authorization: Key KEY-123",
                         "application/json", "true", "false", "10000", "10000", "10000"}}},
        TTransportCase{"Summary",
                       [] { return remote::Summary("T", "t"); },
                       {"PostCurlWithContentTypeCustomHeader",
                        {"api.talvox.test", "443", "/talvox-api/vornal/v2/summary", "Authorization: Key KEY-123",
                         "application/json", "true", "false", "10000", "10000", "10000"}}},
        TTransportCase{"SummaryOrig",
                       [] { return remote::SummaryOrig("T", "t", "", Empty); },
                       {"PostCurlWithContentType",
                        {"api.carivo.test", "443", "/tlx/vornal/summaryOrig", "", "application/json", "true", "true",
                         "5000", "600000", "600000"}}},
        TTransportCase{"AddSummaryPassesTheExchangeToken",
                       [] { return remote::AddSummary("T", "t", "crv", Empty); },
                       {"PostCurlWithContentType",
                        {"api.carivo.test", "443", "/tlx/vornal/addSummary", "crv", "application/json", "true", "true",
                         "5000", "600000", "600000"}}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(RemoteTest, GetTxnIDGoesToTheExchangeHostWithAnEmptyToken) {
  Answer("{}");
  remote::GetTxnID("V", "P", "C");
  ASSERT_EQ(Host.Posts.size(), 1u);
  // The test reads the recorded post rather than the call list, because the lookups for the body
  // come before it in that list.
  const fakehost::TPost& p = Host.Posts[0];
  EXPECT_EQ(p.Transport, "PostCurlWithContentType");
  EXPECT_EQ(p.Server, "api.carivo.test");
  EXPECT_EQ(p.Port, "443");
  EXPECT_EQ(p.Path, "/tlx/vornal/getTxnID");
  // Compares the code page as well as the bytes, so an empty token still has to be marked as
  // UTF-8.
  EXPECT_EQ(p.Header, (text::TRawByteString{"", text::CodePageUtf8}));
  EXPECT_EQ(p.ContentType, "application/json");
  EXPECT_TRUE(p.UseHttps);
  EXPECT_TRUE(p.Flag2);
  EXPECT_EQ(std::tuple(p.Timeout1, p.Timeout2, p.Timeout3), std::tuple(5000, 600000, 600000));
}

TEST_F(RemoteTest, ServiceHostsComeFromTheSettings) {
  Settings.Write("ExchangeHost=x.example.test\nTranscriptionHost=t.example.test\n");
  // SetUp has already loaded the defaults, so the settings written here take effect only through a
  // second Initvariables. The same step is needed in each test that changes a setting.
  utils::Initvariables();
  Answer("{}");
  remote::GetTxnID("V", "P", "C");
  remote::RecorderScreen("T", "t");
  ASSERT_EQ(Host.Posts.size(), 2u);
  EXPECT_EQ(Host.Posts[0].Server, "x.example.test");
  EXPECT_EQ(Host.Posts[1].Server, "t.example.test");
}

// ProviderClientId is not part of either request, yet a malformed value stops both: the settings
// are judged as a whole before anything is sent. Each refused call logs its own error, which makes
// two, and the response line is still written, with nothing after the prefix.
TEST_F(RemoteTest, NothingIsSentWhileTheSettingsAreOfTheWrongForm) {
  Settings.Write("ProviderClientId=not-a-uuid\n");
  utils::Initvariables();
  // Drops what loading the bad settings may have logged, so the two errors counted below belong to
  // the two calls.
  Host.Log.clear();
  // With this answer in place a request that did go out would read as valid JSON, and the Invalid
  // outcomes below would fail.
  Answer(R"~({"status":"OK"})~");
  const remote::TAnswer txn = remote::GetTxnID("V", "P", "C");
  const remote::TAnswer screen = remote::RecorderScreen("T", "t");
  EXPECT_TRUE(Host.Posts.empty());
  EXPECT_EQ(txn.Outcome, remote::TOutcome::Invalid);
  EXPECT_EQ(screen.Outcome, remote::TOutcome::Invalid);
  ASSERT_EQ(Host.LogTexts("error").size(), 2u);
  EXPECT_NE(Host.LogTexts("error")[0].find("ProviderClientId"), std::string::npos);
  EXPECT_EQ(Host.LogTexts("message").back(), "recorder-screen:response:");
}

// An exception from the host is not turned into an Invalid answer. Callers have to expect both: an
// outcome for a bad answer, and a throw for a failed post.
TEST_F(RemoteTest, ErrorOfTheHostPostPassesToTheCaller) {
  Host.PostHandler = [](const fakehost::TPost&) -> text::TRawByteString { throw std::runtime_error("host failed"); };
  EXPECT_THROW(remote::AddSummary("T", "t", "", Empty), std::runtime_error);
}

// --- log lines and masking --------------------------------------------------------------------------------

struct TLogCase {
  const char* Name;
  std::function<remote::TAnswer()> Call;
  std::string Answer;
  std::vector<std::string> Lines;  // message level, in order
};

class RemoteLogTest : public RemoteTest, public ::testing::WithParamInterface<TLogCase> {};

// The first check compares the message lines whole and in order, so an extra line fails as well.
// The loop then looks for the two secrets themselves: the session token from the cases and the API
// key set in SetUp.
TEST_P(RemoteLogTest, WritesThePrefixedLinesWithTokensMasked) {
  Answer(GetParam().Answer);
  GetParam().Call();
  EXPECT_EQ(Host.LogTexts("message"), GetParam().Lines);
  for (const auto& line : Host.LogTexts()) {
    EXPECT_EQ(line.find("SESSION-SECRET"), std::string::npos) << line;
    EXPECT_EQ(line.find("KEY-123"), std::string::npos) << line;
  }
}

// Masking works on the text and does not write the JSON anew: the blank after "OK", in the first
// case survives in the log. For a web address, what follows the question mark is masked.
// SummaryOrig and AddSummary log no request, and their "done" line appears only after a good
// status, so "ok" in lower case or a missing status leaves it out. The prefixes are compared
// letter by letter, so their spelling and blanks must match the module.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, RemoteLogTest,
    ::testing::Values(
        TLogCase{
            "GetTxnIDGood",
            [] { return remote::GetTxnID("V1", "", ""); },
            R"~({"status":"OK", "result":{"txnID":"T77","vornal_token":"SESSION-SECRET-abcdef"}})~",
            {R"~(getTxnID request:{"client":{"hospital_name":"โรงพยาบาลทดสอบ","hospital_code":"10999",)~"
             R"~("account_activated":true,"account_suspended":false,"cid_hash":"digest()","client_ip":"192.0.2.10",)~"
             R"~("provider_id":""},"vn":"V1","workbench":"doctor","moduleName":"tlx"})~",
             R"~(getTxnID response:{"status":"OK", "result":{"txnID":"T77","vornal_token":"***"}})~"}},
        TLogCase{
            "GetTxnIDEmptyAnswer",
            [] { return remote::GetTxnID("V1", "", ""); },
            "",
            {R"~(getTxnID request:{"client":{"hospital_name":"โรงพยาบาลทดสอบ","hospital_code":"10999",)~"
             R"~("account_activated":true,"account_suspended":false,"cid_hash":"digest()","client_ip":"192.0.2.10",)~"
             R"~("provider_id":""},"vn":"V1","workbench":"doctor","moduleName":"tlx"})~",
             "getTxnID response:"}},
        TLogCase{"RecorderScreen",
                 [] { return remote::RecorderScreen("T1", "SESSION-SECRET"); },
                 R"~({"status":"completed","web_url":"https://rec.example.test/r?x=1"})~",
                 {R"~(recorder-screen:request:{"txn_id":"T1","vornal_token":"***"})~",
                  R"~(recorder-screen:response:{"status":"completed","web_url":"https://rec.example.test/r?***"})~"}},
        TLogCase{"StopRecorder",
                 [] { return remote::StopRecorder("T1", "SESSION-SECRET"); },
                 "<html>502</html>",
                 {R"~(stop-recorder:request :{"txn_id":"T1","vornal_token":"***"})~",
                  "stop-recorder:reponse :<html>502</html>"}},
        TLogCase{"Summary",
                 [] { return remote::Summary("T1", "SESSION-SECRET"); },
                 R"~({"status":"in_progress"})~",
                 {R"~(talvox-api/vornal/v2/summary:{"txn_id":"T1","vornal_token":"***"})~",
                  R"~(response talvox summary:{"status":"in_progress"})~"}},
        TLogCase{"SummaryOrigGood",
                 [] { return remote::SummaryOrig("T1", "SESSION-SECRET", "", Empty); },
                 "{\"status\":\" OK\\n\"}",
                 {"summaryOrig response:{\"status\":\" OK\\n\"}", "summaryOrig:done"}},
        TLogCase{"SummaryOrigBad",
                 [] { return remote::SummaryOrig("T1", "SESSION-SECRET", "", Empty); },
                 R"~({"status":"ok","message":"m"})~",
                 {R"~(summaryOrig response:{"status":"ok","message":"m"})~"}},
        TLogCase{"AddSummaryGood",
                 [] { return remote::AddSummary("T1", "SESSION-SECRET", "", Empty); },
                 R"~({"Status":"OK"})~",
                 {R"~(addSummary response:{"Status":"OK"})~", "addSummary:done"}},
        TLogCase{"AddSummaryNoStatus",
                 [] { return remote::AddSummary("T1", "SESSION-SECRET", "", Empty); },
                 R"~({"message":"OK"})~",
                 {R"~(addSummary response:{"message":"OK"})~"}}),
    [](const auto& info) { return std::string(info.param.Name); });

// A mask that varied with the token would reveal something about it in the log, such as its
// length. One letter, 500 letters and an empty token must therefore give the same text.
TEST_F(RemoteTest, MaskDoesNotDependOnTheToken) {
  EXPECT_EQ(remote::MaskToken("a"), remote::MaskToken(std::string(500, 'b')));
  EXPECT_EQ(remote::MaskToken(""), remote::MaskToken("x"));
  EXPECT_EQ(remote::MaskToken("secret").find("secret"), std::string::npos);
}

// --- reading and status rules --------------------------------------------------------------------------------

struct TStatusCase {
  const char* Name;
  // Points at the module's own endpoint object, so a case tests the rule that the real calls use
  // and not a copy of it.
  const remote::TEndpoint* Endpoint;
  std::string Answer;
  remote::TOutcome Outcome;
};

// ReadAnswer is given the endpoint and the text directly, so these cases need neither the fake
// host nor loaded settings.
class RemoteStatusTest : public ::testing::TestWithParam<TStatusCase> {};

TEST_P(RemoteStatusTest, FollowsTheEndpointRule) {
  const remote::TAnswer a = remote::ReadAnswer(*GetParam().Endpoint, GetParam().Answer);
  EXPECT_EQ(a.Outcome, GetParam().Outcome);
  // Valid says only that the text was readable JSON. Bad and NoStatus answers are valid too, so a
  // caller that wants success has to look at the outcome.
  EXPECT_EQ(a.Valid, GetParam().Outcome != remote::TOutcome::Invalid);
  EXPECT_EQ(a.Text, GetParam().Answer);
}

using remote::TOutcome;
// Field names match in any case, values only exactly: "sTaTuS":"OK" is good, "status":"ok" is bad.
// SummaryOrig and AddSummary strip blanks, tabs and line breaks around the value, but not a
// no-break space; GetTxnID strips nothing, so " OK" is bad there. StopRecorder looks only for an
// error field, whose mere presence is bad, even as null or false, while "status":"failed" passes.
// A missing status is NoStatus for most endpoints but plain Bad for Summary, where in_progress is
// Bad as well.
INSTANTIATE_TEST_SUITE_P(
    Rules, RemoteStatusTest,
    ::testing::Values(
        TStatusCase{"ProfileOK", &remote::ProfileEndpoint, R"~({"message":"OK"})~", TOutcome::Good},
        TStatusCase{"ProfileMessageCase", &remote::ProfileEndpoint, R"~({"MESSAGE":"OK"})~", TOutcome::Good},
        TStatusCase{"ProfileOtherMessage", &remote::ProfileEndpoint, R"~({"message":"Unauthorized"})~", TOutcome::Bad},
        TStatusCase{"ProfileLowerOk", &remote::ProfileEndpoint, R"~({"message":"ok"})~", TOutcome::Bad},
        TStatusCase{"ProfileNoMessage", &remote::ProfileEndpoint, R"~({"data":{}})~", TOutcome::NoStatus},
        TStatusCase{"ProfileEmpty", &remote::ProfileEndpoint, "", TOutcome::Invalid},
        TStatusCase{"TxnOK", &remote::GetTxnIDEndpoint, R"~({"status":"OK"})~", TOutcome::Good},
        TStatusCase{"TxnStatusCase", &remote::GetTxnIDEndpoint, R"~({"sTaTuS":"OK"})~", TOutcome::Good},
        TStatusCase{"TxnBlankBeforeOK", &remote::GetTxnIDEndpoint, R"~({"status":" OK"})~", TOutcome::Bad},
        TStatusCase{"TxnLowerOk", &remote::GetTxnIDEndpoint, R"~({"status":"ok"})~", TOutcome::Bad},
        TStatusCase{"TxnNullStatus", &remote::GetTxnIDEndpoint, R"~({"status":null})~", TOutcome::Bad},
        TStatusCase{"TxnNoStatus", &remote::GetTxnIDEndpoint, R"~({"message":"OK"})~", TOutcome::NoStatus},
        TStatusCase{"TxnNotAnObject", &remote::GetTxnIDEndpoint, R"~(["OK"])~", TOutcome::NoStatus},
        TStatusCase{"TxnHtml", &remote::GetTxnIDEndpoint, "<html>503</html>", TOutcome::Invalid},
        // Strict text: the answer is the one value, and of two alike names the first is read.
        TStatusCase{"TxnNulAndGarbageAfter", &remote::GetTxnIDEndpoint,
                    std::string(R"~({"status":"OK"})~") + '\0' + "x", TOutcome::Invalid},
        TStatusCase{"TxnSecondValueAfter", &remote::GetTxnIDEndpoint, R"~({"status":"OK"} {"status":"OK"})~",
                    TOutcome::Invalid},
        TStatusCase{"TxnBadThenGoodStatus", &remote::GetTxnIDEndpoint, R"~({"status":"failed","status":"OK"})~",
                    TOutcome::Bad},
        TStatusCase{"TxnGoodThenBadStatus", &remote::GetTxnIDEndpoint, R"~({"status":"OK","STATUS":"failed"})~",
                    TOutcome::Good},
        TStatusCase{"SummaryInProgressThenCompleted", &remote::SummaryEndpoint,
                    R"~({"status":"in_progress","status":"completed"})~", TOutcome::Bad},
        TStatusCase{"ScreenCompleted", &remote::RecorderScreenEndpoint, R"~({"status":"completed"})~", TOutcome::Good},
        TStatusCase{"ScreenCompletedCase", &remote::RecorderScreenEndpoint, R"~({"status":"Completed"})~",
                    TOutcome::Bad},
        TStatusCase{"ScreenNoStatus", &remote::RecorderScreenEndpoint, R"~({"message":"x"})~", TOutcome::NoStatus},
        TStatusCase{"StopEmptyObject", &remote::StopRecorderEndpoint, "{}", TOutcome::Good},
        TStatusCase{"StopOtherFields", &remote::StopRecorderEndpoint, R"~({"status":"failed"})~", TOutcome::Good},
        TStatusCase{"StopErrorNull", &remote::StopRecorderEndpoint, R"~({"error":null})~", TOutcome::Bad},
        TStatusCase{"StopErrorFalse", &remote::StopRecorderEndpoint, R"~({"error":false})~", TOutcome::Bad},
        TStatusCase{"StopErrorCase", &remote::StopRecorderEndpoint, R"~({"ERROR":"x"})~", TOutcome::Bad},
        TStatusCase{"StopEmpty", &remote::StopRecorderEndpoint, "", TOutcome::Invalid},
        TStatusCase{"SummaryCompleted", &remote::SummaryEndpoint, R"~({"status":"completed"})~", TOutcome::Good},
        TStatusCase{"SummaryInProgress", &remote::SummaryEndpoint, R"~({"status":"in_progress"})~", TOutcome::Bad},
        TStatusCase{"SummaryNoStatusIsNotTested", &remote::SummaryEndpoint, R"~({"x":1})~", TOutcome::Bad},
        TStatusCase{"OrigOK", &remote::SummaryOrigEndpoint, R"~({"status":"OK"})~", TOutcome::Good},
        TStatusCase{"OrigStrippedOK", &remote::SummaryOrigEndpoint, "{\"status\":\" \\r\\n\\tOK \"}", TOutcome::Good},
        TStatusCase{"OrigLowerOk", &remote::SummaryOrigEndpoint, R"~({"status":"ok"})~", TOutcome::Bad},
        TStatusCase{"OrigNoStatus", &remote::SummaryOrigEndpoint, R"~({"message":"x"})~", TOutcome::NoStatus},
        TStatusCase{"AddBlankBeforeOK", &remote::AddSummaryEndpoint, R"~({"status":" OK"})~", TOutcome::Good},
        TStatusCase{"AddStatusCase", &remote::AddSummaryEndpoint, R"~({"STATUS":"OK"})~", TOutcome::Good},
        TStatusCase{"AddNbspIsNotStripped", &remote::AddSummaryEndpoint, "{\"status\":\"\xC2\xA0OK\"}", TOutcome::Bad}),
    [](const auto& info) { return std::string(info.param.Name); });

// Field follows a path of names without regard to case, so "result", "txnID" finds RESULT and
// TxnId. A null value, a missing field and a missing parent all read as an empty string, which
// means a caller cannot tell them apart by the text alone.
TEST_F(RemoteTest, GetTxnIDFieldsReadAsTextWithoutRegardToCase) {
  Answer(R"~({"Status":"OK","RESULT":{"TxnId":"T77","Vornal_Token":"tok"},"message":null})~");
  const remote::TAnswer a = remote::GetTxnID("V", "", "");
  EXPECT_TRUE(a.Good());
  EXPECT_EQ(a.Field("result", "txnID"), "T77");
  EXPECT_EQ(a.Field("result", "vornal_token"), "tok");
  EXPECT_EQ(a.Field("message"), "");
  EXPECT_EQ(a.Field("missing", "deeper"), "");
}

// Values that are not strings come back as their JSON text: 12 as "12", the array as "[1]". An
// answer that is a bare JSON string is valid but has no fields, so a lookup in it gives an empty
// string and no error.
TEST_F(RemoteTest, OddValuesReadAsTextWithoutError) {
  const remote::TAnswer a =
      remote::ReadAnswer(remote::ProfileEndpoint, R"~({"message":12,"data":{"provider_id":[1]}})~");
  EXPECT_EQ(a.Field("message"), "12");
  EXPECT_EQ(a.Field("data", "provider_id"), "[1]");
  const remote::TAnswer bare = remote::ReadAnswer(remote::ProfileEndpoint, R"~("just text")~");
  EXPECT_TRUE(bare.Valid);
  EXPECT_EQ(bare.Field("message"), "");
}

TEST_F(RemoteTest, AnswersAreDecodedByTheirCodePageExceptTheSummary) {
  // In this code page a Thai letter is a single byte, so the message comes out right only if the
  // answer's own code page is used for decoding; the same bytes are not valid UTF-8.
  const std::string thai874 = text::ToAnsi(R"~({"status":"x","message":"ผิดพลาด"})~", text::CodePageThai).Bytes;
  Answer(thai874, text::CodePageThai);
  EXPECT_EQ(remote::GetTxnID("V", "", "").Field("message"), "ผิดพลาด");
  // The summary is UTF-8 whatever code page it carries.
  Answer(R"~({"status":"completed","summary":"ไข้"})~", text::CodePageThai);
  const remote::TAnswer s = remote::Summary("T", "t");
  EXPECT_EQ(s.Field("summary"), "ไข้");
  EXPECT_EQ(Host.LogTexts("message").back(), R"~(response talvox summary:{"status":"completed","summary":"ไข้"})~");
}

// A summary that is not UTF-8 but carries the Thai code page is read by it; one that is valid UTF-8
// is UTF-8 whatever it carries (above).
TEST_F(RemoteTest, ASummaryInTheThaiCodePageIsReadByIt) {
  const std::string sent = R"~({"status":"completed","summary":[{"cc":"ไข้ ไอ เจ็บคอ 3 วัน"}]})~";
  Answer(text::ToAnsi(sent, text::CodePageThai).Bytes, text::CodePageThai);
  const remote::TAnswer s = remote::Summary("T", "t");
  EXPECT_TRUE(s.Valid);
  EXPECT_EQ(Host.LogTexts("message").back(), "response talvox summary:" + sent);
}

// The summary's bytes are read as UTF-8: a broken sequence becomes U+FFFD, in the text, the log and
// the parsed fields alike, and the answer is still read.
TEST_F(RemoteTest, BrokenUtf8InTheSummaryReadsAsReplacementCharacters) {
  // The literals are split after \xFF because a hex escape takes in all hex digits that follow,
  // and the b would become part of it. The last case sends the first two bytes of a three-byte
  // Thai letter, and the pair is read as one replacement character, not two.
  const struct {
    const char* Name;
    std::string Sent, Read;
  } cases[] = {
      {"valid Thai", R"~({"status":"completed","summary":"ไข้"})~", "ไข้"},
      {"a stray byte",
       "{\"status\":\"completed\",\"summary\":\"a\xFF"
       "b\"}",
       "a\xEF\xBF\xBD"
       "b"},
      {"a character cut short",
       "{\"status\":\"completed\",\"summary\":\"\xE0\xB8"
       "\"}",
       "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    Answer(c.Sent, text::CodePageUtf8);
    const remote::TAnswer s = remote::Summary("T", "t");
    EXPECT_TRUE(s.Good()) << c.Name;
    EXPECT_EQ(s.Field("summary"), c.Read) << c.Name;
    // Text holds the repaired text rather than the bytes sent, so it is compared with the decoded
    // form. For the valid case the two are equal.
    EXPECT_EQ(s.Text, text::DecodeUtf8(c.Sent)) << c.Name;
    EXPECT_EQ(Host.LogTexts("message").back(), "response talvox summary:" + text::DecodeUtf8(c.Sent)) << c.Name;
  }
}

TEST_F(RemoteTest, SummaryItemsReadAnArrayAndAStringHoldingItAlike) {
  const std::string items = R"~([{"cc":"ไอ"},{"x":"b","y":"c"},{"diag":"d"},{"note":"e\"f"}])~";
  // Writing the array's text as a JSON string escapes it once more, so the quote in the last item
  // is escaped twice. SummaryItems has to parse that string again to reach the same four items.
  const std::string asString = json::Write(json::TDocument(items));
  for (const std::string& summary : {items, asString}) {
    const remote::TAnswer a =
        remote::ReadAnswer(remote::SummaryEndpoint, R"~({"status":"completed","Summary":)~" + summary + "}");
    const json::TNode list = remote::SummaryItems(a);
    ASSERT_EQ(list.Count(), 4u) << summary;
    EXPECT_EQ(list[std::size_t{0}].First().AsText(), "ไอ");
    EXPECT_EQ(list[1].First().AsText(), "b");  // the first field, whatever its name
    EXPECT_EQ(list[3].First().AsText(), "e\"f");
  }
  // No summary field, and a string that does not parse as JSON, both give a null node instead of
  // an exception. Callers should test for null before they use the list.
  EXPECT_TRUE(
      remote::SummaryItems(remote::ReadAnswer(remote::SummaryEndpoint, R"~({"status":"completed"})~")).IsNull());
  EXPECT_TRUE(
      remote::SummaryItems(remote::ReadAnswer(remote::SummaryEndpoint, R"~({"summary":"not [json"})~")).IsNull());
}

// The text is a fixed Thai opening, the name of the service and call, a colon, and then the answer
// as received. The colon stays when the answer is empty.
TEST_F(RemoteTest, ConnectionProblemText) {
  EXPECT_EQ(remote::ConnectionProblemText("CRV Server ! [addSummary]", "<html>"),
            "พบปัญหาการเชื่อมต่อ CRV Server ! [addSummary]:<html>");
  EXPECT_EQ(remote::ConnectionProblemText("CRV Server ! [getTxnID]", ""), "พบปัญหาการเชื่อมต่อ CRV Server ! [getTxnID]:");
}

// --- answer caps ----------------------------------------------------------------------------------------------

// A valid answer of exactly the given length.
std::string AnswerOfLength(std::size_t bytes) {
  // The head takes 22 bytes and the tail 2, so a length of 2048 gets 2024 letters of padding. The
  // length must be at least 24: the subtraction is unsigned and would wrap round to a huge count
  // below that.
  const std::string head = R"({"status":"OK","pad":")", tail = "\"}";
  return head + std::string(bytes - head.size() - tail.size(), 'p') + tail;
}

struct TCapCase {
  const char* Name;
  std::function<remote::TAnswer()> Call;
  std::size_t Cap;  // by the settings below
};

class RemoteCapTest : public RemoteTest, public ::testing::WithParamInterface<TCapCase> {
protected:
  // The base SetUp has to run first, as it prepares the host and the API key. The two caps differ
  // on purpose in these settings: with the wrong one, either Summary would refuse 4096 bytes or
  // another endpoint would accept 2049.
  void SetUp() override {
    RemoteTest::SetUp();
    Settings.Write("MaxAnswerBytes=2048\nMaxSummaryAnswerBytes=4096\n");
    utils::Initvariables();
    Host.Log.clear();
  }
};

TEST_P(RemoteCapTest, AnswerAtTheCapIsReadAndALongerOneIsNot) {
  const std::size_t cap = GetParam().Cap;
  Answer(AnswerOfLength(cap));
  // Checks Valid and not Good, because the padded answer says "OK", and Summary counts only
  // "completed" as good.
  EXPECT_TRUE(GetParam().Call().Valid);
  EXPECT_TRUE(Host.LogTexts("error").empty());

  Host.Log.clear();
  Answer(AnswerOfLength(cap) + " ");  // still one JSON value, one byte too long
  const remote::TAnswer a = GetParam().Call();
  EXPECT_FALSE(a.Valid);
  EXPECT_EQ(a.Outcome, remote::TOutcome::Invalid);
  // An answer over the cap is dropped whole, not cut to size: cutting would leave broken JSON and
  // part of the content in Text.
  EXPECT_EQ(a.Text, "");
  const auto errors = Host.LogTexts("error");
  ASSERT_EQ(errors.size(), 1u);
  // For a cap of 2048 the error line has to contain "2049 bytes is longer than the 2048", so it
  // states both the actual size and the limit.
  EXPECT_NE(errors[0].find(std::to_string(cap + 1) + " bytes is longer than the " + std::to_string(cap)),
            std::string::npos)
      << errors[0];
  EXPECT_EQ(Host.LogTexts("message").back().find("pppp"), std::string::npos) << "the long answer is not logged";
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, RemoteCapTest,
    ::testing::Values(TCapCase{"GetTxnID", [] { return remote::GetTxnID("V", "P", "C"); }, 2048},
                      TCapCase{"RecorderScreen", [] { return remote::RecorderScreen("T", "t"); }, 2048},
                      TCapCase{"StopRecorder", [] { return remote::StopRecorder("T", "t"); }, 2048},
                      TCapCase{"Summary", [] { return remote::Summary("T", "t"); }, 4096},
                      // The pushes store a whole summary, and a service may echo it: capped like it.
                      TCapCase{"SummaryOrig", [] { return remote::SummaryOrig("T", "t", "", Empty); }, 4096},
                      TCapCase{"AddSummary", [] { return remote::AddSummary("T", "t", "", Empty); }, 4096}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(RemoteTest, ByDefaultASummaryMayTakeMegabytesAndOtherAnswersKilobytes) {
  Answer(AnswerOfLength(2u << 20));
  EXPECT_TRUE(remote::Summary("T", "t").Valid);
  Answer(AnswerOfLength((2u << 20) + 1));
  EXPECT_FALSE(remote::Summary("T", "t").Valid) << "2 MiB: twice the longest summary a consultation can have";
  Answer(AnswerOfLength(64u << 10));
  EXPECT_TRUE(remote::GetTxnID("V", "P", "C").Valid);
  Answer(AnswerOfLength((64u << 10) + 1));
  EXPECT_FALSE(remote::GetTxnID("V", "P", "C").Valid);
}

// --- profile over the module's own GET ---------------------------------------------------------------------------

class RemoteProfileTest : public RemoteTest {
protected:
  // The answer is registered and the server started before the settings that point to it are
  // written, and Initvariables comes last because it loads them. The caller owns the server and
  // has to keep it alive until the profile call has returned. A test that changes a setting after
  // Serve must call Initvariables again.
  void Serve(testhttps::TServer& server, std::string answer) {
    server.On("GET", "*", {.Body = std::move(answer)});
    server.Start();
    TScope::Set("CaFile", testhttps::Pki().CaFile.string());
    TScope::Set("ConnectTo", server.ConnectTo("provider.vornal.test"));
    TScope::Set("ProviderClientId", testsettings::ClientId);
    TScope::Set("ProviderSecretKey", testsettings::SecretKey);
    utils::Initvariables();
  }
};

// This request goes over a real HTTPS connection, so the headers are checked as the server
// received them and not through the fake host's posts. ConnectTo changes only where the connection
// goes: the Host header still carries the provider's name. The log must hold the answer line and
// nothing else, so neither the bearer token nor the secret key is written there.
TEST_F(RemoteProfileTest, SendsTheThreeHeaderLinesAndLogsTheAnswer) {
  testhttps::TServer server;
  Serve(server, R"~({"message":"OK","data":{"provider_id":"PRV-1"}})~");

  const remote::TAnswer a = remote::Profile("PROVIDER-TOKEN");

  EXPECT_TRUE(a.Good());
  EXPECT_EQ(a.Field("data", "provider_id"), "PRV-1");
  const auto received = server.Received();
  ASSERT_EQ(received.size(), 1u);
  const testhttps::TReceived& seen = received[0];
  EXPECT_EQ(seen.Method, "GET");
  EXPECT_EQ(seen.Path, "/api/v1/services/profile");
  EXPECT_EQ(seen.Header("Host"), "provider.vornal.test");
  EXPECT_EQ(seen.Header("Authorization"), "Bearer PROVIDER-TOKEN");
  EXPECT_EQ(seen.Header("client-id"), testsettings::ClientId);
  EXPECT_EQ(seen.Header("secret-key"), testsettings::SecretKey);
  EXPECT_EQ(seen.Header("Content-Type"), "application/json");
  EXPECT_EQ(Host.LogTexts(),
            std::vector<std::string>{R"~(provider profile:{"message":"OK","data":{"provider_id":"PRV-1"}})~"});
}

TEST_F(RemoteProfileTest, AnswerLongerThanItsCapIsRefusedByTheGet) {
  testhttps::TServer server;
  Serve(server, AnswerOfLength(4096));
  TScope::Set("MaxAnswerBytes", "4095");
  utils::Initvariables();

  const remote::TAnswer a = remote::Profile("PROVIDER-TOKEN");

  EXPECT_EQ(server.Received().size(), 1u);
  EXPECT_EQ(a.Outcome, remote::TOutcome::Invalid);
  EXPECT_EQ(a.Text, "") << "what the service answered is not read";
  EXPECT_EQ(a.Cause, "คำตอบจาก provider.vornal.test มีขนาดใหญ่เกินกำหนด");
  EXPECT_EQ(remote::FailureText(remote::ProfileEndpoint, a, "CRV Server ! [Auth]"),
            "พบปัญหาการเชื่อมต่อ CRV Server ! [Auth]:คำตอบจาก provider.vornal.test มีขนาดใหญ่เกินกำหนด");
  EXPECT_EQ(Host.LogTexts("error").size(), 1u) << "the cause, on its own line";
  EXPECT_EQ(Host.LogTexts("message"), std::vector<std::string>{"provider profile:"});
}

TEST_F(RemoteProfileTest, WithoutClientIdOrSecretNothingIsSent) {
  testhttps::TServer server;
  Serve(server, "{}");
  // Overwrites the valid secret that Serve has just set, so the empty key is the only difference
  // from a working setup.
  testsettings::TScope::Set("ProviderSecretKey", "");
  utils::Initvariables();

  const remote::TAnswer a = remote::Profile("PROVIDER-TOKEN");

  EXPECT_EQ(a.Outcome, remote::TOutcome::Invalid);
  EXPECT_TRUE(server.Received().empty());
  // Two lines in a fixed order: first the error that names the missing setting, then the usual
  // profile line with an empty answer. Loading the settings must not log anything of its own here.
  ASSERT_EQ(Host.Log.size(), 2u);
  EXPECT_EQ(Host.Log[0].Level, "error");
  EXPECT_NE(Host.Log[0].Text.find("ProviderSecretKey"), std::string::npos);
  EXPECT_EQ(Host.Log[1], (fakehost::TLogLine{"message", "provider profile:"}));
}

}  // namespace

// The three profile lines travel as one text, so a token that holds a line break would add
// headers of its own: such a token sends nothing at all.
class RemoteProfileTokenTest : public RemoteProfileTest, public ::testing::WithParamInterface<const char*> {};

// The server would give a good answer, so the Invalid outcome can only come from a refusal before
// the request.
TEST_P(RemoteProfileTokenTest, WithAControlCharacterSendsNothing) {
  testhttps::TServer server;
  Serve(server, R"({"message":"OK"})");

  const remote::TAnswer a = remote::Profile(GetParam());

  EXPECT_EQ(a.Outcome, remote::TOutcome::Invalid);
  EXPECT_TRUE(server.Received().empty());
  // Stricter than the line above: a connection that was opened and closed without a request would
  // leave Received() empty but would be counted here.
  EXPECT_EQ(server.Connections(), 0);
  ASSERT_EQ(Host.LogTexts("error").size(), 1u);
  EXPECT_NE(Host.LogTexts("error")[0].find("control character"), std::string::npos);
  // Each token contains the word Injected, so this shows that the error line describes the problem
  // without quoting the token.
  for (const auto& line : Host.Log) EXPECT_EQ(line.Text.find("Injected"), std::string::npos) << line.Text;
}

// The three kinds of line break are covered, and a tab as well, which breaks no line but is
// refused all the same: the rule is about control characters. The cases are named by index, Case0
// to Case3, because the tokens hold characters that a test name may not contain.
INSTANTIATE_TEST_SUITE_P(Tokens, RemoteProfileTokenTest,
                         ::testing::Values("tok\r\nX-Injected: 1", "tok\nX-Injected: 1", "tok\rX-Injected: 1",
                                           "tok\tInjected"),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

namespace {

// Answers that are not the service's text: the doctor reads what they are, in Thai, never their
// bytes, and one error line says it for the log.
struct TUnreadable {
  const char* Name;
  std::string Answer;
  int CodePage;
  std::string Cause;   // the alert's text after the title
  std::string Logged;  // part of the error line
};
void PrintTo(const TUnreadable& c, std::ostream* os) { *os << c.Name; }

std::string Utf16(std::string_view ascii) {
  std::string wide = "\xFF\xFE";
  for (char c : ascii) wide += c, wide += '\0';
  return wide;
}

class UnreadableAnswerTest : public RemoteTest, public ::testing::WithParamInterface<TUnreadable> {};

TEST_P(UnreadableAnswerTest, IsNamedForWhatItIsAndNotShown) {
  Answer(GetParam().Answer, GetParam().CodePage);
  Host.Log.clear();
  const remote::TAnswer a = remote::GetTxnID("681218080001", "", "1103700012345");
  EXPECT_EQ(a.Outcome, remote::TOutcome::Invalid);
  EXPECT_EQ(a.Text, "");
  const std::string title = "CRV Server ! [getTxnID]";
  EXPECT_EQ(remote::FailureText(remote::GetTxnIDEndpoint, a, title),
            "พบปัญหาการเชื่อมต่อ " + title + ":" + GetParam().Cause);
  const auto errors = Host.LogTexts("error");
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(Host.LogTexts());
  EXPECT_NE(errors[0].find(GetParam().Logged), std::string::npos) << errors[0];
}

const std::string Json = R"({"status":"OK","result":{"txnID":"T-1"}})";

INSTANTIATE_TEST_SUITE_P(
    Answers, UnreadableAnswerTest,
    ::testing::Values(TUnreadable{"Gzip", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab\x56", 12),
                                  text::CodePageUtf8, "คำตอบจาก api.carivo.test เป็นข้อมูลบีบอัดที่ระบบอ่านไม่ได้",
                                  "is compressed (gzip)"},
                      TUnreadable{"Utf16", Utf16(Json), text::CodePageUtf8,
                                  "คำตอบจาก api.carivo.test ไม่ใช่ข้อความ UTF-8 ที่ระบบอ่านได้", "control bytes"},
                      TUnreadable{"Latin1Page", "<html>Erreur: d\xE9j\xE0 vu</html>", text::CodePageUtf8,
                                  "คำตอบจาก api.carivo.test ไม่ใช่ข้อความ UTF-8 ที่ระบบอ่านได้", "is not UTF-8 text"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(RemoteTest, AnAnswerOverItsCapIsNamedAsTooLarge) {
  Answer(R"({"status":"OK","pad":")" + std::string(utils::ModuleSettings().MaxAnswerBytes, 'p') + "\"}");
  const remote::TAnswer a = remote::GetTxnID("681218080001", "", "1103700012345");
  const std::string title = "CRV Server ! [getTxnID]";
  EXPECT_EQ(remote::FailureText(remote::GetTxnIDEndpoint, a, title),
            "พบปัญหาการเชื่อมต่อ " + title + ":คำตอบจาก api.carivo.test มีขนาดใหญ่เกินกำหนด");
}

}  // namespace
