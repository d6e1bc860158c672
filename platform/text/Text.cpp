/*
 * Converts text between UTF-8 and code page 874, and checks and mends UTF-8. Decoding first runs a
 * fast validity scan; only text that fails it goes through the slower reader, which turns each
 * broken sequence into U+FFFD. The scan and the reader each hold their own copy of the permitted
 * byte ranges, and the two must agree. The system code page is the one piece of changeable shared
 * state, and the conversions do not read it: they take the page from their argument or from the
 * raw string.
 */
#include "platform/text/Text.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace text {

namespace {

std::atomic<int> systemCodePage{CodePageUtf8};

constexpr char32_t Replacement = 0xFFFD;

// Windows code page 874: bytes 0x80..0xFF to Unicode; 0 marks a byte the code page leaves undefined.
constexpr std::array<char32_t, 128> Cp874High = [] {
  // Starts as all zeros, so every byte not assigned below counts as undefined.
  std::array<char32_t, 128> t{};
  t[0x80 - 0x80] = 0x20AC;
  t[0x85 - 0x80] = 0x2026;
  constexpr char32_t quotes[] = {0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014};
  for (int i = 0; i < 7; ++i) t[0x91 - 0x80 + i] = quotes[i];
  t[0xA0 - 0x80] = 0x00A0;
  // The Thai letters lie in two unbroken runs, 0xA1..0xDA to U+0E01..U+0E3A and 0xDF..0xFB to
  // U+0E3F..U+0E5B. ToCp874 reverses the same two runs by arithmetic.
  for (int b = 0xA1; b <= 0xDA; ++b) t[b - 0x80] = 0x0E01 + (b - 0xA1);
  for (int b = 0xDF; b <= 0xFB; ++b) t[b - 0x80] = 0x0E3F + (b - 0xDF);
  return t;
}();

// The caller must pass a valid code point, as nothing is checked here. U+0E01 takes the three-byte
// branch and becomes E0 B8 81.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Reads one code point at pos and moves past it. A broken sequence reads as U+FFFD and consumes
// its longest valid beginning (at least one byte), as Unicode recommends.
char32_t NextCodePoint(std::string_view s, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Needs pos to be inside the text; the callers' loops see to that.
  const unsigned char lead = byte(pos++);
  if (lead < 0x80) return lead;
  int length;
  char32_t c;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return Replacement;
  }
  for (int i = 1; i < length; ++i) {
    if (pos >= s.size()) return Replacement;
    const unsigned char b = byte(pos);
    // The offending byte is not consumed, so it is read next as a lead of its own: E0 B8 41 gives
    // one U+FFFD and then "A".
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return Replacement;
    c = (c << 6) | (b & 0x3F);
    ++pos;
  }
  return c;
}

char ToCp874(char32_t c) {
  if (c < 0x80) return static_cast<char>(c);
  if (c >= 0x0E01 && c <= 0x0E3A) return static_cast<char>(0xA1 + (c - 0x0E01));
  if (c >= 0x0E3F && c <= 0x0E5B) return static_cast<char>(0xDF + (c - 0x0E3F));
  // Finds the euro sign, the quotes and the other single entries. The table's zeros cannot match,
  // because every c below 0x80 has already returned.
  for (std::size_t i = 0; i < Cp874High.size(); ++i)
    if (Cp874High[i] == c) return static_cast<char>(0x80 + i);
  return '?';
}

void RequireSupported(int codePage) {
  if (!IsSupportedCodePage(codePage))
    throw std::invalid_argument("Unsupported code page " + std::to_string(codePage) + " (supported: 65001, 874)");
}

}  // namespace

int SystemCodePage() { return systemCodePage.load(); }

void SetSystemCodePage(int codePage) {
  RequireSupported(codePage);
  systemCodePage.store(codePage);
}

bool IsSupportedCodePage(int codePage) { return codePage == CodePageUtf8 || codePage == CodePageThai; }

TRawByteString ToAnsi(std::string_view utf8, int codePage) {
  RequireSupported(codePage);
  // Even with UTF-8 on both sides the text is decoded, so broken sequences are mended on the way.
  if (codePage == CodePageUtf8) return {DecodeUtf8(utf8), codePage};
  std::string bytes;
  // Enough for the whole result: each code point takes at least one byte of UTF-8 and gives
  // exactly one here.
  bytes.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) bytes += ToCp874(NextCodePoint(utf8, pos));
  return {std::move(bytes), codePage};
}

std::string ToUnicode(const TRawByteString& raw) {
  RequireSupported(raw.CodePage);
  if (raw.CodePage == CodePageUtf8) return DecodeUtf8(raw.Bytes);
  std::string out;
  // Three bytes per input byte is the most needed, since the table's code points and U+FFFD are
  // all below 0x10000.
  out.reserve(raw.Bytes.size() * 3);
  for (unsigned char b : raw.Bytes) {
    if (b < 0x80) {  // ASCII as it is, NUL included, as on the UTF-8 path
      out += static_cast<char>(b);
      continue;
    }
    const char32_t c = Cp874High[b - 0x80];
    AppendUtf8(out, c ? c : Replacement);
  }
  return out;
}

namespace {

// What a byte allows when it begins a sequence: its length (0: it cannot begin one) and the range
// of the byte after it (no overlong forms, no surrogates, nothing above U+10FFFF).
struct TLead {
  unsigned char Length = 0, Low = 0x80, High = 0xBF;
};

// Bytes that cannot begin a sequence keep Length 0: the continuation bytes 0x80..0xBF, then 0xC0,
// 0xC1 and 0xF5..0xFF.
constexpr std::array<TLead, 256> Leads = [] {
  std::array<TLead, 256> t{};
  for (int b = 0; b < 0x80; ++b) t[b].Length = 1;
  for (int b = 0xC2; b <= 0xDF; ++b) t[b].Length = 2;
  for (int b = 0xE0; b <= 0xEF; ++b) t[b].Length = 3;
  for (int b = 0xF0; b <= 0xF4; ++b) t[b].Length = 4;
  t[0xE0].Low = 0xA0;
  t[0xED].High = 0x9F;
  t[0xF0].Low = 0x90;
  t[0xF4].High = 0x8F;
  return t;
}();

}  // namespace

// Gives the position where the first broken or cut-off sequence begins, or the full size when
// there is none. For "ab" followed by a lone E0 it gives 2.
std::size_t ValidUtf8Length(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = p[i];
    if (lead < 0x80) {
      ++i;
      // A run of ASCII eight bytes at a time.
      for (std::uint64_t word; i + 8 <= n; i += 8) {
        // Copied because the address may not be aligned for a 64-bit read.
        std::memcpy(&word, p + i, 8);
        // A set top bit means some byte of the eight is not ASCII. The word is then left
        // unconsumed, and the outer loop walks up to that byte.
        if (word & 0x8080808080808080u) break;
      }
      continue;
    }
    const TLead& t = Leads[lead];
    // The length is compared with the end before any following byte is read, which keeps the reads
    // below inside the text.
    if (t.Length == 0 || i + t.Length > n || p[i + 1] < t.Low || p[i + 1] > t.High) return i;
    if (t.Length >= 3 && (p[i + 2] & 0xC0) != 0x80) return i;
    if (t.Length == 4 && (p[i + 3] & 0xC0) != 0x80) return i;
    i += t.Length;
  }
  return n;
}

// Valid text is moved out without a copy; only text that needs mending is built anew.
std::string DecodeUtf8(std::string&& bytes) {
  if (ValidUtf8Length(bytes) == bytes.size()) return std::move(bytes);
  return DecodeUtf8(std::string_view(bytes));
}

std::string DecodeUtf8(std::string_view bytes) {
  if (ValidUtf8Length(bytes) == bytes.size()) return std::string(bytes);  // nothing to mend
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t start = pos;
    const char32_t c = NextCodePoint(bytes, pos);
    // A U+FFFD that was really in the text is copied like any other valid sequence. Mending can
    // lengthen the text: a lone byte FF becomes three bytes.
    if (c == Replacement && bytes.substr(start, pos - start) != "\xEF\xBF\xBD") AppendUtf8(out, Replacement);
    else out.append(bytes.substr(start, pos - start));
  }
  return out;
}

std::string_view Trim(std::string_view text) {
  // Counts NUL and all control characters up to the space as blank. Without the cast, bytes from
  // 0x80 up would be negative where char is signed, and UTF-8 letters at the ends would be cut
  // off.
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace text
