// JSON documents: compact ordered writing, the validity test, limits, case-insensitive reading.
#include <gtest/gtest.h>

#include "platform/json/Json.h"

namespace {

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
  d["t"] = std::string("a\xFF" "b");
  EXPECT_EQ(json::Write(d), "{\"t\":\"a\xEF\xBF\xBD" "b\"}");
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

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonValidity,
    ::testing::Values(TValidityCase{"Empty", "", false}, TValidityCase{"Blanks", "  \n", false},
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
                      TValidityCase{"BracketsInsideStringsDoNotCount", "[\"" + std::string(5000, '[') + "\"]", true}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(JsonLimits, DocumentLargerThanTheCapIsInvalid) {
  // Refused on its size alone, before any parsing.
  const std::string overCap = "\"" + std::string(json::MaxDocumentBytes - 1, 'a') + "\"";
  EXPECT_FALSE(json::IsValid(overCap));
  EXPECT_FALSE(json::Parse(overCap).has_value());
  const std::string large = "\"" + std::string(1u << 20, 'a') + "\"";
  EXPECT_TRUE(json::IsValid(large));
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
  EXPECT_TRUE(doc->Has("status2"));  // present, though null
  EXPECT_FALSE((*doc)["status"].Has("x"));  // not an object
}

TEST(JsonRead, FirstMatchInDocumentOrderWins) {
  auto doc = json::Parse(R"({"status":"first","STATUS":"second"})");
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["Status"].AsText(), "first");
}

TEST(JsonRead, EveryValueReadsAsText) {
  auto doc = json::Parse(R"({"s":"x\"y","n":null,"t":true,"f":false,"i":-12,"d":1.5,"a":[1,"b"],"o":{"k":"v"}})");
  ASSERT_TRUE(doc);
  const std::pair<const char*, const char*> expected[] = {{"s", "x\"y"},     {"n", ""},           {"t", "true"},
                                                          {"f", "false"},    {"i", "-12"},        {"d", "1.5"},
                                                          {"a", R"([1,"b"])"}, {"o", R"({"k":"v"})"}, {"none", ""}};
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
