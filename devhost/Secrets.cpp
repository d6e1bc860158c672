#include "devhost/Secrets.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace devhost {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool SecretName(std::string_view name) {
  const std::string n = Lower(name);
  for (std::string_view word : {"token", "password", "secret", "key", "authorization"})
    if (n.find(word) != std::string::npos) return true;
  return false;
}

void Mask(nlohmann::ordered_json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (SecretName(it.key()) && !it.value().is_structured()) {
        const bool empty = it.value().is_string() && it.value().get_ref<const std::string&>().empty();
        if (!empty) it.value() = std::string(SecretMask);  // an empty one stays visibly empty
      } else {
        Mask(it.value());
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) Mask(element);
  }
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
    if (const auto space = value.find(' '); space != std::string_view::npos) masked += std::string(value.substr(0, space + 1));
  return masked + std::string(SecretMask);
}

std::string MaskJsonSecrets(std::string_view text) {
  if (text.empty()) return {};
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text, nullptr, false);
  if (doc.is_discarded()) return "(" + std::to_string(text.size()) + " bytes, not JSON)";
  Mask(doc);
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace devhost
