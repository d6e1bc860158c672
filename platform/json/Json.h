// JSON documents. Requests are built as ordered documents (fields written in the order they are
// set) and written as compact UTF-8. Answers are tested for validity and parsed into read-only
// nodes whose field names match without regard to letter case; a missing field reads as null, and
// every value can be read as text without an error.
//
// Reading outside text is strict and bounded: the whole text must be one JSON value (blanks around
// it allowed, nothing else, no NUL byte anywhere), within limits on size, nesting depth and number
// of values, and it is read in one pass whose time and memory grow linearly with its size whatever
// its shape. An object keeps every member in document order, duplicates included; a lookup by name
// takes the first match, so of two fields named alike (exactly, or differing only in letter case)
// the first one is the one read.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace json {

// A document being built: objects keep their fields in insertion order.
using TDocument = nlohmann::ordered_json;

// Limits on text we read: deeper, larger or more crowded input is invalid. Writing and copying a
// document recurse, so the depth limit also keeps every parsed document safe to write and copy.
// The number of values (containers and every value they hold) bounds the memory of the parsed
// tree whatever the bytes hold.
constexpr std::size_t MaxDepth = 100;
constexpr std::size_t MaxDocumentBytes = 32u * 1024u * 1024u;
constexpr std::size_t MaxValues = 1u << 20;

struct TLimits {
  std::size_t MaxBytes = MaxDocumentBytes;
  std::size_t MaxDepth = json::MaxDepth;
  std::size_t MaxValues = json::MaxValues;
};

// Compact UTF-8 text: no blanks between tokens, non-ASCII written as is (not \u escaped).
// Broken UTF-8 in a string value is written as U+FFFD instead of failing. validPart, when given, is
// a value inside the document (or the document itself) whose strings are valid UTF-8 already (read
// by the parser, or checked): they are not checked again, so a large text is read once less.
std::string Write(const TDocument& document, const TDocument* validPart = nullptr);
// The same text appended to out, for a caller that puts something before it.
void WriteTo(std::string& out, const TDocument& document, const TDocument* validPart = nullptr);
// The first maxBytes of that text (cut at a character boundary) appended to out, the rest not
// written, so a log line of a large document costs no more than its head. True when it was cut.
bool WriteHeadTo(std::string& out, const TDocument& document, std::size_t maxBytes,
                 const TDocument* validPart = nullptr);

// Not empty, within the limits, exactly one well-formed JSON value (blanks around it allowed,
// nothing after it, no NUL byte), strings in valid UTF-8.
bool IsValid(std::string_view utf8, const TLimits& limits = {});

// Whether two field names are the same name for the reader: letter case (ASCII) is ignored.
bool SameName(std::string_view a, std::string_view b);

// A read-only view of a parsed value. Copies are cheap and share the parsed document, so a node
// stays usable for as long as any copy of it lives. A default node is null.
class TNode {
public:
  TNode() = default;
  explicit TNode(TDocument value);  // takes over a document built or parsed elsewhere

  bool IsNull() const { return !FValue || FValue->is_null(); }
  bool IsObject() const { return FValue && FValue->is_object(); }
  bool IsArray() const { return FValue && FValue->is_array(); }
  bool IsString() const { return FValue && FValue->is_string(); }

  // Field by name, letter case ignored (ASCII); the first match in document order wins.
  // Null when this is not an object or has no such field.
  TNode operator[](std::string_view name) const;
  // Element of an array by position; null past the end or when this is not an array.
  TNode operator[](std::size_t index) const;
  // Membership test with the same case rule.
  bool Has(std::string_view name) const;
  // Members of an object (duplicates counted) or elements of an array; 0 for anything else.
  std::size_t Count() const;
  // The value of the first member of an object, or the first element of an array; else null.
  TNode First() const;

  // Any value as text: a string as the text it holds, null as "", true/false as "true"/"false",
  // a number, array or object as its compact JSON text.
  std::string AsText() const;

  // The underlying value (null when this node is null).
  const TDocument& Value() const;

private:
  TNode(std::shared_ptr<TDocument> owner, TDocument* value) : FOwner(std::move(owner)), FValue(value) {}
  std::shared_ptr<TDocument> FOwner;
  TDocument* FValue = nullptr;
};

// Parses valid text (see IsValid); nullopt for anything else. Never throws for bad input.
std::optional<TNode> Parse(std::string_view utf8, const TLimits& limits = {});

}  // namespace json
