// 8-bit text: the system code page, UTF-8 and the Thai code page 874.
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/text/Text.h"

namespace {

// Checks conversion between UTF-8 and 8-bit text in both supported code pages, the handling of
// malformed bytes, and trimming. The system code page is shared state that outlives a test, so the
// fixture sets it back to UTF-8 after each one. Tests that name no code page depend on that reset.
class TextTest : public ::testing::Test {
protected:
  void TearDown() override { text::SetSystemCodePage(text::CodePageUtf8); }
};

TEST_F(TextTest, SystemCodePageIsUtf8UnlessSet) {
  EXPECT_EQ(text::SystemCodePage(), text::CodePageUtf8);
  text::SetSystemCodePage(text::CodePageThai);
  EXPECT_EQ(text::SystemCodePage(), text::CodePageThai);
  EXPECT_THROW(text::SetSystemCodePage(1252), std::invalid_argument);
  // The rejected value must leave the earlier choice in force, so Thai is still expected here and
  // not UTF-8.
  EXPECT_EQ(text::SystemCodePage(), text::CodePageThai);
}

TEST_F(TextTest, Utf8LosesNothing) {
  const std::string s = "ก ข ๙ € “q” 😀 A";
  // No code page is given, so the system one applies, which is UTF-8 at the start of each test.
  const text::TRawByteString raw = text::ToAnsi(s);
  EXPECT_EQ(raw, (text::TRawByteString{s, text::CodePageUtf8}));
  EXPECT_EQ(text::ToUnicode(raw), s);
}

TEST_F(TextTest, ThaiCodePageRoundTripsThaiAndLosesTheRest) {
  const std::string thai = "สวัสดี ๑๒๓ ฿ ๛ … – “x” €";
  const text::TRawByteString raw = text::ToAnsi(thai, text::CodePageThai);
  EXPECT_EQ(raw.CodePage, text::CodePageThai);
  // Vowel signs above a consonant count as characters of their own: the first word alone takes six
  // bytes.
  EXPECT_EQ(raw.Bytes.size(), 24u);                           // one byte per character
  EXPECT_EQ(static_cast<unsigned char>(raw.Bytes[0]), 0xCA);  // ส
  EXPECT_EQ(text::ToUnicode(raw), thai);
  // One question mark stands for each lost character, not for each of its bytes: the emoji has
  // four bytes in UTF-8 and é has two.
  EXPECT_EQ(text::ToAnsi("a😀bé", text::CodePageThai).Bytes, "a?b?");
}

TEST_F(TextTest, UndefinedThaiCodePageBytesReadAsReplacementCharacter) {
  // The literal is split before the letter a because a hex escape takes in every hex digit that
  // follows, and a is one.
  EXPECT_EQ(text::ToUnicode({"\xDB\xFC"
                             "a",
                             text::CodePageThai}),
            "\xEF\xBF\xBD\xEF\xBF\xBD"
            "a");
}

TEST_F(TextTest, AsciiBytesPassUnchangedInBothCodePages) {
  std::string ascii;
  // Appending byte by byte keeps the NUL, at which a C string literal would end.
  for (int b = 0; b < 0x80; ++b) ascii += static_cast<char>(b);  // NUL and the control characters too
  for (int codePage : {text::CodePageUtf8, text::CodePageThai}) {
    const text::TRawByteString raw = text::ToAnsi(ascii, codePage);
    EXPECT_EQ(raw.Bytes, ascii) << codePage;
    EXPECT_EQ(text::ToUnicode(raw), ascii) << codePage;
  }
}

TEST_F(TextTest, DecodeUtf8ReplacesBrokenSequences) {
  const std::pair<std::string, std::string> cases[] = {
      {"ok ก", "ok ก"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
      {"\xE0\xB8", "\xEF\xBF\xBD"},                                              // cut short
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"abcdefghijklmnop\xFFqrstuvwxyz0123456",
       "abcdefghijklmnop\xEF\xBF\xBDqrstuvwxyz0123456"},           // in a long ASCII run
      {"0123456789abcde\xE0\xB8", "0123456789abcde\xEF\xBF\xBD"},  // cut short after eight-byte words
  };
  // A cut but so far valid start such as E0 B8 yields one replacement character. In ED A0 80 the
  // second byte can never follow the first, so each of the three bytes gets its own.
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(text::DecodeUtf8(in), out) << in;
    EXPECT_EQ(text::DecodeUtf8(std::string(in)), out) << in;  // bytes handed over
  }
}

TEST_F(TextTest, ValidUtf8LengthStopsAtTheFirstBrokenSequence) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"plain ASCII, longer than one word", 33},
      {"ผู้ป่วยมีไข้", 36},
      {"\xF0\x9F\x98\x80 emoji", 10},
      {"ab\xC0\xAF", 2},                         // overlong
      {"0123456789\xED\xA0\x80", 10},            // surrogate
      {"ก\xE0\xB8", 3},                          // cut off at the end
      {"0123456789abcdef\xF4\x90\x80\x80", 16},  // above U+10FFFF
      {"x\x80", 1},                              // a continuation byte alone
  };
  // Lengths are in bytes: the Thai row has 12 characters of three bytes each, hence 36, and the
  // emoji row is 4 plus 6.
  for (const auto& [in, length] : cases) EXPECT_EQ(text::ValidUtf8Length(in), length) << in;
}

TEST_F(TextTest, UnsupportedCodePageIsAClearError) {
  EXPECT_THROW(text::ToUnicode({"x", 1252}), std::invalid_argument);
  EXPECT_THROW(text::ToAnsi("x", 1252), std::invalid_argument);
}

TEST_F(TextTest, TrimRemovesControlCharactersAndBlanksOnly) {
  EXPECT_EQ(text::Trim(" \r\n\t OK \x01\x1F"), "OK");
  // Both leading bytes are above 0x20 only when read as unsigned. Compared as signed chars they
  // would look like control characters and be cut.
  EXPECT_EQ(text::Trim("\xC2\xA0OK"), "\xC2\xA0OK");  // U+00A0 is above U+0020
  EXPECT_EQ(text::Trim("   "), "");
  // The explicit length of 3 is needed, since without it the string would end at the first NUL and
  // be empty.
  EXPECT_EQ(text::Trim(std::string("\0-\0", 3)), "-");
}

}  // namespace
