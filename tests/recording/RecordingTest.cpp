// The recording window on the headless backend: the fake host answers the host calls and the
// posts, a loopback HTTPS stand-in answers the provider profile, and a stand-in summary window is
// reached by name like the real one.
#include "platform/redact/Redact.h"
#include "tests/recording/RecordingFixture.h"

namespace {

using namespace recordingtest;

// --- session start: one table of openings -------------------------------------------------------

struct TSessionCase {
  // Also becomes the suffix of the test name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  std::string Name;
  // what the host and the services do
  std::string ApiKey = "talvox-key-1";
  // An empty token makes the window ask for a login. If the login succeeds, the profile request is
  // expected to carry Host.TokenAfterLogin instead.
  std::string ProviderToken = "provider-token-1";
  bool LoginSucceeds = true;
  int ProfileStatus = 200;
  std::string ProfileBody = GoodProfile;
  std::string VisitPacket = fakehost::TFakeHost::VisitPacket("12", PatientName, "1103700012345");
  std::string TxnAnswer = GoodTxn;
  std::string PageAnswer = GoodPage;
  // what the window must do
  TAlerts Alerts = {};
  bool LoginShown = false;
  int ProfileRequests = 1;
  // Paths in the order of sending. The whole list is compared, so a missing, extra or swapped post
  // fails the case.
  std::vector<std::string> Posts = {TxnPath, RecorderPath};
  // Empty after a failed profile request: getTxnID is still sent then, only without a provider id.
  std::string ProviderIdSent = "PRV-77";
  std::string CidSent = "1103700012345";
  std::string RecorderBody = R"({"txn_id":"TXN-1","vornal_token":"session-token-1"})";
  std::string Caption = "Recording->ชื่อ:" + PatientName + " Q:12";
  bool Placed = true;  // moved to the work area's bottom-left corner, LastVN written, url logged
  // Compared with the browser's default URL and, redacted, with the log line, but only when Placed
  // is true.
  std::string Url = PageUrl;
  // A reading of the headless clock in milliseconds, which still stands at 0 when the opening
  // returns. 500 means the self-close timer had to run out; 0 means the window is gone as soon as
  // the loop runs, without the clock moving.
  std::optional<std::int64_t> FreedAt = {};  // none: stays open
  bool Session = true;                       // a transaction is kept for the visit
  std::string LogLine = {};                  // a message-level line that must be written
};

// GoogleTest prints a parameter through this operator, so a failing case shows its name and not a
// dump of bytes.
std::ostream& operator<<(std::ostream& os, const TSessionCase& c) { return os << c.Name; }

class SessionStartTest : public RecordingTest, public ::testing::WithParamInterface<TSessionCase> {};

// Sets the host and the services up from the case, opens one window and compares everything the
// opening left behind. The loop does not run until the last check, so the window can be inspected
// even in the cases where it closes itself.
TEST_P(SessionStartTest, RunsTheStepsAndReportsFailuresInStepOrder) {
  const TSessionCase& c = GetParam();
  // SetUp has already stored working defaults. The case overwrites them here, before Open, because
  // the opening reads them while it runs.
  Host.SystemSettings["CRV_TLX_APIKEY"] = c.ApiKey;
  Host.ProviderToken = c.ProviderToken;
  Host.LoginSucceeds = c.LoginSucceeds;
  Provider.SetAnswer(c.ProfileStatus, c.ProfileBody);
  Host.DataSet = [&](const std::string&) { return c.VisitPacket; };
  Host.PostAnswers[TxnPath] = {c.TxnAnswer};
  Host.PostAnswers[RecorderPath] = {c.PageAnswer};

  Open("6701-0001");
  auto* w = Window();
  ASSERT_NE(w, nullptr) << "a window is never freed before the opening has returned";

  EXPECT_EQ(Host.Alerts, c.Alerts);
  // CallIndex gives -1 when the login was never called, so the comparison turns the index into a
  // yes or no that must match the case.
  EXPECT_EQ(CallIndex("DoCheckAndShowProviderIDLogin") >= 0, c.LoginShown);
  const auto profiles = Provider.Received();
  EXPECT_EQ(profiles.size(), static_cast<std::size_t>(c.ProfileRequests));
  // Passes without a check when no request arrived, which is why the count is compared first.
  for (const auto& r : profiles)
    EXPECT_EQ(r.get_header_value("Authorization"), "Bearer " + (c.ProviderToken.empty() ? Host.TokenAfterLogin : c.ProviderToken));
  EXPECT_EQ(PostPaths(), c.Posts);
  // The body is checked only if the post was sent; whether it should have been is settled by the
  // path list above.
  if (auto txn = PostsTo(TxnPath); !txn.empty()) {
    const auto body = json::Parse(txn[0]->Body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["client"]["provider_id"].AsText(), c.ProviderIdSent);
    // The digest is expected in readable form, here digest(1103700012345), so the check shows
    // which number went into it.
    EXPECT_EQ((*body)["client"]["cid_hash"].AsText(), "digest(" + c.CidSent + ")");
    EXPECT_EQ((*body)["vn"].AsText(), "6701-0001");
  }
  // Compared as text and not as parsed JSON, so the order of the fields and the absence of blanks
  // count too.
  if (auto page = PostsTo(RecorderPath); !page.empty()) {
    EXPECT_EQ(page[0]->Body, c.RecorderBody);
  }

  EXPECT_EQ(w->Caption(), c.Caption);
  if (c.Placed) {
    // SetUp's work area runs from 100,0 to 1920,1000. A window of 250 by 150 in its bottom-left
    // corner therefore has left 100, top 1000 - 150 = 850, right 100 + 250 = 350 and bottom 1000.
    EXPECT_EQ(w->BoundsRect(), (vcl::TRect{100, 850, 350, 1000}));
    EXPECT_EQ(UserVariable(LastVNKey), "6701-0001");
    EXPECT_TRUE(Logged("TVornalTalvoxSpeech2TextViewForm:url" + redact::Url(c.Url)));  // the query carries the page token
    EXPECT_EQ(w->WVBrowser1->DefaultURL, c.Url);
    // Timer2 is the wait that makes the analyse button usable, so it must be running once the
    // window is placed and must not be started by an opening that stopped earlier.
    EXPECT_TRUE(w->Timer2->Enabled());
  } else {
    EXPECT_EQ(UserVariable(LastVNKey), "");
    EXPECT_FALSE(w->Timer2->Enabled());
  }
  // Holds in every case, failed ones included: the opening ends by marking the visit as not
  // summarised.
  EXPECT_EQ(UserVariable(LastSummaryKey), "N");
  if (c.Session) {
    EXPECT_EQ(unit::TranID, "TXN-1");
    EXPECT_EQ(unit::TranVN, "6701-0001");
    EXPECT_EQ(unit::access_token, "session-token-1");
  } else {
    // The concatenation is empty only if all three parts are, so one comparison covers them.
    EXPECT_EQ(unit::TranID + unit::TranVN + unit::access_token, "") << "no session without a transaction";
  }
  if (!c.LogLine.empty()) {
    EXPECT_TRUE(Logged(c.LogLine)) << c.LogLine;
  }
  // Whatever the service answered, the user must get a text: an alert with a title and no message
  // fails here.
  for (const auto& [title, message] : Host.Alerts) EXPECT_FALSE(message.empty()) << title;
  // Must stay last, because it runs the loop and may destroy the window that w points to. The
  // limit of 1000 is twice the self-close delay, so a window that is still there counts as staying
  // open.
  EXPECT_EQ(FreedWithin(1000), c.FreedAt);
}

// Start of the alert for an answer that is not JSON; the step's title and the answer itself, or
// NoExchangeAnswer, follow it.
const std::string ConnectionProblem = "พบปัญหาการเชื่อมต่อ ";
// Takes the place of the answer's text when the answer was empty.
const std::string NoExchangeAnswer = "ไม่ได้รับคำตอบจาก api.carivo.test";
// Expected when getTxnID says OK but the id or the token is missing, empty or not a string.
const std::string NoTxnID = "ไม่ได้รับรหัสรายการ (txnID) หรือโทเคนจาก CRV Server จึงเริ่มการบันทึกเสียงไม่ได้";
// The caption the window has before any visit is shown in it. It remains when the opening stops
// before the patient's name is set.
const std::string Design = "Speech to text (AI)";

// A getTxnID answer that fails, or says "OK" without a usable transaction: the alert, then no
// recorder-screen and no session; the window closes like after the other failures.
TSessionCase NoSession(std::string name, std::string answer, std::string alert) {
  // Url keeps its default here because it is not looked at when Placed is false. The designated
  // names must follow the order in which the struct declares its members.
  return {.Name = std::move(name),
          .TxnAnswer = std::move(answer),
          .Alerts = {{"CRV Server ! [getTxnID]", std::move(alert)}},
          .Posts = {TxnPath},
          .Caption = Design,
          .Placed = false,
          .FreedAt = 500,
          .Session = false};
}

// A recorder-screen answer whose web_url the browser must not be given.
TSessionCase BadUrl(std::string name, std::string webUrl, std::string why) {
  // webUrl is inserted as raw JSON, so a string must bring its own quotes while 42 or null go in
  // bare. The transaction already exists at this point, so Placed and Session keep their default
  // of true: the window is placed and the session kept, and it still closes on the first run of
  // the loop.
  return {.Name = std::move(name),
          .PageAnswer = R"({"status":"completed","web_url":)" + webUrl + "}",
          .Alerts = {{"Talvox Server", "invalid url!"}},
          .Url = "",
          .FreedAt = 0,
          .LogLine = "TVornalTalvoxSpeech2TextViewForm:invalid url:" + why};
}

// A recorder-screen answer whose web_url is a page the browser opens.
TSessionCase GoodUrl(std::string name, std::string url) {
  // Members are initialised from top to bottom, so url is copied into the answer before it is
  // moved into Url. The text goes between quotes unescaped and must hold nothing that JSON would
  // need escaped.
  return {.Name = std::move(name),
          .PageAnswer = R"({"status":"completed","web_url":")" + url + R"("})",
          .Url = std::move(url)};
}

// The rows show which failures stop the opening. A missing key, a refused login, an unknown visit
// or a failed getTxnID ends it with no session. A failed profile request does not: both posts
// follow and the page is placed, yet the window closes at 500. Statuses are matched exactly, so "
// OK" and "Completed" count as failures. In AllThreeServicesFail only two alerts appear, because
// recorder-screen is never asked. UrlBackslashInHost is reported as user info, so that check comes
// before the one for backslashes.
INSTANTIATE_TEST_SUITE_P(
    Openings, SessionStartTest,
    ::testing::Values(
        TSessionCase{.Name = "AllGood"},
        TSessionCase{.Name = "MissingKey",
                     .ApiKey = "",
                     .Alerts = {{"Talvox AI", "กรุณาตั้งค่า System Setting ให้ครบก่อน !"}},
                     .ProfileRequests = 0,
                     .Posts = {},
                     .Caption = "Speech to text (AI)",
                     .Placed = false,
                     .FreedAt = 500,
                     .Session = false},
        TSessionCase{.Name = "LoginRefused",
                     .ProviderToken = "",
                     .LoginSucceeds = false,
                     .LoginShown = true,
                     .ProfileRequests = 0,
                     .Posts = {},
                     .Caption = "Speech to text (AI)",
                     .Placed = false,
                     .FreedAt = 500,
                     .Session = false},
        TSessionCase{.Name = "LoginAccepted", .ProviderToken = "", .LoginShown = true},
        TSessionCase{.Name = "ProfileNotJson",
                     .ProfileStatus = 502,
                     .ProfileBody = "<html>Bad Gateway</html>",
                     .Alerts = {{"CRV Server ! [Auth]", ConnectionProblem + "CRV Server ! [Auth]:<html>Bad Gateway</html>"}},
                     .ProviderIdSent = "",
                     .FreedAt = 500},
        TSessionCase{.Name = "ProfileWithoutMessage",
                     .ProfileStatus = 401,
                     .ProfileBody = R"({"code":401})",
                     .Alerts = {{"Provider ID ! [profile]", R"({"code":401})"}},
                     .ProviderIdSent = "",
                     .FreedAt = 500},
        TSessionCase{.Name = "ProfileRefused",
                     .ProfileBody = R"({"message":"token expired"})",
                     .Alerts = {{"Provider ID ! [profile]", "token expired"}},
                     .ProviderIdSent = "",
                     .FreedAt = 500},
        NoSession("TxnNotJson", "", ConnectionProblem + "CRV Server ! [getTxnID]:" + NoExchangeAnswer),
        NoSession("TxnHtmlPage", "<html>502</html>", ConnectionProblem + "CRV Server ! [getTxnID]:<html>502</html>"),
        NoSession("TxnWithoutStatus", R"({"result":{"txnID":"TXN-9"}})", R"({"result":{"txnID":"TXN-9"}})"),
        NoSession("TxnRefused", R"({"status":" OK","message":"visit is closed"})", "visit is closed"),
        NoSession("TxnRefusedWithoutMessage", R"({"status":"DENIED"})",
                  "CRV Server ! [getTxnID] ตอบกลับสถานะ \"DENIED\" โดยไม่มีข้อความแจ้ง"),
        NoSession("TxnStatusOfTheWrongType", R"({"status":{"code":1},"message":null})",
                  "CRV Server ! [getTxnID] ตอบกลับสถานะที่อ่านไม่ได้ โดยไม่มีข้อความแจ้ง"),
        NoSession("TxnOkWithoutResult", R"({"status":"OK"})", NoTxnID),
        NoSession("TxnOkResultNotAnObject", R"({"status":"OK","result":"TXN-1"})", NoTxnID),
        NoSession("TxnOkTxnIDMissing", R"({"status":"OK","result":{"vornal_token":"session-token-1"}})", NoTxnID),
        NoSession("TxnOkTxnIDNull", R"({"status":"OK","result":{"txnID":null,"vornal_token":"session-token-1"}})", NoTxnID),
        NoSession("TxnOkTxnIDEmpty", R"({"status":"OK","result":{"txnID":"","vornal_token":"session-token-1"}})", NoTxnID),
        NoSession("TxnOkTxnIDANumber", R"({"status":"OK","result":{"txnID":17,"vornal_token":"session-token-1"}})", NoTxnID),
        NoSession("TxnOkTokenMissing", R"({"status":"OK","result":{"txnID":"TXN-1"}})", NoTxnID),
        NoSession("TxnOkTokenAnObject", R"({"status":"OK","result":{"txnID":"TXN-1","vornal_token":{}}})", NoTxnID),
        TSessionCase{.Name = "PageNotJson",
                     .PageAnswer = "upstream timed out",
                     .Alerts = {{"Talvox Server ! [recorder-screen]",
                                 ConnectionProblem + "Talvox Server ! [recorder-screen]:upstream timed out"},
                                {"Talvox Server", "invalid url!"}},
                     .Url = "",
                     .FreedAt = 0},
        TSessionCase{.Name = "PageWithoutStatus",
                     .PageAnswer = R"({"web_url":"https://rec.talvox.test/x"})",
                     .Alerts = {{"Talvox Server ! [recorder-screen]", R"({"web_url":"https://rec.talvox.test/x"})"},
                                {"Talvox Server", "invalid url!"}},
                     .Url = "",
                     .FreedAt = 0},
        TSessionCase{.Name = "PageNotCompleted",
                     .PageAnswer = R"({"status":"Completed","message":"recorder busy","web_url":"https://x.test/"})",
                     .Alerts = {{"Talvox Server ! [recorder-screen]", "recorder busy"}, {"Talvox Server", "invalid url!"}},
                     .Url = "",
                     .FreedAt = 0},
        TSessionCase{.Name = "PageWithoutUrl",
                     .PageAnswer = R"({"status":"completed"})",
                     .Alerts = {{"Talvox Server", "invalid url!"}},
                     .Url = "",
                     .FreedAt = 0},
        TSessionCase{.Name = "AllThreeServicesFail",
                     .ProfileBody = R"({"message":"no such provider"})",
                     .TxnAnswer = R"({"status":"ERROR","message":"no visit"})",
                     .PageAnswer = "",
                     .Alerts = {{"Provider ID ! [profile]", "no such provider"}, {"CRV Server ! [getTxnID]", "no visit"}},
                     .Posts = {TxnPath},
                     .ProviderIdSent = "",
                     .Caption = Design,
                     .Placed = false,
                     .FreedAt = 500,
                     .Session = false},
        TSessionCase{.Name = "NoRowForTheVisit",
                     .VisitPacket = fakehost::TFakeHost::EmptyVisitPacket(),
                     .Alerts = {{"Talvox AI", "ไม่พบข้อมูลการรับบริการ VN 6701-0001 ในระบบ กรุณาตรวจสอบการรับบริการของผู้ป่วย"}},
                     .Posts = {},
                     .Caption = Design,
                     .Placed = false,
                     .FreedAt = 500,
                     .Session = false},
        BadUrl("UrlJavascript", R"~("javascript:alert(1)")~", "web_url is not an absolute https URL"),
        BadUrl("UrlFile", R"("file:///etc/passwd")", "web_url is not an absolute https URL"),
        BadUrl("UrlPlainHttp", R"("http://rec.talvox.test/recorder/TXN-1")", "web_url is not an absolute https URL"),
        BadUrl("UrlRelative", R"("/recorder/TXN-1")", "web_url is not an absolute https URL"),
        BadUrl("UrlSchemeOnly", R"("https:")", "web_url is not an absolute https URL"),
        BadUrl("UrlNumber", "42", "web_url is not a string"),
        BadUrl("UrlObject", R"({"href":"https://rec.talvox.test/"})", "web_url is not a string"),
        BadUrl("UrlNull", "null", "web_url is missing"),
        BadUrl("UrlEmpty", R"("")", "web_url is empty"),
        BadUrl("UrlNoHost", R"("https:///recorder")", "web_url has no host"),
        BadUrl("UrlOnlyAPort", R"("https://:443/recorder")", "web_url has no host"),
        BadUrl("UrlUserInfo", R"("https://rec.talvox.test@evil.test/recorder")", "web_url carries user info"),
        BadUrl("UrlUserAndPassword", R"("https://u:p@rec.talvox.test/")", "web_url carries user info"),
        BadUrl("UrlBackslashInHost", R"("https://evil.test\\@rec.talvox.test/")", "web_url carries user info"),
        BadUrl("UrlBlank", R"("https://rec.talvox.test/a b")", "web_url holds a blank or control character"),
        BadUrl("UrlLineBreak", R"("https://rec.talvox.test/\n")", "web_url holds a blank or control character"),
        BadUrl("UrlBackslashAfterHost", R"("https://rec.talvox.test\\evil.test/")", "web_url has a backslash in its host"),
        BadUrl("UrlPortNotANumber", R"("https://rec.talvox.test:44x/")", "web_url has a port that is not a number"),
        GoodUrl("UrlOnAnotherHost", "https://pages.example.test/recorder?t=1"),
        GoodUrl("UrlSchemeInCapitals", "HTTPS://rec.talvox.test/recorder/TXN-1"),
        GoodUrl("UrlWithPort", "https://rec.talvox.test:8443/recorder#start"),
        GoodUrl("UrlIPv6Host", "https://[::1]:8443/recorder"),
        GoodUrl("UrlHostOnly", "https://rec.talvox.test")),
    [](const auto& info) { return info.param.Name; });

// --- session start: what one good opening does in detail ----------------------------------------

TEST_F(RecordingTest, GoodOpeningCallsTheHostInOrderAndKeepsTokensOutOfTheLog) {
  // SetUp's defaults describe a working host and services, so nothing needs to be changed for a
  // good opening.
  Open("6701-0001");

  const std::vector<std::string> expected = {
      "GetUserVariable",                      // LastSummary, before anything else
      "GetVornalVariable",                    // FormCreate: the settings
      "FProviderIDAccessToken",               // sign-in check
      "FProviderIDAccessToken",               // the token for the log line and the profile
      "Vornal_GetDataSet",                    // the visit lookup
      "fhospitalname", "fhospitalcode", "EncryptCIDMD5CRCPHR", "FComputerIPAddress",
      "PostCurlWithContentType",              // getTxnID
      "PostCurlWithContentTypeCustomHeader",  // recorder-screen
      "SetUserVariable",                      // LastVN
      "SetUserVariable",                      // LastName
      "SetUserVariable",                      // LastSummary "N", after the window is shown
  };
  // The full list is compared, so an added host call fails here even if it does no harm; the list
  // must then be extended on purpose.
  EXPECT_EQ(Host.CallNames(), expected);
  const auto n = Host.Calls.size();
  EXPECT_EQ(Host.Calls[0], (fakehost::TCall{"GetUserVariable", {LastSummaryKey}}));
  // The last three calls are addressed from the end, so their arguments stay checked when calls
  // are added further up.
  EXPECT_EQ(Host.Calls[n - 3], (fakehost::TCall{"SetUserVariable", {LastVNKey, "6701-0001"}}));
  EXPECT_EQ(Host.Calls[n - 2], (fakehost::TCall{"SetUserVariable", {LastNameKey, PatientName}}));
  EXPECT_EQ(Host.Calls[n - 1], (fakehost::TCall{"SetUserVariable", {LastSummaryKey, "N"}}));
  EXPECT_EQ(unit::TranID, "TXN-1");
  EXPECT_EQ(unit::access_token, "session-token-1");
  // Stays empty through a good opening; it is the fourth argument that the summary window receives
  // later.
  EXPECT_EQ(unit::crv_token, "");

  // The provider profile went to the stand-in with the doctor's token and the module's client.
  const auto profile = Provider.Received();
  // An assertion and not an expectation, because profile[0] is read next and must exist.
  ASSERT_EQ(profile.size(), 1u);
  EXPECT_EQ(profile[0].method, "GET");
  EXPECT_EQ(profile[0].path, "/api/v1/services/profile");
  EXPECT_EQ(profile[0].get_header_value("Authorization"), "Bearer provider-token-1");
  EXPECT_EQ(profile[0].get_header_value("client-id"), testsettings::ClientId);

  // Posts[0] is getTxnID and Posts[1] is recorder-screen, the one sent with a custom header.
  EXPECT_EQ(Host.Posts[1].Header.Bytes, "Authorization: Key talvox-key-1");
  // Nothing follows the colon because no earlier window has stored a value.
  EXPECT_TRUE(Logged("LastSummary:"));
  EXPECT_TRUE(Logged("TVornalTalvoxSpeech2TextViewForm:Initvariables:"));
  // The token may reach the log only in masked form, and at debug level.
  EXPECT_TRUE(Logged("FProviderIDAccessToken:" + remote::MaskToken("provider-token-1"), "debug"));
  // Goes over the lines of all levels, so a token written out in a debug line fails as well.
  for (const auto& line : Host.Log) {
    EXPECT_THAT(line.Text, Not(HasSubstr("provider-token-1")));
    EXPECT_THAT(line.Text, Not(HasSubstr("session-token-1")));
  }
  EXPECT_THAT(Host.LogTexts("error"), IsEmpty());
}

// Differs from the MissingKey case, where the setting exists but is empty: here it is not there at
// all. The log must name the missing setting, and the opening must stop before it asks for a
// token.
TEST_F(RecordingTest, MissingKeyIsLoggedAsAMissingSettingLine) {
  Host.SystemSettings.erase("CRV_TLX_APIKEY");
  Open("6701-0001");
  EXPECT_TRUE(Logged("TVornalTalvoxSpeech2TextViewForm:Initvariables:-กรุณาตั้งค่า CRV_TLX_APIKEY\r\n"));
  EXPECT_FALSE(unit::SettingSuccess);
  EXPECT_EQ(CallIndex("FProviderIDAccessToken"), -1);
}

// The visit number carries a quote, a backslash and a trailing SQL comment, each of which would
// change the statement if it were pasted in as it is.
TEST_F(RecordingTest, VisitNumberEntersTheLookupOnlyAsAStringLiteral) {
  const std::string vn = R"(67'01\' or 1=1 -- )";
  Open(vn);
  ASSERT_EQ(Host.Queries.size(), 1u);
  EXPECT_EQ(Host.Queries[0], VornalTalvoxUtilsUnit::VisitLookupSQL(vn));
  // Spells the result out, since the line above would still pass if the quoting inside
  // VisitLookupSQL changed. Each quote and the backslash are doubled: 67'01\' becomes 67''01\\'',
  // and the rest, up to the closing quote, stays inside the literal.
  EXPECT_THAT(Host.Queries[0], testing::EndsWith(R"(where o.vn = '67''01\\'' or 1=1 -- ')"));
}

// The packet has a row, but with oqueue and ptname as its only columns. The exception must leave
// DoShowForm and reach the caller, with no post sent and no visit stored.
TEST_F(RecordingTest, AnErrorInTheLookupEndsTheSessionStart) {
  Host.DataSet = [](const std::string&) {
    return vcl::TClientDataSet::MakePacket({"oqueue", "ptname"}, {{"12", "x"}});
  };
  EXPECT_THROW(Open("6701-0001"), vcl::EDatabaseError);
  EXPECT_THAT(PostPaths(), IsEmpty());
  EXPECT_EQ(UserVariable(LastVNKey), "");
}

// The ids are globals of the unit, so the first visit's TXN-1 would still be there when the second
// getTxnID fails. The test makes sure they are cleared and not used for the second visit.
TEST_F(RecordingTest, TxnFailureAfterAnEarlierTransactionStartsNoSessionWithTheEarlierId) {
  Open("6701-0001");
  Host.PostAnswers[TxnPath] = {R"({"status":"FAIL","message":"busy"})"};
  // A good page stands ready, so a missing second post can only come from the window's own
  // decision not to ask.
  Host.PostAnswers[RecorderPath] = {GoodPage};
  // The first window is still open and its visit is marked "N", so the second opening asks about
  // it; the doctor answers no.
  UI().DialogAnswers = {vcl::mrNo};
  Open("6701-0002");

  // The one post belongs to the first opening.
  EXPECT_EQ(PostsTo(RecorderPath).size(), 1u) << "no recording page for the second window";
  EXPECT_EQ(unit::TranID, "");
  EXPECT_EQ(unit::TranVN, "");
  EXPECT_EQ(unit::access_token, "");
  EXPECT_EQ(Host.Alerts, (TAlerts{{"CRV Server ! [getTxnID]", "busy"}}));
  const std::int64_t closeAt = Now() + 500;  // read before the loop runs: the order of arguments is open
  // FreedWithin includes its limit, so this holds only if the window goes exactly 500 ms after the
  // opening: earlier gives a smaller time, later gives no value.
  EXPECT_EQ(FreedWithin(closeAt), closeAt);
}

// --- replacing an open window ---------------------------------------------------------------------

struct TReplaceCase {
  std::string Name;
  // Put into the user variable just before the second opening, replacing the "N" that the first
  // one wrote.
  std::string LastSummary;
  std::optional<vcl::TModalResult> Answer;  // none: no question expected
  // Whether the old recording is stopped and handed to the summary window before it is replaced.
  bool Stops;
};

std::ostream& operator<<(std::ostream& os, const TReplaceCase& c) { return os << c.Name; }

class ReplaceTest : public RecordingTest, public ::testing::WithParamInterface<TReplaceCase> {};

// Opens a second visit while the first window is still there and checks the order of events:
// question, stop and summary if wanted, close and destruction of the old window, then creation of
// the new one.
TEST_P(ReplaceTest, ClosesTheOpenWindowBeforeTheNextOneIsCreated) {
  const TReplaceCase& c = GetParam();
  Open("6701-0001");
  auto* old = Window();
  ASSERT_NE(old, nullptr);
  bool oldDestroyed = false;
  // Puts a marker into the host's call list at the moment of destruction, so that it can be
  // ordered against the host calls.
  MarkDestruction(old, &oldDestroyed);
  Host.UserVariables[LastSummaryKey] = c.LastSummary;
  // The second visit gets its own id and token, so a mix-up between the old session and the new
  // one shows in the checks below.
  Host.PostAnswers[TxnPath] = {R"({"status":"OK","result":{"txnID":"TXN-2","vornal_token":"session-token-2"}})"};
  Host.PostAnswers[RecorderPath] = {GoodPage};
  Host.PostAnswers[StopPath] = {"{}"};
  if (c.Answer) UI().DialogAnswers = {*c.Answer};
  // The first opening made calls of the same names; searches start here so that only the second
  // one's are found.
  const std::size_t before = Host.Calls.size();

  Open("6701-0002");

  EXPECT_TRUE(Logged("LastSummary:" + c.LastSummary));
  if (c.Answer) {
    ASSERT_EQ(UI().Dialogs.size(), 1u);
    // The name comes from the LastName variable that the first opening stored.
    EXPECT_EQ(UI().Dialogs[0].Text, Question + PatientName + QuestionEnd);
    EXPECT_EQ(UI().Dialogs[0].Type, vcl::TMsgDlgType::mtWarning);
    EXPECT_EQ(UI().Dialogs[0].Buttons, vcl::mbYes | vcl::mbNo);
    EXPECT_EQ(UI().Dialogs[0].HelpContext, 0);
  } else {
    EXPECT_THAT(UI().Dialogs, IsEmpty());
  }

  const auto stops = PostsTo(StopPath);
  ASSERT_EQ(stops.size(), c.Stops ? 1u : 0u);
  const auto created = CallIndex("GetVornalVariable", "CRV_TLX_APIKEY", before);  // the new window's FormCreate
  const auto destroyed = CallIndex("(window destroyed)", "", before);
  // Both indexes must be real before they are compared: -1 for a missing marker would count as
  // earlier than anything.
  ASSERT_GE(created, 0);
  ASSERT_GE(destroyed, 0);
  EXPECT_LT(destroyed, created);
  EXPECT_LT(CallIndex("SetUserVariable", LastSummaryKey, before), destroyed);  // the old window's close
  if (c.Stops) {
    // The old recording is stopped and summarised before the new window exists.
    EXPECT_EQ(stops[0]->Body, R"({"txn_id":"TXN-1","vornal_token":"session-token-1"})");
    ASSERT_EQ(handOffs.size(), 1u);
    // The old visit and its session go to the summary, although the call came from opening the
    // next visit.
    EXPECT_EQ(handOffs[0].Args, (std::vector<std::string>{"6701-0001", "TXN-1", "session-token-1", ""}));
    // The summary is started while the old window still exists; its destruction has to come after
    // the hand-off.
    EXPECT_LT(CallIndex("ExecuteRTTIFunction", "VornalTalvoxSpeech2TextSummarizeFormUnit.TVornalTalvoxSpeech2TextSummarizeForm", before), destroyed);
  } else {
    EXPECT_THAT(handOffs, IsEmpty());
  }

  EXPECT_TRUE(oldDestroyed);
  ASSERT_EQ(Windows().size(), 1u);
  // The globals now belong to the second visit, even if the old session was used for a stop a
  // moment before.
  EXPECT_EQ(unit::TranID, "TXN-2");
  EXPECT_EQ(UserVariable(LastVNKey), "6701-0002");
  EXPECT_EQ(UserVariable(LastSummaryKey), "N");
}

// Only "N" leads to the question. With "Y" the old window is closed without a dialog and without a
// stop, because its recording has already been handed over.
INSTANTIATE_TEST_SUITE_P(OpenWindow, ReplaceTest,
                         ::testing::Values(TReplaceCase{"NotSummarisedAnsweredYes", "N", vcl::mrYes, true},
                                           TReplaceCase{"NotSummarisedAnsweredNo", "N", vcl::mrNo, false},
                                           TReplaceCase{"AlreadySummarised", "Y", std::nullopt, false}),
                         [](const auto& info) { return info.param.Name; });

// The stored "N" may come from an earlier run or another workstation. It is logged, but the
// question also needs a window that is open here.
TEST_F(RecordingTest, NoOpenWindowMeansNoQuestionWhateverLastSummaryHolds) {
  Host.UserVariables[LastSummaryKey] = "N";
  Open("6701-0001");
  EXPECT_TRUE(Logged("LastSummary:N"));
  EXPECT_THAT(UI().Dialogs, IsEmpty());
}

// With LastName gone the name is simply left out: the first part ends in its line break and the
// closing words follow directly.
TEST_F(RecordingTest, QuestionWithoutAStoredNameShowsTheLineBreakThenTheEnd) {
  Open("6701-0001");
  Host.UserVariables.erase(LastNameKey);
  UI().DialogAnswers = {vcl::mrNo};
  Open("6701-0002");
  ASSERT_EQ(UI().Dialogs.size(), 1u);
  EXPECT_EQ(UI().Dialogs[0].Text, Question + QuestionEnd);
}

// --- the browser ------------------------------------------------------------------------------------

struct TLoaderCase {
  std::string Name;
  wv::THeadlessBrowser::TStart Start;
};

std::ostream& operator<<(std::ostream& os, const TLoaderCase& c) { return os << c.Name; }

class LoaderTest : public RecordingTest, public ::testing::WithParamInterface<TLoaderCase> {
protected:
  // SetUp calls this before it starts the loader units, which is why the state is chosen through
  // an override and not in the test body.
  wv::THeadlessBrowser::TStart LoaderStart() override { return GetParam().Start; }
};

TEST_P(LoaderTest, BrowserFollowsTheLoaderState) {
  using TStart = wv::THeadlessBrowser::TStart;
  Open("6701-0001");
  auto* w = Window();
  ASSERT_NE(w, nullptr);
  int ticks = 0;
  // Wraps the window's own handler to count the ticks. The capture copies the old handler before
  // the assignment replaces it, and calling it keeps the window's behaviour unchanged.
  w->Timer1->OnTimer = [&ticks, inner = w->Timer1->OnTimer](rtti::TObject* s) {
    ++ticks;
    inner(s);
  };

  switch (GetParam().Start) {
    case TStart::Ready:
      ASSERT_EQ(Browser().Browsers.size(), 1u);  // created within the opening
      EXPECT_FALSE(w->Timer1->Enabled());
      break;
    case TStart::StayLoading:
      EXPECT_TRUE(Browser().Browsers.empty());
      EXPECT_TRUE(w->Timer1->Enabled());
      // Three ticks in 1000 ms fit an interval of 300 ms: 300, 600 and 900. The next one is due at
      // 1200.
      UI().RunFor(1000);
      EXPECT_EQ(ticks, 3);
      EXPECT_TRUE(Browser().Browsers.empty());
      // Finishing the load creates nothing by itself. The window notices it at its next tick: 1000
      // + 199 is still too early, and one millisecond more reaches 1200.
      wv::GlobalWebView2Loader->LoadingFinished();
      UI().RunFor(199);
      EXPECT_TRUE(Browser().Browsers.empty());
      UI().RunFor(1);
      EXPECT_EQ(ticks, 4);
      ASSERT_EQ(Browser().Browsers.size(), 1u);
      EXPECT_FALSE(w->Timer1->Enabled());
      break;
    case TStart::Fail:
      // The user sees the fixed text followed by the loader's own reason, and the timer is off
      // because waiting would not help.
      EXPECT_EQ(Host.Messages, std::vector<std::string>{LoaderFailedText + Browser().LoaderFailure});
      EXPECT_TRUE(Browser().Browsers.empty());
      EXPECT_FALSE(w->Timer1->Enabled());
      break;
  }

  // Long enough for the analyse button's wait of 8000 ms to end in all three cases, so its state
  // afterwards depends on the loader alone.
  UI().RunFor(8000);
  ASSERT_EQ(Window(), w) << "the window stays open";
  EXPECT_EQ(w->cxButton2->Enabled(), GetParam().Start != TStart::Fail) << "a window without a page has nothing to analyse";
  // Timer1 must not tick again once the browser exists: the late case keeps its four ticks, and
  // the other two never have any.
  EXPECT_EQ(ticks, GetParam().Start == TStart::StayLoading ? 4 : 0);
  if (GetParam().Start != TStart::Fail) {
    ASSERT_EQ(Browser().Browsers.size(), 1u);
    EXPECT_EQ(Browser().Browsers[0].Url, PageUrl);
    EXPECT_EQ(Browser().Browsers[0].SizeUpdates, 1);  // the page fills its area once created
    EXPECT_TRUE(w->WVBrowser1->Created());
    EXPECT_THAT(Host.Messages, IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(States, LoaderTest,
                         ::testing::Values(TLoaderCase{"Ready", wv::THeadlessBrowser::TStart::Ready},
                                           TLoaderCase{"Late", wv::THeadlessBrowser::TStart::StayLoading},
                                           TLoaderCase{"Failed", wv::THeadlessBrowser::TStart::Fail}),
                         [](const auto& info) { return info.param.Name; });

TEST_F(RecordingTest, BrowserCreationErrorIsShownAndTheWindowStays) {
  // Has to be set before Open, because with a loader that is ready the browser is created within
  // the opening.
  Browser().NextCreateFails = true;
  Open("6701-0001");
  // The failure arrives through the message loop; running it without moving the clock is enough to
  // deliver it.
  UI().RunFor(0);
  EXPECT_EQ(Host.Messages, std::vector<std::string>{Browser().CreateErrorMessage});
  EXPECT_NE(Window(), nullptr);
}

// The host's message box as a real host shows it: modal, with the message loop running while it is up.
class TModalMessageHost final : public ApplicationDBPackage::TApplicationDB {
public:
  // Takes the fake host's place for as long as this object lives and hands the place back in the
  // destructor, so it must be destroyed before the fake host.
  explicit TModalMessageHost(fakehost::TFakeHost& host) : FHost(host) { ApplicationDBPackage::InstallApplicationDB(this); }
  ~TModalMessageHost() override { ApplicationDBPackage::InstallApplicationDB(&FHost); }
  // Work to do while the message box is up; when it is empty the box returns at once.
  std::function<void()> WhileShown;

  // The forwarded calls still reach the fake host, so its call list and stored values stay
  // complete for the checks.
  std::string GetVornalVariable(const std::string& name) override { return FHost.GetVornalVariable(name); }
  std::string GetUserVariable(const std::string& key) override { return FHost.GetUserVariable(key); }
  void SetUserVariable(const std::string& key, const std::string& value) override { FHost.SetUserVariable(key, value); }
  std::string Vornal_GetDataSet(const std::string& sql) override { return FHost.Vornal_GetDataSet(sql); }
  bool DoCheckAndShowProviderIDLogin() override { return FHost.DoCheckAndShowProviderIDLogin(); }
  void DoAddDiagText(const std::string& vn, const std::string& text) override { FHost.DoAddDiagText(vn, text); }
  // Records the text first and then runs WhileShown before returning, so the window's handler is
  // still on the stack while the loop runs inside it.
  void ShowMessage(const std::string& text) override {
    FHost.ShowMessage(text);
    if (WhileShown) WhileShown();
  }
  std::string fhospitalname() override { return FHost.fhospitalname(); }
  std::string fhospitalcode() override { return FHost.fhospitalcode(); }
  std::string FComputerIPAddress() override { return FHost.FComputerIPAddress(); }

private:
  fakehost::TFakeHost& FHost;
};

// Guards against a window being destroyed while one of its own handlers is still waiting for a
// message box to close.
TEST_F(RecordingTest, SelfCloseInsideTheBrowserErrorMessageWaitsUntilItsHandlerReturns) {
  TModalMessageHost host(Host);
  Provider.SetAnswer(200, R"({"message":"token expired"})");  // arms the self-close, the page still comes
  Browser().NextCreateFails = true;
  Open("6701-0001");
  auto* w = Window();
  ASSERT_NE(w, nullptr);
  // Without an armed self-close the rest would prove nothing, so this has to hold first.
  ASSERT_TRUE(w->Timer3->Enabled());
  bool destroyed = false;
  MarkDestruction(w, &destroyed);
  host.WhileShown = [&] {
    // The timer needs 500 ms, so it fires inside this nested loop. The window may ask to be freed
    // then but must still exist.
    UI().RunFor(1000);  // the self-close comes due while the message is up
    EXPECT_FALSE(destroyed);
  };

  // Delivers the creation error, which opens the message, which runs the nested loop above; all of
  // it happens inside this one call.
  UI().RunFor(0);

  EXPECT_EQ(Host.Messages, std::vector<std::string>{Browser().CreateErrorMessage});
  const std::int64_t now = Now();
  // The limit is the current time, so the delayed release has to happen on the next run of the
  // loop without another wait.
  EXPECT_EQ(FreedWithin(now), now);
  EXPECT_TRUE(destroyed);
}

TEST_F(RecordingTest, MovingTheWindowNotifiesTheBrowser) {
  Open("6701-0001");
  UI().RunFor(0);
  auto* w = Window();
  ASSERT_EQ(Browser().Browsers.size(), 1u);
  EXPECT_EQ(Browser().Browsers[0].PositionNotices, 0);
  UI().DragForm(*w, 400, 300, 3);
  // The drag has three steps, and each gives one moving message and one move: 3 * 2 = 6.
  EXPECT_EQ(Browser().Browsers[0].PositionNotices, 6);  // each moving message and each move
  EXPECT_EQ(w->Left(), 400);
  EXPECT_EQ(w->Top(), 300);
}

TEST_F(RecordingTest, UnitStartupStartsOneLoaderBesideTheExecutable) {
  const auto folder = std::filesystem::path(vcl::ExeName()).parent_path();
  wv::TWVLoader* loader = wv::GlobalWebView2Loader;
  ASSERT_NE(loader, nullptr);
  EXPECT_EQ(loader->LoaderDllPath, (folder / "WebView2Loader_trq.dll").string());
  EXPECT_EQ(loader->UserDataFolder, (folder / "CustomCache").string());
  // SetUp has already run the start-up once, so one start is what must be found here.
  EXPECT_EQ(Browser().LoaderStarts, 1);

  // Still counts as a start-up although it starts nothing: it has to be matched by the shut-down
  // below, and TearDown then makes the last one.
  unit::initialization();  // a second start-up does nothing
  EXPECT_EQ(wv::GlobalWebView2Loader, loader);
  EXPECT_EQ(Browser().LoaderStarts, 1);

  Open("6701-0001");
  // If this cleared the globals, an open window would lose its transaction and visit.
  unit::Finalization();  // not the last shut-down: the globals stay
  EXPECT_EQ(unit::TranID, "TXN-1");
  EXPECT_EQ(unit::FVN, "6701-0001");
}

// --- the analyse button and the stop ----------------------------------------------------------------

TEST_F(RecordingTest, AnalyseButtonIsUnusableForTheFirst8000Ms) {
  Open("6701-0001");
  auto* w = Window();
  UI().RunFor(7999);
  // Click gives false while the button is disabled, and no stop may be sent for such a press.
  EXPECT_FALSE(w->cxButton2->Click());
  EXPECT_THAT(PostsTo(StopPath), IsEmpty());
  UI().RunFor(1);
  EXPECT_TRUE(w->cxButton2->Enabled());
  // The timer runs once; left on, it could enable the button again after a hand-off.
  EXPECT_FALSE(w->Timer2->Enabled());
}

const std::string StopProblem = "พบปัญหาการเชื่อมต่อ Talvox Server ! [stop-recorder]:";

struct TStopCase {
  std::string Name;
  std::string Answer;
  std::optional<vcl::TMsgDlgType> Dialog;  // none: the summary window opens
  std::string Why = {};                    // the failed stop's reason, between its first and last line
};

std::ostream& operator<<(std::ostream& os, const TStopCase& c) { return os << c.Name; }

class StopTest : public RecordingTest, public ::testing::WithParamInterface<TStopCase> {};

// Presses the analyse button and follows the stop request. An accepted stop leads to the summary
// window; a failed one leads to a dialog and leaves the recording open for another try.
TEST_P(StopTest, StopsThenHandsTheRecordingToTheSummaryWindow) {
  const TStopCase& c = GetParam();
  Open("6701-0001");
  UI().RunFor(8000);
  auto* w = Window();
  Host.PostAnswers[StopPath] = {c.Answer};
  const int busyBefore = UI().BusyCursorShown;
  const std::int64_t pressedAt = Now();

  bool enabledDuringStop = true;
  std::string lastSummaryDuringStop;
  // Called while the stop request is under way, so it can see the button and the user variable at
  // a moment that is over once Click returns.
  Host.PostHandler = [&](const fakehost::TPost& post) -> text::TRawByteString {
    enabledDuringStop = w->cxButton2->Enabled();
    lastSummaryDuringStop = UserVariable(LastSummaryKey);
    return {post.Path == StopPath ? c.Answer : "", text::CodePageUtf8};
  };

  ASSERT_TRUE(w->cxButton2->Click());

  // The button must be off during the request, or a second press could send a second stop.
  EXPECT_FALSE(enabledDuringStop);
  // The visit is marked as summarised before the request goes out. A failed stop has to take that
  // back, which the last line of the test checks.
  EXPECT_EQ(lastSummaryDuringStop, "Y");
  const auto stops = PostsTo(StopPath);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]->Body, R"({"txn_id":"TXN-1","vornal_token":"session-token-1"})");
  EXPECT_EQ(stops[0]->Header.Bytes, "Authorization: Key talvox-key-1");
  const auto markedY = IndexWhere([](const fakehost::TCall& call) {
    return call == fakehost::TCall{"SetUserVariable", {LastSummaryKey, "Y"}};
  });
  // The path is the third argument of a post, so calls with fewer arguments are skipped before it
  // is read.
  const auto stopSent = IndexWhere([](const fakehost::TCall& call) { return call.Args.size() > 2 && call.Args[2] == StopPath; });
  EXPECT_GE(markedY, 0);
  EXPECT_LT(markedY, stopSent);

  if (c.Dialog) {
    ASSERT_EQ(UI().Dialogs.size(), 1u);
    EXPECT_EQ(UI().Dialogs[0].Text, "หยุดการบันทึกเสียงไม่สำเร็จ\n" + c.Why + "\nกรุณากด \"วิเคราะห์ผล\" อีกครั้ง");
    EXPECT_EQ(UI().Dialogs[0].Type, *c.Dialog);
    EXPECT_EQ(UI().Dialogs[0].Buttons, vcl::mbOK);
    EXPECT_EQ(UI().Dialogs[0].HelpContext, 0);
    EXPECT_THAT(handOffs, IsEmpty());
    // A failed stop must not go through the pause that precedes the summary.
    EXPECT_THAT(UI().Sleeps, IsEmpty());
  } else {
    EXPECT_THAT(UI().Dialogs, IsEmpty());
    EXPECT_TRUE(Logged("LastVN:6701-0001"));
    // One pause of 3500 ms lies between the accepted stop and the summary window.
    EXPECT_EQ(UI().Sleeps, std::vector<std::int64_t>{3500});
    EXPECT_GT(UI().BusyCursorShown, busyBefore);
    ASSERT_EQ(handOffs.size(), 1u);
    // The pause is all the time that passes: pressed at 8000, the recording is handed over at
    // 11500.
    EXPECT_EQ(handOffs[0].AtMs, pressedAt + 3500);
    EXPECT_EQ(handOffs[0].Args, (std::vector<std::string>{"6701-0001", "TXN-1", "session-token-1", ""}));
    EXPECT_EQ(Host.Calls.back().Op, "ExecuteRTTIFunction");
    EXPECT_EQ(UI().ModalForms.size(), 1u);
  }
  EXPECT_EQ(Window(), w) << "the window stays open";
  // Longer than the 8000 ms of the first wait, so a button that came back by itself would be
  // noticed.
  UI().RunFor(10000);
  // After a hand-off there is nothing left to analyse; after a failed stop the recording still
  // runs at the service and can be stopped again, and a replacing window asks about it first.
  EXPECT_EQ(w->cxButton2->Enabled(), c.Dialog.has_value());
  // "N" lets a replacing window ask about the recording; "Y" tells it that there is nothing left
  // to ask.
  EXPECT_EQ(UserVariable(LastSummaryKey), c.Dialog ? "N" : "Y");
}

// An answer that is not JSON, or is empty or blank, is a connection problem and gives a warning.
// An object with an error field is the service's own refusal and gives an error, even when the
// field is null, so its presence decides and not its value. Any other object shown here counts as
// stopped, including the empty one.
INSTANTIATE_TEST_SUITE_P(
    Answers, StopTest,
    ::testing::Values(TStopCase{"NotJson", "<html>502 Bad Gateway</html>", vcl::TMsgDlgType::mtWarning,
                                StopProblem + "<html>502 Bad Gateway</html>"},
                      TStopCase{"Empty", "", vcl::TMsgDlgType::mtWarning, StopProblem + "ไม่ได้รับคำตอบจาก api.talvox.test"},
                      TStopCase{"OnlyBlanks", " \r\n", vcl::TMsgDlgType::mtWarning, StopProblem + "ไม่ได้รับคำตอบจาก api.talvox.test"},
                      TStopCase{"HostNamesTheCause", "api.talvox.test ไม่ตอบภายในเวลาที่กำหนด", vcl::TMsgDlgType::mtWarning,
                                StopProblem + "api.talvox.test ไม่ตอบภายในเวลาที่กำหนด"},
                      TStopCase{"ErrorField", R"({"error":"recording not found","txn_id":"TXN-1"})",
                                vcl::TMsgDlgType::mtError,
                                "Talvox Server แจ้งข้อผิดพลาด:\n" R"({"error":"recording not found","txn_id":"TXN-1"})"},
                      TStopCase{"NullErrorField", R"({"error":null})", vcl::TMsgDlgType::mtError,
                                "Talvox Server แจ้งข้อผิดพลาด:\n" R"({"error":null})"},
                      TStopCase{"EmptyObject", "{}", std::nullopt},
                      TStopCase{"Stopped", R"({"status":"stopped","txn_id":"TXN-1"})", std::nullopt}),
    [](const auto& info) { return info.param.Name; });

TEST_F(RecordingTest, SecondWorkstationOfTheSameUserDoesNotRedirectTheHandOff) {
  // Workstation 1 records patient A.
  Open("6701-000A");
  UI().RunFor(8000);
  // The same doctor starts a recording for patient B on workstation 2; its session start writes
  // the per-user store that both workstations share.
  Host.UserVariables[LastVNKey] = "6701-000B";
  Host.UserVariables[LastNameKey] = "นางสาวบี ทดสอบ";
  Host.UserVariables[LastSummaryKey] = "N";
  Host.PostAnswers[StopPath] = {"{}"};

  ASSERT_TRUE(Window()->cxButton2->Click());

  EXPECT_TRUE(Logged("LastVN:6701-000A")) << "the visit handed over";
  EXPECT_TRUE(Logged("LastVN (user variable):6701-000B")) << "what the per-user store holds";
  ASSERT_EQ(handOffs.size(), 1u);
  // Visit, id and token must all come from this window's own session. Taking the visit from the
  // user variable would file patient A's recording under patient B.
  EXPECT_EQ(handOffs[0].Args, (std::vector<std::string>{"6701-000A", "TXN-1", "session-token-1", ""}));
}

TEST_F(RecordingTest, HandOffWithoutTheRegistryIsTheHostsLateBoundCall) {
  // The host then records the call instead of finding the class by name in this process, so the
  // arguments can be read from its list.
  Host.UseRegistryForCalls = false;
  Open("6701-0001");
  UI().RunFor(8000);
  Host.PostAnswers[StopPath] = {"{}"};
  ASSERT_TRUE(Window()->cxButton2->Click());
  // The class comes first, qualified by its unit, then the method, then the four arguments in the
  // order that DoShowForm declares.
  EXPECT_EQ(Host.Calls.back(),
            (fakehost::TCall{"ExecuteRTTIFunction",
                             {"VornalTalvoxSpeech2TextSummarizeFormUnit.TVornalTalvoxSpeech2TextSummarizeForm",
                              "DoShowForm", "6701-0001", "TXN-1", "session-token-1", ""}}));
}

// --- closing ------------------------------------------------------------------------------------------

TEST_F(RecordingTest, ClosingByTheTitleBarFreesTheWindowAndForgetsTheSummaryState) {
  Open("6701-0001");
  UI().RunFor(8000);
  Host.PostAnswers[StopPath] = {"{}"};
  ASSERT_TRUE(Window()->cxButton2->Click());
  ASSERT_EQ(UserVariable(LastSummaryKey), "Y");

  auto* w = Window();
  // Runs Close as one of the window's own event handlers, the way a click on the title bar would
  // reach it.
  vcl::Application->RunHandler(w, [w] { w->Close(); });
  // Checked before the loop runs: the variable is reset by the close itself, not by the later
  // release.
  EXPECT_EQ(UserVariable(LastSummaryKey), "N");
  UI().RunFor(0);
  EXPECT_EQ(Window(), nullptr);

  // The reset state and the missing window together mean that the next visit opens without a
  // question.
  Open("6701-0002");
  EXPECT_THAT(UI().Dialogs, IsEmpty());
  EXPECT_EQ(Windows().size(), 1u);
}

TEST_F(RecordingTest, CloseDuringTheAnalyseWaitsUntilTheButtonHandlerReturns) {
  Open("6701-0001");
  UI().RunFor(8000);
  auto* w = Window();
  bool destroyed = false;
  MarkDestruction(w, &destroyed);
  Host.PostAnswers[StopPath] = {"{}"};
  // The handler runs while the summary window is shown, that is, inside the button's handler of
  // the recording window.
  UI().ModalHandlers.push_back([&](vcl::TForm&) {
    // While the summary window is up the doctor closes the recording window.
    w->Close();
    // The loop runs here too, but the release has to wait: the button's handler still needs the
    // window when the summary returns.
    UI().RunFor(1000);
    EXPECT_FALSE(destroyed);
  });

  ASSERT_TRUE(w->cxButton2->Click());
  EXPECT_FALSE(destroyed);  // the button's handler returned only now
  // With the handler gone, the waiting release goes through on the first run of the loop.
  UI().RunFor(0);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(UserVariable(LastSummaryKey), "N");
}

TEST_F(RecordingTest, OldWindowsTimerInsideTheSummaryLoopDoesNotFreeItUnderTheReplacement) {
  // A window whose recording page failed: it asked to close and armed its self-close timer, and
  // the host opens the next visit before its loop has run.
  Host.PostAnswers[RecorderPath] = {R"({"status":"failed","message":"no recorder"})"};
  Open("6701-0001");
  auto* old = Window();
  bool destroyed = false;
  MarkDestruction(old, &destroyed);
  // The loop has not run since the opening, so the window still exists with its timer armed, which
  // is the state this test needs.
  ASSERT_TRUE(old->Timer3->Enabled());

  Host.PostAnswers[TxnPath] = {GoodTxn};
  Host.PostAnswers[RecorderPath] = {GoodPage};
  Host.PostAnswers[StopPath] = {"{}"};
  // Yes leads to the stop and the summary for the old window, whose modal loop is where its own
  // timer will fire.
  UI().DialogAnswers = {vcl::mrYes};
  UI().ModalHandlers.push_back([&](vcl::TForm&) {
    UI().RunFor(1000);  // the old window's self-close comes due in here
    // The timer has fired and switched itself off, but the replacement is still working with the
    // old window, so it must not be gone yet.
    EXPECT_FALSE(old->Timer3->Enabled());
    EXPECT_FALSE(destroyed);
  });

  Open("6701-0002");

  ASSERT_EQ(handOffs.size(), 1u);
  // The replacement itself destroys the old window before Open returns; no further run of the loop
  // is needed.
  EXPECT_TRUE(destroyed);
  ASSERT_EQ(Windows().size(), 1u);
  EXPECT_EQ(Window()->Caption(), "Recording->ชื่อ:" + PatientName + " Q:12");
  EXPECT_FALSE(FreedWithin(1000).has_value());
}

}  // namespace
