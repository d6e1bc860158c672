#include "platform/json/Json.h"

#include <algorithm>

namespace json {

namespace {

using TParseEvent = TDocument::parse_event_t;

// Checks the text without building anything: only the nesting depth is tracked.
class TValidator final : public nlohmann::json_sax<TDocument> {
public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return ++FDepth <= MaxDepth; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return --FDepth, true; }
  bool start_array(std::size_t) override { return ++FDepth <= MaxDepth; }
  bool end_array() override { return --FDepth, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
  std::size_t FDepth = 0;
};

struct TTooDeep {};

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

bool IsValid(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > MaxDocumentBytes) return false;
  try {
    TValidator validator;
    return TDocument::sax_parse(utf8, &validator);
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<TNode> Parse(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > MaxDocumentBytes) return std::nullopt;
  // The parser is iterative, but a deep document would later recurse when written or copied,
  // so it is refused while it is read.
  auto limitDepth = [](int depth, TParseEvent event, TDocument&) {
    if ((event == TParseEvent::object_start || event == TParseEvent::array_start) &&
        static_cast<std::size_t>(depth) >= MaxDepth)
      throw TTooDeep{};
    return true;
  };
  try {
    TDocument value = TDocument::parse(utf8, limitDepth, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return TNode(std::move(value));
  } catch (const TTooDeep&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

TNode::TNode(TDocument value) {
  auto owner = std::make_shared<const TDocument>(std::move(value));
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
