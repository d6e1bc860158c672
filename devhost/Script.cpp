#include "devhost/Script.h"

#include <charconv>

#include "platform/text/Text.h"

namespace devhost {

namespace {

// Returns the exception instead of throwing it, so the throw stays visible where the check fails.
EScriptError Error(int line, const std::string& what) {
  return EScriptError("script line " + std::to_string(line) + ": " + what);
}

// The result points into the caller's text, which must outlive it. Dropping a carriage return at
// the end lets files with Windows line ends parse alike.
std::string_view Strip(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The first word and the rest of the line after it (one separating blank dropped).
std::pair<std::string_view, std::string_view> Split(std::string_view s) {
  const auto blank = s.find_first_of(" \t");
  if (blank == std::string_view::npos) return {s, {}};
  // Blanks before the rest are all dropped: "edit  cc  a b" gives "edit" and "cc  a b", and
  // splitting that again gives "cc" and "a b".
  return {s.substr(0, blank), Strip(s.substr(blank + 1))};
}

}  // namespace

// Blanks at either end of a value are stripped before it gets here, so \s is the way to write one
// there, and \n the way to put a line break in a one-line step.
std::string Unescape(std::string_view text, int line) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) throw Error(line, "a backslash ends the line");
    switch (text[i]) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 's': out += ' '; break;
      case '\\': out += '\\'; break;
      case 'x': {
        // The length is tested before each digit is read, so a line ending in \x or \x4 gives an
        // error and no read past the end.
        const int high = i + 1 < text.size() ? text::HexDigit(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? text::HexDigit(text[i + 2]) : -1;
        if (high < 0 || low < 0) throw Error(line, "\\x needs two hexadecimal digits");
        // \x41 gives 4 * 16 + 1 = 65, the letter A. The result is one raw byte, so a character of
        // two bytes in UTF-8 needs two escapes.
        out += static_cast<char>(high * 16 + low);
        // Steps over the two digits; the loop's own increment then leaves the x.
        i += 2;
        break;
      }
      default: throw Error(line, std::string("unknown escape \\") + text[i]);
    }
  }
  return out;
}

// An empty result means an unknown section, and the parser uses it as its validity test. A section
// added here is accepted by edit, key and revert at once, but their error texts list the names
// separately.
std::string SectionMemo(std::string_view section) {
  if (section == "cc") return "CCMemo";
  if (section == "hpi") return "HPIMemo";
  if (section == "diag") return "DiagTextMemo";
  if (section == "note") return "DoctorNoteMemo";
  return {};
}

TStep OpenStep(const std::string& vn) {
  // Kind and Line keep the defaults of TStep, so this step depends on them. The visit number is
  // taken as it is, without escapes.
  TStep step;
  step.Source = "open " + vn;
  step.Value = vn;
  return step;
}

std::vector<TStep> ParseScript(std::string_view text) {
  std::vector<TStep> steps;
  int number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    const std::string_view line = Strip(raw);
    if (line.empty() || line.front() == '#') continue;
    auto [word, rest] = Split(line);
    TStep step;
    step.Line = number;
    step.Source = std::string(line);
    const auto noArgument = [&, word = word, rest = rest] {
      if (!rest.empty()) throw Error(number, std::string(word) + " takes no argument");
    };
    if (word == "open" || word == "screen") {
      step.Kind = word == "open" ? TStepKind::Open : TStepKind::Screen;
      if (rest.empty()) throw Error(number, std::string(word) + " needs a visit number");
      step.Value = Unescape(rest, number);
    } else if (word == "wait") {
      step.Kind = TStepKind::Wait;
      const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), step.Ms);
      if (ec != std::errc() || ptr != rest.data() + rest.size() || step.Ms < 0)
        throw Error(number, "wait needs a number of milliseconds");
    } else if (word == "analyse") {
      step.Kind = TStepKind::Analyse;
      noArgument();
    } else if (word == "answer") {
      step.Kind = TStepKind::Answer;
      if (rest == "yes") step.Answer = vcl::mrYes;
      else if (rest == "no") step.Answer = vcl::mrNo;
      else if (rest == "ok") step.Answer = vcl::mrOk;
      else if (rest == "cancel") step.Answer = vcl::mrCancel;
      else throw Error(number, "answer needs yes, no, ok or cancel");
    } else if (word == "edit") {
      step.Kind = TStepKind::Edit;
      auto [section, value] = Split(rest);
      if (SectionMemo(section).empty()) throw Error(number, "edit needs a section: cc, hpi, diag or note");
      step.Section = std::string(section);
      step.Value = Unescape(value, number);
    } else if (word == "key") {
      step.Kind = TStepKind::Key;
      auto [name, section] = Split(rest);
      if (name == "escape") step.Key = {vcl::KeyEscape, 0};
      else if (name == "enter") step.Key = {vcl::KeyReturn, 0};
      else if (name == "ctrl+enter") step.Key = {vcl::KeyReturn, vcl::ssCtrl};
      else if (name == "ctrl+r") step.Key = {'R', vcl::ssCtrl};
      else if (name == "f9") step.Key = {vcl::KeyF(9), 0};
      else throw Error(number, "key needs escape, enter, ctrl+enter, ctrl+r or f9");
      if (!section.empty() && SectionMemo(section).empty())
        throw Error(number, "the focus of a key is a section: cc, hpi, diag or note");
      step.Section = std::string(section);
    } else if (word == "revert") {
      step.Kind = TStepKind::Revert;
      if (SectionMemo(rest).empty()) throw Error(number, "revert needs a section: cc, hpi, diag or note");
      step.Section = std::string(rest);
    } else if (word == "apply") {
      step.Kind = TStepKind::Apply;
      noArgument();
    } else if (word == "close") {
      step.Kind = TStepKind::Close;
      noArgument();
    } else if (word == "keep") {
      step.Kind = TStepKind::Keep;
      noArgument();
    } else {
      throw Error(number, "unknown step \"" + std::string(word) + "\"");
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

}  // namespace devhost
