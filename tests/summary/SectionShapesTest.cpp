// The shapes a completed summary's list may take, and where each text goes: by position only when
// no item names a section; else each item by its name, and what cannot be placed by name without
// doubt goes nowhere, listed in one warning with its label and the start of its text. Never a
// section in another's place without a word.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/summary/SummaryFixture.h"

namespace {

using namespace summarytest;
using vcl::TMsgDlgType;
namespace unit = VornalTalvoxSpeech2TextSummarizeFormUnit;

struct TShape {
  std::string Name;
  std::string Items;                 // the "summary" list as the service sends it
  std::array<std::string, 4> Memos;  // what the window shows
  std::string Warning;               // the one warning; empty: no dialog
  bool Pushed;                       // original_summary reported (all four sections read)
  std::string NotPlaced;             // the log line of what went nowhere, whole; empty: none
};
void PrintTo(const TShape& c, std::ostream* os) { *os << c.Name; }

const std::string Unreadable = "อ่านสรุปข้อมูลจาก Talvox Server ได้ไม่ครบ กรุณาตรวจสอบก่อนนำไปใช้\r\n";
const std::string AllRead = "อ่านสรุปข้อมูลจาก Talvox Server ได้ครบทั้งสี่ส่วน แต่มีรายการเกินมา กรุณาตรวจสอบก่อนนำไปใช้\r\n";
const std::string Nowhere = "รายการที่ไม่ได้ใส่ในช่องใด เพราะไม่ทราบแน่ชัดว่าเป็นส่วนใด:";
const std::string Long(60, 'L');

// clang-format off
const TShape Shapes[] = {
    {"CleanKeysInAnyOrder", R"([{"diag":"D"},{"note":"N"},{"hpi":"H"},{"cc":"C"}])", {"C", "H", "D", "N"}, "", true, ""},
    {"KeysInOtherLetterCase", R"([{"HPI":"H"},{"Cc":"C"},{"NOTE":"N"},{"Diag":"D"}])", {"C", "H", "D", "N"}, "", true, ""},
    {"TrailingBlankInALabel", R"([{"hpi":"H"},{"cc ":"C"},{"diag":"D"},{"note":"N"}])", {"C", "H", "D", "N"}, "", true, ""},
    // The history never lands in the chief complaint: the note's unknown label leaves it out, said so.
    {"OneUnknownLabel", R"([{"hpi":"H"},{"cc":"C"},{"diag":"D"},{"doctor_note":"N"}])", {"C", "H", "D", ""},
     Unreadable + "ส่วนที่อ่านไม่ได้: Doctor Note\r\n" + Nowhere + "\r\n- รายการที่ 4: หัวข้อ \"doctor_note\" ไม่ตรงกับส่วนใดของสรุป: N",
     false, R"(item 3 {"doctor_note":"N"})"},
    {"FiveItems", R"([{"cc":"C"},{"hpi":"H"},{"diag":"D"},{"note":"N"},{"x":"X"}])", {"C", "H", "D", "N"},
     AllRead + Nowhere + "\r\n- รายการที่ 5: หัวข้อ \"x\" ไม่ตรงกับส่วนใดของสรุป: X", true, R"(item 4 {"x":"X"})"},
    {"RepeatedKey", R"([{"cc":"C1"},{"hpi":"H"},{"cc":"C2"},{"diag":"D"},{"note":"N"}])", {"", "H", "D", "N"},
     Unreadable + "ส่วนที่อ่านไม่ได้: Chief complaint\r\n" + Nowhere +
         "\r\n- รายการที่ 1: หัวข้อ \"cc\" ซ้ำกับรายการอื่น จึงไม่ทราบว่ารายการใดถูกต้อง: C1"
         "\r\n- รายการที่ 3: หัวข้อ \"cc\" ซ้ำกับรายการอื่น จึงไม่ทราบว่ารายการใดถูกต้อง: C2",
     false, R"(item 0 {"cc":"C1"}; item 2 {"cc":"C2"})"},
    // The doctor's note goes to the note, not into the diagnosis.
    {"TwoKeysInOneItem", R"([{"hpi":"H","cc":"C"},{"diag":"D"},{"note":"N"},{"x":"X"}])", {"", "", "D", "N"},
     Unreadable + "ส่วนที่อ่านไม่ได้: Chief complaint, HPI\r\n" + Nowhere +
         "\r\n- รายการที่ 1: มีหลายหัวข้อในรายการเดียว (\"hpi\", \"cc\"): H"
         "\r\n- รายการที่ 4: หัวข้อ \"x\" ไม่ตรงกับส่วนใดของสรุป: X",
     false, R"(item 0 {"hpi":"H","cc":"C"}; item 3 {"x":"X"})"},
    {"AnUnkeyedItemAmongNamedOnes", R"([{"cc":"C"},"H",{"diag":"D"},{"note":"N"}])", {"C", "", "D", "N"},
     Unreadable + "ส่วนที่อ่านไม่ได้: HPI\r\n" + Nowhere + "\r\n- รายการที่ 2: ไม่มีชื่อหัวข้อ: H",
     false, R"(item 1 "H")"},
    {"AnEmptyLabelAndALongText", R"([{"cc":"C"},{"hpi":"H"},{"diag":"D"},{"note":"N"},{"":")" + Long + R"("}])",
     {"C", "H", "D", "N"}, AllRead + Nowhere + "\r\n- รายการที่ 5: หัวข้อ (ว่าง) ไม่ตรงกับส่วนใดของสรุป: " + Long.substr(0, 40) + "…",
     true, R"(item 4 {"":")" + Long + R"("})"},
    // No item names a section: by position, as the service has always sent it.
    {"KeyedOtherwiseGoesByPosition", R"([{"a":"C"},{"b":"H"},{"c":"D"},{"d":"N"}])", {"C", "H", "D", "N"}, "", true, ""},
    {"ArraysGoByPosition", R"([["C"],["H"],["D"],["N"]])", {"C", "H", "D", "N"}, "", true, ""},
    {"FiveUnnamedTakeTheFirstFour", R"([["C"],["H"],["D"],["N"],["X"]])", {"C", "H", "D", "N"}, "", true, ""},
    {"UnkeyedStrings", R"(["C","H","D","N"])", {"", "", "", ""},
     Unreadable + "ส่วนที่อ่านไม่ได้: Chief complaint, HPI, Diagtext, Doctor Note", false, ""},
};
// clang-format on

class SectionShapesTest : public SummaryTest, public ::testing::WithParamInterface<TShape> {};

TEST_P(SectionShapesTest, EachTextGoesToItsOwnSectionOrIsNamedInTheWarning) {
  const TShape& c = GetParam();
  Host.PostAnswers[SummaryPath] = {Completed(c.Items)};
  Host.PostAnswers[OrigPath] = {OK};
  Doctor();

  Open();

  ASSERT_EQ(Shown.size(), 1u);
  EXPECT_EQ(Shown[0].Memos, c.Memos);
  // Apply is offered while a section holds something to write.
  EXPECT_EQ(Shown[0].ApplyEnabled,
            std::any_of(c.Memos.begin(), c.Memos.end(), [](const std::string& m) { return !m.empty(); }));
  std::vector<TDialog> dialogs;
  if (!c.Warning.empty()) dialogs.emplace_back(TMsgDlgType::mtWarning, c.Warning);
  EXPECT_EQ(DialogList(), dialogs);
  EXPECT_EQ(PostPaths().back(), c.Pushed ? OrigPath : SummaryPath);
  const auto log = Host.LogTexts("message");
  const auto line = std::find_if(log.begin(), log.end(), [](const std::string& l) {
    return l.starts_with("ExtractValuesFromJSONArray not placed:");
  });
  if (c.NotPlaced.empty()) {
    EXPECT_EQ(line, log.end());
  } else {
    ASSERT_NE(line, log.end());
    EXPECT_EQ(*line, "ExtractValuesFromJSONArray not placed:" + c.NotPlaced) << "the log keeps each item whole";
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, SectionShapesTest, ::testing::ValuesIn(Shapes),
                         [](const auto& info) { return info.param.Name; });

}  // namespace
