// What the doctor does in a headless run, one step a line. The format is in README.md.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/Controls.h"

namespace devhost {

enum class TStepKind {
  Open,     // open VN: the visit's screen (when none is open) and its recording window
  Screen,   // screen VN: one more visit screen for the visit
  Wait,     // wait MS: the message loop runs while the time passes
  Analyse,  // analyse: the recording window's analyse button
  Answer,   // answer yes|no|ok|cancel: the answer to the next message dialog
  Edit,     // edit cc|hpi|diag|note TEXT: a section of the summary window
  Apply,    // apply: the summary window's apply button
  Close,    // close: the summary window's close button; outside it, the recording window's title-bar close
  Keep,     // keep: the summary window's keep-for-later button
  Key,      // key escape|enter|ctrl+enter|ctrl+r|f9 [cc|hpi|diag|note]: a key, with the focus in a section's memo
  Revert,   // revert cc|hpi|diag|note: the section's button that sets it back to the service's text
};

struct TStep {
  TStepKind Kind = TStepKind::Open;
  int Line = 0;                            // in the script
  std::string Source;                      // the line as written
  std::string Value;                       // Open, Screen: the visit number; Edit: the text
  std::string Section;                     // Edit: "cc", "hpi", "diag" or "note"
  std::int64_t Ms = 0;                     // Wait
  vcl::TModalResult Answer = vcl::mrNone;  // Answer
  vcl::TShortCut Key;                      // Key (Section: where the focus is, empty: none)
};

// A script that cannot be read: the message names the line and what is wrong with it.
class EScriptError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

std::vector<TStep> ParseScript(std::string_view text);
// The step that opens a visit, as "open VN" in a script would.
TStep OpenStep(const std::string& vn);

// A text written with the script's escapes (\n \r \t \\ \xHH) as the text itself.
std::string Unescape(std::string_view text, int line);

// The memo that holds a section of the summary window: "cc" -> "CCMemo".
std::string SectionMemo(std::string_view section);

}  // namespace devhost
