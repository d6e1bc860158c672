#include "devhost/Secrets.h"

#include <algorithm>
#include <cctype>

#include "platform/redact/Redact.h"
#include "platform/text/Text.h"

namespace devhost {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool SecretName(std::string_view name) {
  const std::string n = Lower(name);
  for (std::string_view word : {"token", "password", "secret", "key", "authorization"})
    if (n.find(word) != std::string::npos) return true;
  return false;
}

// Where the string literal that opens at `quote` ends (after its closing quote); the end of the
// text when it is not closed.
std::size_t StringEnd(std::string_view text, std::size_t quote) {
  for (std::size_t i = quote + 1; i < text.size(); ++i) {
    if (text[i] == '\\') ++i;
    else if (text[i] == '"') return i + 1;
  }
  return text.size();
}

// A field name as written, quotes and escapes taken off as far as its letters go: a \\u escape of
// an ASCII character is decoded, anything else kept as written.
std::string FieldName(std::string_view literal) {
  std::string_view inner = literal.substr(1);
  if (!inner.empty() && inner.back() == '"') inner.remove_suffix(1);
  std::string name;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner.substr(i, 2) == "\\u" && i + 6 <= inner.size()) {
      int code = 0;
      for (char c : inner.substr(i + 2, 4))
        code = code < 0 || text::HexDigit(c) < 0 ? -1 : code * 16 + text::HexDigit(c);
      if (code >= 0 && code < 0x80) {
        name += static_cast<char>(code);
        i += 5;
        continue;
      }
    }
    name += inner[i];
  }
  return name;
}

std::size_t SkipBlanks(std::string_view text, std::size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  return i;
}

// Where a value that is not an object or array ends: after its closing quote, or at the next
// comma, bracket or blank.
std::size_t ScalarEnd(std::string_view text, std::size_t start) {
  if (start < text.size() && text[start] == '"') return StringEnd(text, start);
  std::size_t i = start;
  while (i < text.size() && std::string_view(",}] \t\r\n").find(text[i]) == std::string_view::npos) ++i;
  return i;
}

}  // namespace

std::string MaskHeaderLine(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return line.empty() ? std::string() : std::string(SecretMask);
  const std::string_view name = line.substr(0, colon);
  if (!SecretName(name)) return std::string(line);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  std::string masked = std::string(name) + ": ";
  // "Key ...", "Bearer ...": the scheme stays readable.
  if (Lower(name) == "authorization")
    if (const auto space = value.find(' '); space != std::string_view::npos)
      masked += std::string(value.substr(0, space + 1));
  return masked + std::string(SecretMask);
}

std::string MaskJsonSecrets(std::string_view text) {
  if (text.empty()) return {};
  const std::size_t first = SkipBlanks(text, 0);
  if (first == text.size() || (text[first] != '{' && text[first] != '['))
    return "(" + std::to_string(text.size()) + " bytes, not JSON)";
  // One pass: each string literal followed by a colon is a field name; the value of a secret one
  // is replaced unless it is an object or array (whose fields are looked at in turn) or empty.
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = first; i < text.size();) {
    if (text[i] != '"') {
      ++i;
      continue;
    }
    const std::size_t end = StringEnd(text, i);
    const std::string_view literal = text.substr(i, end - i);
    i = end;
    const std::size_t colon = SkipBlanks(text, end);
    if (colon >= text.size() || text[colon] != ':' || !SecretName(FieldName(literal))) continue;
    const std::size_t value = SkipBlanks(text, colon + 1);
    if (value >= text.size() || text[value] == '{' || text[value] == '[') continue;
    const std::size_t valueEnd = ScalarEnd(text, value);
    if (text.substr(value, valueEnd - value) == "\"\"") {  // an empty one stays visibly empty
      i = valueEnd;
      continue;
    }
    out.append(text.substr(copied, value - copied));
    out += '"';
    out += SecretMask;
    out += '"';
    i = copied = valueEnd;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::string MaskJsonSecrets(std::string_view text, std::size_t maxBytes) {
  if (maxBytes == 0 || text.size() <= maxBytes) return MaskJsonSecrets(text);
  // The ending that gives the whole text's size and digest is kept out of the scan, so that a
  // secret value cut short cannot swallow it.
  const std::string kept = redact::Bounded(text, maxBytes);
  const std::size_t ending = kept.rfind(redact::BoundEnding);
  if (ending == std::string::npos) return MaskJsonSecrets(kept);
  return MaskJsonSecrets(std::string_view(kept).substr(0, ending)) + kept.substr(ending);
}

}  // namespace devhost
