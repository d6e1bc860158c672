#include "platform/json/Json.h"

#include <algorithm>
#include <vector>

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

  template <class V>
  TDocument* Place(V&& value) {
    if (FOpen.empty()) return &(FRoot = TDocument(std::forward<V>(value)));
    TDocument& parent = *FOpen.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<TDocument::array_t&>();
      elements.emplace_back(std::forward<V>(value));
      return &elements.back();
    }
    return &(*FMember = TDocument(std::forward<V>(value)));
  }

  template <class V>
  bool Put(V&& value) {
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

std::string Write(const TDocument& document) {
  return document.dump(-1, ' ', false, TDocument::error_handler_t::replace);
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

std::string TNode::TakeText() const {
  if (!IsString()) return AsText();
  return std::exchange(FValue->get_ref<std::string&>(), std::string());
}

const TDocument& TNode::Value() const { return FValue ? *FValue : NullValue(); }

}  // namespace json
