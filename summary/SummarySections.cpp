#include "summary/SummarySections.h"

#include "platform/text/Text.h"

namespace VornalTalvoxSpeech2TextSummarizeFormUnit {

namespace {

// A section value as text: a string as it is (a NUL, which must not reach the host's database,
// becomes U+FFFD), a number as its text; nothing for anything else.
std::optional<std::string> SectionText(const json::TNode& value) {
  if (value.IsString()) {
    std::string text = value.AsText();
    for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at + 3))
      text.replace(at, 1, "\xEF\xBF\xBD");
    return text;
  }
  if (value.Value().is_number()) return value.AsText();
  return std::nullopt;
}

// The section a label names: one of the four keys, letter case and surrounding blanks ignored; -1
// for none.
int SectionNamed(std::string_view label) {
  label = text::Trim(label);
  for (std::size_t i = 0; i < SectionKeys.size(); ++i)
    if (json::SameName(label, SectionKeys[i])) return static_cast<int>(i);
  return -1;
}

bool NamesASection(const json::TNode& item) {
  if (!item.IsObject()) return false;
  for (const auto& member : item.Value().items())
    if (SectionNamed(member.key()) >= 0) return true;
  return false;
}

// Where each item of a named summary goes: its section, or -1 with the reason in `why`. An item
// goes to a section only when it is an object with one key, that key names the section and no
// other item names it too.
std::vector<int> SectionsByName(const json::TNode& summary, std::vector<TUnplaced::TWhy>& why) {
  const std::size_t count = summary.Count();
  std::vector<int> sections(count, -1);
  why.assign(count, TUnplaced::TWhy::NoLabel);
  std::array<int, 4> claims{};
  for (std::size_t i = 0; i < count; ++i) {
    const json::TNode item = summary[i];
    if (!item.IsObject() || item.Count() == 0) continue;
    if (item.Count() > 1) {
      why[i] = TUnplaced::TWhy::SeveralLabels;
      continue;
    }
    sections[i] = SectionNamed(item.Value().begin().key());
    if (sections[i] < 0) why[i] = TUnplaced::TWhy::UnknownLabel;
    else ++claims[sections[i]];
  }
  for (std::size_t i = 0; i < count; ++i)
    if (sections[i] >= 0 && claims[sections[i]] > 1) {
      sections[i] = -1;
      why[i] = TUnplaced::TWhy::RepeatedLabel;
    }
  return sections;
}

// The first characters of a text, on one line, for a list the doctor reads.
std::string TextStart(std::string_view text) {
  constexpr std::size_t MaxCharacters = 40;
  std::string start;
  std::size_t characters = 0, i = 0;
  for (; i < text.size(); ++i) {
    const unsigned char c = text[i];
    if ((c & 0xC0) != 0x80 && characters++ == MaxCharacters) break;
    start += c == '\r' || c == '\n' || c == '\t' ? ' ' : static_cast<char>(c);
  }
  return i < text.size() ? start + "…" : start;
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
  // By position, as the service has always sent it, only when no item names a section.
  bool named = false;
  for (std::size_t i = 0; i < summary.Count() && !named; ++i) named = NamesASection(summary[i]);
  std::vector<TUnplaced::TWhy> why;
  const std::vector<int> byName = named ? SectionsByName(summary, why) : std::vector<int>();
  for (std::size_t i = 0; i < summary.Count(); ++i) {
    const json::TNode item = summary[i];
    const int section = named ? byName[i] : i < x.Sections.size() ? static_cast<int>(i) : -1;
    std::string whole;  // before the text is taken out of it
    if (named && section < 0) json::WriteTo(whole, item.Value());
    const bool holdsValue = (item.IsObject() || item.IsArray()) && item.Count() > 0;
    std::optional<std::string> text = holdsValue ? SectionText(item.First()) : std::nullopt;
    if (section >= 0) {
      x.ItemSection.push_back(section);
      x.Sections[section] = std::move(text);
      continue;
    }
    x.ItemSection.push_back(-1);
    if (named) {
      // A bare text in the list is shown too: the doctor must see what went nowhere.
      TUnplaced u{.Index = i, .Text = text ? *text : item.IsString() ? item.AsText() : "", .Why = why[i]};
      if (item.IsObject())
        for (const auto& member : item.Value().items()) u.Labels.push_back(member.key());
      u.Json = std::move(whole);
      x.Unplaced.push_back(std::move(u));
    }
    x.Extra.push_back(std::move(text).value_or(""));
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

std::string TSummarySections::UnplacedText() const {
  std::string lines;
  for (const TUnplaced& u : Unplaced) {
    std::string labels;
    for (const auto& l : u.Labels)
      labels += (labels.empty() ? "" : ", ") + (text::Trim(l).empty() ? std::string("(ว่าง)") : "\"" + l + "\"");
    std::string why;
    switch (u.Why) {
      case TUnplaced::TWhy::UnknownLabel: why = "หัวข้อ " + labels + " ไม่ตรงกับส่วนใดของสรุป"; break;
      case TUnplaced::TWhy::RepeatedLabel: why = "หัวข้อ " + labels + " ซ้ำกับรายการอื่น จึงไม่ทราบว่ารายการใดถูกต้อง"; break;
      case TUnplaced::TWhy::SeveralLabels: why = "มีหลายหัวข้อในรายการเดียว (" + labels + ")"; break;
      case TUnplaced::TWhy::NoLabel: why = "ไม่มีชื่อหัวข้อ"; break;
    }
    lines += "\r\n- รายการที่ " + std::to_string(u.Index + 1) + ": " + why + ": " +
             (u.Text.empty() ? std::string("(ไม่มีข้อความ)") : TextStart(u.Text));
  }
  return lines;
}

std::string TSummarySections::UnplacedLog() const {
  std::string line;
  for (const TUnplaced& u : Unplaced)
    line += (line.empty() ? "" : "; ") + ("item " + std::to_string(u.Index) + " " + u.Json);
  return line;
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
