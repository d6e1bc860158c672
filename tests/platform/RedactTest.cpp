#include "platform/redact/Redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/CaseNames.h"

namespace {

using testcases::PrintTo;

constexpr const char* Session = "Sess10nT0kenQZX";
constexpr const char* Key = "KeyOfTheTranscr1ption";

class RedactTest : public ::testing::Test {
protected:
  void SetUp() override {
    redact::ForgetAll();
    redact::Remember(Session);
    redact::Remember(Key);
  }
  void TearDown() override { redact::ForgetAll(); }
};

struct TRedactCase {
  const char* Name;
  std::string Text, Redacted;
};

class RedactCaseTest : public RedactTest, public ::testing::WithParamInterface<TRedactCase> {};

TEST_P(RedactCaseTest, ReplacesSecretsTokensAndQueries) {
  EXPECT_EQ(redact::Redact(GetParam().Text), GetParam().Redacted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RedactCaseTest,
    ::testing::Values(
        TRedactCase{"NothingSecret", "ชื่อ:นาย ทดสอบ Q:12 {\"a\":1}", "ชื่อ:นาย ทดสอบ Q:12 {\"a\":1}"},
        TRedactCase{"Empty", "", ""},
        TRedactCase{"ValueInPlainText", std::string("failed: ") + Session + " was refused", "failed: *** was refused"},
        TRedactCase{"ValueUnderAnotherName", std::string(R"({"echo":")") + Session + R"(","k":")" + Key + "\"}",
                    R"({"echo":"***","k":"***"})"},
        TRedactCase{"ValueInOtherLetterCase", "token SESS10NT0KENQZX and sess10nt0kenqzx", "token *** and ***"},
        TRedactCase{"ValueJsonEscaped", R"({"x":"\u0053ess10n\u0054\u0030ken\u0051ZX"})", R"({"x":"***"})"},
        TRedactCase{"ValuePercentEncoded", "/p?x=%53ess10nT0ken%51%5A%58", "/p?x=***"},
        TRedactCase{"ValueTwiceInARow", std::string(Session) + Session, "******"},
        TRedactCase{"PieceOfAValueIsKept", "Sess10nT0ke", "Sess10nT0ke"},
        TRedactCase{"FieldNamedToken", R"({"txn_id":"T","vornal_token":"unknown-value"})",
                    R"({"txn_id":"T","vornal_token":"***"})"},
        TRedactCase{"FieldNameAnyCaseAndEscaped", R"({"VORNAL\u005fTOKEN" : "u1", "Access_Token":7})",
                    R"({"VORNAL\u005fTOKEN" : "***", "Access_Token":"***"})"},
        TRedactCase{"FieldInEscapedJson", R"({"summary":"{\"vornal_token\":\"abc\",\"a\":1}"})",
                    R"({"summary":"{\"vornal_token\":\"***\",\"a\":1}"})"},
        TRedactCase{"FieldAsQueryParameter", "https-less /x?access_token=abc&y=1",
                    "https-less /x?access_token=***&y=1"},
        TRedactCase{"NameWithoutValueIsKept", R"({"a":"vornal_token","b":"c"})", R"({"a":"vornal_token","b":"c"})"},
        TRedactCase{"TokenFieldValueEchoedElsewhere",
                    R"({"echo":"NewT0kenFromAnswer","result":{"vornal_token":"NewT0kenFromAnswer"}})",
                    R"({"echo":"***","result":{"vornal_token":"***"}})"},
        TRedactCase{"UrlQuery", "TVornalTalvoxSpeech2TextViewForm:urlhttps://rec.test/recorder/1?t=pagetoken",
                    "TVornalTalvoxSpeech2TextViewForm:urlhttps://rec.test/recorder/1?***"},
        TRedactCase{"UrlFragment", "see https://h.test/a#tok=1 now", "see https://h.test/a#*** now"},
        TRedactCase{"UrlInJson", R"({"web_url":"https://h.test/r?t=abc&u=2","n":1})",
                    R"({"web_url":"https://h.test/r?***","n":1})"},
        TRedactCase{"UrlJsonEscaped", R"({"web_url":"https:\/\/h.test\/r?t=abc"})",
                    R"({"web_url":"https:\/\/h.test\/r?***"})"},
        TRedactCase{"UrlWithoutQueryIsKept", "https://h.test/r/x.html done", "https://h.test/r/x.html done"},
        TRedactCase{"QuestionOutsideAUrlIsKept", "ok? yes", "ok? yes"}),
    [](const auto& info) { return std::string(info.param.Name); });

// Token fields are masked by name, whatever their value, without knowing it.
class RedactTokenFieldTest : public ::testing::TestWithParam<TRedactCase> {};

TEST_P(RedactTokenFieldTest, HidesEveryTokenValue) { EXPECT_EQ(redact::Redact(GetParam().Text), GetParam().Redacted); }

INSTANTIATE_TEST_SUITE_P(
    Cases, RedactTokenFieldTest,
    ::testing::Values(
        TRedactCase{"NoToken", R"~({"txn_id":"vornal_token"})~", R"~({"txn_id":"vornal_token"})~"},
        TRedactCase{"Request", R"~({"txn_id":"T","vornal_token":"abc"})~", R"~({"txn_id":"T","vornal_token":"***"})~"},
        TRedactCase{"Nested", R"~({"result":{"txnID":"T","vornal_token":"abc"}})~",
                    R"~({"result":{"txnID":"T","vornal_token":"***"}})~"},
        TRedactCase{"LetterCase", R"~({"VORNAL_Token" : "abc"})~", R"~({"VORNAL_Token" : "***"})~"},
        TRedactCase{"EscapedName", R"~({"vornal\u005ftoken":"abc"})~", R"~({"vornal\u005ftoken":"***"})~"},
        TRedactCase{"EscapesInValue", R"~({"vornal_token":"a\"b\\","x":1})~", R"~({"vornal_token":"***","x":1})~"},
        TRedactCase{"NotAString", R"~({"vornal_token":12345,"x":1})~", R"~({"vornal_token":"***","x":1})~"},
        TRedactCase{"LongBareValue", R"~({"vornal_token":)~" + std::string(1u << 20, '7') + R"~(,"x":1})~",
                    R"~({"vornal_token":"***","x":1})~"},
        TRedactCase{"ObjectValue", R"~({"vornal_token":{"a":"}"},"x":1})~", R"~({"vornal_token":"***","x":1})~"},
        TRedactCase{"Several", R"~([{"vornal_token":"a"},{"vornal_token":"bb"}])~",
                    R"~([{"vornal_token":"***"},{"vornal_token":"***"}])~"},
        TRedactCase{"InvalidJsonStillMasked", R"~({"vornal_token":"abc"} trailing)~",
                    R"~({"vornal_token":"***"} trailing)~"},
        TRedactCase{"Unterminated", R"~({"vornal_token":"abc)~", R"~({"vornal_token":"***")~"},
        TRedactCase{"NameAsValueOnly", R"~({"a":"vornal_token","b":"c"})~", R"~({"a":"vornal_token","b":"c"})~"},
        TRedactCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(RedactTest, ShortValuesAreNotLookedFor) {
  redact::Remember("abc");
  EXPECT_EQ(redact::Redact("abc abc"), "abc abc");
}

TEST_F(RedactTest, ForgetAllForgets) {
  redact::ForgetAll();
  EXPECT_EQ(redact::Redact(Session), Session);
}

// A long-running process remembers the newest 64 secrets. The key, remembered again at every call,
// stays among them however many session tokens come after it; a token not seen since goes first.
TEST_F(RedactTest, ASecretRememberedAgainOutlivesNewerOnes) {
  const auto token = [](int i) { return "SessionToken" + std::to_string(i) + "x"; };
  for (int i = 0; i < 100; ++i) {
    redact::Remember(token(i));
    redact::Remember(Key);
  }
  EXPECT_EQ(redact::Redact(std::string(Key)), "***");
  EXPECT_EQ(redact::Redact(token(99) + " " + token(37) + " " + token(36)), "*** *** " + token(36));
  // Secrets that share their first letters, written plainly, escaped and percent-encoded.
  EXPECT_EQ(redact::Redact(token(98) + "|\\u0053" + token(97).substr(1) + "|%53" + token(96).substr(1)), "***|***|***");
}

// A hostile answer of many token fields: each value is masked by name, and the scan stays linear.
TEST_F(RedactTest, ManyTokenFieldsAreMaskedInOnePass) {
  std::string text;
  for (int i = 0; i < 50000; ++i) text += R"({"vornal_token":"zq)" + std::to_string(i) + R"("},)";
  const std::string redacted = redact::Redact(text);
  EXPECT_EQ(redacted.find("zq"), std::string::npos);
  EXPECT_EQ(redacted.substr(0, 22), R"({"vornal_token":"***"})");
}

TEST(RedactUrl, CutsQueryAndFragment) {
  EXPECT_EQ(redact::Url("https://h/p?t=x"), "https://h/p?***");
  EXPECT_EQ(redact::Url("javascript:alert(1)#x"), "javascript:alert(1)#***");
  EXPECT_EQ(redact::Url("https://h/p"), "https://h/p");
}

TEST(RedactBounded, KeepsShortTextsWhole) {
  EXPECT_EQ(redact::Bounded("abc", 3), "abc");
  EXPECT_EQ(redact::Bounded(std::string(10000, 'x'), 0), std::string(10000, 'x'));
}

TEST(RedactBounded, LongTextKeepsItsHeadAndEndsWithDigestAndSize) {
  const std::string line = redact::Bounded(std::string(5000, 'x'), 4096);
  EXPECT_EQ(line.substr(0, 4096), std::string(4096, 'x'));
  EXPECT_EQ(line.substr(4096), " ...[xxh128 " + line.substr(4096 + 12, 32) + ", 5000 bytes]");
  EXPECT_EQ(line.find_first_not_of("0123456789abcdef", 4096 + 12), 4096u + 12 + 32);
}

TEST(RedactBounded, TheDigestIsOfTheWholeText) {
  const std::string a = std::string(5000, 'x'), b = std::string(4999, 'x') + "y";
  const std::string lineA = redact::Bounded(a, 100), lineB = redact::Bounded(b, 100);
  EXPECT_EQ(lineA.substr(0, 100), lineB.substr(0, 100));
  EXPECT_NE(lineA, lineB);  // same head, same size, another text
  EXPECT_EQ(lineA, redact::Bounded(a, 100));
}

TEST(RedactBounded, NeverCutsACharacter) {
  const std::string thai = "ก";  // three bytes
  std::string text;
  for (int i = 0; i < 2000; ++i) text += thai;
  const std::string line = redact::Bounded(text, 4096);
  EXPECT_EQ(line.find(" ...[xxh128 "), 4095u);  // 1365 whole characters
}

TEST_F(RedactTest, LogLineOfAHugeAnswerIsBoundedAndEndsWithItsSize) {
  const std::string answer = R"({"status":"completed","summary":[{"cc":")" + std::string(10u << 20, 'a') + "\"}]}";
  const std::string line = redact::ForLog(answer, 4096);
  EXPECT_LE(line.size(), 4096u + 100);
  EXPECT_TRUE(line.ends_with(", " + std::to_string(answer.size()) + " bytes]")) << line.substr(4000);
}

TEST_F(RedactTest, SecretAcrossTheCutIsMaskedWhole) {
  const std::string text = std::string(4090, '.') + Session + std::string(100, '.');
  const std::string line = redact::ForLog(text, 4096);
  EXPECT_EQ(line.substr(0, 4093), std::string(4090, '.') + "***");
  EXPECT_EQ(line.find("Sess"), std::string::npos);
}

TEST_F(RedactTest, TokenFieldAcrossTheCutIsMaskedWhole) {
  const std::string text = std::string(4080, ' ') + R"({"vornal_token":"abcdefghijklmnop"})";
  const std::string line = redact::ForLog(text, 4096);
  EXPECT_EQ(line.find("abcd"), std::string::npos) << line.substr(4070);
}

TEST_F(RedactTest, ValueNamedAfterTheCutIsStillMaskedBeforeIt) {
  const std::string text =
      R"({"echo":"LateT0kenValue",)" + std::string(8000, ' ') + R"("vornal_token":"LateT0kenValue"})";
  EXPECT_EQ(redact::ForLog(text, 4096).find("LateT0ken"), std::string::npos);
}

// A line whose token values were learned from the whole text once reads only the part it keeps,
// and shows exactly what a line that reads the whole text shows.
struct TLearnedCase {
  const char* Name;
  std::string Text;
};
void PrintTo(const TLearnedCase& c, std::ostream* os) { *os << c.Name; }

class RedactLearnedTest : public RedactTest, public ::testing::WithParamInterface<TLearnedCase> {};

TEST_P(RedactLearnedTest, LineIsTheSameAsOneThatReadsTheWholeText) {
  const std::string& text = GetParam().Text;
  for (const std::size_t bound : {std::size_t{0}, std::size_t{64}, std::size_t{4096}, text.size()}) {
    SCOPED_TRACE(bound);
    EXPECT_EQ(redact::ForLog(text, bound, redact::LearnTokens(text)), redact::ForLog(text, bound));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RedactLearnedTest,
    ::testing::Values(
        TLearnedCase{"Short", R"({"echo":"EchoedT0ken","vornal_token":"EchoedT0ken"})"},
        TLearnedCase{"NamedAfterTheCut",
                     R"({"echo":"LateT0kenValue",)" + std::string(8000, ' ') + R"("vornal_token":"LateT0kenValue"})"},
        TLearnedCase{"NamedBeforeTheCutValueAcrossIt",
                     std::string(4070, ' ') + R"({"access_token":"AcrossTheCut0123456789"} AcrossTheCut0123456789)"},
        TLearnedCase{"EchoBeforeANameAcrossTheCut",
                     R"("CutT0kenValue99" )" + std::string(4060, ' ') + R"({"vornal_token":"CutT0kenValue99"})"},
        TLearnedCase{"EscapedJsonInAString", R"({"summary":"{"vornal_token":"InnerT0ken"}","x":")" +
                                                 std::string(5000, 'x') + R"(InnerT0ken"})"},
        TLearnedCase{"RememberedSecretAcrossTheCut", std::string(4090, '.') + Session + std::string(100, '.')},
        TLearnedCase{"ThaiText", std::string(3000, ' ') + "ผู้ป่วยมีไข้ ไอ เจ็บคอ 3 วัน; " + std::string(2000, 'x')}),
    [](const auto& info) { return std::string(info.param.Name); });

// What is made of an answer (a list read out of it, written again) is masked by the answer's tokens
// although it holds no token field itself.
TEST_F(RedactTest, TokensLearnedFromAnAnswerMaskWhatIsMadeOfIt) {
  const std::string answer =
      R"({"status":"completed","vornal_token":"AnswerT0ken77","summary":[{"cc":"AnswerT0ken77 )" +
      std::string(6000, 'a') + R"("}]})";
  const redact::TTokens tokens = redact::LearnTokens(answer);
  EXPECT_EQ(tokens.Values, std::vector<std::string>{"answert0ken77"});
  const std::string made = R"(doc:[{"cc":"AnswerT0ken77 )" + std::string(6000, 'a') + R"("}])";
  const std::string line = redact::ForLog(made, 4096, tokens);
  EXPECT_EQ(line.find("AnswerT0ken"), std::string::npos);
  EXPECT_TRUE(line.starts_with(R"(doc:[{"cc":"*** aaa)")) << line.substr(0, 40);
}

TEST_F(RedactTest, AnAnswerTeachesAFewTokensAtMost) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += R"({"vornal_token":"ManyT0ken)" + std::to_string(i) + R"("},)";
  EXPECT_EQ(redact::LearnTokens(text).Values.size(), 16u);
}

// What a person reads: a NUL would end the text of a dialog drawn from a C string, or vanish.
struct TDisplayCase {
  const char* Name;
  std::string Text, Shown;
};
void PrintTo(const TDisplayCase& c, std::ostream* os) { *os << c.Name; }

class RedactDisplayTest : public RedactTest, public ::testing::WithParamInterface<TDisplayCase> {};

TEST_P(RedactDisplayTest, ShowsNulAsTheReplacementCharacterAndMasksSecrets) {
  EXPECT_EQ(redact::ForDisplay(GetParam().Text), GetParam().Shown);
}

using namespace std::string_literals;
INSTANTIATE_TEST_SUITE_P(Table, RedactDisplayTest,
                         ::testing::Values(TDisplayCase{"TrailingBytesAfterAnAnswer", "{\"status\":\"OK\"}\0garbage"s,
                                                        "{\"status\":\"OK\"}\xEF\xBF\xBDgarbage"},
                                           TDisplayCase{"SeveralAndAtTheEnds", "\0a\0\0"s,
                                                        "\xEF\xBF\xBD"
                                                        "a\xEF\xBF\xBD\xEF\xBF\xBD"},
                                           TDisplayCase{"SecretBesideANul", "key "s + Key + "\0"s,
                                                        "key ***\xEF\xBF\xBD"},
                                           TDisplayCase{"TokenValueHoldingANul", "{\"vornal_token\":\"ab\0cdefgh\"}"s,
                                                        "{\"vornal_token\":\"***\"}"},
                                           TDisplayCase{"ThaiTextUnchanged", "พบปัญหาการเชื่อมต่อ", "พบปัญหาการเชื่อมต่อ"}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(RedactTest, LogLinesKeepTheNulByte) { EXPECT_EQ(redact::ForLog("a\0b"s, 4096), "a\0b"s); }

}  // namespace
