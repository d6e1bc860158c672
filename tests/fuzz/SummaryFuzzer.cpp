// The sections of a v2/summary answer, on any text: the items are read by position, each item's
// first value as text, and a summary sent as a JSON string holding the items' text gives the same
// sections as the items themselves. The sections then make a summary document that can be written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/json/Json.h"
#include "remote/Remote.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

// The first value of each item, by position, as the summary window takes them; an item without a
// value ends the list.
std::vector<std::string> Sections(const remote::TAnswer& answer) {
  std::vector<std::string> sections;
  const json::TNode items = remote::SummaryItems(answer);
  for (std::size_t i = 0; i < items.Count(); ++i) {
    const json::TNode item = items[i];
    if (!(item.IsObject() || item.IsArray()) || item.Count() == 0) break;
    sections.push_back(item.First().AsText());
  }
  return sections;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const remote::TAnswer answer = remote::ReadAnswer(remote::SummaryEndpoint, text);
  const std::vector<std::string> sections = Sections(answer);

  const json::TNode summary = answer.Doc["summary"];
  if (summary.IsArray()) {
    json::TDocument asString = json::TDocument::object();
    asString["status"] = "completed";
    asString["summary"] = json::Write(summary.Value());
    FUZZ_CHECK(Sections(remote::ReadAnswer(remote::SummaryEndpoint, json::Write(asString))) == sections);
  }

  json::TDocument items = json::TDocument::array();
  const char* keys[] = {"cc", "hpi", "diag", "note"};
  for (std::size_t i = 0; i < sections.size() && i < 4; ++i) items.push_back(json::TDocument::object({{keys[i], sections[i]}}));
  json::TDocument original = json::TDocument::object();
  original["summary"] = std::move(items);
  FUZZ_CHECK(json::IsValid(json::Write(original)));
  return 0;
}
