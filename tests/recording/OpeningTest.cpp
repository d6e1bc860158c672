// What one good opening does in detail: the host calls in order, the visit lookup, and what the
// log keeps.
#include "tests/recording/RecordingFixture.h"

namespace {

using namespace recordingtest;

TEST_F(RecordingTest, GoodOpeningCallsTheHostInOrderAndKeepsTokensOutOfTheLog) {
  Open("6701-0001");

  const std::vector<std::string> expected = {
      "GetUserVariable",         // LastSummary, before anything else
      "GetVornalVariable",       // FormCreate: the settings
      "FProviderIDAccessToken",  // sign-in check
      "FProviderIDAccessToken",  // the token for the log line and the profile
      "Vornal_GetDataSet",       // the visit lookup
      "fhospitalname",
      "fhospitalcode",
      "EncryptCIDMD5CRCPHR",
      "FComputerIPAddress",
      "PostCurlWithContentType",              // getTxnID
      "PostCurlWithContentTypeCustomHeader",  // recorder-screen
      "SetUserVariable",                      // LastVN
      "SetUserVariable",                      // LastSummary "N", after the window is shown
  };
  EXPECT_EQ(Host.CallNames(), expected);
  const auto n = Host.Calls.size();
  EXPECT_EQ(Host.Calls[0], (fakehost::TCall{"GetUserVariable", {LastSummaryKey}}));
  EXPECT_EQ(Host.Calls[n - 2], (fakehost::TCall{"SetUserVariable", {LastVNKey, "6701-0001"}}));
  EXPECT_EQ(Host.Calls[n - 1], (fakehost::TCall{"SetUserVariable", {LastSummaryKey, "N"}}));
  EXPECT_EQ(Consultation().TranID, "TXN-1");
  EXPECT_EQ(Consultation().access_token, "session-token-1");
  EXPECT_EQ(Consultation().crv_token, "");

  // The provider profile went to the stand-in with the doctor's token and the module's client.
  const auto profile = Provider.Received();
  ASSERT_EQ(profile.size(), 1u);
  EXPECT_EQ(profile[0].Method, "GET");
  EXPECT_EQ(profile[0].Path, "/api/v1/services/profile");
  EXPECT_EQ(profile[0].Header("Authorization"), "Bearer provider-token-1");
  EXPECT_EQ(profile[0].Header("client-id"), testsettings::ClientId);

  EXPECT_EQ(Host.Posts[1].Header.Bytes, "Authorization: Key talvox-key-1");
  EXPECT_TRUE(Logged("LastSummary:"));
  EXPECT_TRUE(Logged("TVornalTalvoxSpeech2TextViewForm:Initvariables:"));
  EXPECT_TRUE(Logged("FProviderIDAccessToken:" + remote::MaskToken("provider-token-1"), "debug"));
  for (const auto& line : Host.Log) {
    EXPECT_THAT(line.Text, Not(HasSubstr("provider-token-1")));
    EXPECT_THAT(line.Text, Not(HasSubstr("session-token-1")));
  }
  EXPECT_THAT(Host.LogTexts("error"), IsEmpty());
}

TEST_F(RecordingTest, MissingKeyIsLoggedAsAMissingSettingLine) {
  Host.SystemSettings.erase("CRV_TLX_APIKEY");
  Open("6701-0001");
  EXPECT_TRUE(Logged("TVornalTalvoxSpeech2TextViewForm:Initvariables:-กรุณาตั้งค่า CRV_TLX_APIKEY\r\n"));
  EXPECT_FALSE(unit::SettingSuccess);
  EXPECT_EQ(CallIndex("FProviderIDAccessToken"), -1);
}

TEST_F(RecordingTest, VisitNumberEntersTheLookupOnlyAsAStringLiteral) {
  const std::string vn = R"(67'01\' or 1=1 -- )";
  Open(vn);
  ASSERT_EQ(Host.Queries.size(), 1u);
  EXPECT_EQ(Host.Queries[0], VornalTalvoxUtilsUnit::VisitLookupSQL(vn));
  EXPECT_THAT(Host.Queries[0], testing::EndsWith(R"(where o.vn = '67''01\\'' or 1=1 -- ')"));
}

TEST_F(RecordingTest, AnErrorInTheLookupEndsTheSessionStart) {
  Host.DataSet = [](const std::string&) {
    return vcl::TClientDataSet::MakePacket({"oqueue", "ptname"}, {{"12", "x"}});
  };
  EXPECT_THROW(Open("6701-0001"), vcl::EDatabaseError);
  EXPECT_THAT(PostPaths(), IsEmpty());
  EXPECT_EQ(UserVariable(LastVNKey), "");
}

TEST_F(RecordingTest, TxnFailureAfterAnEarlierTransactionStartsNoSessionWithTheEarlierId) {
  Open("6701-0001");
  Host.PostAnswers[TxnPath] = {R"({"status":"FAIL","message":"busy"})"};
  Host.PostAnswers[RecorderPath] = {GoodPage};
  UI().DialogAnswers = {vcl::mrNo};
  Open("6701-0002");

  EXPECT_EQ(PostsTo(RecorderPath).size(), 1u) << "no recording page for the second window";
  EXPECT_EQ(Consultation().TranID, "");
  EXPECT_NE(Consultation().State(), consultation::TState::Recording);
  EXPECT_EQ(Consultation().access_token, "");
  EXPECT_EQ(Host.Alerts, (TAlerts{{"CRV Server ! [getTxnID]", "busy"}}));
  const std::int64_t closeAt = Now() + 500;  // read before the loop runs: the order of arguments is open
  EXPECT_EQ(FreedWithin(closeAt), closeAt);
}

}  // namespace
