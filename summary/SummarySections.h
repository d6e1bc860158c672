// The four sections of a completed summary as the transcription service sends them: by position
// when no item names a section, else each item by the section its key names; an item that cannot
// be placed by name without doubt goes nowhere and is reported. Each value is read as text (never
// as JSON text).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/Json.h"

namespace VornalTalvoxSpeech2TextSummarizeFormUnit {

// The sections in memo order: their keys in the summary documents and the labels the doctor sees.
inline constexpr std::array<const char*, 4> SectionKeys = {"cc", "hpi", "diag", "note"};
inline constexpr std::array<const char*, 4> SectionLabels = {"Chief complaint", "HPI", "Diagtext", "Doctor Note"};

// An item of a named summary that was put into no section, and why.
struct TUnplaced {
  enum class TWhy { UnknownLabel, RepeatedLabel, SeveralLabels, NoLabel };
  std::size_t Index = 0;            // its position in the service's list, from 0
  std::vector<std::string> Labels;  // its keys as they came
  std::string Text;                 // its text ("" when it holds none)
  std::string Json;                 // the whole item, for the log
  TWhy Why = TWhy::UnknownLabel;
};

struct TSummarySections {
  bool Listed = false;                                 // the summary is a list, so its items were read
  std::array<std::optional<std::string>, 4> Sections;  // by memo; empty when not read
  std::vector<int> ItemSection;                        // each item's section, -1 past the four
  std::vector<std::string> Extra;                      // the texts of the items past the four, in order
  std::string Problem;                                 // what was missing, for the log; empty when all four were read
  std::string Shown;                                   // the same for the doctor, in Thai
  std::vector<TUnplaced> Unplaced;                     // items of a named summary put into no section

  // For the doctor: a line for each item put nowhere, with its label and the start of its text.
  std::string UnplacedText() const;
  // For the log: each such item whole.
  std::string UnplacedLog() const;

  // Every item's text in the service's order ("" for one that could not be read), each followed
  // by CR LF, after `before` (a log line's prefix, so the line is built in one piece).
  std::string ListText(std::string_view before = {}) const;
};

// Reads the summary list (null when the answer had none or it did not parse). A NUL inside a
// string value, which must not reach the host's database, becomes U+FFFD. A number reads as its
// text; any other value leaves its section unread.
TSummarySections ReadSummarySections(const json::TNode& summary);

}  // namespace VornalTalvoxSpeech2TextSummarizeFormUnit
