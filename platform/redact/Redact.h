// Redaction of secrets from every text that is logged, shown or raised, and bounded log lines.
// Both the module and the host use it: it lives in the shared platform library, so they share
// one set of known secrets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace redact {

// What stands in for a secret. It does not depend on the secret at all.
inline constexpr std::string_view Mark = "***";

// Values shorter than this are not looked for by value: they would mask ordinary text.
inline constexpr std::size_t MinSecretSize = 4;

// Secrets by value. Whoever learns one (a key from the settings, a token from a sign-in or an
// answer) remembers it here; the most recent ones are kept. Safe to call from any thread.
void Remember(std::string_view secret);
// Forgets every remembered value (the module's shut-down; tests).
void ForgetAll();

// The text with, replaced by Mark:
// - every occurrence of a remembered secret: in any letter case, as is, JSON-escaped (\u0041, \/)
//   or percent-encoded;
// - the value of every field named "vornal_token" or "access_token" (any letter case, escaped or
//   not; JSON "name": value, escaped JSON \"name\": \"value\", or name=value), also a value that
//   is not remembered; such a value is then masked wherever else it occurs in the same text;
// - the query and the fragment of every URL (scheme://...), which carry page tokens.
// Everything else is kept byte for byte. Linear in the size of the text.
std::string Redact(std::string_view text);

// Redact, for a person to read in a dialog or an alert: a NUL byte there would end the text for
// whatever draws it (a C string) or vanish, so it is shown as U+FFFD, as a byte that cannot be
// shown is elsewhere. Logs keep the byte.
std::string ForDisplay(std::string_view text);

// A URL without its query and fragment: "https://h/p?t=x" -> "https://h/p?***".
std::string Url(std::string_view url);

// A text kept whole up to maxBytes; a longer one keeps its first part (cut at a character
// boundary) and ends with " ...[xxh128 <hex of the whole text's XXH3-128>, <size> bytes]". 0: no
// bound.
std::string Bounded(std::string_view text, std::size_t maxBytes);
// How that ending begins, for whoever must tell it from the text before it.
inline constexpr std::string_view BoundEnding = " ...[xxh128 ";

// Redact, then bound: what a log line shows. Only the part that is kept is redacted, so a huge
// answer costs no more than its first part and one digest; a secret that crosses the cut is
// masked whole.
std::string ForLog(std::string_view text, std::size_t maxBytes);

// The token values written in a text (the values of its "vornal_token" and "access_token" fields,
// lower-case, at most a few), learned once from an answer: the bounded log lines of the answer and
// of what is made of it then read only the part they keep.
struct TTokens {
  std::vector<std::string> Values;
};
TTokens LearnTokens(std::string_view text);

// ForLog of a text whose token values were learned already (from it, or from the answer it was made
// of): the text is not read for token values again, only the part kept is read for secrets, and the
// whole text once for its digest. As strong as ForLog when `learned` comes from the text itself or
// from the text it was made of (whose token fields are those of the text).
std::string ForLog(std::string_view text, std::size_t maxBytes, const TTokens& learned);

// The default bound of a logged request or answer.
inline constexpr std::size_t DefaultLogBytes = 4096;

}  // namespace redact
