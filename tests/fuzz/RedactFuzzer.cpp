// The redaction of logged, shown and raised texts, on any text: no error of its own; a remembered
// secret put anywhere into the text never shows, in any letter case, whether or not the cut of a
// bounded log line crosses it; and in any JSON document given a token field at every object, the
// token (never remembered) does not show either; what people are shown holds no NUL.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/json/Json.h"
#include "platform/redact/Redact.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

const std::string Secret = "Kx7Qm2Vt9Lw4Pz8R";  // a key from the settings
const std::string Token = "tok3nVq8Zr2Lw5Hy";   // a session token only an answer names

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool Shows(const std::string& text, const std::string& secret) {
  return Lower(text).find(Lower(secret)) != std::string::npos;
}

// Puts the token into every object, under the token field names written in several ways.
void AddTokens(json::TDocument& value, std::size_t& n) {
  static const char* names[] = {"vornal_token", "VORNAL_TOKEN", "Access_Token", "access_token"};
  if (value.is_object()) {
    for (auto& [name, member] : value.items()) AddTokens(member, n);
    value[names[n++ % 4]] = Token;
  } else if (value.is_array()) {
    for (auto& element : value) AddTokens(element, n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool remembered = (redact::Remember(Secret), true);
  (void)remembered;
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)redact::Redact(text);
  (void)redact::Url(text);
  // What people are shown holds no NUL.
  const std::string shown = redact::ForDisplay(text);
  FUZZ_CHECK(shown.find('\0') == std::string::npos);
  if (Shows(text, Secret) || Shows(text, Token)) return 0;

  // The secret at a place the input chooses, and a log bound the input chooses.
  const std::size_t at = size ? data[0] % (size + 1) : 0;
  const std::string withSecret = text.substr(0, at) + Secret + text.substr(at);
  FUZZ_CHECK(!Shows(redact::Redact(withSecret), Secret));
  const std::size_t bound = size > 1 ? data[1] : 0;
  FUZZ_CHECK(!Shows(redact::ForLog(withSecret, bound), Secret));

  const auto doc = json::Parse(text);
  if (!doc || !doc->IsObject()) return 0;
  json::TDocument withTokens = doc->Value();
  std::size_t n = 0;
  AddTokens(withTokens, n);
  FUZZ_CHECK(!Shows(redact::Redact(json::Write(withTokens)), Token));
  return 0;
}
