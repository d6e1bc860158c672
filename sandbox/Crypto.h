// The few pieces of cryptography the sandbox needs: random tokens and identifiers, digests of
// secrets, and a comparison of secrets that takes the same time wherever they differ.
#pragma once

#include <string>
#include <string_view>

namespace sandbox {

// A random token of `length` capital letters (G to Z without H, I and O), about 4.1 bits each.
std::string randomToken(std::size_t length = 48);

// A random UUID (version 4), lower-case.
std::string randomUuid();

// SHA-256 as lower-case hex: tokens are kept only in this form.
std::string sha256Hex(std::string_view data);

// Compares secrets in time that does not depend on where they differ.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace sandbox
