// The 8-bit text conversions on any bytes: what comes out as Unicode is valid UTF-8, ASCII passes
// unchanged, and Thai code page text converts back to the same bytes wherever the code page
// defines them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/text/Text.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

// The longest valid UTF-8 beginning of s, decoded the plain way (code point by code point, then
// checked for overlong forms, surrogates and the upper bound): the library's own check is fast and
// is what the decoder relies on, so it is held against this one.
std::size_t ReferenceValidLength(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    const std::size_t length = lead < 0x80           ? 1
                               : (lead >> 5) == 0x6  ? 2
                               : (lead >> 4) == 0xE  ? 3
                               : (lead >> 3) == 0x1E ? 4
                                                     : 0;
    if (length == 0 || i + length > s.size()) return i;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return i;
      c = (c << 6) | (b & 0x3F);
    }
    constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[length] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return i;
    i += length;
  }
  return i;
}

bool IsUtf8(const std::string& s) { return ReferenceValidLength(s) == s.size(); }

bool DefinedInThai(unsigned char byte) {
  return byte < 0x80 ||
         text::ToUnicode({std::string(1, static_cast<char>(byte)), text::CodePageThai}) != "\xEF\xBF\xBD";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  FUZZ_CHECK(text::ValidUtf8Length(bytes) == ReferenceValidLength(bytes));
  const std::string decoded = text::DecodeUtf8(bytes);
  FUZZ_CHECK(IsUtf8(decoded));
  FUZZ_CHECK(text::DecodeUtf8(std::string(bytes)) == decoded);
  FUZZ_CHECK(text::ToAnsi(decoded, text::CodePageUtf8).Bytes == decoded);

  const std::string thai = text::ToUnicode({bytes, text::CodePageThai});
  FUZZ_CHECK(IsUtf8(thai));
  const std::string back = text::ToAnsi(thai, text::CodePageThai).Bytes;
  FUZZ_CHECK(back.size() == bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    FUZZ_CHECK(back[i] == (DefinedInThai(b) ? bytes[i] : '?'));
  }

  const std::string ansi = text::ToAnsi(bytes, text::CodePageThai).Bytes;  // any bytes, taken as UTF-8
  FUZZ_CHECK(ansi.size() <= bytes.size());

  const std::string_view trimmed = text::Trim(bytes);
  FUZZ_CHECK(trimmed.empty() ||
             (static_cast<unsigned char>(trimmed.front()) > 0x20 && static_cast<unsigned char>(trimmed.back()) > 0x20));
  return 0;
}
