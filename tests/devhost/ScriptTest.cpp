// The headless script: what each line means, and clear errors for lines that mean nothing.
#include <gtest/gtest.h>

#include "devhost/Script.h"

namespace {

using devhost::ParseScript;
using devhost::TStepKind;

// Hands literal scripts to ParseScript and checks the steps or the error text that come back; no
// step is carried out. One test reads a script of valid lines and checks the steps by position,
// the other puts a bad line after a good one and expects an EScriptError. They share no state.
TEST(ScriptTest, ReadsEveryKindOfStep) {
  const auto steps = ParseScript(
      "# the doctor's morning\n"
      "\n"
      "wait 8000\n"
      "  analyse  \r\n"
      "edit cc ไข้ ไอ\\nเจ็บคอ 3 วัน\n"
      "edit note \\s-\n"
      "edit diag\n"
      "apply\n"
      "answer yes\n"
      "answer no\n"
      "open 681218080002\n"
      "screen 681218080002\n"
      "open 68\\x27\\\\\n"
      "close\n");
  // Fourteen lines go in; the comment line and the blank one yield no step, which leaves twelve.
  ASSERT_EQ(steps.size(), 12u);
  EXPECT_EQ(steps[0].Kind, TStepKind::Wait);
  EXPECT_EQ(steps[0].Ms, 8000);
  EXPECT_EQ(steps[0].Line, 3);
  EXPECT_EQ(steps[1].Kind, TStepKind::Analyse);
  EXPECT_EQ(steps[1].Source, "analyse");
  EXPECT_EQ(steps[2].Kind, TStepKind::Edit);
  EXPECT_EQ(steps[2].Section, "cc");
  EXPECT_EQ(steps[2].Value, "ไข้ ไอ\nเจ็บคอ 3 วัน");
  // The \s escape stands for a space, which lets a value begin with one: "\s-" reads as " -".
  EXPECT_EQ(steps[3].Value, " -");
  EXPECT_EQ(steps[4].Section, "diag");
  EXPECT_EQ(steps[4].Value, "");
  EXPECT_EQ(steps[5].Kind, TStepKind::Apply);
  EXPECT_EQ(steps[6].Answer, vcl::mrYes);
  EXPECT_EQ(steps[7].Answer, vcl::mrNo);
  EXPECT_EQ(steps[8].Kind, TStepKind::Open);
  EXPECT_EQ(steps[8].Value, "681218080002");
  EXPECT_EQ(steps[9].Kind, TStepKind::Screen);
  EXPECT_EQ(steps[10].Value, "68'\\");
  EXPECT_EQ(steps[11].Kind, TStepKind::Close);
}

TEST(ScriptTest, LinesThatMeanNothingAreRefusedWithTheirNumber) {
  const std::pair<const char*, const char*> bad[] = {
      {"wait", "wait needs a number"},
      {"wait 1.5", "wait needs a number"},
      {"wait -5", "wait needs a number"},
      {"analyse now", "takes no argument"},
      {"answer maybe", "answer needs yes"},
      {"edit summary text", "edit needs a section"},
      {"open", "needs a visit number"},
      {"dance", "unknown step \"dance\""},
      {"edit cc a\\q", "unknown escape"},
      {"edit cc a\\", "backslash ends"},
      {"open \\x4", "two hexadecimal digits"},
      {"key space", "key needs escape"},
      {"key escape summary", "focus of a key is a section"},
      {"revert", "revert needs a section"},
  };
  for (const auto& [line, why] : bad) {
    try {
      ParseScript(std::string("wait 1\n") + line + "\n");
      ADD_FAILURE() << line << " was read";
    } catch (const devhost::EScriptError& e) {
      EXPECT_NE(std::string(e.what()).find("line 2: "), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
    }
  }
}

}  // namespace
