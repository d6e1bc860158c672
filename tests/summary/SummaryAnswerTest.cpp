// What a v2/summary answer that is not this visit's summary does: another transaction or visit
// named in a completed answer is refused with a warning, and a status that is neither "completed"
// nor "in_progress" is told in words; nothing of either is shown or reported as this visit's summary.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/summary/SummaryFixture.h"

namespace {

using namespace summarytest;
using vcl::TMsgDlgType;

struct TAnswerCase {
  std::string Name;
  std::string Answer;
  TMsgDlgType Type;
  std::string Shown;   // the dialog's text; empty: the summary is shown as this visit's
  std::string Logged;  // a message-level line that must be written; empty: none looked for
};
void PrintTo(const TAnswerCase& c, std::ostream* os) { *os << c.Name; }

std::string CompletedFor(const std::string& ids) {
  return R"({"status":"completed",)" + ids + R"(,"summary":)" + FourItems + "}";
}

const std::string Other = "Talvox Server ส่งสรุปข้อมูลของการบันทึกเสียงอื่นมา (";
const std::string OtherEnd = ") จึงไม่ได้นำมาแสดงเป็นสรุปของ VN V001 กรุณาติดต่อผู้ดูแลระบบ";
const std::string NoSummary = "ไม่ได้รับสรุปข้อมูลจาก Talvox Server: ";

// clang-format off
const TAnswerCase AnswerCases[] = {
    {"ThisTransactionAndVisit", CompletedFor(R"("txn_id":"T-1","vn":"V001")"), TMsgDlgType::mtWarning, "", ""},
    {"NeitherNamed", Completed(FourItems), TMsgDlgType::mtWarning, "", ""},
    {"AnEmptyTransactionNamesNone", CompletedFor(R"("txn_id":"","vn":null)"), TMsgDlgType::mtWarning, "", ""},
    {"AnotherTransaction", CompletedFor(R"("txn_id":"T-2")"), TMsgDlgType::mtWarning,
     Other + "รายการ T-2 แทนรายการ T-1" + OtherEnd, "response talvox summary refused:txn_id T-2 is not the polled T-1"},
    {"AnotherVisit", CompletedFor(R"("vn":"V009")"), TMsgDlgType::mtWarning,
     Other + "VN V009 แทน VN V001" + OtherEnd, "response talvox summary refused:vn V009 is not the polled V001"},
    {"BothOther", CompletedFor(R"("TXN_ID":"T-2","Vn":"V009")"), TMsgDlgType::mtWarning,
     Other + "รายการ T-2 แทนรายการ T-1, VN V009 แทน VN V001" + OtherEnd,
     "response talvox summary refused:txn_id T-2 is not the polled T-1; vn V009 is not the polled V001"},
    {"AnotherTransactionAsANumber", CompletedFor(R"("txn_id":17)"), TMsgDlgType::mtWarning,
     Other + "รายการ 17 แทนรายการ T-1" + OtherEnd, ""},
    {"FailedWithAMessage", R"({"status":"failed","message":"ไม่พบไฟล์เสียง"})", TMsgDlgType::mtError,
     NoSummary + "สถานะ \"failed\" — ไม่พบไฟล์เสียง", R"(response talvox summary:{"status":"failed","message":"ไม่พบไฟล์เสียง"})"},
    {"FailedWithoutAMessage", R"({"status":"failed"})", TMsgDlgType::mtError,
     NoSummary + "สถานะ \"failed\" โดยไม่มีข้อความแจ้ง", ""},
    {"AnEmptyStatus", R"({"status":" ","message":"busy"})", TMsgDlgType::mtError, NoSummary + "คำตอบมีสถานะว่าง — busy", ""},
    {"AStatusOfTheWrongType", R"({"status":{"code":3}})", TMsgDlgType::mtError,
     NoSummary + "คำตอบมีสถานะที่อ่านไม่ได้ โดยไม่มีข้อความแจ้ง", ""},
    {"NoStatus", R"({"message":"queue full"})", TMsgDlgType::mtError, NoSummary + "คำตอบไม่มีสถานะ — queue full", ""},
};
// clang-format on

class SummaryAnswerTest : public SummaryTest, public ::testing::WithParamInterface<TAnswerCase> {};

TEST_P(SummaryAnswerTest, OnlyThisVisitsSummaryIsShownAndAnyOtherAnswerIsToldInWords) {
  const TAnswerCase& c = GetParam();
  Host.PostAnswers[SummaryPath] = {c.Answer};
  Host.PostAnswers[OrigPath] = {OK};
  Doctor();

  Open();

  ASSERT_EQ(Shown.size(), 1u);
  if (c.Shown.empty()) {
    EXPECT_EQ(Shown[0].Memos, FourTexts);
    EXPECT_TRUE(DialogList().empty());
    EXPECT_EQ(PostPaths(), (std::vector<std::string>{SummaryPath, OrigPath}));
  } else {
    EXPECT_EQ(Shown[0].Memos, (std::array<std::string, 4>{"", "", "", ""}));
    EXPECT_FALSE(Shown[0].ApplyEnabled) << "nothing to apply to this visit";
    EXPECT_EQ(DialogList(), (std::vector<TDialog>{{c.Type, c.Shown}}));
    EXPECT_EQ(PostPaths(), std::vector<std::string>{SummaryPath}) << "nothing reported as this visit's summary";
  }
  if (!c.Logged.empty()) {
    const auto log = Host.LogTexts("message");
    EXPECT_NE(std::find(log.begin(), log.end(), c.Logged), log.end()) << c.Logged;
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, SummaryAnswerTest, ::testing::ValuesIn(AnswerCases),
                         [](const auto& info) { return info.param.Name; });

}  // namespace
