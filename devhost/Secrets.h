// Keeping secrets out of what the host writes down: its log, its account of a run.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace devhost {

// What stands for a secret; it does not depend on the secret at all.
constexpr std::string_view SecretMask = "********";

// "Authorization: Key abc" -> "Authorization: Key ********"; the value of a header whose name
// speaks of a key, secret or token is masked whole. Other header lines stay as they are.
std::string MaskHeaderLine(std::string_view line);
// JSON text with the value of every field whose name speaks of a token, password, secret or key
// (any letter case, escaped or not, any depth) masked, in one scan that keeps every other byte as
// it is; text cut short (a bounded record) is masked as far as it goes. Text that is not even
// shaped like JSON (an object or array) is replaced by a note of its size, since nothing in it can
// be told apart.
std::string MaskJsonSecrets(std::string_view text);

// As MaskJsonSecrets, for a record that keeps large texts short: a text longer than maxBytes keeps
// its first part only, masked, and ends with the size and digest of the whole text. 0: no bound.
std::string MaskJsonSecrets(std::string_view text, std::size_t maxBytes);

}  // namespace devhost
