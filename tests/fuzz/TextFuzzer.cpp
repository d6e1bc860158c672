// The 8-bit text conversions on any bytes: what comes out as Unicode is valid UTF-8, ASCII passes
// unchanged, and Thai code page text converts back to the same bytes wherever the code page
// defines them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/text/Text.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

bool IsUtf8(const std::string& s) { return text::DecodeUtf8(s) == s; }

bool DefinedInThai(unsigned char byte) {
  return byte < 0x80 || text::ToUnicode({std::string(1, static_cast<char>(byte)), text::CodePageThai}) != "\xEF\xBF\xBD";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  const std::string decoded = text::DecodeUtf8(bytes);
  FUZZ_CHECK(IsUtf8(decoded));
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
  FUZZ_CHECK(trimmed.empty() || (static_cast<unsigned char>(trimmed.front()) > 0x20 &&
                                 static_cast<unsigned char>(trimmed.back()) > 0x20));
  return 0;
}
