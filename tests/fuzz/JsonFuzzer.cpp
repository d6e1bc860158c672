// The JSON reader on any bytes: the validity test and the parser agree, under the default limits
// and under tight ones; whatever is read can be written, as the library itself writes it, and the
// written text reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/json/Json.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

// Reads a node the ways the module does, at every level; each member is visited once, through the
// lookup by its name where that lookup finds it (of two alike names, the first).
void Walk(const json::TNode& node, std::size_t depth) {
  FUZZ_CHECK(depth <= json::MaxDepth);
  (void)node.AsText();
  (void)node["status"].AsText();
  (void)node.Has("STATUS");
  (void)node.First();
  if (node.IsArray())
    for (std::size_t i = 0; i < node.Count(); ++i) Walk(node[i], depth + 1);
  if (node.IsObject())
    for (const auto& [name, member] : node.Value().items()) {
      FUZZ_CHECK(node.Has(name));
      const json::TNode found = node[name];
      if (&found.Value() == &member) Walk(found, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const json::TLimits& limits :
       {json::TLimits{}, json::TLimits{.MaxBytes = 4096, .MaxDepth = 8, .MaxValues = 64}}) {
    const bool valid = json::IsValid(text, limits);
    const auto doc = json::Parse(text, limits);
    FUZZ_CHECK(valid == doc.has_value());
    if (!doc) continue;
    FUZZ_CHECK(text.find('\0') == std::string_view::npos);
    Walk(*doc, 0);
    const std::string written = json::Write(doc->Value());
    FUZZ_CHECK(written == doc->Value().dump(-1, ' ', false, json::TDocument::error_handler_t::replace));
    const auto again = json::Parse(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(json::Write(again->Value()) == written);
  }
  // Any bytes as one string value: the writer's escapes and its handling of broken UTF-8 are the
  // library's.
  const json::TDocument raw{std::string(text)};
  FUZZ_CHECK(json::Write(raw) == raw.dump(-1, ' ', false, json::TDocument::error_handler_t::replace));
  return 0;
}
