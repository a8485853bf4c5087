#pragma once
// Strict reading of JSON texts and of records (JSON-RPC envelopes and MCP
// records) from JSON values. Shared by the protocol and type readers of this
// library; not meant for use outside it.
//
// A record is read from a JSON object (members recognised by exact key, other
// keys skipped, a recognised key that occurs twice refused) or from a JSON
// array holding the record's fields in declared order.

#include "package/wrenkit/wrenfold-core/src/error.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold::core::record_reader {

using Json = nlohmann::json;
using error::JsonError;

// Deepest nesting of arrays and objects a text may have. Values are copied
// and written recursively, so the bound keeps hostile input from exhausting
// the stack; real messages nest a handful of levels.
inline constexpr std::size_t kMaxDepth = 128;

struct Member {
  std::string key;
  Json value;
};

// One parsed text. When the root is an object its members are kept in
// `members` in document order, duplicates included (the record readers
// decide what a repeated key means); otherwise the root is in `value`.
// Below the root, an object with a repeated key makes the text unreadable.
struct ParsedText {
  bool root_is_object = false;
  std::vector<Member> members;
  Json value;
};

// Parses one JSON text (whitespace around it allowed, nothing after it).
// Failures: EndOfInput when the text ends inside a value, Syntax otherwise;
// the text ends in " at line L column C" where the parser knows the place.
tl::expected<ParsedText, JsonError> parse_text(std::string_view text);

// A recognised member of a record, in declared order.
struct FieldSpec {
  std::string_view key;
  bool required = false;
  // In the array form the element may be missing at the end of the array
  // (fields with a default); otherwise the array must hold every field.
  bool may_be_omitted_in_array = false;
};

// Converts or checks one recognised member; returns an error text, or
// nothing when the value is acceptable.
class FieldVisitor {
 public:
  virtual std::optional<std::string> visit(std::size_t field, const Json& value) = 0;

 protected:
  ~FieldVisitor() = default;
};

// Reads a record from a JSON value (object or array form). Returns the first
// error text, or nothing on success.
std::optional<std::string> read_record(const Json& value, std::string_view record_name,
                                       std::span<const FieldSpec> fields, FieldVisitor& visitor);

// Reads a record from the members of a root object (duplicates possible).
std::optional<std::string> read_record(std::span<const Member> members, std::span<const FieldSpec> fields,
                                       FieldVisitor& visitor);

// Description of a value in a type error: "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"a\"",
// "sequence", "map".
std::string describe(const Json& value);

// "invalid type: <describe(value)>, expected <expected>".
std::string invalid_type(const Json& value, std::string_view expected);

// Reads a JSON string; the error text names what was found instead.
tl::expected<std::string, std::string> read_string(const Json& value);

// Data-class JsonError with the given text.
JsonError data_error(std::string text);

}  // namespace wrenfold::core::record_reader
