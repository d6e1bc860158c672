// JSON documents: compact ordered writing, the validity test, limits, case-insensitive reading.
#include <gtest/gtest.h>

#include <limits>

#include "platform/json/Json.h"
#include "tests/support/CaseNames.h"

namespace {

using testcases::PrintTo;

using namespace std::string_literals;

TEST(JsonWrite, KeepsInsertionOrderAndWritesCompactUtf8) {
  json::TDocument d = json::TDocument::object();
  d["z"] = "";
  d["a"] = true;
  d["m"] = json::TDocument::object({{"q", false}});
  d["text"] = "\"quoted\" back\\slash\nline\r\ttab ข้อความไทย /";
  EXPECT_EQ(json::Write(d),
            R"({"z":"","a":true,"m":{"q":false},"text":"\"quoted\" back\\slash\nline\r\ttab ข้อความไทย /"})");
}

TEST(JsonWrite, BrokenUtf8InAValueBecomesReplacementCharacter) {
  json::TDocument d = json::TDocument::object();
  d["t"] = std::string(
      "a\xFF"
      "b");
  EXPECT_EQ(json::Write(d),
            "{\"t\":\"a\xEF\xBF\xBD"
            "b\"}");
}

// The writer copies valid text in runs and escapes the rest itself; what it writes must be what the
// JSON library writes for the same document, byte for byte, wherever the byte that needs escaping
// falls in an eight-byte word.
TEST(JsonWrite, WritesWhatTheLibraryWrites) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  const std::pair<const char*, json::TDocument> cases[] = {
      {"every control character", json::TDocument(controls)},
      {"quotes, backslashes, DEL, slash", json::TDocument("\"\\\x7F/\"\\"s)},
      {"Thai and four-byte characters", json::TDocument("ผู้ป่วยมีไข้ 😀 ไอ เจ็บคอ 3 วัน; T 38.2 °C")},
      {"broken UTF-8 among escapes", json::TDocument("a\n\xFF\xC0\xAF\"\xED\xA0\x80 \xE0\xB8"s)},
      {"a key to escape and a broken key", json::TDocument::object({{"k\"\n", 1}, {"\xFFx", "v"}})},
      {"numbers", json::TDocument::array({0, -1, 42, std::numeric_limits<std::int64_t>::min(),
                                          std::numeric_limits<std::uint64_t>::max(), 0.5, -1e300, 3.0})},
      {"empty and nested containers",
       json::TDocument::object(
           {{"a", json::TDocument::array()},
            {"o", json::TDocument::object()},
            {"n", nullptr},
            {"t", true},
            {"f", false},
            {"deep", json::TDocument::array({json::TDocument::array({json::TDocument::object({{"x", "y"}})})})}})},
  };
  for (const auto& [name, doc] : cases)
    EXPECT_EQ(json::Write(doc), doc.dump(-1, ' ', false, json::TDocument::error_handler_t::replace)) << name;

  // One byte to escape at every offset of a long run of plain text, ASCII and Thai.
  for (const std::string& filler : {"abcdefghijklmnopqrstuvwxyz0123456789"s, "กขคงจฉชซฌญฎฏฐฑฒณ"s})
    for (const char special : {'"', '\\', '\n', '\x01', '\x1F'})
      for (std::size_t at = 0; at <= 24; ++at) {
        std::string text = filler;
        text.insert(at, 1, special);
        const json::TDocument doc(text);
        // (inside a Thai character the text is broken UTF-8, which both write as U+FFFD)
        EXPECT_EQ(json::Write(doc), doc.dump(-1, ' ', false, json::TDocument::error_handler_t::replace))
            << int(special) << " at " << at;
      }
}

TEST(JsonWrite, WriteToAppends) {
  std::string line = "doc:";
  json::WriteTo(line, json::TDocument::array({json::TDocument::object({{"cc", "ไข้"}})}));
  EXPECT_EQ(line, R"(doc:[{"cc":"ไข้"}])");
}

// A part known to hold valid UTF-8 is written as it is, without being checked again; the rest of the
// document is still checked.
TEST(JsonWrite, AValidPartIsWrittenAsItIsAndTheRestIsStillChecked) {
  json::TDocument doc = json::TDocument::object();
  doc["token"] = "a\xE0";
  doc["clientResponse"] = json::TDocument::object({{"summary", json::TDocument::array({"ไข้ \"สูง\"\n"})}});
  EXPECT_EQ(json::Write(doc, &doc["clientResponse"]), json::Write(doc));
  EXPECT_EQ(json::Write(doc, &doc["clientResponse"]),
            "{\"token\":\"a\xEF\xBF\xBD\",\"clientResponse\":{\"summary\":[\"ไข้ \\\"สูง\\\"\\n\"]}}");
}

// The head of a document as a log line keeps it: the written text's first bytes, cut at a character
// boundary, and whether anything was left out.
TEST(JsonWrite, WriteHeadToKeepsTheFirstBytesOfTheWrittenText) {
  const json::TDocument doc = json::TDocument::array(
      {json::TDocument::object({{"cc", "ไข้ \"สูง\""}}), json::TDocument::object({{"n", 12}}), nullptr, true});
  const std::string whole = "doc:" + json::Write(doc);
  for (std::size_t max = 0; max <= whole.size() + 2; ++max) {
    std::string line = "doc:";
    const bool cut = json::WriteHeadTo(line, doc, max);
    SCOPED_TRACE(max);
    EXPECT_EQ(cut, max < whole.size() - 4);
    EXPECT_LE(line.size(), 4 + max);
    EXPECT_GE(line.size() + 3, std::min(4 + max, whole.size())) << "a character is at most 3 bytes here";
    EXPECT_EQ(whole.substr(0, line.size()), line);
  }
}

TEST(JsonWrite, WriteHeadToOfAHugeTextWritesNoMoreThanItKeeps) {
  const json::TDocument doc = json::TDocument::array({json::TDocument::object({{"cc", std::string(32u << 20, 'a')}})});
  std::string line;
  EXPECT_TRUE(json::WriteHeadTo(line, doc, 100));
  EXPECT_EQ(line, R"([{"cc":")" + std::string(92, 'a'));
  EXPECT_LT(line.capacity(), 1u << 20);
}

struct TValidityCase {
  const char* Name;
  std::string Text;
  bool Valid;
};

class JsonValidity : public ::testing::TestWithParam<TValidityCase> {};

TEST_P(JsonValidity, ParseAgreesWithTheValidityTest) {
  EXPECT_EQ(json::IsValid(GetParam().Text), GetParam().Valid);
  EXPECT_EQ(json::Parse(GetParam().Text).has_value(), GetParam().Valid);
}

std::string Nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// An array holding count - 1 further values: count values in all.
std::string ArrayOfValues(std::size_t count, const std::string& item) {
  std::string text = "[";
  for (std::size_t i = 1; i < count; ++i) text += (i > 1 ? "," : "") + item;
  return text + "]";
}

// An object of count members with distinct names: count + 1 values.
std::string WideObject(std::size_t count) {
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return text + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonValidity,
    ::testing::Values(
        TValidityCase{"Empty", "", false}, TValidityCase{"Blanks", "  \n", false},
        TValidityCase{"Object", R"({"a":1})", true}, TValidityCase{"Array", "[1,2]", true},
        TValidityCase{"BareString", R"("x")", true}, TValidityCase{"Number", "12", true},
        TValidityCase{"Null", "null", true}, TValidityCase{"BlanksAround", " \r\n{} \n", true},
        TValidityCase{"TwoValues", "{}{}", false}, TValidityCase{"TrailingGarbage", "{} x", false},
        TValidityCase{"Truncated", R"({"a":)", false},
        TValidityCase{"HtmlPage", "<html><body>502 Bad Gateway</body></html>", false},
        TValidityCase{"TransportError", "Couldn't connect to server", false},
        TValidityCase{"BrokenUtf8InString", "{\"a\":\"\xC3\x28\"}", false},
        TValidityCase{"ThaiInString", R"({"a":"สวัสดี"})", true},
        TValidityCase{"AtDepthLimit", Nested(json::MaxDepth), true},
        TValidityCase{"PastDepthLimit", Nested(json::MaxDepth + 1), false},
        TValidityCase{"VeryDeep", Nested(200000), false},
        TValidityCase{"OpenBracketsOnly", std::string(1000000, '['), false},
        TValidityCase{"BracketsInsideStringsDoNotCount", "[\"" + std::string(5000, '[') + "\"]", true},
        // Nothing but blanks may follow the value; a NUL byte is never part of JSON text.
        TValidityCase{"BlanksAfter", "{} \t\r\n", true}, TValidityCase{"NulAfterObject", "{\"a\":1}\0"s, false},
        TValidityCase{"NulAndGarbageAfterObject", "{\"a\":1}\0garbage"s, false},
        TValidityCase{"NumberThenNul", "123\0"s, false}, TValidityCase{"NulBeforeValue", "\0{}"s, false},
        TValidityCase{"NulBetweenTokens", "{\"a\":\0 1}"s, false}, TValidityCase{"RawNulInString", "\"a\0b\""s, false},
        TValidityCase{"EscapedNulInString", R"("a\u0000b")", true},
        TValidityCase{"CommaAfterValue", R"({"a":1},)", false}, TValidityCase{"BracketAfterBlanks", "{}  \n]", false},
        TValidityCase{"SecondValueAfterBlanks", "[1] [2]", false},
        // Duplicate names are allowed (the first one is read, see JsonDuplicateNames).
        TValidityCase{"DuplicateNames", R"({"a":1,"a":2,"A":3})", true}),
    [](const auto& info) { return std::string(info.param.Name); });

// Width: every value counts, whatever holds it. The texts are megabytes, so each is made only by
// the case that reads it.
struct TWidthCase {
  const char* Name;
  std::string (*Make)();
  bool Valid;
};

class JsonWidth : public ::testing::TestWithParam<TWidthCase> {};

TEST_P(JsonWidth, ParseAgreesWithTheValidityTest) {
  const std::string text = GetParam().Make();
  EXPECT_EQ(json::IsValid(text), GetParam().Valid);
  EXPECT_EQ(json::Parse(text).has_value(), GetParam().Valid);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonWidth,
    ::testing::Values(
        TWidthCase{"ValuesAtTheCap", [] { return ArrayOfValues(json::MaxValues, "0"); }, true},
        TWidthCase{"ValuesPastTheCap", [] { return ArrayOfValues(json::MaxValues + 1, "0"); }, false},
        TWidthCase{"EmptyObjectsPastTheCap", [] { return ArrayOfValues(json::MaxValues + 1, "{}"); }, false},
        TWidthCase{"MembersPastTheCap", [] { return WideObject(json::MaxValues); }, false},
        // Half a million members: the reader would take minutes if each member looked
        // through the ones before it.
        TWidthCase{"WideObject", [] { return WideObject(json::MaxValues / 2); }, true},
        TWidthCase{"WideArrayOfEmptyObjects", [] { return ArrayOfValues(json::MaxValues / 2, "{}"); }, true}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(JsonLimits, DocumentLargerThanTheCapIsInvalid) {
  // Refused on its size alone, before any parsing.
  const std::string overCap = "\"" + std::string(json::MaxDocumentBytes - 1, 'a') + "\"";
  EXPECT_FALSE(json::IsValid(overCap));
  EXPECT_FALSE(json::Parse(overCap).has_value());
  const std::string large = "\"" + std::string(1u << 20, 'a') + "\"";
  EXPECT_TRUE(json::IsValid(large));
}

TEST(JsonLimits, LimitsGivenByTheCaller) {
  const std::string text = R"({"a":[1,2,3]})";
  struct {
    const char* Name;
    json::TLimits Limits;
    bool Valid;
  } const cases[] = {
      {"Defaults", {}, true},
      {"SizeAtTheCap", {.MaxBytes = text.size()}, true},
      {"SizeOverTheCap", {.MaxBytes = text.size() - 1}, false},
      {"DepthAtTheCap", {.MaxDepth = 2}, true},
      {"DepthOverTheCap", {.MaxDepth = 1}, false},
      {"ValuesAtTheCap", {.MaxValues = 5}, true},
      {"ValuesOverTheCap", {.MaxValues = 4}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::IsValid(text, c.Limits), c.Valid) << c.Name;
    EXPECT_EQ(json::Parse(text, c.Limits).has_value(), c.Valid) << c.Name;
  }
}

TEST(JsonLimits, WideObjectKeepsEveryMemberInOrder) {
  const auto doc = json::Parse(WideObject(100000));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Count(), 100000u);
  EXPECT_EQ(doc->Value().begin().key(), "k0");
  EXPECT_EQ((*doc)["K99999"].AsText(), "0");
}

TEST(JsonLimits, DocumentAtTheDepthLimitCanBeWrittenAndCopied) {
  auto node = json::Parse(Nested(json::MaxDepth));
  ASSERT_TRUE(node);
  const json::TDocument copy = node->Value();
  EXPECT_EQ(json::Write(copy), Nested(json::MaxDepth));
}

TEST(JsonRead, FieldNamesIgnoreLetterCaseAndMissingFieldsReadAsNull) {
  auto doc = json::Parse(R"({"Status":"OK","RESULT":{"txnId":"T1"},"status2":null})");
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->Has("status"));
  EXPECT_TRUE(doc->Has("STATUS"));
  EXPECT_EQ((*doc)["status"].AsText(), "OK");
  EXPECT_EQ((*doc)["result"]["TXNID"].AsText(), "T1");
  EXPECT_FALSE(doc->Has("missing"));
  EXPECT_TRUE((*doc)["missing"].IsNull());
  EXPECT_EQ((*doc)["missing"]["deeper"][3].AsText(), "");
  EXPECT_TRUE(doc->Has("status2"));         // present, though null
  EXPECT_FALSE((*doc)["status"].Has("x"));  // not an object
}

// Of two members named alike, exactly or but for letter case, the first one in the text is read.
struct TDuplicateCase {
  const char* Name;
  std::string Text;
  std::string Read;  // what doc["status"] (or doc["result"]["txnID"]) reads
};

class JsonDuplicateNames : public ::testing::TestWithParam<TDuplicateCase> {};

TEST_P(JsonDuplicateNames, FirstMemberWins) {
  const auto doc = json::Parse(GetParam().Text);
  ASSERT_TRUE(doc);
  const json::TNode read = doc->Has("status") ? (*doc)["status"] : (*doc)["result"]["txnID"];
  EXPECT_EQ(read.AsText(), GetParam().Read);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonDuplicateNames,
    ::testing::Values(TDuplicateCase{"Exact", R"({"status":"first","status":"second"})", "first"},
                      TDuplicateCase{"LetterCase", R"({"status":"first","STATUS":"second"})", "first"},
                      TDuplicateCase{"LetterCaseFirstUpper", R"({"Status":"first","status":"second"})", "first"},
                      TDuplicateCase{"EscapedName", R"({"st\u0061tus":"first","status":"second"})", "first"},
                      TDuplicateCase{"ThreeTimes", R"({"status":"OK","status":"bad","status":"worse"})", "OK"},
                      TDuplicateCase{"NullFirst", R"({"status":null,"status":"OK"})", ""},
                      TDuplicateCase{"Nested", R"({"result":{"txnID":"T1","txnid":"T2","txnID":"T3"}})", "T1"},
                      TDuplicateCase{"ObjectThenText", R"({"result":{"txnID":"T1"},"result":"x"})", "T1"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(JsonRead, DuplicateMembersAreKeptAndWrittenAsReceived) {
  const auto doc = json::Parse(R"({"a":1,"a":2,"A":3})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Count(), 3u);
  EXPECT_EQ(doc->First().AsText(), "1");
  EXPECT_EQ(doc->AsText(), R"({"a":1,"a":2,"A":3})");
}

TEST(JsonRead, EveryValueReadsAsText) {
  auto doc = json::Parse(R"({"s":"x\"y","n":null,"t":true,"f":false,"i":-12,"d":1.5,"a":[1,"b"],"o":{"k":"v"}})");
  ASSERT_TRUE(doc);
  const std::pair<const char*, const char*> expected[] = {
      {"s", "x\"y"}, {"n", ""},           {"t", "true"},         {"f", "false"}, {"i", "-12"},
      {"d", "1.5"},  {"a", R"([1,"b"])"}, {"o", R"({"k":"v"})"}, {"none", ""}};
  for (auto [field, text] : expected) EXPECT_EQ((*doc)[field].AsText(), text) << field;
  EXPECT_EQ(json::Parse("[1,2]")->AsText(), "[1,2]");
}

TEST(JsonRead, ArraysByPositionAndFirstValue) {
  auto doc = json::Parse(R"([{"cc":"a","x":"b"},["c","d"],"e",{}])");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Count(), 4u);
  EXPECT_EQ((*doc)[std::size_t{0}].First().AsText(), "a");
  EXPECT_EQ((*doc)[1].First().AsText(), "c");
  EXPECT_TRUE((*doc)[2].First().IsNull());
  EXPECT_TRUE((*doc)[3].First().IsNull());
  EXPECT_TRUE((*doc)[4].IsNull());  // past the end
}

TEST(JsonRead, NodeOutlivesTheParsedDocumentItCameFrom) {
  json::TNode inner;
  {
    auto doc = json::Parse(R"({"result":{"txnID":"T9"}})");
    inner = (*doc)["result"];
  }
  EXPECT_EQ(inner["txnID"].AsText(), "T9");
}

}  // namespace
