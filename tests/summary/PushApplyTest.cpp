// The two pushes to the exchange service, and applying the edited sections to the host's visit
// screens and diagnosis text.
#include <gtest/gtest.h>

#include <memory>

#include "platform/headless/Headless.h"
#include "tests/summary/SummaryFixture.h"

namespace {

using namespace summarytest;
using vcl::TMsgDlgType;
namespace unit = VornalTalvoxSpeech2TextSummarizeFormUnit;

// Added after Saved when a push failed and nothing is kept for later: the data is in the visit,
// but the report did not reach the service. It brings its own line break.
const std::string NotReported = "\r\nบันทึกข้อมูลลงการรับบริการแล้ว แต่ส่งรายงานสรุปไปยัง CRV Server ไม่สำเร็จ";

// The alert text for an answer that cannot be used: the title, a colon, then the raw answer. When
// there was no answer at all, the test passes a sentence naming the service's address in its
// place.
std::string ConnectionProblem(const std::string& title, const std::string& answer) {
  return "พบปัญหาการเชื่อมต่อ " + title + ":" + answer;
}

// --- pushes ---------------------------------------------------------------------------------------

struct TPushKind {
  // Prefix begins the push's log lines, as in "addSummary:done", and Title is both the caption of
  // its alerts and part of some alert texts.
  std::string Name, Path, Prefix, Title;
  bool Apply;  // addSummary is pushed by the apply button, summaryOrig by the opening
};
void PrintTo(const TPushKind& c, std::ostream* os) { *os << c.Name; }

// Which alert an answer raises. None does not mean success: some failed answers raise no alert
// either, and only the missing done line shows them. NoMessage is a bad status without usable
// text, for which the alert quotes the status itself.
enum class TAlert { None, Message, ConnectionProblem, NoMessage, NoAnswer };

struct TPushCase {
  std::string Name, Answer;
  bool Done;  // the done line follows the answer line
  TAlert Alert;
  std::string Message;  // the alert's text for TAlert::Message
};
void PrintTo(const TPushCase& c, std::ostream* os) { *os << c.Name; }

// clang-format off
const TPushKind PushKinds[] = {
    {"SummaryOrig", OrigPath, "summaryOrig", "CRV Server ! [summaryOriginal]", false},
    {"AddSummary", AddPath, "addSummary", "CRV Server ! [addSummary]", true},
};
// The status value is trimmed but compared with its case: " OK" followed by a line break passes,
// "ok" fails. The key may also be written "Status". A message of blanks only counts as no message.
// JSON without a status, and JSON that is not an object, fail without an alert, while an empty
// answer and an HTML page are reported as connection problems.
const TPushCase PushCases[] = {
    {"Ok", OK, true, TAlert::None, ""},
    {"OkWithBlanksAndLineBreaks", R"({"status":" OK\r\n"})", true, TAlert::None, ""},
    {"StatusKeyWithCapitalS", R"({"Status":"OK"})", true, TAlert::None, ""},
    {"LowerCaseOk", R"({"status":"ok","message":"โทเคนไม่ถูกต้อง"})", false, TAlert::Message, "โทเคนไม่ถูกต้อง"},
    {"BadWithoutMessage", R"({"status":"error"})", false, TAlert::NoMessage, ""},
    {"BadWithAnEmptyMessage", R"({"status":"error","message":" "})", false, TAlert::NoMessage, ""},
    {"NoStatus", R"({"message":"accepted"})", false, TAlert::None, ""},
    {"NotAnObject", "[1,2]", false, TAlert::None, ""},
    {"Empty", "", false, TAlert::NoAnswer, ""},
    {"HtmlErrorPage", "<html><body>502 Bad Gateway</body></html>", false, TAlert::ConnectionProblem, ""},
};
// clang-format on

// The pushes with nothing kept for a later try (the outbox has tests of its own).
class PushTest : public SummaryTest, public ::testing::WithParamInterface<std::tuple<TPushKind, TPushCase>> {
protected:
  // The outbox is switched off after the base set-up, and Initvariables makes the setting take
  // effect. With it on, a failed push would close with the message about a later try instead of
  // NotReported.
  void SetUp() override {
    SummaryTest::SetUp();
    testsettings::TScope::Set("Outbox", "off");
    VornalTalvoxUtilsUnit::Initvariables();
  }
};

TEST_P(PushTest, AnswerIsLoggedAndOnlyAFailureRaisesAnAlert) {
  // Named apart, not as a structured binding: the lambdas below capture them.
  const auto& kind = std::get<0>(GetParam());
  const auto& c = std::get<1>(GetParam());
  OpenVisitScreen();
  Host.PostAnswers[SummaryPath] = {Completed(FourItems)};
  Host.PostAnswers[OrigPath] = {kind.Apply ? OK : c.Answer};
  Host.PostAnswers[AddPath] = {c.Answer};
  std::size_t logFrom = 0, dialogsFrom = 0;
  bool closed = false;
  Doctor([&](TVornalTalvoxSpeech2TextSummarizeForm& w) {
    if (!kind.Apply) return;
    logFrom = Host.Log.size();
    dialogsFrom = UI().Dialogs.size();
    w.cxButton2->Click();
    closed = w.ModalResult() != vcl::mrNone;
  });

  Open();

  ASSERT_EQ(Shown.size(), 1u);
  EXPECT_EQ(Shown[0].Memos, FourTexts) << "a failed push leaves the memos filled";
  ASSERT_EQ(Host.Posts.size(), kind.Apply ? 3u : 2u);
  EXPECT_EQ(Host.Posts.back().Path, kind.Path);
  EXPECT_EQ(Host.Posts.back().Header.Bytes, "") << "the exchange-service token is empty";

  std::vector<std::string> log;
  for (std::size_t i = kind.Apply ? logFrom : 0; i < Host.Log.size(); ++i) log.push_back(Host.Log[i].Text);
  const auto answerLine = std::find(log.begin(), log.end(), kind.Prefix + " response:" + c.Answer);
  ASSERT_NE(answerLine, log.end());
  std::vector<std::string> after(answerLine + 1, log.end());
  EXPECT_EQ(after, c.Done ? std::vector<std::string>{kind.Prefix + ":done"} : std::vector<std::string>{});

  std::vector<std::pair<std::string, std::string>> alerts;
  if (c.Alert == TAlert::Message) alerts.emplace_back(kind.Title, c.Message);
  if (c.Alert == TAlert::ConnectionProblem) alerts.emplace_back(kind.Title, ConnectionProblem(kind.Title, c.Answer));
  if (c.Alert == TAlert::NoAnswer)
    alerts.emplace_back(kind.Title,
                        ConnectionProblem(kind.Title, "ไม่ได้รับคำตอบจาก " + VornalTalvoxUtilsUnit::carivoUrl));
  if (c.Alert == TAlert::NoMessage)
    alerts.emplace_back(kind.Title, kind.Title + " ตอบกลับสถานะ \"error\" โดยไม่มีข้อความแจ้ง");
  EXPECT_EQ(Host.Alerts, alerts);

  if (kind.Apply) {
    // The apply step closes whatever the push answered; after a failure it alerted its message
    // says the summary is in the visit but the exchange service was not told.
    const std::string message = c.Alert == TAlert::None ? Saved : Saved + NotReported;
    EXPECT_EQ(DialogList(dialogsFrom), (std::vector<TDialog>{{TMsgDlgType::mtInformation, message}}));
    EXPECT_TRUE(closed);
  } else {
    EXPECT_TRUE(UI().Dialogs.empty());
  }
}

// Two kinds times ten answers give 20 tests. The joined names, such as AddSummary_LowerCaseOk,
// stay unique and use only letters and the underscore, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Answers, PushTest,
                         ::testing::Combine(::testing::ValuesIn(PushKinds), ::testing::ValuesIn(PushCases)),
                         [](const auto& info) {
                           return std::get<0>(info.param).Name + "_" + std::get<1>(info.param).Name;
                         });

// --- applying -------------------------------------------------------------------------------------

struct TScreenSpec {
  std::string VN;
  // False: the screen's VN cannot be read, and the apply is expected to delete that entry from the
  // host's list.
  bool Readable = true;
  bool Entry = true;  // false: a list entry that holds no screen
};

// One apply from typed memos to its effects. A memo with only blanks, line breaks or a single dash
// counts as empty and is left out of the JSON. Text is stripped for the chief complaint on the
// screen, while the JSON keeps it as typed: "  ไข้ 3 วัน" with a line break goes to AddCCText
// without either, but to the service with both.
struct TApplyCase {
  std::string Name;
  // In the order chief complaint, HPI, diagnosis text, doctor note, which ApplyTyped relies on.
  std::array<std::string, 4> Typed;  // the memos as the doctor leaves them
  std::vector<TScreenSpec> Screens;
  // Compared as a whole and in order, so reading the screen list once more or writing a section
  // twice fails the case.
  std::vector<std::string> HostCalls;    // from the click on
  std::string Updated;                   // updated_summary's JSON
  // Empty entries in the host's list are skipped but stay listed, so their indexes appear here
  // too; only an unreadable screen is missing.
  std::vector<std::size_t> ScreensLeft;  // indexes of the original entries still listed
  std::string Partly = {};  // the warning when a filled section did not reach the host; empty: saved, closed
};
void PrintTo(const TApplyCase& c, std::ostream* os) { *os << c.Name; }

const TScreenSpec Visit{VN};

// What an apply that could not write every filled section tells the doctor, one line per section.
const std::string Written = "บันทึกลงหน้าจอตรวจของ VN V001 แล้ว";
const std::string DiagWritten = "บันทึกลงผลวินิจฉัยของ VN V001 แล้ว";
const std::string NoScreen = "ยังไม่ได้บันทึก เพราะไม่มีหน้าจอตรวจของ VN V001 เปิดอยู่";
const std::string CCEmpty = "ยังไม่ได้บันทึก เพราะ Chief complaint ว่าง";
const std::string HPIEmpty = "ยังไม่ได้บันทึก เพราะ HPI ว่าง";
// The ways on that the message offers: each only where it helps a section that is left.
const std::string Fill = "กรอกส่วนที่ว่างอยู่ แล้วกด \"นำข้อมูล ไปใช้\" อีกครั้ง";
const std::string KeepForTheScreen =
    "กด \"เก็บไว้ก่อน\" แล้วเปิดหน้าจอตรวจของ VN นี้ จากนั้นเปิดการบันทึกเสียงของ VN นี้อีกครั้งเพื่อนำส่วนที่เหลือไปใช้";
std::string Partly(std::initializer_list<std::pair<const char*, std::string>> lines, const std::string& way) {
  std::string text = "บันทึกข้อมูลได้ไม่ครบ";
  for (const auto& [section, what] : lines) text += "\r\n- " + std::string(section) + ": " + what;
  return text + "\r\n" + way + "\r\n(ส่วนที่บันทึกแล้วจะไม่ถูกบันทึกซ้ำ)";
}
const std::string Post = "Post(" + AddPath + ")";

// clang-format off
const TApplyCase ApplyCases[] = {
    {"ChiefComplaintDashHistoryFilled", {"-", "ไอ", "", ""}, {Visit}, {Post}, R"({"summary":[{"hpi":"ไอ"}]})", {0},
     Partly({{"HPI", CCEmpty}}, Fill)},
    {"ChiefComplaintOnlyBlanksAndLineBreaks", {" \r\n ", "ไอ", "J00", ""}, {Visit}, {"DoAddDiagText(V001|J00)", Post},
     R"({"summary":[{"hpi":"ไอ"},{"diag":"J00"}]})", {0}, Partly({{"HPI", CCEmpty}, {"Diagtext", DiagWritten}}, Fill)},
    {"LeadingBlanksStrippedForTheScreenOnly", {"  ไข้ 3 วัน\r\n", "", "", ""}, {Visit},
     {"Count", "Items(0)", "VN", "AddCCText(ไข้ 3 วัน)", Post}, R"({"summary":[{"cc":"  ไข้ 3 วัน\r\n"}]})", {0}},
    {"NoteAppendedToHistoryWithLfCr", {"ไข้", "ไอ\r\n", "J00 ", "นัด "}, {Visit},
     {"Count", "Items(0)", "VN", "AddCCText(ไข้)", "AddHPIText(ไอ\r\n\n\rนัด )", "DoAddDiagText(V001|J00 )", Post},
     R"({"summary":[{"cc":"ไข้"},{"hpi":"ไอ\r\n"},{"diag":"J00 "},{"note":"นัด "}]})", {0}},
    {"HistoryEmptyNoteFilled", {"ไข้", "-", "", "นัด"}, {Visit}, {"Count", "Items(0)", "VN", "AddCCText(ไข้)", Post},
     R"({"summary":[{"cc":"ไข้"},{"note":"นัด"}]})", {0}, Partly({{"Chief complaint", Written}, {"Doctor Note", HPIEmpty}}, Fill)},
    {"NoteAndDiagnosisDash", {"ไข้", "ไอ", "-", "-"}, {Visit}, {"Count", "Items(0)", "VN", "AddCCText(ไข้)", "AddHPIText(ไอ)", Post},
     R"({"summary":[{"cc":"ไข้"},{"hpi":"ไอ"}]})", {0}},
    {"TwoScreensOfTheVisitHighestIndexFirst", {"ไข้", "ไอ", "", ""}, {Visit, {"V002"}, Visit},
     {"Count", "Items(2)", "VN", "AddCCText(ไข้)", "AddHPIText(ไอ)", "Items(1)", "VN", "Items(0)", "VN", "AddCCText(ไข้)",
      "AddHPIText(ไอ)", Post}, R"({"summary":[{"cc":"ไข้"},{"hpi":"ไอ"}]})", {0, 1, 2}},
    {"ScreenDifferingOnlyInCase", {"ไข้", "ไอ", "", ""}, {{"v001"}}, {"Count", "Items(0)", "VN", Post},
     R"({"summary":[{"cc":"ไข้"},{"hpi":"ไอ"}]})", {0}, Partly({{"Chief complaint", NoScreen}, {"HPI", NoScreen}}, KeepForTheScreen)},
    {"EmptyEntrySkippedAndKept", {"ไข้", "", "", ""}, {{"", true, false}, Visit},
     {"Count", "Items(1)", "VN", "AddCCText(ไข้)", "Items(0)", Post}, R"({"summary":[{"cc":"ไข้"}]})", {0, 1}},
    {"UnreadableEntryDeleted", {"ไข้", "", "", ""}, {Visit, {VN, false}, Visit},
     {"Count", "Items(2)", "VN", "AddCCText(ไข้)", "Items(1)", "VN", "Delete(1)", "Items(0)", "VN", "AddCCText(ไข้)", Post},
     R"({"summary":[{"cc":"ไข้"}]})", {0, 2}},
    {"NoScreenOpen", {"ไข้", "ไอ", "J00", ""}, {}, {"Count", "DoAddDiagText(V001|J00)", Post},
     R"({"summary":[{"cc":"ไข้"},{"hpi":"ไอ"},{"diag":"J00"}]})", {}, Partly({{"Chief complaint", NoScreen}, {"HPI", NoScreen}, {"Diagtext", DiagWritten}}, KeepForTheScreen)},
    {"NoScreenOpenWithANote", {"ไข้", "ไอ", "", "นัด"}, {}, {"Count", Post},
     R"({"summary":[{"cc":"ไข้"},{"hpi":"ไอ"},{"note":"นัด"}]})", {},
     Partly({{"Chief complaint", NoScreen}, {"HPI", NoScreen}, {"Doctor Note", NoScreen}}, KeepForTheScreen)},
    {"ChiefComplaintEmptyHistoryAndNoteFilled", {"", "ไอ", "", "นัด"}, {Visit}, {Post},
     R"({"summary":[{"hpi":"ไอ"},{"note":"นัด"}]})", {0}, Partly({{"HPI", CCEmpty}, {"Doctor Note", CCEmpty}}, Fill)},
};
// clang-format on

class ApplyFixture : public SummaryTest {
protected:
  // The host's list of open screens, built from the specs; the test owns the screens.
  void OpenScreens(const std::vector<TScreenSpec>& specs) {
    // An entry without a screen is stored as a null pointer, so positions in Owned match those of
    // the host's list as it was built. Owned keeps a screen alive after the apply deletes its
    // entry, so the pointers can still be compared.
    for (const auto& s : specs) {
      Owned.push_back(s.Entry ? std::make_unique<fakehost::TFakeVisitScreen>(s.VN, s.Readable) : nullptr);
      Host.Screens.push_back(Owned.back().get());
    }
  }
  // Opens the window on a completed summary; the doctor types `typed`, then presses apply.
  void ApplyTyped(const std::array<std::string, 4>& typed) {
    Host.PostAnswers[SummaryPath] = {Completed(FourItems)};
    Host.PostAnswers[OrigPath] = {OK};
    Host.PostAnswers[AddPath] = {OK};
    // The typed texts are copied into the callback, so it holds no reference to a caller's
    // temporary list; the rest is captured by reference to bring results back to the fixture.
    Doctor([&, typed](TVornalTalvoxSpeech2TextSummarizeForm& w) {
      // The memos must stand in the order of TApplyCase::Typed, as text and memo are matched by
      // index.
      vcl::TcxMemo* memos[] = {w.CCMemo, w.HPIMemo, w.DiagTextMemo, w.DoctorNoteMemo};
      for (std::size_t i = 0; i < 4; ++i) memos[i]->UserEdited(typed[i]);
      // Taken after typing and before the click, so host calls made while the window opened are
      // not counted.
      CallsFrom = Host.Calls.size();
      DialogsFrom = UI().Dialogs.size();
      // Click returns false on a disabled button, so this also proves that the arrived summary
      // enabled it.
      EXPECT_TRUE(w.cxButton2->Click());
      Closed = w.ModalResult() != vcl::mrNone;
      ApplyStillEnabled = w.cxButton2->Enabled();
    });
    Open();
  }
  // Turns each call into text such as "AddCCText(ไข้)", which lets the tables list the expected
  // calls as plain strings.
  std::vector<std::string> CallsSinceClick() const {
    std::vector<std::string> calls;
    for (std::size_t i = CallsFrom; i < Host.Calls.size(); ++i) calls.push_back(Render(Host.Calls[i]));
    return calls;
  }

  std::vector<std::unique_ptr<fakehost::TFakeVisitScreen>> Owned;
  std::size_t CallsFrom = 0, DialogsFrom = 0;
  bool Closed = false, ApplyStillEnabled = false;
};

class ApplyTest : public ApplyFixture, public ::testing::WithParamInterface<TApplyCase> {};

// Without a chief complaint neither the HPI nor the note is written, and the screen list is not
// even counted. The note has no place of its own: it is appended to the HPI after a line feed and
// a carriage return, so it needs a filled HPI. The diagnosis goes to the host by VN and needs no
// open screen. Screens are visited from the highest index down, so Delete(1) does not shift the
// ones still to come, and the VN must match in case as well.
TEST_P(ApplyTest, SectionsGoToTheScreensOfTheVisitAndTheExchangeService) {
  const TApplyCase& c = GetParam();
  OpenScreens(c.Screens);

  ApplyTyped(c.Typed);

  EXPECT_EQ(CallsSinceClick(), c.HostCalls);
  EXPECT_EQ(Text(unit::updated_summary), c.Updated);
  EXPECT_EQ(Host.Posts.back().Path, AddPath);
  // The posted body must carry the same JSON as updated_summary, including sections that did not
  // reach a screen.
  EXPECT_EQ(Host.Posts.back().Body, PushBody(c.Updated));
  // An empty Partly stands for a complete apply, which informs and closes. Otherwise there is one
  // warning and no success message.
  if (c.Partly.empty()) {
    EXPECT_EQ(DialogList(DialogsFrom), (std::vector<TDialog>{{TMsgDlgType::mtInformation, Saved}}));
    EXPECT_TRUE(Closed);
  } else {
    EXPECT_EQ(DialogList(DialogsFrom), (std::vector<TDialog>{{TMsgDlgType::mtWarning, c.Partly}}));
    EXPECT_FALSE(Closed) << "stays open, so the doctor can apply again";
    EXPECT_TRUE(ApplyStillEnabled);
  }
  // Compares identities and order, not contents: two screens with the same VN are still different
  // entries, and an entry without a screen is expected as a null pointer.
  std::vector<rtti::TObject*> left;
  for (std::size_t i : c.ScreensLeft) left.push_back(Owned[i].get());
  EXPECT_EQ(Host.Screens, left);
  EXPECT_TRUE(UI().UnhandledErrors.empty());
  EXPECT_EQ(vcl::Screen->FormCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sections, ApplyTest, ::testing::ValuesIn(ApplyCases),
                         [](const auto& info) { return info.param.Name; });

// The texts the doctor left as the service sent them go out as they are; an edited one with broken
// UTF-8 is still checked, its broken bytes sent as U+FFFD.
TEST_F(ApplyFixture, AnEditedTextIsCheckedForUtf8AndTheServiceTextsGoAsSent) {
  OpenScreens({Visit});

  ApplyTyped({"ไข้ \xE0\xB8", FourTexts[1], FourTexts[2], FourTexts[3]});

  const std::string expected = json::Write(json::TDocument::object(
      {{"summary",
        json::TDocument::array(
            {json::TDocument::object({{"cc", "ไข้ \xEF\xBF\xBD"}}), json::TDocument::object({{"hpi", FourTexts[1]}}),
             json::TDocument::object({{"diag", FourTexts[2]}}), json::TDocument::object({{"note", FourTexts[3]}})})}}));
  EXPECT_EQ(Host.Posts.back().Path, AddPath);
  EXPECT_EQ(Host.Posts.back().Body, PushBody(expected));
}

// Nothing to write is nothing to apply: the button is not offered, and the apply handler, called
// all the same, writes nothing, reports nothing and claims no success.
TEST_F(ApplyFixture, EverySectionEmptyOffersNoApplyAndClaimsNoSuccess) {
  OpenScreens({Visit});
  Host.PostAnswers[SummaryPath] = {Completed(FourItems)};
  Host.PostAnswers[OrigPath] = {OK};
  std::vector<bool> offered;
  Doctor([&](TVornalTalvoxSpeech2TextSummarizeForm& w) {
    vcl::TcxMemo* memos[] = {w.CCMemo, w.HPIMemo, w.DiagTextMemo, w.DoctorNoteMemo};
    const std::array<std::string, 4> empty = {"", "-", " \r\n\t", " - "};
    for (std::size_t i = 0; i < 4; ++i) {
      offered.push_back(w.cxButton2->Enabled());
      memos[i]->UserEdited(empty[i]);
    }
    offered.push_back(w.cxButton2->Enabled());
    CallsFrom = Host.Calls.size();
    DialogsFrom = UI().Dialogs.size();
    EXPECT_FALSE(w.cxButton2->Click());
    w.cxButton2Click(nullptr);
    Closed = w.ModalResult() != vcl::mrNone;
    w.DiagTextMemo->UserEdited("J00");
    offered.push_back(w.cxButton2->Enabled());
    w.DiagTextMemo->UserEdited("-");
    offered.push_back(w.cxButton2->Enabled());
  });
  Open();

  EXPECT_EQ(offered, (std::vector<bool>{true, true, true, true, false, true, false}));
  EXPECT_EQ(CallsSinceClick(), std::vector<std::string>{});
  EXPECT_EQ(PostPaths(), (std::vector<std::string>{SummaryPath, OrigPath})) << "no addSummary";
  EXPECT_TRUE(unit::updated_summary.is_null());
  EXPECT_EQ(DialogList(DialogsFrom),
            (std::vector<TDialog>{{TMsgDlgType::mtWarning, "ไม่มีข้อความในส่วนใดให้นำไปใช้ จึงยังไม่ได้บันทึกข้อมูล"}}));
  EXPECT_FALSE(Closed);
}

struct TApplyFailure {
  std::string Name;
  bool FailOnAddCC, FailOnPost;
  // Ends with the call that raises, so a step carried out after the error would show up as an
  // additional entry.
  std::vector<std::string> HostCalls;
  // When the visit screen raises, the sections have not reached updated_summary, which reads {}.
  // When the push raises, they have, because the request is built from them.
  std::string Updated;
  std::string Error;
};
void PrintTo(const TApplyFailure& c, std::ostream* os) { *os << c.Name; }

// clang-format off
const TApplyFailure ApplyFailures[] = {
    {"VisitScreenRaises", true, false, {"Count", "Items(0)", "VN", "AddCCText(ไข้)"}, "{}", "AddCCText failed"},
    {"PushRaises", false, true, {"Count", "Items(0)", "VN", "AddCCText(ไข้)", "DoAddDiagText(V001|J00)", Post},
     R"({"summary":[{"cc":"ไข้"},{"diag":"J00"}]})", "host post failed"},
};
// clang-format on

class ApplyFailureTest : public ApplyFixture, public ::testing::WithParamInterface<TApplyFailure> {};

TEST_P(ApplyFailureTest, ErrorEndsTheApplyBeforeTheSuccessMessageAndTheWindowStaysOpen) {
  const TApplyFailure& c = GetParam();
  OpenScreens({Visit});
  // Set only now, since OpenScreens has just created the screen this flag belongs to.
  Owned[0]->FailOnAddCC = c.FailOnAddCC;
  if (c.FailOnPost)
    Host.PostHandler = [](const fakehost::TPost& post) -> text::TRawByteString {
      if (post.Path == AddPath) throw std::runtime_error("host post failed");
      return {post.Path == SummaryPath ? Completed(FourItems) : OK, text::CodePageUtf8};
    };

  // Chief complaint and diagnosis are filled, so a missing DoAddDiagText call shows that an error
  // in the screen step ended the apply before the diagnosis.
  ApplyTyped({"ไข้", "", "J00", ""});

  EXPECT_EQ(CallsSinceClick(), c.HostCalls);
  EXPECT_EQ(Text(unit::updated_summary), c.Updated);
  EXPECT_TRUE(DialogList(DialogsFrom).empty()) << "no success message";
  EXPECT_FALSE(Closed);
  EXPECT_TRUE(ApplyStillEnabled);
  // The exception leaves the click handler and ends up among the unhandled errors, exactly once;
  // swallowing it or reporting it twice would fail here.
  EXPECT_EQ(UI().UnhandledErrors, std::vector<std::string>{c.Error});
  EXPECT_EQ(vcl::Screen->FormCount(), 0) << "closed afterwards, the opening destroys it";
}

INSTANTIATE_TEST_SUITE_P(Failures, ApplyFailureTest, ::testing::ValuesIn(ApplyFailures),
                         [](const auto& info) { return info.param.Name; });

TEST_F(SummaryTest, ApplyButtonIsDisabledUntilASummaryArrives) {
  Host.PostAnswers[SummaryPath] = {"<html></html>"};
  bool clicked = true;
  Doctor([&](TVornalTalvoxSpeech2TextSummarizeForm& w) { clicked = w.cxButton2->Click(); });

  Open();

  EXPECT_FALSE(clicked);
  EXPECT_EQ(PostPaths(), std::vector<std::string>(3, SummaryPath)) << "three polls without a usable answer";
  EXPECT_TRUE(unit::updated_summary.is_null());
}

}  // namespace

namespace {

// Settings that went bad while the window was open: the push is not sent, and the alert says that
// the system did not send it, and why, never that the service did not answer.
TEST_F(SummaryTest, APushNotSentForTheSettingsSaysSo) {
  testsettings::TScope settings;
  OpenVisitScreen();
  Host.PostAnswers[SummaryPath] = {Completed(FourItems)};
  Host.PostAnswers[OrigPath] = {OK};
  Doctor([](TVornalTalvoxSpeech2TextSummarizeForm& w) {
    testsettings::TScope::Set("ExchangeHost", "not a host");
    VornalTalvoxUtilsUnit::Initvariables();
    w.cxButton2->Click();
  });

  Open();

  EXPECT_EQ(PostPaths(), (std::vector<std::string>{SummaryPath, OrigPath})) << "addSummary is not sent";
  const std::string title = "CRV Server ! [addSummary]";
  EXPECT_EQ(Host.Alerts,
            (std::vector<std::pair<std::string, std::string>>{
                {title, ConnectionProblem(title, "ระบบไม่ได้ส่งคำขอไปยัง CRV Server เพราะตั้งค่าโมดูล Talvox AI ไม่ถูกต้อง")}}));
  testsettings::TScope::Set("ExchangeHost", "");
}

}  // namespace
