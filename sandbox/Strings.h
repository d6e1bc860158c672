// Small text helpers the sandbox shares between its files.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>

namespace sandbox {

// ASCII lower case, for header names, schemes and content types.
inline std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace sandbox
