// 8-bit text in a code page, and its conversions to and from Unicode (held as UTF-8 std::string).
#pragma once

#include <string>
#include <string_view>

namespace text {

constexpr int CodePageUtf8 = 65001;
constexpr int CodePageThai = 874;  // the Thai Windows code page (TIS-620 plus its additions)

// Bytes together with the code page they are written in.
struct TRawByteString {
  std::string Bytes;
  int CodePage = CodePageUtf8;
  bool operator==(const TRawByteString&) const = default;
};

// The system's ANSI code page: UTF-8 unless a setting names another (see SetSystemCodePage).
int SystemCodePage();
// Throws std::invalid_argument for a code page this platform cannot convert.
void SetSystemCodePage(int codePage);
bool IsSupportedCodePage(int codePage);

// Unicode text to 8-bit text in a code page; characters the code page cannot hold become '?'.
TRawByteString ToAnsi(std::string_view utf8, int codePage = SystemCodePage());
// 8-bit text back to Unicode, by the code page it carries.
std::string ToUnicode(const TRawByteString& raw);
// Bytes taken as UTF-8 whatever they carry; broken sequences become U+FFFD.
std::string DecodeUtf8(std::string_view bytes);
// The same for bytes the caller is done with: valid UTF-8, the usual case, is handed back as it
// is, without a copy.
std::string DecodeUtf8(std::string&& bytes);
// The length of the longest beginning of the bytes that is valid UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF); a sequence cut off at the end is not counted.
std::size_t ValidUtf8Length(std::string_view bytes);

// The text without its leading and trailing characters U+0000 to U+0020. Works on the bytes, so
// no character above U+007F is ever removed.
std::string_view Trim(std::string_view text);

// The value of a hexadecimal digit of either case, or -1 for any other character.
constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace text
