// Opening the summary window: the visit lookup, the polling of the transcription service, the
// sections, original_summary and its push, and what the doctor sees when the window comes up.
#include <gtest/gtest.h>

#include "platform/headless/Headless.h"
#include "platform/ui/System.h"
#include "tests/summary/SummaryFixture.h"
#include "utils/VisitLookup.h"

namespace {

using namespace summarytest;
using vcl::TMsgDlgType;
namespace unit = VornalTalvoxSpeech2TextSummarizeFormUnit;

// Set to something other than null, so that a document left alone can be told from one that was
// cleared.
const std::string Earlier = R"({"summary":[{"cc":"earlier"}]})";  // original_summary before the window

// The log line expected for each poll: the path and then the body, with the token masked. The mask
// comes from MaskToken itself, so this does not fix how a masked token looks; a separate test
// checks that the plain one is absent.
std::string RequestLine() {
  return R"(talvox-api/vornal/v2/summary:{"txn_id":"T-1","vornal_token":")" + remote::MaskToken(Token) + R"("})";
}

// Builds the two lines logged for an extraction. For {"1", "2"} they are
// "ExtractValuesFromJSONArray:1\r\n2\r\n" and "ExtractValuesFromJSONArray Count:2". An empty list
// still gives both lines, with a count of 0.
std::vector<std::string> ExtractLines(const std::vector<std::string>& values) {
  std::string list;
  for (const auto& v : values) list += v + "\r\n";
  return {"ExtractValuesFromJSONArray:" + list, "ExtractValuesFromJSONArray Count:" + std::to_string(values.size())};
}

// One conversation with the service and what must be left of it in the dialogs, the window, the
// global document and the log.
struct TFetchCase {
  std::string Name;
  // Needs at least one entry: the test takes the number of polls from it and subtracts one in
  // unsigned arithmetic.
  std::vector<std::string> Answers;  // the service's answers to the polls, in order
  std::vector<TDialog> Dialogs;
  std::array<std::string, 4> Memos;
  std::string Label1;
  bool ApplyEnabled;
  std::string Original;                // original_summary afterwards; empty: left as it was (and not pushed)
  std::string Doc;                     // the debug "doc:" line's JSON; empty: no such line
  std::vector<std::string> Extracted;  // the extraction's log lines
};
void PrintTo(const TFetchCase& c, std::ostream* os) { *os << c.Name; }

// A completed summary that lacks sections: the warning names what is missing, one log line says it.
TDialog Unreadable(const std::string& what) {
  return {TMsgDlgType::mtWarning, "อ่านสรุปข้อมูลจาก Talvox Server ได้ไม่ครบ กรุณาตรวจสอบก่อนนำไปใช้\r\n" + what};
}
std::vector<std::string> Lines(std::vector<std::string> lines, const std::string& unreadable) {
  lines.push_back("ExtractValuesFromJSONArray unreadable:" + unreadable);
  return lines;
}
const std::string NoSummary = "no summary, or one that does not parse";
// Items of a named summary that went into no section: listed after what was read.
const std::string NowhereText = "รายการที่ไม่ได้ใส่ในช่องใด เพราะไม่ทราบแน่ชัดว่าเป็นส่วนใด:";
TDialog Extra(const std::string& lines) {
  return {TMsgDlgType::mtWarning,
          "อ่านสรุปข้อมูลจาก Talvox Server ได้ครบทั้งสี่ส่วน แต่มีรายการเกินมา กรุณาตรวจสอบก่อนนำไปใช้\r\n" + NowhereText + lines};
}
std::vector<std::string> NotPlaced(std::vector<std::string> lines, const std::string& items) {
  lines.push_back("ExtractValuesFromJSONArray not placed:" + items);
  return lines;
}

const std::string Other = R"({"status":"failed","message":"ไม่พบไฟล์เสียง"})";
const std::string NoSummary_ = "ไม่ได้รับสรุปข้อมูลจาก Talvox Server: ";
const std::string NoStatus = R"({"summary":[{"cc":"a"}]})";
const std::string OtherCase = R"({"status":"Completed","summary":[{"cc":"a"}]})";
const std::string FiveItems = R"([{"cc":"1"},{"hpi":"2"},{"diag":"3"},{"note":"4"},{"extra":"5"}])";
const std::string OtherKeys = R"([{"a":"1"},{"b":"2"},{"c":"3"},{"d":"4"}])";
const std::string MixedItems = R"([["x","y"],{"n":5},{"o":{"k":1}},{"first":"f","second":"s"}])";
const std::string Reordered = R"([{"note":"4"},{"diag":"3"},{"cc":"1"},{"hpi":"2"}])";
const std::string Cased = R"([{"HPI":"2"},{"Cc":"1"},{"NOTE":"4"},{"Diag":"3"}])";
const std::string OneUnnamed = R"([{"note":"4"},{"diag":"3"},{"x":"1"},{"hpi":"2"}])";
const std::string NamedTwice = R"([{"cc":"1"},{"cc":"2"},{"diag":"3"},{"note":"4"}])";
const std::string NotText = R"([{"cc":true},{"hpi":null},{"diag":["J00"]},{"note":12.5}])";
const std::string WithNul = R"([{"cc":"a\u0000b"},{"hpi":"2"},{"diag":"J\u0000"},{"note":"4"}])";
const std::string Numbered = SummaryDocument(R"([{"cc":"1"},{"hpi":"2"},{"diag":"3"},{"note":"4"}])");
const std::array<std::string, 4> None = {"", "", "", ""};
const auto FourDone = ExtractLines({FourTexts.begin(), FourTexts.end()});
const std::string FourDoc = SummaryDocument(FourItems);

// clang-format off
const TFetchCase FetchCases[] = {
    {"CompletedAtOnce", {Completed(FourItems)}, {}, FourTexts, "", true, FourDoc, FourItems, FourDone},
    {"TwoInProgressThenCompleted", {InProgress, InProgress, Completed(FourItems)}, {}, FourTexts, "", true, FourDoc, FourItems, FourDone},
    {"StatusKeyInCapitals", {R"({"STATUS":"completed","Summary":)" + FourItems + "}"}, {}, FourTexts, "", true, FourDoc, FourItems, FourDone},
    {"SummarySentAsJsonString", {Completed(json::Write(json::TDocument(FourItems)))}, {}, FourTexts, "", true, FourDoc, FourItems, FourDone},
    // Polls without a usable answer: the wait goes on, until three come in a row.
    {"NotJsonThreeTimes", {"<html>502 Bad Gateway</html>", "", "Service Unavailable"}, {{TMsgDlgType::mtError, NoData}}, None, "..", false, "", "", {}},
    {"EmptyThreeTimesAfterInProgress", {InProgress, "", "", ""}, {{TMsgDlgType::mtError, NoData}}, None, InProgressCaption, false, "", "", {}},
    {"NotJsonOnceThenCompleted", {"<html>502 Bad Gateway</html>", InProgress, Completed(FourItems)}, {}, FourTexts, "", true, FourDoc, FourItems, FourDone},
    {"EmptyTwiceThenCompleted", {InProgress, "", " ", Completed(FourItems)}, {}, FourTexts, "", true, FourDoc, FourItems, FourDone},
    {"AValidAnswerStartsTheCountAgain", {"", "", InProgress, "", "", Completed(FourItems)}, {}, FourTexts, "", true, FourDoc, FourItems, FourDone},
    {"OtherStatus", {Other}, {{TMsgDlgType::mtError, NoSummary_ + "สถานะ \"failed\" — ไม่พบไฟล์เสียง"}}, None, "..", false, "", "", {}},
    {"NoStatus", {NoStatus}, {{TMsgDlgType::mtError, NoSummary_ + "คำตอบไม่มีสถานะ โดยไม่มีข้อความแจ้ง"}}, None, "..", false, "", "", {}},
    {"StatusDiffersInCase", {OtherCase}, {{TMsgDlgType::mtError, NoSummary_ + "สถานะ \"Completed\" โดยไม่มีข้อความแจ้ง"}}, None, "..", false, "", "", {}},
    {"EmptySummary", {Completed("[]")}, {{TMsgDlgType::mtWarning, NoData}}, None, "", false, "", "[]",
     Lines(ExtractLines({}), "the summary is empty")},
    {"OneItem", {Completed(R"([{"cc":"ไข้"}])")}, {Unreadable("ส่วนที่อ่านไม่ได้: HPI, Diagtext, Doctor Note")}, {"ไข้", "", "", ""}, "", true, "",
     R"([{"cc":"ไข้"}])", Lines(ExtractLines({"ไข้"}), "sections not read: hpi, diag, note; items: 1")},
    {"ThreeItems", {Completed(R"([{"cc":"1"},{"hpi":"2"},{"diag":"3"}])")}, {Unreadable("ส่วนที่อ่านไม่ได้: Doctor Note")},
     {"1", "2", "3", ""}, "", true, "", R"([{"cc":"1"},{"hpi":"2"},{"diag":"3"}])",
     Lines(ExtractLines({"1", "2", "3"}), "sections not read: note; items: 3")},
    {"FiveItems", {Completed(FiveItems)}, {Extra("\r\n- รายการที่ 5: หัวข้อ \"extra\" ไม่ตรงกับส่วนใดของสรุป: 5")}, {"1", "2", "3", "4"}, "", true, Numbered,
     FiveItems, NotPlaced(ExtractLines({"1", "2", "3", "4", "5"}), R"(item 4 {"extra":"5"})")},
    {"ItemsKeyedOtherwise", {Completed(OtherKeys)}, {}, {"1", "2", "3", "4"}, "", true, Numbered, OtherKeys, ExtractLines({"1", "2", "3", "4"})},
    {"ItemsReorderedGoByName", {Completed(Reordered)}, {}, {"1", "2", "3", "4"}, "", true, Numbered, Reordered, ExtractLines({"4", "3", "1", "2"})},
    {"KeysInOtherLetterCaseGoByName", {Completed(Cased)}, {}, {"1", "2", "3", "4"}, "", true, Numbered, Cased, ExtractLines({"2", "1", "4", "3"})},
    {"OneItemUnnamedGoesNowhere", {Completed(OneUnnamed)},
     {Unreadable("ส่วนที่อ่านไม่ได้: Chief complaint\r\n" + NowhereText + "\r\n- รายการที่ 3: หัวข้อ \"x\" ไม่ตรงกับส่วนใดของสรุป: 1")},
     {"", "2", "3", "4"}, "", true, "", OneUnnamed,
     Lines(NotPlaced(ExtractLines({"4", "3", "1", "2"}), R"(item 2 {"x":"1"})"), "sections not read: cc; items: 4")},
    {"ANameTwiceGoesNowhere", {Completed(NamedTwice)},
     {Unreadable("ส่วนที่อ่านไม่ได้: Chief complaint, HPI\r\n" + NowhereText +
                 "\r\n- รายการที่ 1: หัวข้อ \"cc\" ซ้ำกับรายการอื่น จึงไม่ทราบว่ารายการใดถูกต้อง: 1"
                 "\r\n- รายการที่ 2: หัวข้อ \"cc\" ซ้ำกับรายการอื่น จึงไม่ทราบว่ารายการใดถูกต้อง: 2")},
     {"", "", "3", "4"}, "", true, "", NamedTwice,
     Lines(NotPlaced(ExtractLines({"1", "2", "3", "4"}), R"(item 0 {"cc":"1"}; item 1 {"cc":"2"})"), "sections not read: cc, hpi; items: 4")},
    {"ItemsAsArraysAndValuesNotText", {Completed(MixedItems)}, {Unreadable("ส่วนที่อ่านไม่ได้: Diagtext")}, {"x", "5", "", "f"}, "", true, "",
     MixedItems, Lines(ExtractLines({"x", "5", "", "f"}), "sections not read: diag; items: 4")},
    {"ValuesThatAreNotText", {Completed(NotText)}, {Unreadable("ส่วนที่อ่านไม่ได้: Chief complaint, HPI, Diagtext")}, {"", "", "", "12.5"}, "", true, "",
     NotText, Lines(ExtractLines({"", "", "", "12.5"}), "sections not read: cc, hpi, diag; items: 4")},
    {"NulInsideASection", {Completed(WithNul)}, {}, {"a\xEF\xBF\xBD" "b", "2", "J\xEF\xBF\xBD", "4"}, "", true,
     SummaryDocument("[{\"cc\":\"a\xEF\xBF\xBD" "b\"},{\"hpi\":\"2\"},{\"diag\":\"J\xEF\xBF\xBD\"},{\"note\":\"4\"}]"),
     R"([{"cc":"a\u0000b"},{"hpi":"2"},{"diag":"J\u0000"},{"note":"4"}])",
     ExtractLines({"a\xEF\xBF\xBD" "b", "2", "J\xEF\xBF\xBD", "4"})},
    {"SummaryMissing", {R"({"status":"completed"})"}, {Unreadable("ไม่พบรายการสรุป (summary) ในคำตอบ")}, None, "", false, "", "",
     Lines({}, NoSummary)},
    {"SummaryStringNotJson", {Completed(R"("no sections")")}, {Unreadable("ไม่พบรายการสรุป (summary) ในคำตอบ")}, None, "", false, "", "",
     Lines({}, NoSummary)},
    {"SummaryAnObject", {Completed(R"({"cc":"x"})")}, {Unreadable("ข้อมูลสรุป (summary) ที่ได้รับไม่ได้แบ่งเป็นหัวข้อ จึงแยกเป็นส่วนต่าง ๆ ไม่ได้")}, None, "", false, "", R"({"cc":"x"})",
     Lines({}, "the summary is not a list")},
    {"ItemNeitherObjectNorArray", {Completed(R"(["a","b","c","d"])")}, {Unreadable("ส่วนที่อ่านไม่ได้: Chief complaint, HPI, Diagtext, Doctor Note")},
     None, "", false, "", R"(["a","b","c","d"])", Lines(ExtractLines({"", "", "", ""}), "sections not read: cc, hpi, diag, note; items: 4")},
};
// clang-format on

class FetchTest : public SummaryTest, public ::testing::WithParamInterface<TFetchCase> {};

TEST_P(FetchTest, WindowOpensInTheStateTheFetchLeftIt) {
  const TFetchCase& c = GetParam();
  const bool pushed = !c.Original.empty();
  unit::original_summary = json::TDocument::parse(Earlier);
  for (const auto& a : c.Answers) Host.PostAnswers[SummaryPath].push_back(a);
  Host.PostAnswers[OrigPath] = {OK};
  Doctor();

  Open();

  // Polls every 2000 ms while in progress; the window comes up only after the fetch has ended.
  const std::size_t polls = c.Answers.size();
  std::vector<std::string> paths(polls, SummaryPath);
  if (pushed) paths.push_back(OrigPath);
  EXPECT_EQ(PostPaths(), paths);
  for (std::size_t i = 0; i < polls; ++i)
    EXPECT_EQ(Host.Posts[i].Body, R"({"txn_id":"T-1","vornal_token":"tok-secret"})");
  if (pushed) {
    EXPECT_EQ(Host.Posts.back().Body, PushBody(c.Original));
  }
  EXPECT_EQ(UI().Sleeps, std::vector<std::int64_t>(polls - 1, 2000));
  EXPECT_EQ(UI().BusyCursorShown, static_cast<int>(Host.Posts.size() + polls - 1));
  EXPECT_EQ(vcl::Screen->Cursor(), vcl::TCursor::crDefault);

  EXPECT_EQ(DialogList(), c.Dialogs);
  ASSERT_EQ(Shown.size(), 1u);
  const TWindowState& w = Shown[0];
  EXPECT_EQ(w.Dialogs, c.Dialogs.size()) << "every dialog comes before the window";
  EXPECT_EQ(w.Posts, Host.Posts.size());
  EXPECT_EQ(w.At, 2000 * static_cast<std::int64_t>(polls - 1));
  EXPECT_EQ(w.Memos, c.Memos);
  EXPECT_EQ(w.Label1, c.Label1);
  EXPECT_EQ(w.Label2, PatientLine);
  EXPECT_EQ(w.ApplyEnabled, c.ApplyEnabled);
  EXPECT_EQ(Text(unit::original_summary), pushed ? c.Original : Earlier);
  EXPECT_EQ(vcl::Screen->FormCount(), 0) << "the opening destroys the window";

  std::vector<std::string> log = {"TVornalTalvoxSpeech2TextSummarizeForm:" + VN};
  int unanswered = 0;
  for (const auto& a : c.Answers) {
    log.push_back(RequestLine());
    log.push_back("response talvox summary:" + a);
    if (json::Parse(a)) {
      unanswered = 0;
      continue;
    }
    const bool blank = a.find_first_not_of(' ') == std::string::npos;
    log.push_back("talvox summary no usable answer (" + std::to_string(++unanswered) +
                  " of 3):" + (blank ? "no answer" : "not JSON"));
  }
  log.insert(log.end(), c.Extracted.begin(), c.Extracted.end());
  if (pushed) {
    log.push_back("summaryOrig response:" + OK);
    log.push_back("summaryOrig:done");
  }
  EXPECT_EQ(Host.LogTexts("message"), log);
  EXPECT_EQ(Host.LogTexts("debug"),
            c.Doc.empty() ? std::vector<std::string>{} : std::vector<std::string>{"doc:" + c.Doc});
  EXPECT_TRUE(Host.LogTexts("error").empty());
  EXPECT_TRUE(Host.Alerts.empty());
}

INSTANTIATE_TEST_SUITE_P(Answers, FetchTest, ::testing::ValuesIn(FetchCases),
                         [](const auto& info) { return info.param.Name; });

class OpeningTest : public SummaryTest {};

// A summary longer than a log line: the debug line holds the head of the list as written, says it
// was cut, and masks a token of the answer that the head echoes.
TEST_F(OpeningTest, DebugLineOfALongSummaryKeepsItsHead) {
  testsettings::TScope::Set("LogLineMaxBytes", "4096");
  VornalTalvoxUtilsUnit::Initvariables();
  const std::string long_text = "LeakyT0ken42 " + std::string(20000, 'a');
  Host.PostAnswers[SummaryPath] = {R"({"status":"completed","summary":[{"cc":")" + long_text +
                                   R"("},{"hpi":"2"},{"diag":"3"},{"note":"4"}],"vornal_token":"LeakyT0ken42"})"};
  Host.PostAnswers[OrigPath] = {OK};
  Doctor();

  Open();

  const auto debug = Host.LogTexts("debug");
  ASSERT_EQ(debug.size(), 1u);
  const std::string& line = debug[0];
  EXPECT_LE(line.size(), 4096u);
  EXPECT_TRUE(line.starts_with(R"(doc:[{"cc":"*** aaaa)")) << line.substr(0, 40);
  EXPECT_TRUE(line.ends_with("a ...[cut: a list of 4 items]")) << line.substr(line.size() - 40);
  EXPECT_EQ(line.find("LeakyT0ken"), std::string::npos);
}

// What the hidden window goes through while polling, and what runs between two polls.
TEST_F(OpeningTest, HiddenWindowShowsProgressWhilePollingAndMessagesRunBetweenPolls) {
  Host.PostAnswers[SummaryPath] = {InProgress, InProgress, Completed(FourItems)};
  Host.PostAnswers[OrigPath] = {OK};
  // State of the hidden window at the moment a post is made, which is the one point where the test
  // gets control during the fetch.
  struct TSeen {
    std::string Path, Label1;
    bool Apply, Showing;
    std::int64_t At;
  };
  std::vector<TSeen> seen;
  std::vector<std::int64_t> messageRanAt;
  Host.PostHandler = [&](const fakehost::TPost& post) -> text::TRawByteString {
    auto* w = Window();
    seen.push_back({post.Path, w->Label1->Caption(), w->cxButton2->Enabled(), w->Showing(), Now()});
    // Queued during the first call only. It can run when the message queue is next processed, so
    // the recorded time shows where in the polling loop that happens.
    if (seen.size() == 1) vcl::Application->Post([&] { messageRanAt.push_back(Now()); });
    auto& queue = Host.PostAnswers[post.Path];
    // Copied before pop_front, which destroys the element. The handler takes from the queue
    // without checking for an empty one, so the answers set above must cover all four posts.
    std::string answer = queue.front();
    queue.pop_front();
    return {answer, text::CodePageUtf8};
  };
  Doctor();

  Open();

  ASSERT_EQ(seen.size(), 4u);
  // The entries describe the window before each answer is known. The caption is therefore still
  // ".." at the first poll, and already empty at the push.
  const std::vector<std::string> labels = {"..", InProgressCaption, InProgressCaption, ""};
  const std::vector<bool> apply = {false, false, false, true};
  // The push follows the last poll without a wait, so both happen at 4000.
  const std::vector<std::int64_t> at = {0, 2000, 4000, 4000};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].Label1, labels[i]) << i;
    EXPECT_EQ(seen[i].Apply, apply[i]) << i;
    EXPECT_EQ(seen[i].At, at[i]) << i;
    EXPECT_FALSE(seen[i].Showing) << i;
  }
  EXPECT_EQ(seen[3].Path, OrigPath);
  // One pass of the message queue after the first wait, before the second poll.
  EXPECT_EQ(messageRanAt, std::vector<std::int64_t>{2000});
  ASSERT_EQ(UI().ModalForms.size(), 1u);
  EXPECT_EQ(UI().ModalForms[0].second, 4000);
}

// Two polls and a push are made, so index 0 is a poll and index 2 the push.
TEST_F(OpeningTest, CallsGoWithTheServicesArgumentsAndTheTokenNeverReachesTheLog) {
  Host.PostAnswers[SummaryPath] = {InProgress, Completed(FourItems)};
  Host.PostAnswers[OrigPath] = {OK};
  Doctor();

  Open(VN, "crv-9");

  ASSERT_EQ(Host.Posts.size(), 3u);
  const auto& poll = Host.Posts[0];
  EXPECT_EQ(poll.Transport, "PostCurlWithContentTypeCustomHeader");
  EXPECT_EQ(poll.Server, VornalTalvoxUtilsUnit::ModuleSettings().TranscriptionHost);
  EXPECT_EQ(poll.Port, "443");
  EXPECT_EQ(poll.Header.Bytes, "Authorization: Key tlx-key");
  EXPECT_EQ(poll.ContentType, "application/json");
  EXPECT_TRUE(poll.UseHttps);
  EXPECT_FALSE(poll.Flag2);
  // The polls have short limits on all three timeouts, while the push below allows much longer
  // second and third ones.
  EXPECT_EQ(std::vector<int>({poll.Timeout1, poll.Timeout2, poll.Timeout3}), std::vector<int>({10000, 10000, 10000}));
  const auto& push = Host.Posts[2];
  EXPECT_EQ(push.Transport, "PostCurlWithContentType");
  EXPECT_EQ(push.Server, VornalTalvoxUtilsUnit::carivoUrl);
  EXPECT_EQ(push.Port, "443");
  EXPECT_EQ(push.Header.Bytes, "crv-9") << "the fourth value of the opening is the exchange-service token";
  EXPECT_EQ(push.ContentType, "application/json");
  EXPECT_TRUE(push.UseHttps);
  EXPECT_TRUE(push.Flag2);
  EXPECT_EQ(std::vector<int>({push.Timeout1, push.Timeout2, push.Timeout3}), std::vector<int>({5000, 600000, 600000}));
  // Goes over the log lines of all kinds, not just the messages.
  for (const auto& line : Host.Log) EXPECT_EQ(line.Text.find(Token), std::string::npos) << line.Text;
}

// The host reaches the window through run-time type information, by text. Renaming the class, the
// method or a parameter would compile and still break the lookup, so the names are fixed here.
TEST_F(OpeningTest, ClassIsFoundByItsQualifiedNameWithFourTextParameters) {
  const rtti::TRttiClass* cls = rtti::TRttiContext::Global().FindType(QualifiedName);
  ASSERT_NE(cls, nullptr);
  const rtti::TRttiMethod* show = cls->FindMethod("DoShowForm");
  ASSERT_NE(show, nullptr);
  EXPECT_TRUE(show->IsClassMethod);
  std::vector<std::string> names;
  for (const auto& p : show->Parameters) {
    names.push_back(p.Name);
    EXPECT_EQ(p.Kind, rtti::TTypeKind::String);
  }
  // The order matters as well, because the caller passes its values by position.
  EXPECT_EQ(names, (std::vector<std::string>{"xVN", "xTranID", "xToken", "xCRVToken"}));
  EXPECT_NE(cls->FindMethod("cxButton1Click"), nullptr);
  EXPECT_NE(cls->FindMethod("cxButton2Click"), nullptr);
  // Three values for four parameters must be refused before the method runs, which the absence of
  // posts confirms.
  EXPECT_THROW(Host.ExecuteRTTIFunction(QualifiedName, "DoShowForm", {VN, TranID, Token}), rtti::ERttiError);
  EXPECT_TRUE(Host.Posts.empty());
}

struct TLookupCase {
  std::string Name, VN, Packet, PatientLine;
};
void PrintTo(const TLookupCase& c, std::ostream* os) { *os << c.Name; }

class VisitLookupTest : public SummaryTest, public ::testing::WithParamInterface<TLookupCase> {};

TEST_P(VisitLookupTest, PatientLineComesFromTheVisitLookup) {
  const TLookupCase& c = GetParam();
  // An empty packet in the row means that the fixture's own visit data stays in place.
  if (!c.Packet.empty()) Host.DataSet = [&](const std::string&) { return c.Packet; };
  Host.PostAnswers[SummaryPath] = {Completed(FourItems)};
  Host.PostAnswers[OrigPath] = {OK};
  Doctor();

  Open(c.VN);

  // Exactly one query per opening, built by the same function the window's module offers, so this
  // checks the visit number passed in and not the SQL text.
  EXPECT_EQ(Host.Queries, std::vector<std::string>{VornalTalvoxUtilsUnit::VisitLookupSQL(c.VN)});
  EXPECT_EQ(Host.LogTexts("message").front(), "TVornalTalvoxSpeech2TextSummarizeForm:" + c.VN);
  ASSERT_EQ(Shown.size(), 1u);
  EXPECT_EQ(Shown[0].Label2, c.PatientLine);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Visits, VisitLookupTest, ::testing::Values(
    TLookupCase{"VisitFound", VN, "", PatientLine},
    TLookupCase{"NoSuchVisit", "V404", fakehost::TFakeHost::EmptyVisitPacket(), "ชื่อ: Q:"},
    TLookupCase{"QuotesAndBackslashesInTheVisitNumber", R"(V1' or '1'='1\)", "", PatientLine}),
    [](const auto& info) { return info.param.Name; });
// clang-format on

TEST_F(OpeningTest, VisitNumberEntersTheQueryOnlyAsAQuotedLiteral) {
  Doctor();
  Open(R"(V1\' or 1=1 --)");
  ASSERT_EQ(Host.Queries.size(), 1u);
  // Both special characters are doubled inside the literal: the input V1\' becomes V1\\''.
  // Doubling the quote alone would not do where SQL treats a backslash as an escape, because the
  // backslash would then take up the first quote.
  EXPECT_NE(Host.Queries[0].find(R"(where o.vn = 'V1\\'' or 1=1 --')"), std::string::npos) << Host.Queries[0];
}

struct TLookupFailure {
  std::string Name;
  std::function<std::string(const std::string&)> DataSet;
};
void PrintTo(const TLookupFailure& c, std::ostream* os) { *os << c.Name; }

class VisitLookupFailureTest : public SummaryTest, public ::testing::WithParamInterface<TLookupFailure> {};

// The lookup comes before the first poll, so a failure there must leave no posts, no modal window
// and no form behind.
TEST_P(VisitLookupFailureTest, ErrorPassesOnAndTheWindowIsDestroyedUnshown) {
  Host.DataSet = GetParam().DataSet;
  Doctor();

  // The query's own exception reaches the caller as ERttiError, because the opening is called
  // through run-time type information.
  EXPECT_THROW(Open(), rtti::ERttiError);

  EXPECT_TRUE(Host.Posts.empty());
  EXPECT_TRUE(UI().ModalForms.empty());
  EXPECT_TRUE(Shown.empty());
  EXPECT_EQ(vcl::Screen->FormCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Failures, VisitLookupFailureTest,
                         ::testing::Values(TLookupFailure{"QueryRaises",
                                                          [](const std::string&) -> std::string {
                                                            throw std::runtime_error("database is gone");
                                                          }},
                                           TLookupFailure{"ColumnMissing",
                                                          [](const std::string&) {
                                                            // A well-formed packet with one row but only the
                                                            // name column, so the failure comes from reading the
                                                            // result and not from running the query.
                                                            return vcl::TClientDataSet::MakePacket({"ptname"},
                                                                                                   {{"นายสมชาย ใจดี"}});
                                                          }}),
                         [](const auto& info) { return info.param.Name; });

TEST_F(OpeningTest, ErrorDuringTheFetchEndsItQuietlyAndTheWindowStillOpens) {
  Host.PostHandler = [&](const fakehost::TPost& post) -> text::TRawByteString {
    // Fails the push but not the poll, so the sections have already been read when the error
    // comes.
    if (post.Path == OrigPath) throw std::runtime_error("host post failed");
    return {Completed(FourItems), text::CodePageUtf8};
  };
  Doctor();

  Open();

  EXPECT_EQ(PostPaths(), (std::vector<std::string>{SummaryPath, OrigPath}));
  EXPECT_EQ(Text(unit::original_summary), FourDoc) << "the document the push held is back";
  ASSERT_EQ(Shown.size(), 1u);
  EXPECT_EQ(Shown[0].Memos, FourTexts);
  EXPECT_TRUE(Shown[0].ApplyEnabled);
  EXPECT_TRUE(UI().Dialogs.empty());
  EXPECT_TRUE(Host.Alerts.empty());
  EXPECT_TRUE(Host.LogTexts("error").empty());
  // The last message is the extraction's count, so neither of the push's two closing lines was
  // written after the failure.
  EXPECT_EQ(Host.LogTexts("message").back(), "ExtractValuesFromJSONArray Count:4");
}

// An answer too long to read would be as long at the next poll: the wait ends there.
TEST_F(OpeningTest, AnAnswerOverItsCapIsNotPolledAgain) {
  testsettings::TScope::Set("MaxSummaryAnswerBytes", "1024");
  VornalTalvoxUtilsUnit::Initvariables();
  Host.PostAnswers[SummaryPath] = {InProgress, Completed(R"([{"cc":")" + std::string(2000, 'x') + R"("}])"),
                                   Completed(FourItems)};
  Doctor();

  Open();

  EXPECT_EQ(PostPaths(), (std::vector<std::string>{SummaryPath, SummaryPath}));
  EXPECT_EQ(DialogList(), (std::vector<TDialog>{{TMsgDlgType::mtError, NoData}}));
  ASSERT_EQ(Shown.size(), 1u);
  EXPECT_FALSE(Shown[0].ApplyEnabled);
  EXPECT_EQ(Host.LogTexts("error").size(), 1u);
}

// The service may keep answering "in_progress"; the wait on the user-interface thread has a bound.
struct TBoundCase {
  std::string Name;
  std::string Limit;  // the module setting; empty: the default
  int InProgress;     // "in_progress" answers before "completed"; -1: never completes
  // Expected number of polls. Another poll follows if the time used plus the 2000 ms wait stays
  // within the limit. With 10000 they start at 0, 2000 and so on to 10000, which makes 6. With
  // 9999 the sixth would come too late, which leaves 5.
  std::size_t Polls;
  bool GivesUp;
  // Defaults to 0, so rows without slow calls can leave it out.
  int CallMs = 0;  // how long each call takes on the platform clock
};
void PrintTo(const TBoundCase& c, std::ostream* os) { *os << c.Name; }

class PollingBoundTest : public SummaryTest, public ::testing::WithParamInterface<TBoundCase> {};

TEST_P(PollingBoundTest, TotalWaitStaysWithinTheModuleSetting) {
  const TBoundCase& c = GetParam();
  if (!c.Limit.empty()) {
    testsettings::TScope::Set(MaxWaitKey, c.Limit);
    VornalTalvoxUtilsUnit::Initvariables();
  } else {
    // The default is ten minutes: 600000 / 2000 = 300 waits, and so 301 polls.
    EXPECT_EQ(VornalTalvoxUtilsUnit::ModuleSettings().SummaryMaxWaitMs, 600000);
  }
  int polls = 0;
  Host.PostHandler = [&](const fakehost::TPost& post) -> text::TRawByteString {
    if (post.Path != SummaryPath) return {OK, text::CodePageUtf8};
    // This sleep is recorded along with the window's own waits, so the expected list below has to
    // include it.
    if (c.CallMs) vcl::Sleep(c.CallMs);  // a slow service: the call itself uses up time
    // The conditional applies to the whole "or" expression. With InProgress at 5 the first five
    // polls say in progress and the sixth completes; with -1 the counter is not touched and the
    // service stays in progress.
    return {c.InProgress < 0 || polls++ < c.InProgress ? InProgress : Completed(FourItems), text::CodePageUtf8};
  };
  Doctor();

  Open();

  std::size_t summaryPosts = 0;
  for (const auto& p : Host.Posts) summaryPosts += p.Path == SummaryPath;
  EXPECT_EQ(summaryPosts, c.Polls);
  std::vector<std::int64_t> waits;
  // A call's time comes before the wait that follows it. Three polls of 3000 ms give 3000, 2000,
  // 3000, 2000, 3000, which brings the window up at 13000. The bound is checked between calls, so
  // a call already running may overrun it.
  for (std::size_t i = 0; i < c.Polls; ++i) {
    if (c.CallMs) waits.push_back(c.CallMs);
    if (i + 1 < c.Polls) waits.push_back(2000);
  }
  EXPECT_EQ(UI().Sleeps, waits);
  ASSERT_EQ(Shown.size(), 1u);
  EXPECT_EQ(Shown[0].At, 2000 * static_cast<std::int64_t>(c.Polls - 1) + c.CallMs * static_cast<std::int64_t>(c.Polls));
  if (c.GivesUp) {
    EXPECT_EQ(DialogList(), (std::vector<TDialog>{{TMsgDlgType::mtError, TimedOut}}));
    EXPECT_EQ(Shown[0].Memos, None);
    // Giving up leaves the in-progress caption in place, so the window still says how far the
    // service got.
    EXPECT_EQ(Shown[0].Label1, InProgressCaption);
    EXPECT_FALSE(Shown[0].ApplyEnabled);
    EXPECT_EQ(Host.Posts.size(), summaryPosts) << "nothing is pushed";
  } else {
    // A summary that arrives after the bound is still used. In the last row the second call ends
    // at 7000 + 2000 + 7000 = 16000, past the limit of 10000, and its sections are shown without
    // an error.
    EXPECT_TRUE(UI().Dialogs.empty());
    EXPECT_EQ(Shown[0].Memos, FourTexts);
    EXPECT_TRUE(Shown[0].ApplyEnabled);
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Limits, PollingBoundTest, ::testing::Values(
    TBoundCase{"DefaultGivesUpAfterTenMinutes", "", -1, 301, true},
    TBoundCase{"ShortLimit", "10000", -1, 6, true},
    TBoundCase{"LimitNotAMultipleOfTheWait", "9999", -1, 5, true},
    TBoundCase{"CompletedOnTheLastPollInTime", "10000", 5, 6, false},
    TBoundCase{"SlowCallsCountAgainstTheBound", "10000", -1, 3, true, 3000},
    TBoundCase{"CallLongerThanTheBoundEndsAfterIt", "10000", -1, 1, true, 12000},
    TBoundCase{"CompletedAfterTheBoundIsStillShown", "10000", 1, 2, false, 7000}),
    [](const auto& info) { return info.param.Name; });
// clang-format on

TEST_F(OpeningTest, OriginalSummaryCarriesOverUntilTheNextCompletedFetchAndShutDownClearsIt) {
  Host.PostAnswers[SummaryPath] = {Completed(FourItems), Completed(R"([{"cc":"1"}])"),
                                   Completed(R"([{"x":"a"},{"x":"b"},{"x":"c"},{"x":"d"}])")};
  // Two answers for three openings, because the second summary has one section and is not pushed.
  Host.PostAnswers[OrigPath] = {OK, OK};
  for (int i = 0; i < 3; ++i) Doctor([](auto& w) { EXPECT_TRUE(w.cxButton1->Click()); });

  Open();
  EXPECT_EQ(Text(unit::original_summary), FourDoc) << "closing with the close button keeps it";
  Open();
  EXPECT_EQ(Text(unit::original_summary), FourDoc) << "a summary of one section leaves it";
  Open();
  // The items were keyed "x" four times, so they go by position and are stored under the section
  // names.
  EXPECT_EQ(Text(unit::original_summary), R"({"summary":[{"cc":"a"},{"hpi":"b"},{"diag":"c"},{"note":"d"}]})");
  EXPECT_EQ(Shown.size(), 3u);
  EXPECT_EQ(vcl::Screen->FormCount(), 0);

  // Given a value so that the null check at the end proves it was cleared.
  unit::updated_summary = json::TDocument::parse(R"({"summary":[]})");
  unit::initialization();
  // Started twice to show that start-ups are counted: the first Finalization must leave the
  // documents alone, and the second, which balances the count, clears both.
  unit::initialization();
  unit::Finalization();
  EXPECT_FALSE(unit::original_summary.is_null()) << "only the last shut-down clears";
  unit::Finalization();
  EXPECT_TRUE(unit::original_summary.is_null());
  EXPECT_TRUE(unit::updated_summary.is_null());
}

}  // namespace
