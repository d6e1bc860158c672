// The road of one recording, end to end: the module's shared library loaded by the reference host,
// headless on the virtual clock, against the sandbox's real HTTPS services on loopback.
#include <sys/wait.h>

#include "Certificates.h"
#include "tests/devhost/RoadFixture.h"

namespace {

using namespace devhosttest::road;

// Each test starts the sandbox and the host with Start, plays a script with Run, and then compares
// the account, the visit screens, the host's database and what the sandbox stored. Start comes
// first, because Host and Sandbox do not exist before it. A later Run goes on with the windows
// that are open, but replaces Account, so the account's lists cover the latest run only. Handlers
// put on OnPostAnswered call the fixture's own first, since it gathers the tokens that the scan in
// TearDown looks for.
TEST_F(RoadTest, FullRoadEndsWithTheTextsInTheVisitScreenAndDatabaseAndBothSummariesStored) {
  Start();
  ASSERT_TRUE(Run(VN1, FullRoad)) << Account["failures"].dump();

  EXPECT_EQ(RequestPaths(),
            (std::vector<std::string>{
                "/api/v1/services/signin", "/tlx/vornal/getTxnID", "/talvox-api/vornal/recorder-screen",
                "/talvox-api/vornal/stop-recorder", "/talvox-api/vornal/v2/summary", "/talvox-api/vornal/v2/summary",
                "/talvox-api/vornal/v2/summary", "/tlx/vornal/summaryOrig", "/tlx/vornal/addSummary"}));
  for (const auto& r : Account["requests"]) EXPECT_EQ(r["http_status"], 200) << r["url"];
  EXPECT_TRUE(Account["alerts"].empty()) << Account["alerts"].dump();
  EXPECT_EQ(DialogTexts(), std::vector<std::string>{"บันทึกสำเร็จ!"});
  // Two polls answered "in_progress", two waits of 2000 ms on the virtual clock.
  EXPECT_EQ(Account["summary_windows"].size(), 1u);
  EXPECT_TRUE(Account["summary_windows"][0]["apply_enabled"]);

  // The expected texts are read from the scenario the sandbox is serving. Its sections are
  // single-key objects in the order cc, hpi, diag, note, and the indexes below rely on that.
  const json sections = Control("/_sandbox/scenario")["document"]["summary"]["sections"];
  const std::string hpi = sections[1]["hpi"], diag = sections[2]["diag"], note = sections[3]["note"];
  // The script's edit begins with a space and ends with a line break. The visit screen gets the
  // text trimmed, while the stored addSummary below keeps both.
  EXPECT_EQ(Screen(VN1).CCTexts, std::vector<std::string>{"ไข้ ไอ เจ็บคอ 3 วัน (แก้ไข)"});
  // The note has no field of its own on the screen: it follows the hpi after a separator that is
  // LF and then CR, in that order.
  EXPECT_EQ(Screen(VN1).HPITexts, std::vector<std::string>{hpi + "\n\r" + note});
  EXPECT_EQ(Host->Database().DiagText(VN1), diag);

  const json stored = Control("/_sandbox/summaries")["summaries"];
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["endpoint"], "summaryOrig");
  // The original report carries the service's cc and not the doctor's edit. The other three texts
  // go through dump, which escapes their quotes and line breaks. The cc is pasted in as it is, so
  // this check needs a scenario whose cc has neither.
  EXPECT_EQ(stored[0]["client_response"]["summary"],
            json::parse(R"([{"cc":")" + std::string(sections[0]["cc"]) + R"("},{"hpi":)" + json(hpi).dump() +
                        R"(},{"diag":)" + json(diag).dump() + R"(},{"note":)" + json(note).dump() + "}]"));
  EXPECT_EQ(stored[1]["endpoint"], "addSummary");
  EXPECT_EQ(stored[1]["client_response"]["summary"][0]["cc"], " ไข้ ไอ เจ็บคอ 3 วัน (แก้ไข)\n");

  EXPECT_EQ(Account["user_variables"]["TVornalTalvoxSpeech2TextViewForm:LastVN"], VN1);
  EXPECT_EQ(Account["user_variables"]["TVornalTalvoxSpeech2TextViewForm:LastSummary"], "Y");
  // The sum is 15500 virtual milliseconds, of which 8000 are the script's wait and 4000 the two
  // pauses between polls. Because it is compared exactly, one more poll or a changed delay fails
  // the test.
  EXPECT_EQ(Account["virtual_ms"], 8000 + 3500 + 2 * 2000);  // nothing waited on the wall clock
}

// The module's CA file does not hold the services' CA (the host, signed in, still trusts them):
// the doctor's alert names the certificate failure and the host, and the log line carries
// libcurl's code and text.
TEST_F(RoadTest, AWrongCaFileIsNamedAsACertificateFailureInTheAlert) {
  Start();
  // A CA made in a folder of its own is well formed but did not sign the sandbox's certificates,
  // so verification itself fails and not the reading of the file. The variable is set after Start,
  // which prepares the working settings, and before Run opens the window.
  const fs::path otherCa = sandbox::ensureCertificates(Dir.Path() / "other-ca", {"other.test"}).caFile;
  ::setenv("VORNAL_TALVOX_CA_FILE", otherCa.c_str(), 1);  // read by the module when its window opens
  Run(VN1, "wait 1000\n");
  ASSERT_FALSE(Account["alerts"].empty()) << Account.dump(2);
  EXPECT_EQ(Account["alerts"][0]["title"], "CRV Server ! [Auth]");
  EXPECT_EQ(Account["alerts"][0]["message"],
            "พบปัญหาการเชื่อมต่อ CRV Server ! [Auth]:ใบรับรองความปลอดภัยของ provider.vornal.test ไม่น่าเชื่อถือ");
  for (const auto& alert : Account["alerts"]) EXPECT_NE(alert["message"], "") << Account["alerts"].dump(2);
  const std::string log = devhosttest::ReadFile(Host->LogFile());
  // Error 60 is libcurl's code for a peer certificate that could not be verified. The wording
  // before it is what libcurl gives with OpenSSL, so another TLS backend would need another
  // expected text.
  EXPECT_NE(log.find("SSL certificate problem: unable to get local issuer certificate (libcurl error 60: "),
            std::string::npos)
      << log;
}

// Connections are kept across calls: a whole consultation shakes hands once per service host (the
// host's posts and the module's own GET share the platform's transport).
TEST_F(RoadTest, AConsultationOpensOneConnectionPerServiceHost) {
  Start();
  ASSERT_TRUE(Run(VN1, FullRoad)) << Account["failures"].dump();
  // The consultation makes ten calls over three connections: three here, five to the next host and
  // two to the last. The module's profile request is one of the ten although the account's request
  // list does not show it.
  EXPECT_EQ(Sandbox->connections("api.carivo.test"), 1);       // getTxnID, summaryOrig, addSummary
  EXPECT_EQ(Sandbox->connections("api.talvox.test"), 1);       // recorder-screen, stop-recorder, 3 polls
  EXPECT_EQ(Sandbox->connections("provider.vornal.test"), 1);  // the host's sign-in, the module's profile
}

// One row of the failure table: a scenario in which one service fails, the script to play against
// it, and what must be left afterwards. Name becomes part of the test's name, so it may hold only
// letters, digits and underscores.
struct TFailureRoad {
  const char* Name;
  const char* Scenario;
  const char* Script;
  // The whole list is compared, so an empty one demands that no alert came up at all.
  std::vector<std::string> Alerts;  // titles, in order
  const char* Shown;                // part of an alert's or dialog's text; empty: none looked for
  std::vector<std::string> Stored;  // summaries the sandbox stored
  bool ScreenWritten;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failing row would be printed as raw bytes.
void PrintTo(const TFailureRoad& road, std::ostream* os) { *os << road.Name; }

// WithParamInterface is used instead of TestWithParam because RoadTest already derives from
// testing::Test, and a second Test base would be ambiguous.
class FailureRoadTest : public RoadTest, public ::testing::WithParamInterface<TFailureRoad> {};

TEST_P(FailureRoadTest, EachRemoteFailureIsShownAndTheRoadGoesOnAsItShould) {
  const TFailureRoad& road = GetParam();
  Start(road.Scenario);
  EXPECT_TRUE(Run(VN1, road.Script)) << Account["failures"].dump();
  EXPECT_EQ(AlertTitles(), road.Alerts) << Account["alerts"].dump();
  if (*road.Shown) {
    const std::string everything = Account["alerts"].dump(-1, ' ', false) + Account["dialogs"].dump(-1, ' ', false);
    EXPECT_NE(everything.find(road.Shown), std::string::npos) << everything;
  }
  EXPECT_EQ(StoredEndpoints(), road.Stored);
  EXPECT_EQ(!Screen(VN1).CCTexts.empty(), road.ScreenWritten);
  EXPECT_EQ(!Host->Database().DiagText(VN1)->empty(), road.ScreenWritten);
  // Every session start past the sign-in names its visit in LastVN, a failed getTxnID's too.
  EXPECT_EQ(Account["user_variables"]["TVornalTalvoxSpeech2TextViewForm:LastVN"], VN1);
  EXPECT_TRUE(Account["unhandled_errors"].empty());
}

const char* const CloseSoon = "wait 1000\n";
// There is no apply step, so rows using this script expect nothing stored and an unwritten visit
// screen.
const char* const AnalyseThenClose = "wait 8000\nanalyse\nclose\n";

// The rows follow the road. The first four fail while the recording is being set up and raise
// alerts. The next two fail at the stop and at the summary; their Alerts are empty, so their text
// has to be found in a dialog. In the last two only one report is refused: the other is still
// stored, and the visit screen and database are written all the same. For example,
// summaryOrig-fails leaves just addSummary in the sandbox.
INSTANTIATE_TEST_SUITE_P(
    Table, FailureRoadTest,
    ::testing::Values(
        TFailureRoad{"profile",
                     "profile-fails",
                     CloseSoon,
                     {"Provider ID ! [profile]"},
                     "ไม่พบข้อมูลแพทย์ในระบบ Provider ID",
                     {},
                     false},
        TFailureRoad{"getTxnID_status",
                     "getTxnID-fails",
                     CloseSoon,
                     {"CRV Server ! [getTxnID]"},
                     "ไม่พบข้อมูลสถานพยาบาลในระบบ",
                     {},
                     false},
        TFailureRoad{"getTxnID_empty",
                     "getTxnID-empty-body",
                     CloseSoon,
                     {"CRV Server ! [getTxnID]"},
                     "พบปัญหาการเชื่อมต่อ CRV Server ! [getTxnID]:ไม่ได้รับคำตอบจาก api.carivo.test",
                     {},
                     false},
        TFailureRoad{"recorder_screen",
                     "recorder-screen-non-json",
                     CloseSoon,
                     {"Talvox Server ! [recorder-screen]", "Talvox Server"},
                     "พบปัญหาการเชื่อมต่อ Talvox Server ! [recorder-screen]:Service Unavailable",
                     {},
                     false},
        TFailureRoad{
            "stop_recorder", "stop-recorder-error", "wait 8000\nanalyse\n", {}, "ไม่สามารถหยุดการบันทึกเสียงได้", {}, false},
        TFailureRoad{"summary", "summary-fails", AnalyseThenClose, {}, "สรุปผลไม่สำเร็จ กรุณาบันทึกเสียงใหม่", {}, false},
        TFailureRoad{"summaryOrig",
                     "summaryOrig-fails",
                     FullRoad,
                     {"CRV Server ! [summaryOriginal]"},
                     "บันทึกสรุปต้นฉบับไม่สำเร็จ",
                     {"addSummary"},
                     true},
        TFailureRoad{"addSummary",
                     "addSummary-fails",
                     FullRoad,
                     {"CRV Server ! [addSummary]"},
                     "บันทึกสรุปที่แก้ไขไม่สำเร็จ",
                     {"summaryOrig"},
                     true}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(RoadTest, ReplacingAnOpenWindowOffersToSummariseItFirst) {
  Start();
  // Opening VN2 while VN1 is being recorded raises the question that "answer yes" settles. The
  // edit and apply that follow therefore act on VN1's summary, and the last wait gives VN2's
  // recording time to start.
  ASSERT_TRUE(Run(VN1, std::string("wait 8000\nanswer yes\nopen ") + VN2 + "\nedit cc ปวดศีรษะ\napply\nwait 8000\n"))
      << Account["failures"].dump();
  ASSERT_FALSE(Account["dialogs"].empty());
  EXPECT_EQ(Account["dialogs"][0]["text"], "คุณต้องการบันทึกข้อมูล เสียงของผู้รับบริการ \n\rนายสมชาย ใจดี ก่อนใช่หรือไม่");
  EXPECT_EQ(Account["dialogs"][0]["buttons"], json({"Yes", "No"}));
  // The old visit got its summary; the new one has a recording window and nothing yet.
  EXPECT_EQ(Screen(VN1).CCTexts, std::vector<std::string>{"ปวดศีรษะ"});
  EXPECT_TRUE(Screen(VN2).CCTexts.empty());
  EXPECT_EQ(StoredEndpoints(), (std::vector<std::string>{"summaryOrig", "addSummary"}));
  EXPECT_EQ(Account["user_variables"]["TVornalTalvoxSpeech2TextViewForm:LastVN"], VN2);
  // The old visit accounts for nine requests, at indexes 0 to 8 as in the full road. The new
  // window adds two, so its getTxnID is at index 9.
  ASSERT_EQ(RequestPaths().size(), 11u);
  EXPECT_EQ(RequestPaths()[9], "/tlx/vornal/getTxnID");  // the new window's session starts after the summary

  // Analysing the new window now hands over the new visit.
  ASSERT_TRUE(Run({ParseScript("analyse\nclose\n")})) << Account["failures"].dump();
  // The earlier run had a summary window too. The count is 1 because Account now describes only
  // the second run.
  ASSERT_EQ(Account["summary_windows"].size(), 1u);
  EXPECT_EQ(Account["summary_windows"][0]["Label2"], "ชื่อ:นางสมศรี มีสุข Q:2");
}

TEST_F(RoadTest, ReplacingAnOpenWindowWithoutSummarisingStopsNothing) {
  Start();
  ASSERT_TRUE(Run(VN1, std::string("wait 8000\nanswer no\nopen ") + VN2 + "\n")) << Account["failures"].dump();
  // The stop request is sent only on the way to a summary, so replacing a window with "no" must
  // not send one for the visit left behind.
  for (const auto& path : RequestPaths()) EXPECT_NE(path, "/talvox-api/vornal/stop-recorder");
  EXPECT_TRUE(Account["summary_windows"].empty());
  EXPECT_TRUE(StoredEndpoints().empty());
  EXPECT_EQ(Account["user_variables"]["TVornalTalvoxSpeech2TextViewForm:LastVN"], VN2);
}

class HostileVNRoadTest : public RoadTest, public ::testing::WithParamInterface<devhosttest::THostileVN> {};

TEST_P(HostileVNRoadTest, ReadsNoOtherVisitAndChangesNothingInTheDatabase) {
  Start();
  const std::string before = Host->Database().ContentDigest();
  Run({OpenStep(GetParam().VN), ParseScript("wait 1000\n")[0]});
  EXPECT_EQ(Host->Database().ContentDigest(), before);
  // The lookup found no visit: nothing is started for it, and the doctor is told which one. LastVN
  // holds the visit number as it was given, a value and never a statement.
  EXPECT_EQ(Host->Database().UserVariable("doctor", "TVornalTalvoxSpeech2TextViewForm:LastVN"), GetParam().VN);
  for (const auto& path : RequestPaths()) EXPECT_NE(path, "/tlx/vornal/getTxnID");
  ASSERT_EQ(AlertTitles(), std::vector<std::string>{"Talvox AI"});
  EXPECT_TRUE(std::string(Account["alerts"][0]["message"]).starts_with("ไม่พบข้อมูลการรับบริการ VN "))
      << Account["alerts"][0]["message"];
  EXPECT_TRUE(Account["unhandled_errors"].empty()) << Account["unhandled_errors"].dump();
}

INSTANTIATE_TEST_SUITE_P(Table, HostileVNRoadTest, ::testing::ValuesIn(devhosttest::HostileVNs()),
                         [](const auto& info) { return std::string(info.param.Name); });

// --- a consultation reaches only its own visit -------------------------------------------------

TEST_F(RoadTest, UnknownVisitStartsNothingAndLeavesTheDatabaseAsItWas) {
  Start();
  const std::string before = Host->Database().ContentDigest();
  EXPECT_TRUE(Run("681218089999", "wait 9000\n")) << Account["failures"].dump();
  EXPECT_EQ(Host->Database().ContentDigest(), before);
  EXPECT_EQ(RequestPaths(), std::vector<std::string>{"/api/v1/services/signin"}) << "no transaction, no recording page";
  EXPECT_EQ(AlertTitles(), std::vector<std::string>{"Talvox AI"});
  EXPECT_EQ(Account["alerts"][0]["message"], "ไม่พบข้อมูลการรับบริการ VN 681218089999 ในระบบ กรุณาตรวจสอบการรับบริการของผู้ป่วย");
  EXPECT_TRUE(Account["summary_windows"].empty());
  EXPECT_TRUE(StoredEndpoints().empty());
  // LastVN names the visit all the same, as the host has always had it; nothing is handed over.
  EXPECT_EQ(Account["user_variables"]["TVornalTalvoxSpeech2TextViewForm:LastVN"], "681218089999");
  EXPECT_TRUE(Account["unhandled_errors"].empty()) << Account["unhandled_errors"].dump();
}

TEST_F(RoadTest, RecordingOnAnotherWorkstationDoesNotRedirectTheHandOff) {
  Start();
  ASSERT_TRUE(Run(VN1, "wait 8000\n")) << Account["failures"].dump();
  // The same doctor opens a recording for another patient on a second workstation: the per-user
  // LastVN now names that visit.
  const std::string diag2 = Host->Database().DiagText(VN2).value_or("");
  // The variable is changed between two runs on purpose: VN1's window has already stored its own
  // VN, and the analysis has not begun. If the hand-off read the variable again, the summary would
  // go to VN2.
  Host->Database().SetUserVariable("doctor", "TVornalTalvoxSpeech2TextViewForm:LastVN", VN2);

  ASSERT_TRUE(Run({ParseScript("analyse\napply\n")})) << Account["failures"].dump();

  ASSERT_EQ(Account["summary_windows"].size(), 1u);
  EXPECT_EQ(Account["summary_windows"][0]["Label2"], "ชื่อ:นายสมชาย ใจดี Q:1") << "the recording's own patient";
  EXPECT_FALSE(Screen(VN1).CCTexts.empty());
  EXPECT_FALSE(Host->Database().DiagText(VN1).value_or("").empty());
  EXPECT_EQ(Host->Database().DiagText(VN2).value_or(""), diag2) << "nothing reaches the other visit";
  // FindVisitScreen gives null for a visit that has no screen. The fixture's Screen dereferences
  // that result, so it cannot be used here.
  const devhost::TOPDScreenFrame* other = Host->FindVisitScreen(VN2);
  EXPECT_TRUE(other == nullptr || other->CCTexts.empty());
  // Both VNs are logged under different labels, so the log shows when the user variable and the
  // recording disagree.
  EXPECT_NE(Log().find("LastVN:" + std::string(VN1)), std::string::npos);
  EXPECT_NE(Log().find("LastVN (user variable):" + std::string(VN2)), std::string::npos);
}

TEST_F(RoadTest, TheSaveQuestionNamesThisWorkstationsPatientWhileTheSameDoctorRecordsElsewhere) {
  Start();
  ASSERT_TRUE(Run(VN1, "wait 8000\n")) << Account["failures"].dump();
  // The same doctor records another patient on a second workstation: the per-user values follow.
  Host->Database().SetUserVariable("doctor", "TVornalTalvoxSpeech2TextViewForm:LastName", "นางสมศรี มีสุข");
  Host->Database().SetUserVariable("doctor", "TVornalTalvoxSpeech2TextViewForm:LastVN", VN2);

  ASSERT_TRUE(Run({ParseScript(std::string("answer no\nopen ") + VN2 + "\nwait 1000\n")}))
      << Account["failures"].dump();
  ASSERT_FALSE(Account["dialogs"].empty());
  EXPECT_EQ(Account["dialogs"][0]["text"], "คุณต้องการบันทึกข้อมูล เสียงของผู้รับบริการ \n\rนายสมชาย ใจดี ก่อนใช่หรือไม่")
      << "the patient of the window the question is about";
}

TEST_F(RoadTest, ReorderedSummaryPutsEachSectionInItsOwnPlace) {
  Start("summary-reordered");
  ASSERT_TRUE(Run(VN1, "wait 8000\nanalyse\napply\n")) << Account["failures"].dump();
  EXPECT_EQ(Host->Database().DiagText(VN1), "Acute pharyngitis (J02.9)") << "the diagnosis column holds the diagnosis";
  EXPECT_EQ(Screen(VN1).CCTexts, std::vector<std::string>{"ไข้ เจ็บคอ 2 วัน"});
  // The LF and CR pair separates the hpi from the note, while the single line break further on
  // belongs to the note itself.
  EXPECT_EQ(Screen(VN1).HPITexts,
            std::vector<std::string>{"ผู้ป่วยหญิงอายุ 28 ปี มีไข้ เจ็บคอ กลืนลำบาก เป็นมา 2 วัน\n\rPE: T 38.2 °C, BP 118/76 mmHg\n"
                                     "Plan: paracetamol 500 mg ทุก 6 ชม. เวลามีไข้"});
  const json stored = Control("/_sandbox/summaries")["summaries"];
  ASSERT_EQ(stored.size(), 2u);
  // The diagnosis sits at index 2 of the stored report, the same place as in the default road,
  // whatever order the service sent the sections in.
  EXPECT_EQ(stored[0]["client_response"]["summary"][2]["diag"], "Acute pharyngitis (J02.9)");
  EXPECT_EQ(DialogTexts(), std::vector<std::string>{"บันทึกสำเร็จ!"});
}

TEST_F(RoadTest, NulInsideASectionReachesTheDatabaseAsAReplacementCharacter) {
  Start("summary-nul");
  ASSERT_TRUE(Run(VN1, "wait 8000\nanalyse\napply\n")) << Account["failures"].dump();
  const std::string diag = Host->Database().DiagText(VN1).value_or("");
  // The three bytes are U+FFFD in UTF-8. The code after them shows that the text was not cut at
  // the NUL, as a C string would be. A \x escape takes in every hex digit that follows, so the
  // character right after \xBD must not be one.
  EXPECT_EQ(diag, "Acute bronchitis\xEF\xBF\xBD(J20.9)");
  EXPECT_EQ(Screen(VN1).CCTexts, std::vector<std::string>{"ไข้ ไอ\xEF\xBF\xBD 3 วัน"});
  EXPECT_TRUE(Account["unhandled_errors"].empty()) << Account["unhandled_errors"].dump();
}

// The program itself, as the main job runs it: arguments, environment, exit status and account.
TEST_F(RoadTest, TheProgramRunsAScriptedConsultationAndPrintsItsAccount) {
  Start();
  Host.reset();  // the program is the host now; it opens the same data folder
  // The program's tokens never pass through this process's handler. With the flag left true, the
  // scan in TearDown would insist on having collected some. The key, the client secret and the
  // password are searched for either way.
  InProcess = false;
  const fs::path script = Dir.Path() / "consultation.txt";
  { std::ofstream(script) << FullRoad; }
  ::setenv("CRV_TLX_APIKEY", Key.c_str(), 1);
  ::setenv("VORNAL_PROVIDER_USER", "doctor", 1);
  ::setenv("VORNAL_PROVIDER_PASSWORD", Password.c_str(), 1);
  const fs::path accountFile = Dir.Path() / "account.json";
  // The key and password are passed in the environment and do not appear on the command line. The
  // single quotes keep paths with spaces whole for the shell, so the paths must not contain a
  // single quote. Standard error is merged into the output, so a stray message there would spoil
  // the JSON parsed below.
  const std::string command = std::string(VORNAL_DEVHOST_PATH) + " --headless --vn " + VN2 + " --script '" +
                              script.string() + "' --data '" + Options.DataDir.string() + "' --account '" +
                              accountFile.string() + "' 2>&1";
  FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buffer[4096];
  // The pipe is read to its end before pclose. A program with more output than the pipe holds
  // would otherwise still be writing when its reader closes.
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
  const int status = pclose(out);
  // The exit status means something only if the program exited by itself and was not ended by a
  // signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  // With exceptions turned off, unreadable output gives a discarded value, which the is_object
  // check turns into a failure that shows the text.
  Account = json::parse(text, nullptr, false);
  ASSERT_TRUE(Account.is_object()) << text;
  // Run adds its account to this list by itself, but here the program did the work. Adding the
  // output by hand makes the scan for secrets cover it.
  Accounts.push_back(text);
  EXPECT_TRUE(Account["as_scripted"]);
  EXPECT_EQ(Account["screens"][0]["cc"], json({"ไข้ ไอ เจ็บคอ 3 วัน (แก้ไข)"}));
  EXPECT_TRUE(fs::exists(std::string(Account["log_file"])));
  EXPECT_EQ(StoredEndpoints(), (std::vector<std::string>{"summaryOrig", "addSummary"}));
  // Patients' data, clinical texts and keys: the data folder, the database with its journal
  // files, the logs and the account are the host user's only.
  EXPECT_EQ(devhosttest::NotOwnerOnly(Options.DataDir), std::vector<std::string>{});
  EXPECT_EQ(devhosttest::NotOwnerOnly(accountFile), std::vector<std::string>{});
  // The file has to match the printed account byte for byte, which also means that nothing else
  // was written to either output stream.
  EXPECT_EQ(devhosttest::ReadFile(accountFile), text);
}

// A day of consultations in one run: of each record the account shows the newest, and how many
// older ones were let go.
TEST_F(RoadTest, TheAccountOfALongRunKeepsTheNewestOfEachRecordAndCountsTheOthers) {
  Options.AccountRecords = {.Entries = 2};
  Options.AccountPosts = {.Entries = 3};
  UI().Dialogs.SetLimits({.Entries = 2});
  Start();
  std::uint64_t posts = 0;
  auto tokens = Host->OnPostAnswered;
  Host->OnPostAnswered = [&](const devhost::TPostRecord& p, const std::string& sent, const std::string& answer) {
    ++posts;
    tokens(p, sent, answer);
  };
  constexpr int Consultations = 3;
  std::vector<TStep> steps;
  for (int i = 0; i < Consultations; ++i) {
    steps.push_back(OpenStep(VN1));
    for (auto& s : ParseScript(std::string(FullRoad) + "close\n")) steps.push_back(std::move(s));
  }
  ASSERT_TRUE(Run(steps)) << Account["failures"].dump();

  const json& dropped = Account["dropped"];
  EXPECT_EQ(Account["steps"].size(), 2u);
  EXPECT_EQ(dropped["steps"], steps.size() - 2);
  EXPECT_EQ(Account["steps"].back()["step"], "close") << "the newest are kept";
  EXPECT_EQ(Account["requests"].size(), 3u);
  EXPECT_EQ(dropped["requests"], posts - 3);
  for (const char* once : {"dialogs", "summary_windows"}) {
    EXPECT_EQ(Account[once].size(), 2u) << once;
    EXPECT_EQ(dropped[once], Consultations - 2) << once;
  }
  for (const char* section : {"cc", "hpi"}) {
    EXPECT_EQ(Account["screens"][0][section].size(), 2u) << section;
    EXPECT_EQ(dropped["screens"][0][section], Consultations - 2) << section;
  }
  EXPECT_EQ(dropped["alerts"], 0);
  EXPECT_EQ(dropped["messages"], 0);
}

}  // namespace

namespace {

// The exchange service fails the applied summary once: the report waits in the doctor's outbox,
// and the next recording window's opening delivers it, once.
TEST_F(RoadTest, AReportTheExchangeServiceMissedWaitsInTheOutboxAndTheNextOpeningDeliversItOnce) {
  Start("addSummary-down-once");
  ASSERT_TRUE(Run(VN1, FullRoad)) << Account["failures"].dump();

  EXPECT_EQ(AlertTitles(), std::vector<std::string>{"CRV Server ! [addSummary]"});
  // The doctor is told of success because the texts did reach the visit. The second part says that
  // the report is being kept and will be sent again.
  EXPECT_EQ(DialogTexts(), std::vector<std::string>{"บันทึกสำเร็จ!\r\nยังส่งรายงานสรุปไปยัง CRV Server ไม่สำเร็จ "
                                                    "ระบบเก็บรายงานไว้และจะส่งให้อีกครั้งโดยอัตโนมัติ"});
  EXPECT_EQ(StoredEndpoints(), std::vector<std::string>{"summaryOrig"});
  const fs::path outbox = Dir.Path() / "config" / "Vornal" / "VornalTalvoxOutbox.json";
  ASSERT_TRUE(fs::exists(outbox));
  // The mode is compared exactly, so any group or other bit fails the test, and so does an execute
  // bit.
  EXPECT_EQ(fs::status(outbox).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // The next consultation opens; the kept report goes out once the opening has returned.
  ASSERT_TRUE(Run(ParseScript(std::string("open ") + VN2 + "\nwait 1000\n"))) << Account["failures"].dump();
  const json stored = Control("/_sandbox/summaries")["summaries"];
  ASSERT_EQ(StoredEndpoints(), (std::vector<std::string>{"summaryOrig", "addSummary"}));
  // The leading space and the final line break show that the kept report is sent with the text it
  // had at the time of the apply.
  EXPECT_EQ(stored[1]["client_response"]["summary"][0]["cc"], " ไข้ ไอ เจ็บคอ 3 วัน (แก้ไข)\n");
  EXPECT_FALSE(fs::exists(outbox));
  EXPECT_NE(devhosttest::ReadFile(Host->LogFile()).find("outbox:retry addSummary txnID:"), std::string::npos);

  // Nothing more goes out later.
  ASSERT_TRUE(Run(ParseScript(std::string("answer no\nopen ") + VN1 + "\nwait 180000\n")))
      << Account["failures"].dump();
  // The journal is counted because it includes refused requests, while the list of summaries holds
  // only accepted ones. Each matching entry adds 1. The long wait before this gives a repeated
  // delivery three virtual minutes to show itself.
  std::size_t addSummaries = 0;
  const json journal = Control("/_sandbox/journal");
  for (const auto& e : journal["entries"]) addSummaries += e["path"] == "/tlx/vornal/addSummary";
  EXPECT_EQ(addSummaries, 2u) << "the failed one and its one retry";
  EXPECT_EQ(StoredEndpoints(), (std::vector<std::string>{"summaryOrig", "addSummary"}));
}

// The services stopped while the doctor reads the summary: the apply's report is refused at the
// connection and waits; once they are back, the next opening delivers it.
TEST_F(RoadTest, AReportMadeWhileTheServicesAreStoppedIsDeliveredOnceTheyAreBack) {
  Start();
  auto tokens = Host->OnPostAnswered;
  // The stop is made inside the handler for summaryOrig's answer. By then the original report is
  // stored, and the doctor has not applied yet, so addSummary is the first call to find the
  // services gone.
  Host->OnPostAnswered = [&](const devhost::TPostRecord& p, const std::string& sent, const std::string& answer) {
    tokens(p, sent, answer);
    if (p.Path == "/tlx/vornal/summaryOrig") Sandbox->stop();
  };
  ASSERT_TRUE(Run(VN1, FullRoad)) << Account["failures"].dump();
  EXPECT_EQ(AlertTitles(), std::vector<std::string>{"CRV Server ! [addSummary]"});
  ASSERT_EQ(DialogTexts().size(), 1u);
  EXPECT_TRUE(DialogTexts()[0].ends_with("ระบบเก็บรายงานไว้และจะส่งให้อีกครั้งโดยอัตโนมัติ")) << DialogTexts()[0];
  const fs::path outbox = Dir.Path() / "config" / "Vornal" / "VornalTalvoxOutbox.json";
  ASSERT_TRUE(fs::exists(outbox));
  EXPECT_EQ(fs::status(outbox).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // Put back before the services return, so that no later answer can stop the sandbox again.
  Host->OnPostAnswered = tokens;
  // The settings given to the module name the old port, so the sandbox has to come back on that
  // one. Its data folder is kept as well, which is why summaryOrig is still listed below.
  RestartSandbox();
  ASSERT_TRUE(Run(ParseScript(std::string("open ") + VN2 + "\nwait 1000\n"))) << Account["failures"].dump();
  ASSERT_EQ(StoredEndpoints(), (std::vector<std::string>{"summaryOrig", "addSummary"}));
  const json stored = Control("/_sandbox/summaries")["summaries"];
  EXPECT_EQ(stored[1]["client_response"]["summary"][0]["cc"], " ไข้ ไอ เจ็บคอ 3 วัน (แก้ไข)\n");
  EXPECT_FALSE(fs::exists(outbox));
}

}  // namespace

namespace {

// The recording window's caption, read as the doctor would see it at each request.
std::string RecordingCaption() {
  // The form is looked up by name on each call, so no pointer to a closed window is ever kept.
  // Without such a form the caller gets "(none)", which fails a comparison legibly.
  for (int i = 0; i < vcl::Screen->FormCount(); ++i)
    if (vcl::Screen->Forms(i)->Name == "VornalTalvoxSpeech2TextViewForm") return vcl::Screen->Forms(i)->Caption();
  return "(none)";
}

// The person's way with the keys: F9 analyses, an edit set back by its button, Escape asks and the
// doctor stays, Ctrl+Enter applies from inside a memo. Meanwhile the recording window's caption
// tells the stop and the wait.
TEST_F(RoadTest, TheKeysAnEditSetBackAndTheCaptionWhileTheSummaryIsAwaited) {
  Start();
  std::vector<std::pair<std::string, std::string>> captions;  // path, caption
  auto tokens = Host->OnPostAnswered;
  Host->OnPostAnswered = [&](const devhost::TPostRecord& p, const std::string& sent, const std::string& answer) {
    tokens(p, sent, answer);
    captions.emplace_back(p.Path, RecordingCaption());
  };
  ASSERT_TRUE(Run(VN1,
                  "wait 8000\n"
                  "key f9\n"
                  "edit cc ไข้ 5 วัน\n"
                  "edit hpi ไอมาก กลางคืน\n"
                  "revert cc\n"
                  "key escape\n"
                  "answer no\n"
                  "key ctrl+enter hpi\n"))
      << Account["failures"].dump();

  const std::string patient = Account["summary_windows"][0]["Label2"];
  // The seconds come from the virtual clock: the polls are 2000 ms apart, which gives 0, 2 and 4.
  // The original report goes out right after the third poll, so the caption still says 4.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/talvox-api/vornal/stop-recorder", "กำลังหยุดบันทึก… " + patient},
      {"/talvox-api/vornal/v2/summary", "กำลังสรุปข้อมูล… 0 วินาที " + patient},
      {"/talvox-api/vornal/v2/summary", "กำลังสรุปข้อมูล… 2 วินาที " + patient},
      {"/talvox-api/vornal/v2/summary", "กำลังสรุปข้อมูล… 4 วินาที " + patient},
      {"/tlx/vornal/summaryOrig", "กำลังสรุปข้อมูล… 4 วินาที " + patient},
      {"/tlx/vornal/addSummary", "Recording->" + patient},  // back once the summary window is up
  };
  // This guards the subtraction below: with fewer captions than expected, the iterator would point
  // before the beginning.
  ASSERT_GE(captions.size(), expected.size());
  // Only the last six entries are compared. Posts answered while the recording was being set up
  // come earlier in the list and are left out.
  EXPECT_EQ(std::vector(captions.end() - expected.size(), captions.end()), expected);
  EXPECT_GT(vcl::Headless().BusyCursorShown, 0);

  ASSERT_EQ(Account["dialogs"].size(), 2u);
  EXPECT_EQ(Account["dialogs"][0]["text"], "ยังไม่ได้นำข้อมูลสรุปไปใช้ ต้องการปิดหน้าต่างและทิ้งข้อมูลสรุปนี้หรือไม่");
  EXPECT_EQ(Account["dialogs"][0]["answer"], "No");
  EXPECT_EQ(Account["dialogs"][1]["text"], "บันทึกสำเร็จ!");

  const json sections = Control("/_sandbox/scenario")["document"]["summary"]["sections"];
  const json stored = Control("/_sandbox/summaries")["summaries"];
  ASSERT_EQ(StoredEndpoints(), (std::vector<std::string>{"summaryOrig", "addSummary"}));
  EXPECT_EQ(stored[1]["client_response"]["summary"][0]["cc"], sections[0]["cc"]) << "set back to the service's text";
  // The revert named only cc, so the edit to hpi made before it has to survive.
  EXPECT_EQ(stored[1]["client_response"]["summary"][1]["hpi"], "ไอมาก กลางคืน");
  // The text set back is also what the visit screen receives, not just what is reported.
  EXPECT_EQ(Screen(VN1).CCTexts, std::vector<std::string>{std::string(sections[0]["cc"])});
}

}  // namespace

namespace {

// One way for the hand-off to end without an applied summary. Told says whether the caption
// changes while the recorder is being stopped.
struct TCaptionRoad {
  const char* Name;
  const char* Scenario;
  const char* SwitchedOff;  // VORNAL_TALVOX_WAITING_CAPTION=off, or null
  const char* Script;
  bool Told;  // the stop is told in the caption
};
void PrintTo(const TCaptionRoad& road, std::ostream* os) { *os << road.Name; }

class CaptionRoadTest : public RoadTest, public ::testing::WithParamInterface<TCaptionRoad> {
protected:
  // The variable belongs to the process, so leaving it set would switch the caption off in the
  // tests that follow. Removing it is harmless for rows that never set it.
  void TearDown() override {
    ::unsetenv("VORNAL_TALVOX_WAITING_CAPTION");
    RoadTest::TearDown();
  }
};

TEST_P(CaptionRoadTest, TheCaptionComesBackAfterTheHandOffHoweverItEnds) {
  const TCaptionRoad& road = GetParam();
  // Set before Start, which loads the module, so that the value is in place whenever the module
  // reads it.
  if (road.SwitchedOff) ::setenv("VORNAL_TALVOX_WAITING_CAPTION", "off", 1);
  Start(road.Scenario);
  std::string atStop;
  auto tokens = Host->OnPostAnswered;
  Host->OnPostAnswered = [&](const devhost::TPostRecord& p, const std::string& sent, const std::string& answer) {
    tokens(p, sent, answer);
    if (p.Path == "/talvox-api/vornal/stop-recorder") atStop = RecordingCaption();
  };
  ASSERT_TRUE(Run(VN1, road.Script)) << Account["failures"].dump();
  const std::string after = RecordingCaption();
  // This is an ASSERT because the next line cuts the prefix "Recording->" off this text.
  ASSERT_TRUE(after.starts_with("Recording->ชื่อ:")) << after;
  // With "Recording->ชื่อ:A" left at the end, a row that is told expects "กำลังหยุดบันทึก… ชื่อ:A"
  // at the stop. With the caption switched off, the text at the stop has to equal the final one.
  EXPECT_EQ(atStop, road.Told ? "กำลังหยุดบันทึก… " + after.substr(std::string("Recording->").size()) : after);
}

// The three endings are a stop that fails, a summary that fails, and a good summary closed without
// being applied. In the last, "answer yes" confirms that the summary may be discarded.
INSTANTIATE_TEST_SUITE_P(
    Table, CaptionRoadTest,
    ::testing::Values(TCaptionRoad{"StopFails", "stop-recorder-error", nullptr, "wait 8000\nanalyse\n", true},
                      TCaptionRoad{"SummaryFails", "summary-fails", nullptr, "wait 8000\nanalyse\nclose\n", true},
                      TCaptionRoad{"SwitchedOff", "default", "off", "wait 8000\nanalyse\nanswer yes\nclose\n", false}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
