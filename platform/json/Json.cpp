#include "platform/json/Json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/text/Text.h"

namespace json {

namespace {

// Reads one document in a single pass, keeping count of depth and values, and builds the tree
// unless only the validity is asked for. Members are appended in document order without looking
// for an earlier member of the same name (the ordered map's own insertion would look, which makes
// a wide object quadratic); readers take the first match.
class TReader final : public nlohmann::json_sax<TDocument> {
public:
  TReader(const TLimits& limits, bool build) : FLimits(limits), FBuild(build) {}

  bool null() override { return Put(nullptr); }
  bool boolean(bool value) override { return Put(value); }
  bool number_integer(number_integer_t value) override { return Put(value); }
  bool number_unsigned(number_unsigned_t value) override { return Put(value); }
  bool number_float(number_float_t value, const string_t&) override { return Put(value); }
  bool string(string_t& value) override { return Put(std::move(value)); }
  bool binary(binary_t&) override { return false; }  // not part of JSON text
  bool start_object(std::size_t) override { return Open(TDocument::object()); }
  bool key(string_t& name) override {
    if (FBuild) {
      TMembers& members = FOpen.back()->get_ref<TDocument::object_t&>();
      members.emplace_back(std::move(name), nullptr);
      FMember = &members.back().second;
    }
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(TDocument::array()); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  TDocument Take() { return std::move(FRoot); }

private:
  using TMembers = TDocument::object_t::Container;

  template <class V> TDocument* Place(V&& value) {
    if (FOpen.empty()) return &(FRoot = TDocument(std::forward<V>(value)));
    TDocument& parent = *FOpen.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<TDocument::array_t&>();
      elements.emplace_back(std::forward<V>(value));
      return &elements.back();
    }
    return &(*FMember = TDocument(std::forward<V>(value)));
  }

  template <class V> bool Put(V&& value) {
    if (++FValues > FLimits.MaxValues) return false;
    if (FBuild) Place(std::forward<V>(value));
    return true;
  }

  // A container stays the last element of its parent while it is open, so the pointers to the
  // open containers stay valid.
  bool Open(TDocument empty) {
    if (++FValues > FLimits.MaxValues || ++FDepth > FLimits.MaxDepth) return false;
    if (FBuild) FOpen.push_back(Place(std::move(empty)));
    return true;
  }

  bool Close() {
    --FDepth;
    if (FBuild) FOpen.pop_back();
    return true;
  }

  const TLimits& FLimits;
  const bool FBuild;
  std::size_t FDepth = 0, FValues = 0;
  TDocument FRoot;
  std::vector<TDocument*> FOpen;
  TDocument* FMember = nullptr;
};

// The parser's own reading of text would end at a NUL byte, taking it for the end of the input,
// so a NUL anywhere (it is never allowed raw in JSON text) makes the text invalid here.
bool Read(std::string_view utf8, const TLimits& limits, TReader& reader) {
  if (utf8.empty() || utf8.size() > limits.MaxBytes || utf8.find('\0') != std::string_view::npos) return false;
  try {
    return TDocument::sax_parse(utf8.begin(), utf8.end(), &reader, nlohmann::json::input_format_t::json,
                                /*strict=*/true);
  } catch (const std::exception&) {
    return false;
  }
}

const TDocument& NullValue() {
  static const TDocument null;
  return null;
}

}  // namespace

bool SameName(std::string_view a, std::string_view b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

namespace {

// Whether an eight-byte word holds a byte that a JSON string must escape: a control character
// (below 0x20), a quote or a backslash. Bytes above ASCII need none (the text is valid UTF-8).
bool NeedsEscape(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
  auto hasZero = [&](std::uint64_t x) { return ((x - ones) & ~x & highs) != 0; };
  const bool control = ((word - ones * 0x20) & ~word & highs) != 0;
  return control || hasZero(word ^ (ones * '"')) || hasZero(word ^ (ones * '\\'));
}

void AppendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: {
      static constexpr char Digits[] = "0123456789abcdef";
      const char code[] = {'\\', 'u', '0', '0', Digits[c >> 4], Digits[c & 15]};
      out.append(code, sizeof code);
    }
  }
}

// A string as JSON text. Valid UTF-8 (what the reader gives and what the module builds) is copied in
// runs between the few bytes that need escaping; anything else goes through the library's own
// writer, which writes broken sequences as U+FFFD.
void AppendString(std::string& out, std::string_view s, bool valid, bool closed = true) {
  if (!valid && text::ValidUtf8Length(s) != s.size()) {
    out += TDocument(std::string(s)).dump(-1, ' ', false, TDocument::error_handler_t::replace);
    if (!closed) out.pop_back();
    return;
  }
  out += '"';
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t copied = 0, i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (!NeedsEscape(word)) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == '"' || c == '\\') {
      out.append(p + copied, i - copied);
      AppendEscape(out, c);
      copied = i + 1;
    }
    ++i;
  }
  out.append(p + copied, n - copied);
  if (closed) out += '"';
}

// A value that is neither a container nor a string.
void AppendScalar(std::string& out, const TDocument& value) {
  using T = TDocument::value_t;
  switch (value.type()) {
    case T::null: out += "null"; return;
    case T::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case T::number_integer:
    case T::number_unsigned: {
      char digits[24];
      const auto end = value.is_number_unsigned()
                           ? std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>()).ptr
                           : std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>()).ptr;
      out.append(digits, end);
      return;
    }
    default:  // floating-point numbers (the library's shortest form), and whatever else
      out += value.dump(-1, ' ', false, TDocument::error_handler_t::replace);
      return;
  }
}

// Writes values into Out. Writing stops once Out holds Limit bytes (npos: no limit), a string then
// written only as far as the limit. The strings of the Valid part are valid UTF-8 already.
struct TWriter {
  std::string& Out;
  std::size_t Limit = std::string::npos;
  const TDocument* Valid = nullptr;

  // False when something was left out.
  bool Append(const TDocument& value, bool valid = false) {
    using T = TDocument::value_t;
    if (Out.size() >= Limit) return false;
    valid = valid || &value == Valid;
    switch (value.type()) {
      case T::object: {
        Out += '{';
        bool first = true;
        for (const auto& [name, member] : value.items()) {
          if (Out.size() >= Limit) return false;
          if (!first) Out += ',';
          first = false;
          AppendString(Out, name, valid);
          Out += ':';
          if (!Append(member, valid)) return false;
        }
        Out += '}';
        return true;
      }
      case T::array: {
        Out += '[';
        bool first = true;
        for (const auto& element : value) {
          if (Out.size() >= Limit) return false;
          if (!first) Out += ',';
          first = false;
          if (!Append(element, valid)) return false;
        }
        Out += ']';
        return true;
      }
      case T::string: {
        const std::string_view s = value.get_ref<const std::string&>();
        if (Limit == std::string::npos || s.size() < Limit - Out.size()) {
          AppendString(Out, s, valid);
          return true;
        }
        std::size_t cut = Limit - Out.size();
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
        AppendString(Out, s.substr(0, cut), valid, /*closed=*/false);
        return false;
      }
      default: AppendScalar(Out, value); return true;
    }
  }
};

// About the length of the written text (exact for strings that need no escaping), so that a large
// document is written into one allocation.
std::size_t WrittenSize(const TDocument& value) {
  switch (value.type()) {
    case TDocument::value_t::object: {
      std::size_t size = 2;
      for (const auto& [name, member] : value.items()) size += name.size() + 4 + WrittenSize(member);
      return size;
    }
    case TDocument::value_t::array: {
      std::size_t size = 2;
      for (const auto& element : value) size += 1 + WrittenSize(element);
      return size;
    }
    case TDocument::value_t::string: return value.get_ref<const std::string&>().size() + 2;
    default: return 8;
  }
}

}  // namespace

void WriteTo(std::string& out, const TDocument& document, const TDocument* validPart) {
  out.reserve(out.size() + WrittenSize(document));
  TWriter{out, std::string::npos, validPart}.Append(document);
}

bool WriteHeadTo(std::string& out, const TDocument& document, std::size_t maxBytes, const TDocument* validPart) {
  const std::size_t start = out.size(), limit = start + maxBytes;
  if (TWriter{out, limit, validPart}.Append(document) && out.size() <= limit) return false;
  std::size_t cut = std::min(limit, out.size());
  while (cut > start && cut < out.size() && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return true;
}

std::string Write(const TDocument& document, const TDocument* validPart) {
  std::string out;
  WriteTo(out, document, validPart);
  return out;
}

bool IsValid(std::string_view utf8, const TLimits& limits) {
  TReader reader(limits, /*build=*/false);
  return Read(utf8, limits, reader);
}

std::optional<TNode> Parse(std::string_view utf8, const TLimits& limits) {
  TReader reader(limits, /*build=*/true);
  if (!Read(utf8, limits, reader)) return std::nullopt;
  return TNode(reader.Take());
}

TNode::TNode(TDocument value) {
  auto owner = std::make_shared<TDocument>(std::move(value));
  FValue = owner.get();
  FOwner = std::move(owner);
}

TNode TNode::operator[](std::string_view name) const {
  if (!IsObject()) return {};
  for (auto it = FValue->begin(); it != FValue->end(); ++it)
    if (SameName(it.key(), name)) return TNode(FOwner, &*it);
  return {};
}

TNode TNode::operator[](std::size_t index) const {
  if (!IsArray() || index >= FValue->size()) return {};
  return TNode(FOwner, &(*FValue)[index]);
}

bool TNode::Has(std::string_view name) const { return (*this)[name].FValue != nullptr; }

std::size_t TNode::Count() const { return IsObject() || IsArray() ? FValue->size() : 0; }

TNode TNode::First() const {
  if (Count() == 0) return {};
  return TNode(FOwner, &*FValue->begin());
}

std::string TNode::AsText() const {
  if (IsNull()) return {};
  if (IsString()) return FValue->get_ref<const std::string&>();
  return Write(*FValue);
}

const TDocument& TNode::Value() const { return FValue ? *FValue : NullValue(); }

}  // namespace json
