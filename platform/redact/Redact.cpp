#include "platform/redact/Redact.h"

#include "platform/text/Text.h"

// Header-only, so the digest needs no library on any platform.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

namespace redact {

namespace {

// Enough for the few secrets of a process and the tokens of the sessions it has seen.
constexpr std::size_t KeptSecrets = 64;
// Token values a single text may teach; a text that holds more masks the rest by field name only,
// so that a hostile answer of many token fields cannot make the scan quadratic.
constexpr std::size_t LearnedPerText = 16;
// Field names whose values are tokens wherever they appear.
constexpr std::array<std::string_view, 2> TokenNames = {"vornal_token", "access_token"};

// The remembered secrets as a redaction reads them, with what its scan needs of them: built anew
// when a secret is added or dropped, and shared, so that a redaction takes a reference to them
// instead of a copy.
struct TSecretSet {
  std::vector<std::string> Values;                       // lower-case
  std::array<std::vector<std::uint8_t>, 256> ByFirst{};  // indices into Values, by first byte
  std::array<bool, 256> Starts{};  // the bytes at which a value, a token name or a URL's parts can begin
};

std::mutex secretsMutex;
std::deque<std::string> secrets;              // lower-case, newest last
std::shared_ptr<const TSecretSet> secretSet;  // made on first use
void Rebuild();                               // secretSet from secrets; with secretsMutex held

static_assert(KeptSecrets <= 256, "ByFirst holds indices as bytes");

constexpr unsigned char Lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

std::string Lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(Lower(static_cast<unsigned char>(c)));
  return out;
}

int HexValue(std::string_view s, std::size_t at, std::size_t digits) {
  if (at + digits > s.size()) return -1;
  int v = 0;
  for (std::size_t k = 0; k < digits; ++k) {
    const int h = text::HexDigit(s[at + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Where one character of the pattern (lower-case) ends if it is found at i: as the byte itself in
// any letter case, as a JSON escape (\u0041, \/, \\, \") or percent-encoded (%41); npos if not.
std::size_t MatchChar(std::string_view s, std::size_t i, unsigned char p) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (Lower(b) == p) return i + 1;
  if (b == '\\' && i + 1 < s.size()) {
    const char e = s[i + 1];
    if (e == 'u') {
      const int v = HexValue(s, i + 2, 4);
      if (v >= 0 && v < 0x80 && Lower(static_cast<unsigned char>(v)) == p) return i + 6;
    } else if ((e == '/' || e == '\\' || e == '"') && static_cast<unsigned char>(e) == p) {
      return i + 2;
    }
  } else if (b == '%') {
    const int v = HexValue(s, i + 1, 2);
    if (v >= 0 && Lower(static_cast<unsigned char>(v)) == p) return i + 3;
  }
  return std::string_view::npos;
}

// Where the pattern ends if it is found at i, written in any of the ways MatchChar takes.
std::size_t Match(std::string_view s, std::size_t i, std::string_view pattern) {
  for (const char p : pattern) {
    if (i >= s.size()) return std::string_view::npos;
    i = MatchChar(s, i, static_cast<unsigned char>(p));
    if (i == std::string_view::npos) return i;
  }
  return i;
}

// The bytes at which a pattern can begin: its first character in either case, or an escape.
using TStarts = std::array<bool, 256>;

void AddStart(TStarts& starts, std::string_view pattern) {
  if (pattern.empty()) return;
  const auto c = static_cast<unsigned char>(pattern.front());
  starts[c] = true;
  if (c >= 'a' && c <= 'z') starts[c - ('a' - 'A')] = true;
  starts['\\'] = starts['%'] = true;
}

// The bytes at which a token name can begin.
const TStarts& NameStarts() {
  static const TStarts starts = [] {
    TStarts s{};
    for (const auto name : TokenNames) AddStart(s, name);
    return s;
  }();
  return starts;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::size_t SkipBlanks(std::string_view s, std::size_t i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
  return i;
}

// Past the closing quote of the string literal that starts at i (or the end of an unterminated one).
std::size_t StringEnd(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return i + 1;
  }
  return s.size();
}

// Past the closing \" of an escaped string literal (JSON text inside a JSON string) that starts at i.
std::size_t EscapedStringEnd(std::string_view s, std::size_t i) {
  for (i += 2; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) continue;
    if (s[i + 1] == '"') return i + 2;
    ++i;  // \\ and other escapes
  }
  return s.size();
}

// Past the bracketed object or array that starts at i.
std::size_t BracketEnd(std::string_view s, std::size_t i) {
  std::size_t depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      i = StringEnd(s, i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return i;
}

// Past a bare value (a number, a word, a query value).
std::size_t BareEnd(std::string_view s, std::size_t i) {
  while (i < s.size() && !IsBlank(s[i]) && std::string_view(",}]&#;\"\\").find(s[i]) == std::string_view::npos) ++i;
  return i;
}

// The value of a token field whose name was found at [i, nameEnd): where it starts and ends and
// what replaces it. Empty when the name is not followed by a value.
struct TTokenValue {
  std::size_t Begin = 0, End = 0;
  std::string_view Replacement;
  bool Found() const { return End > Begin; }
};

TTokenValue TokenValueAfter(std::string_view s, std::size_t nameEnd) {
  std::size_t k = nameEnd;
  if (k + 1 < s.size() && s[k] == '\\' && s[k + 1] == '"') k += 2;
  else if (k < s.size() && s[k] == '"') ++k;
  k = SkipBlanks(s, k);
  if (k >= s.size() || (s[k] != ':' && s[k] != '=')) return {};
  const bool json = s[k] == ':';
  const std::size_t v = SkipBlanks(s, k + 1);
  if (v >= s.size()) return {};
  if (s[v] == '"') return {v, StringEnd(s, v), "\"***\""};
  if (s[v] == '\\' && v + 1 < s.size() && s[v + 1] == '"') return {v, EscapedStringEnd(s, v), "\\\"***\\\""};
  if (s[v] == '{' || s[v] == '[') return {v, BracketEnd(s, v), "\"***\""};
  return {v, BareEnd(s, v), json ? "\"***\"" : "***"};
}

// A token name found at i: where it ends, or npos.
std::size_t TokenNameAt(std::string_view s, std::size_t i) {
  // Most candidates fail on their second byte; looking at it first keeps long texts cheap.
  if (i + 1 < s.size() && s[i] != '\\' && s[i] != '%' && s[i + 1] != '\\' && s[i + 1] != '%') {
    const auto next = Lower(static_cast<unsigned char>(s[i + 1]));
    if (std::none_of(TokenNames.begin(), TokenNames.end(), [&](std::string_view n) { return n[1] == next; }))
      return std::string_view::npos;
  }
  for (const auto name : TokenNames)
    if (const std::size_t end = Match(s, i, name); end != std::string_view::npos) return end;
  return std::string_view::npos;
}

// The text of a token value as it would be echoed elsewhere: a string's content, or the bare word.
std::string TokenText(std::string_view s, const TTokenValue& v) {
  std::string_view raw = s.substr(v.Begin, v.End - v.Begin);
  if (raw.starts_with("\\\"")) raw = raw.substr(2, raw.size() >= 4 ? raw.size() - 4 : 0);
  else if (raw.starts_with('"'))
    raw = raw.substr(1, raw.size() >= 2 && raw.ends_with('"') ? raw.size() - 2 : raw.size() - 1);
  else if (raw.starts_with('{') || raw.starts_with('[')) return {};
  // Escapes in the value itself are matched by MatchChar wherever the value is echoed; the
  // plain form is what is looked for.
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 5 < raw.size() && raw[i + 1] == 'u') {
      const int cp = HexValue(raw, i + 2, 4);
      if (cp >= 0 && cp < 0x80) {
        out += static_cast<char>(cp);
        i += 5;
        continue;
      }
    }
    if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
    out += raw[i];
  }
  return out;
}

// After "scheme:" at i (s[i] == ':'): whether "//" or the escaped "\/\/" follows.
bool IsUrlAt(std::string_view s, std::size_t i) {
  if (i == 0 || !((s[i - 1] >= 'a' && s[i - 1] <= 'z') || (s[i - 1] >= 'A' && s[i - 1] <= 'Z'))) return false;
  const std::string_view rest = s.substr(i + 1);
  return rest.starts_with("//") || rest.starts_with("\\/\\/");
}

// Where a URL written in a text ends: a blank or control byte, a quote, or a character that a
// URL never holds unencoded.
constexpr bool EndsUrl(unsigned char c) {
  switch (c) {
    case '"':
    case '\'':
    case '<':
    case '>':
    case '`':
    case '{':
    case '}':
    case '|':
    case '^': return true;
    default: return c <= 0x20 || c == 0x7f;
  }
}

// Past the last character of the URL that runs through i.
std::size_t UrlEnd(std::string_view s, std::size_t i) {
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (EndsUrl(c)) break;
    if (c == '\\' && !(i + 1 < s.size() && (s[i + 1] == '/' || s[i + 1] == 'u'))) break;
  }
  return i;
}

// Where a value may be found at s[i]: the first characters (lower-case) that it would begin with
// there, as the byte itself or as the escape or percent-encoding that starts at i (see MatchChar).
// Up to two; -1 for none.
std::array<int, 2> FirstChars(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int decoded = -1;
  if (b == '\\' && i + 1 < s.size()) {
    const char e = s[i + 1];
    if (e == 'u') {
      const int v = HexValue(s, i + 2, 4);
      if (v >= 0 && v < 0x80) decoded = Lower(static_cast<unsigned char>(v));
    } else if (e == '/' || e == '\\' || e == '"') {
      decoded = static_cast<unsigned char>(e);
    }
  } else if (b == '%') {
    const int v = HexValue(s, i + 1, 2);
    if (v >= 0) decoded = Lower(static_cast<unsigned char>(v));
  }
  const int plain = Lower(b);
  return {plain, decoded == plain ? -1 : decoded};
}

// Calls take(value) with each token value of the text long enough to be looked for (lower-case,
// as TokenText reads it), in order, while take returns true.
template <class F> void ForEachTokenValue(std::string_view s, F take) {
  const TStarts& names = NameStarts();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!names[static_cast<unsigned char>(s[i])]) continue;
    const std::size_t end = TokenNameAt(s, i);
    if (end == std::string_view::npos) continue;
    const TTokenValue v = TokenValueAfter(s, end);
    if (!v.Found()) continue;
    if (std::string text = Lowered(TokenText(s, v)); text.size() >= MinSecretSize && !take(std::move(text))) return;
    i = v.End - 1;
  }
}

class TRedactor {
public:
  explicit TRedactor(std::shared_ptr<const TSecretSet> set) : set_(std::move(set)), starts_(set_->Starts) {}

  // Token values written in this text are secrets of this text too.
  void LearnTokenValues(std::string_view s) {
    std::size_t learned = 0;
    ForEachTokenValue(s, [&](std::string text) {
      if (!Known(text)) Learn(std::move(text));
      return ++learned < LearnedPerText;
    });
  }
  // Values learned from another text (the one this text was made of).
  void Learn(const TTokens& tokens) {
    for (const auto& text : tokens.Values)
      if (!Known(text)) Learn(std::string(text));
  }

  // The text redacted as far as limit: what starts before it is replaced whole, even where it
  // runs past it.
  std::string Run(std::string_view s, std::size_t limit) const {
    limit = std::min(limit, s.size());
    std::string out;
    out.reserve(limit);
    std::size_t copied = 0, urlEnd = 0;
    auto replace = [&](std::size_t from, std::size_t to, std::string_view with) {
      out.append(s.substr(copied, from - copied));
      out.append(with);
      copied = to;
    };
    for (std::size_t i = 0; i < limit;) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (!starts_[c]) {
        ++i;
        continue;
      }
      if (c == ':' && i >= urlEnd && IsUrlAt(s, i)) urlEnd = UrlEnd(s, i);
      if ((c == '?' || c == '#') && i < urlEnd) {
        replace(i + 1, urlEnd, Mark);
        i = urlEnd;
        continue;
      }
      if (const std::size_t nameEnd = NameStarts()[c] ? TokenNameAt(s, i) : std::string_view::npos;
          nameEnd != std::string_view::npos) {
        if (const TTokenValue v = TokenValueAfter(s, nameEnd); v.Found()) {
          replace(v.Begin, v.End, v.Replacement);
          i = v.End;
          continue;
        }
      }
      if (const std::size_t end = LongestSecretAt(s, i); end != std::string_view::npos) {
        replace(i, end, Mark);
        i = end;
        continue;
      }
      ++i;
    }
    if (copied < limit) out.append(s.substr(copied, limit - copied));
    return out;
  }

private:
  bool Known(const std::string& text) const {
    return std::find(set_->Values.begin(), set_->Values.end(), text) != set_->Values.end() ||
           std::find(learned_.begin(), learned_.end(), text) != learned_.end();
  }
  void Learn(std::string text) {
    AddStart(starts_, text);
    learned_.push_back(std::move(text));
  }

  // Where the longest secret found at i ends, or npos. Only the remembered values that can begin
  // there are tried.
  std::size_t LongestSecretAt(std::string_view s, std::size_t i) const {
    std::size_t longest = std::string_view::npos;
    const auto tryValue = [&](std::string_view v) {
      if (const std::size_t end = Match(s, i, v); end != std::string_view::npos)
        longest = longest == std::string_view::npos ? end : std::max(longest, end);
    };
    for (const int first : FirstChars(s, i))
      if (first >= 0)
        for (const std::uint8_t k : set_->ByFirst[static_cast<unsigned char>(first)]) tryValue(set_->Values[k]);
    for (const auto& v : learned_) tryValue(v);
    return longest;
  }

  std::shared_ptr<const TSecretSet> set_;
  std::vector<std::string> learned_;  // lower-case, of this text only
  TStarts starts_{};
};

TRedactor WithSecrets() {
  std::shared_ptr<const TSecretSet> set;
  {
    std::lock_guard lock(secretsMutex);
    if (!secretSet) Rebuild();
    set = secretSet;
  }
  return TRedactor(std::move(set));
}

TRedactor ForText(std::string_view text) {
  TRedactor r = WithSecrets();
  r.LearnTokenValues(text);
  return r;
}

// XXH3's 128-bit digest, as its canonical bytes in hex: fast enough to take of a whole answer.
std::string DigestHex(std::string_view text) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits(text.data(), text.size()));
  static constexpr char Digits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char byte : canonical.digest) {
    hex += Digits[byte >> 4];
    hex += Digits[byte & 15];
  }
  return hex;
}

// The longest prefix of at most maxBytes that does not cut a UTF-8 character.
std::size_t HeadSize(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text.size();
  std::size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

std::string Ending(std::string_view text) {
  return std::string(BoundEnding) + DigestHex(text) + ", " + std::to_string(text.size()) + " bytes]";
}

}  // namespace

namespace {

void Rebuild() {
  auto set = std::make_shared<TSecretSet>();
  set->Values.assign(secrets.begin(), secrets.end());
  for (std::size_t k = 0; k < set->Values.size(); ++k) {
    set->ByFirst[static_cast<unsigned char>(set->Values[k].front())].push_back(static_cast<std::uint8_t>(k));
    AddStart(set->Starts, set->Values[k]);
  }
  for (const auto name : TokenNames) AddStart(set->Starts, name);
  set->Starts[':'] = set->Starts['?'] = set->Starts['#'] = true;
  secretSet = std::move(set);
}

}  // namespace

void Remember(std::string_view secret) {
  if (secret.size() < MinSecretSize) return;
  std::string lowered = Lowered(secret);
  std::lock_guard lock(secretsMutex);
  // The calls remember their key and token each time: one already known only becomes the newest.
  // It is looked for from the newest, where it mostly is.
  if (const auto it = std::find(secrets.rbegin(), secrets.rend(), lowered); it != secrets.rend()) {
    const auto at = std::prev(it.base());
    std::rotate(at, std::next(at), secrets.end());
    return;
  }
  secrets.push_back(std::move(lowered));
  if (secrets.size() > KeptSecrets) secrets.pop_front();
  Rebuild();
}

void ForgetAll() {
  std::lock_guard lock(secretsMutex);
  secrets.clear();
  Rebuild();
}

std::string Redact(std::string_view text) { return ForText(text).Run(text, text.size()); }

std::string ForDisplay(std::string_view text) {
  std::string shown = Redact(text);
  if (shown.find('\0') == std::string::npos) return shown;
  static constexpr std::string_view Replacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
  std::string out;
  out.reserve(shown.size() + 8);
  for (const char c : shown) {
    if (c == '\0') out += Replacement;
    else out += c;
  }
  return out;
}

std::string Url(std::string_view url) {
  const std::size_t cut = url.find_first_of("?#");
  if (cut == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, cut + 1)) + std::string(Mark);
}

std::string Bounded(std::string_view text, std::size_t maxBytes) {
  if (maxBytes == 0 || text.size() <= maxBytes) return std::string(text);
  return std::string(text.substr(0, HeadSize(text, maxBytes))) + Ending(text);
}

std::string ForLog(std::string_view text, std::size_t maxBytes) {
  if (maxBytes == 0 || text.size() <= maxBytes) return Redact(text);
  return ForText(text).Run(text, HeadSize(text, maxBytes)) + Ending(text);
}

TTokens LearnTokens(std::string_view text) {
  TTokens tokens;
  ForEachTokenValue(text, [&](std::string value) {
    if (std::find(tokens.Values.begin(), tokens.Values.end(), value) == tokens.Values.end())
      tokens.Values.push_back(std::move(value));
    return tokens.Values.size() < LearnedPerText;
  });
  return tokens;
}

std::string ForLog(std::string_view text, std::size_t maxBytes, const TTokens& learned) {
  const std::size_t kept = maxBytes == 0 ? text.size() : HeadSize(text, maxBytes);
  TRedactor r = WithSecrets();
  r.Learn(learned);  // the text's own token fields among them, so the text is not read for them again
  std::string line = r.Run(text, kept);
  return kept < text.size() ? line + Ending(text) : line;
}

}  // namespace redact
