// The sections of a v2/summary answer, on any text, read by the summary window's own reader: a
// summary sent as a JSON string holding the items' text gives the same sections as the items
// themselves; no section holds a NUL; all four are read exactly when nothing is reported missing;
// and the four then make a summary document that can be written.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/Json.h"
#include "remote/Remote.h"
#include "summary/SummarySections.h"
#include "tests/fuzz/FuzzCheck.h"

namespace unit = VornalTalvoxSpeech2TextSummarizeFormUnit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const remote::TAnswer answer = remote::ReadAnswer(remote::SummaryEndpoint, text);

  // The same list sent as text; made before the reader moves the texts out of the answer.
  std::optional<remote::TAnswer> asString;
  if (const json::TNode summary = answer.Doc["summary"]; summary.IsArray()) {
    json::TDocument doc = json::TDocument::object();
    doc["status"] = "completed";
    doc["summary"] = json::Write(summary.Value());
    asString = remote::ReadAnswer(remote::SummaryEndpoint, json::Write(doc));
  }

  const unit::TSummarySections sections = unit::ReadSummarySections(remote::SummaryItems(answer));
  if (asString) FUZZ_CHECK(unit::ReadSummarySections(remote::SummaryItems(*asString)).Sections == sections.Sections);

  bool all = true;
  for (const auto& section : sections.Sections) {
    all = all && section.has_value();
    if (section) FUZZ_CHECK(section->find('\0') == std::string::npos);
  }
  FUZZ_CHECK(all == sections.Problem.empty());
  FUZZ_CHECK(sections.Problem.empty() == sections.Shown.empty());
  if (!all) return 0;

  json::TDocument items = json::TDocument::array();
  for (std::size_t i = 0; i < sections.Sections.size(); ++i)
    items.push_back(json::TDocument::object({{unit::SectionKeys[i], *sections.Sections[i]}}));
  json::TDocument original = json::TDocument::object();
  original["summary"] = std::move(items);
  FUZZ_CHECK(json::IsValid(json::Write(original)));
  return 0;
}
