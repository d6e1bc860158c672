#include "Crypto.h"

#include "Error.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

namespace sandbox {
namespace {

std::string hex(const unsigned char* data, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0xf];
  }
  return out;
}

std::vector<unsigned char> randomBytes(std::size_t n) {
  std::vector<unsigned char> buf(n);
  if (RAND_bytes(buf.data(), static_cast<int>(n)) != 1) throw SandboxError("no random numbers available");
  return buf;
}

}  // namespace

std::string randomToken(std::size_t length) {
  // Capital letters that are no hexadecimal digit (and no H, I or O, so no "HTTP" or "JSON"): a
  // test can look for any four characters of a token in what was written without meeting ids,
  // digests or words by chance.
  static constexpr std::string_view kLetters = "GJKLMNPQRSTUVWXYZ";
  std::string token;
  while (token.size() < length)
    for (const unsigned char b : randomBytes(length))
      if (b < 255 && token.size() < length) token += kLetters[b % kLetters.size()];  // 255 = 15 * 17, no bias
  return token;
}

std::string randomUuid() {
  auto b = randomBytes(16);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const std::string h = hex(b.data(), b.size());
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    throw SandboxError("SHA-256 failed");
  return hex(digest, len);
}

bool sameSecret(std::string_view a, std::string_view b) {
  // Comparing digests keeps the time independent of the lengths too.
  const std::string da = sha256Hex(a), db = sha256Hex(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

}  // namespace sandbox
