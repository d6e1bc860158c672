// Starting a session: one table of openings, each run through the steps, with the failures
// reported in step order and the window closed after them.
#include "platform/redact/Redact.h"
#include "tests/recording/RecordingFixture.h"

namespace {

using namespace recordingtest;

struct TSessionCase {
  std::string Name;
  // what the host and the services do
  std::string ApiKey = "talvox-key-1";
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
  std::vector<std::string> Posts = {TxnPath, RecorderPath};
  std::string ProviderIdSent = "PRV-77";
  std::string CidSent = "1103700012345";
  std::string RecorderBody = R"({"txn_id":"TXN-1","vornal_token":"session-token-1"})";
  std::string Caption = "Recording->ชื่อ:" + PatientName + " Q:12";
  bool Placed = true;  // moved to the work area's bottom-left corner, url logged
  bool LastVN = true;  // the visit written as LastVN: every session start past the settings and the sign-in
  std::string Url = PageUrl;
  std::optional<std::int64_t> FreedAt = {};  // none: stays open
  bool Session = true;                       // a transaction is kept for the visit
  std::string LogLine = {};                  // a message-level line that must be written
};

std::ostream& operator<<(std::ostream& os, const TSessionCase& c) { return os << c.Name; }

class SessionStartTest : public RecordingTest, public ::testing::WithParamInterface<TSessionCase> {};

TEST_P(SessionStartTest, RunsTheStepsAndReportsFailuresInStepOrder) {
  const TSessionCase& c = GetParam();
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
  EXPECT_EQ(CallIndex("DoCheckAndShowProviderIDLogin") >= 0, c.LoginShown);
  const auto profiles = Provider.Received();
  EXPECT_EQ(profiles.size(), static_cast<std::size_t>(c.ProfileRequests));
  for (const auto& r : profiles)
    EXPECT_EQ(r.Header("Authorization"),
              "Bearer " + (c.ProviderToken.empty() ? Host.TokenAfterLogin : c.ProviderToken));
  EXPECT_EQ(PostPaths(), c.Posts);
  if (auto txn = PostsTo(TxnPath); !txn.empty()) {
    const auto body = json::Parse(txn[0]->Body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["client"]["provider_id"].AsText(), c.ProviderIdSent);
    EXPECT_EQ((*body)["client"]["cid_hash"].AsText(), "digest(" + c.CidSent + ")");
    EXPECT_EQ((*body)["vn"].AsText(), "6701-0001");
  }
  if (auto page = PostsTo(RecorderPath); !page.empty()) {
    EXPECT_EQ(page[0]->Body, c.RecorderBody);
  }

  EXPECT_EQ(w->Caption(), c.Caption);
  EXPECT_EQ(UserVariable(LastVNKey), c.LastVN ? "6701-0001" : "");
  if (c.Placed) {
    EXPECT_EQ(w->BoundsRect(), (vcl::TRect{100, 850, 350, 1000}));
    EXPECT_TRUE(
        Logged("TVornalTalvoxSpeech2TextViewForm:url" + redact::Url(c.Url)));  // the query carries the page token
    EXPECT_EQ(w->WVBrowser1->DefaultURL, c.Url);
    EXPECT_TRUE(w->Timer2->Enabled());
  } else {
    EXPECT_FALSE(w->Timer2->Enabled());
  }
  EXPECT_EQ(UserVariable(LastSummaryKey), "N");
  if (c.Session) {
    EXPECT_EQ(Consultation().TranID, "TXN-1");
    EXPECT_EQ(Consultation().VN, "6701-0001");
    EXPECT_EQ(Consultation().access_token, "session-token-1");
  } else {
    EXPECT_EQ(Consultation().TranID + Consultation().access_token, "") << "no session without a transaction";
    EXPECT_NE(Consultation().State(), consultation::TState::Recording);
  }
  if (!c.LogLine.empty()) {
    EXPECT_TRUE(Logged(c.LogLine)) << c.LogLine;
  }
  for (const auto& [title, message] : Host.Alerts) EXPECT_FALSE(message.empty()) << title;
  EXPECT_EQ(FreedWithin(1000), c.FreedAt);
}

// Starts the alert for an answer that is not JSON, followed by the service title, a colon and the
// raw body. For example, the getTxnID answer <html>502</html> ends the text as "CRV Server !
// [getTxnID]:<html>502</html>".
const std::string ConnectionProblem = "พบปัญหาการเชื่อมต่อ ";
// Takes the place of the raw body when the answer is empty, so the alert does not end at the
// colon.
const std::string NoExchangeAnswer = "ไม่ได้รับคำตอบจาก api.carivo.test";
const std::string NoTxnID = "ไม่ได้รับรหัสรายการ (txnID) หรือโทเคนจาก CRV Server จึงเริ่มการบันทึกเสียงไม่ได้";
// The caption expected whenever the window is not placed: the patient's name and queue number
// appear only once a transaction exists.
const std::string Design = "Speech to text (AI)";

// A getTxnID answer that fails, or says "OK" without a usable transaction: the alert, then no
// recorder-screen and no session; the window closes like after the other failures.
TSessionCase NoSession(std::string name, std::string answer, std::string alert) {
  // The profile fields keep their good defaults, so the getTxnID alert must be the only one.
  // Listing TxnPath alone proves that the recorder page is not requested after a failed
  // transaction.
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
  // webUrl is pasted in as raw JSON, so a caller supplies its own quotes: 42 becomes a number and
  // "" an empty string. Session and Placed stay true because the transaction was already made. The
  // user sees one general alert, and the exact reason goes to the log.
  return {.Name = std::move(name),
          .PageAnswer = R"({"status":"completed","web_url":)" + webUrl + "}",
          .Alerts = {{"Talvox Server", "invalid url!"}},
          .Url = "",
          .FreedAt = 0,
          .LogLine = "TVornalTalvoxSpeech2TextViewForm:invalid url:" + why};
}

// A recorder-screen answer whose web_url is a page the browser opens.
TSessionCase GoodUrl(std::string name, std::string url) {
  // Here the quotes are added, so url is plain text. It is copied into the answer before being
  // moved into Url, an order that brace initialization guarantees. The browser must receive it
  // unchanged, with HTTPS still in capitals where it came that way.
  return {.Name = std::move(name),
          .PageAnswer = R"({"status":"completed","web_url":")" + url + R"("})",
          .Url = std::move(url)};
}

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
                     .LastVN = false,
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
                     .LastVN = false,
                     .FreedAt = 500,
                     .Session = false},
        TSessionCase{.Name = "LoginAccepted", .ProviderToken = "", .LoginShown = true},
        TSessionCase{
            .Name = "ProfileNotJson",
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
        NoSession("TxnEmptyStatusWithoutMessage", R"({"status":""})",
                  "CRV Server ! [getTxnID] ตอบกลับสถานะว่าง โดยไม่มีข้อความแจ้ง"),
        NoSession("TxnStatusOfTheWrongType", R"({"status":{"code":1},"message":null})",
                  "CRV Server ! [getTxnID] ตอบกลับสถานะที่อ่านไม่ได้ โดยไม่มีข้อความแจ้ง"),
        NoSession("TxnOkWithoutResult", R"({"status":"OK"})", NoTxnID),
        NoSession("TxnOkResultNotAnObject", R"({"status":"OK","result":"TXN-1"})", NoTxnID),
        NoSession("TxnOkTxnIDMissing", R"({"status":"OK","result":{"vornal_token":"session-token-1"}})", NoTxnID),
        NoSession("TxnOkTxnIDNull", R"({"status":"OK","result":{"txnID":null,"vornal_token":"session-token-1"}})",
                  NoTxnID),
        NoSession("TxnOkTxnIDEmpty", R"({"status":"OK","result":{"txnID":"","vornal_token":"session-token-1"}})",
                  NoTxnID),
        NoSession("TxnOkTxnIDANumber", R"({"status":"OK","result":{"txnID":17,"vornal_token":"session-token-1"}})",
                  NoTxnID),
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
        TSessionCase{
            .Name = "PageNotCompleted",
            .PageAnswer = R"({"status":"Completed","message":"recorder busy","web_url":"https://x.test/"})",
            .Alerts = {{"Talvox Server ! [recorder-screen]", "recorder busy"}, {"Talvox Server", "invalid url!"}},
            .Url = "",
            .FreedAt = 0},
        TSessionCase{.Name = "PageWithoutUrl",
                     .PageAnswer = R"({"status":"completed"})",
                     .Alerts = {{"Talvox Server", "invalid url!"}},
                     .Url = "",
                     .FreedAt = 0},
        TSessionCase{
            .Name = "AllThreeServicesFail",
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
        BadUrl("UrlNull", "null", "web_url is missing"), BadUrl("UrlEmpty", R"("")", "web_url is empty"),
        BadUrl("UrlNoHost", R"("https:///recorder")", "web_url has no host"),
        BadUrl("UrlOnlyAPort", R"("https://:443/recorder")", "web_url has no host"),
        BadUrl("UrlUserInfo", R"("https://rec.talvox.test@evil.test/recorder")", "web_url carries user info"),
        BadUrl("UrlUserAndPassword", R"("https://u:p@rec.talvox.test/")", "web_url carries user info"),
        BadUrl("UrlBackslashInHost", R"("https://evil.test\\@rec.talvox.test/")", "web_url carries user info"),
        BadUrl("UrlBlank", R"("https://rec.talvox.test/a b")", "web_url holds a blank or control character"),
        BadUrl("UrlLineBreak", R"("https://rec.talvox.test/\n")", "web_url holds a blank or control character"),
        BadUrl("UrlBackslashAfterHost", R"("https://rec.talvox.test\\evil.test/")",
               "web_url has a backslash in its host"),
        BadUrl("UrlPortNotANumber", R"("https://rec.talvox.test:44x/")", "web_url has a port that is not a number"),
        GoodUrl("UrlOnAnotherHost", "https://pages.example.test/recorder?t=1"),
        GoodUrl("UrlSchemeInCapitals", "HTTPS://rec.talvox.test/recorder/TXN-1"),
        GoodUrl("UrlWithPort", "https://rec.talvox.test:8443/recorder#start"),
        GoodUrl("UrlIPv6Host", "https://[::1]:8443/recorder"), GoodUrl("UrlHostOnly", "https://rec.talvox.test")),
    [](const auto& info) { return info.param.Name; });

}  // namespace
