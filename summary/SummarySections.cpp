#include "summary/SummarySections.h"

namespace VornalTalvoxSpeech2TextSummarizeFormUnit {

namespace {

// A section value as text: a string as it is (a NUL, which must not reach the host's database,
// becomes U+FFFD), a number as its text; nothing for anything else.
std::optional<std::string> SectionText(const json::TNode& value) {
  if (value.IsString()) {
    std::string text = value.TakeText();
    for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at + 3))
      text.replace(at, 1, "\xEF\xBF\xBD");
    // The reader grows a text by doubling; one kept for the window's life gives back what it spared.
    if (text.capacity() - text.size() > text.size() / 4) text.shrink_to_fit();
    return text;
  }
  if (value.Value().is_number()) return value.AsText();
  return std::nullopt;
}

// The section a key names (letter case ignored), or -1.
int SectionIndex(std::string_view key) {
  for (std::size_t i = 0; i < SectionKeys.size(); ++i)
    if (json::SameName(key, SectionKeys[i])) return static_cast<int>(i);
  return -1;
}

// When every item is an object whose first key names a section, each section once, the items are
// read by name whatever their order; the section of each item then, else an empty list.
std::vector<int> SectionsByName(const json::TNode& summary) {
  std::vector<int> sections;
  std::array<bool, 4> seen{};
  for (std::size_t i = 0; i < summary.Count(); ++i) {
    const json::TNode item = summary[i];
    if (!item.IsObject() || item.Count() == 0) return {};
    const int section = SectionIndex(item.Value().begin().key());
    if (section < 0 || seen[section]) return {};
    seen[section] = true;
    sections.push_back(section);
  }
  return sections;
}

}  // namespace

TSummarySections ReadSummarySections(const json::TNode& summary) {
  TSummarySections x;
  if (summary.IsNull()) {
    x.Problem = "no summary, or one that does not parse";
    x.Shown = "ไม่พบรายการสรุป (summary) ในคำตอบ";
    return x;
  }
  if (!summary.IsArray()) {
    x.Problem = "the summary is not a list";
    x.Shown = "ข้อมูลสรุป (summary) ที่ได้รับไม่ได้แบ่งเป็นหัวข้อ จึงแยกเป็นส่วนต่าง ๆ ไม่ได้";
    return x;
  }
  x.Listed = true;
  const std::vector<int> byName = SectionsByName(summary);
  for (std::size_t i = 0; i < summary.Count(); ++i) {
    const json::TNode item = summary[i];
    const bool holdsValue = (item.IsObject() || item.IsArray()) && item.Count() > 0;
    std::optional<std::string> text = holdsValue ? SectionText(item.First()) : std::nullopt;
    const std::size_t section = byName.empty() ? i : static_cast<std::size_t>(byName[i]);
    if (section < x.Sections.size()) {
      x.ItemSection.push_back(static_cast<int>(section));
      x.Sections[section] = std::move(text);
    } else {
      x.ItemSection.push_back(-1);
      x.Extra.push_back(std::move(text).value_or(""));
    }
  }
  if (summary.Count() == 0) {
    x.Problem = "the summary is empty";
    x.Shown = "ไม่พบข้อมูล!!";
    return x;
  }
  std::string keys, labels;
  for (std::size_t i = 0; i < x.Sections.size(); ++i) {
    if (x.Sections[i]) continue;
    keys += (keys.empty() ? "" : ", ") + std::string(SectionKeys[i]);
    labels += (labels.empty() ? "" : ", ") + std::string(SectionLabels[i]);
  }
  if (!keys.empty()) {
    x.Problem = "sections not read: " + keys + "; items: " + std::to_string(summary.Count());
    x.Shown = "ส่วนที่อ่านไม่ได้: " + labels;
  }
  return x;
}

std::string TSummarySections::ListText(std::string_view before) const {
  std::string text;
  std::size_t size = before.size();
  for (const auto& section : Sections) size += section ? section->size() + 2 : 2;
  for (const auto& e : Extra) size += e.size() + 2;
  text.reserve(size);
  text += before;
  std::size_t extra = 0;
  for (const int section : ItemSection) {
    text += section >= 0 ? Sections[section].value_or("") : Extra[extra++];
    text += "\r\n";
  }
  return text;
}

}  // namespace VornalTalvoxSpeech2TextSummarizeFormUnit
