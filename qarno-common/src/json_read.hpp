#pragma once
// The one reader of JSON that comes from outside the process (HTTP bodies,
// HomeKit writes, cloud and gateway replies, MCP messages, configuration
// files): a bounded parser and a typed record reader that names the path of
// what it refuses.
//
// Parsing (`parse`, `parse_document`, `parse_events`): one JSON text, nothing
// but white space after it, nesting bounded (`kMaxDepth`), optionally the
// number of values bounded, and a policy for a key given twice in one object.
// Nothing is thrown; the error says what and, for syntax, where.
//
// Record reading (`RecordReader` and the `as_*` decoders): keys are matched
// exactly; keys a record does not name are skipped; a required key that is
// missing fails; an optional key that is missing or null gives none; a key
// with a default takes it only when missing (null is then a value of the
// wrong type). Integers take JSON integers that fit the width (2.0, "2" and
// null are refused); floating-point fields take any JSON number; texts take
// strings only. A record may also be read from a JSON array holding its
// field values in declaration order, when the caller names the fields.

#include "qarno-common/src/json.hpp"

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qarno::common::json_read {

// ---- Parsing ---------------------------------------------------------------

// Deepest nesting of arrays and objects a text may have. Values are copied,
// compared and written recursively, so the bound keeps hostile input from
// exhausting the stack; real messages nest a handful of levels.
inline constexpr std::size_t kMaxDepth = 128;

// What a key given twice in one object does.
enum class RepeatedKeys : std::uint8_t {
  Refuse,    // fails the parse
  KeepLast,  // the last one wins (the convention of the cloud and of nlohmann)
  // In the top-level object the last one wins and the key is listed in
  // `Document::repeated_top_keys`, so a record reader can refuse a repeated
  // field it knows and skip one it does not; deeper, a repeat fails.
  NoteAtTop,
};

struct ParseOptions {
  RepeatedKeys repeated_keys = RepeatedKeys::Refuse;
  std::size_t max_depth = kMaxDepth;
  // Values of every kind, arrays and objects included; 0 leaves it open.
  std::size_t max_values = 0;
};

inline constexpr ParseOptions kLastKeyWins{RepeatedKeys::KeepLast};

enum class ParseFault : std::uint8_t {
  Syntax,         // malformed text, or something after the value
  EndOfInput,     // the text ended inside a value
  TooDeep,        // nesting past `max_depth`
  RepeatedKey,    // a key given twice where the policy refuses it
  TooManyValues,  // more than `max_values`
};

struct ParseError {
  ParseFault fault = ParseFault::Syntax;
  // What is wrong, without the place: the parser's description of a syntax
  // fault (a quoted token cut to 200 bytes and "..."), "nesting deeper than
  // 128 levels", "duplicate key \"a\"", "more than 100000 values".
  std::string detail;
  // The whole text: for syntax faults the parser's own message ("[json.
  // exception.parse_error.101] parse error at line 1, column 7: ..."),
  // otherwise `detail`.
  std::string message;
  std::string key;  // RepeatedKey: the key
  // Syntax and EndOfInput: where the parser stopped (1-based); 0 otherwise.
  std::size_t line = 0;
  std::size_t column = 0;
};

// Parses one JSON text into a value.
tl::expected<Json, ParseError> parse(std::string_view text, const ParseOptions& options = {});

// A parsed text with the keys its top-level object repeated (policy
// `NoteAtTop`; listed once per repeat, empty under the other policies).
struct Document {
  Json value;
  std::vector<std::string> repeated_top_keys;
};

tl::expected<Document, ParseError> parse_document(std::string_view text, const ParseOptions& options = {});

// The parser's events, for callers that build a tree of their own (the
// configuration keeps the text of every number as written). The bounds and
// the repeated-key policy are applied before an event is passed on, so a
// receiver only builds.
class Events {
 public:
  virtual void null() = 0;
  virtual void boolean(bool value) = 0;
  // Integers as the parser types them: negative ones signed, the others
  // unsigned.
  virtual void integer(std::int64_t value) = 0;
  virtual void unsigned_integer(std::uint64_t value) = 0;
  virtual void floating(double value, std::string_view text) = 0;
  virtual void string(std::string& value) = 0;  // may be moved from
  virtual void start_object() = 0;
  // Names the next member of the open object. Returns false, leaving `name`
  // untouched, when the object already has a member of that name; the next
  // value then replaces it (unless the policy fails the parse first).
  virtual bool key(std::string& name) = 0;
  virtual void end_object() = 0;
  virtual void start_array() = 0;
  virtual void end_array() = 0;

 protected:
  ~Events() = default;
};

tl::expected<void, ParseError> parse_events(std::string_view text, const ParseOptions& options, Events& events);

// ---- Record reading ----------------------------------------------------------

// A value that does not fit: what did not fit, and where.
class DecodeError {
 public:
  explicit DecodeError(std::string detail) : detail_(std::move(detail)) {}

  // "invalid type: <describe(found)>, expected <expected>".
  static DecodeError invalid_type(const Json& found, std::string_view expected);

  // Adds an outer step to the location: a member name, or an array index.
  DecodeError& within(std::string_view key);
  DecodeError& at(std::size_t index);

  // e.g. "missing field `car_did`", "invalid type: integer `5`, expected a
  // string".
  const std::string& detail() const { return detail_; }
  // The same with a refused value named by its kind only ("invalid type: a
  // number, expected a string"), as the core's management routes word it.
  const std::string& kind_detail() const { return kind_detail_.empty() ? detail_ : kind_detail_; }
  // "homelist[0].car_did", "items[3].value"; empty at the top level.
  std::string path() const;
  // The detail, then " at " and the path when there is one.
  std::string to_string() const;
  // Error("<to_string()>") with the text quoted.
  std::string debug_string() const;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;

 private:
  struct Step {
    std::string text;  // a key, or an index in brackets
    bool index = false;
    friend bool operator==(const Step&, const Step&) = default;
  };
  std::string detail_;
  std::string kind_detail_;  // empty: the same as detail_
  std::vector<Step> steps_;  // outermost first
};

template <class T>
using Decoded = tl::expected<T, DecodeError>;

// How a refused value is named: "null", "boolean `true`", "integer `5`",
// "floating point `2.5`", "string \"x\"" (cut after 64 bytes), "sequence",
// "map".
std::string describe(const Json& value);
// Its kind only: "null", "a boolean", "a number", "a string", "an array",
// "an object".
std::string_view describe_kind(const Json& value);

Decoded<std::int64_t> as_i64(const Json& v);
Decoded<std::int32_t> as_i32(const Json& v);
Decoded<std::uint64_t> as_u64(const Json& v);
Decoded<std::uint32_t> as_u32(const Json& v);
Decoded<std::uint16_t> as_u16(const Json& v);
Decoded<std::uint8_t> as_u8(const Json& v);
Decoded<double> as_f64(const Json& v);
Decoded<bool> as_bool(const Json& v);
Decoded<std::string> as_string(const Json& v);
// Any value, null included, copied.
Decoded<Json> as_any(const Json& v);
// Any value, null included, by address (the reader's value must outlive it).
Decoded<const Json*> as_ref(const Json& v);
Decoded<std::vector<std::string>> as_string_list(const Json& v);
Decoded<std::vector<std::int64_t>> as_i64_list(const Json& v);
// A string that is exactly one of `names`; its index. Otherwise "unknown
// variant `x`, expected one of `A`, `B`".
Decoded<std::size_t> as_variant(const Json& v, std::span<const std::string_view> names);

template <class F>
auto as_list(const Json& v, F element) -> Decoded<std::vector<typename std::invoke_result_t<F, const Json&>::value_type>> {
  using T = typename std::invoke_result_t<F, const Json&>::value_type;
  if (!v.is_array()) return tl::unexpected(DecodeError::invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto e = element(v[i]);
    if (!e) return tl::unexpected(std::move(e.error().at(i)));
    out.push_back(std::move(*e));
  }
  return out;
}

// Reads the fields of one record; a refused field is named by its key in
// both forms ("items[3].value"). Each accessor returns the field's value,
// or a default-constructed one when it fails; `finish` then reports the
// failure of the member that comes first in the value (the object's member
// order, or the array's element order), and only after those a missing
// field, the first one asked for.
class RecordReader {
 public:
  // The object form. Fails when `v` is not an object: "invalid type: ...,
  // expected struct <record>".
  static Decoded<RecordReader> open(const Json& v, std::string_view record);

  // The object form, or the array form: the field values in the order of
  // `fields`, at least `min_array_length` of them (the fields past the end of
  // a shorter array are absent) and no more than there are fields; another
  // length fails with "invalid length N, expected struct <record> with M
  // elements". `fields` must outlive the reader; only names in it are read.
  static Decoded<RecordReader> open(const Json& v, std::string_view record, std::span<const std::string_view> fields,
                                    std::size_t min_array_length = std::numeric_limits<std::size_t>::max());
  // The reader keeps the value's address.
  static Decoded<RecordReader> open(const Json&& v, std::string_view record) = delete;
  static Decoded<RecordReader> open(const Json&& v, std::string_view record, std::span<const std::string_view> fields,
                                    std::size_t min_array_length = std::numeric_limits<std::size_t>::max()) = delete;

  // Keys the text repeated in this object (`Document::repeated_top_keys`):
  // reading one of them fails with "duplicate field `<key>`".
  RecordReader& refuse_repeated(std::span<const std::string> keys);

  // The member, or nullptr when the key is absent. Not checked against the
  // repeated keys.
  const Json* find(std::string_view key) const;

  template <class F>
  auto required(std::string_view key, F decode) -> typename std::invoke_result_t<F, const Json&>::value_type {
    using T = typename std::invoke_result_t<F, const Json&>::value_type;
    const Member m = member(key);
    if (m.refused) return T{};
    if (m.value == nullptr) {
      fail_missing(key);
      return T{};
    }
    return take(m, decode(*m.value));
  }

  template <class F>
  auto optional(std::string_view key, F decode) -> std::optional<typename std::invoke_result_t<F, const Json&>::value_type> {
    const Member m = member(key);
    if (m.refused || m.value == nullptr || m.value->is_null()) return std::nullopt;
    auto r = decode(*m.value);
    if (!r) {
      fail(m, std::move(r.error()));
      return std::nullopt;
    }
    return std::move(*r);
  }

  template <class F, class T>
  T with_default(std::string_view key, F decode, T fallback) {
    const Member m = member(key);
    if (m.refused) return T{};
    if (m.value == nullptr) return fallback;
    return take(m, decode(*m.value));
  }

  // The record, or the failure `finish` reports (see the class comment).
  template <class T>
  Decoded<T> finish(T value) {
    if (error_) return tl::unexpected(std::move(*error_));
    return value;
  }

  bool failed() const { return error_.has_value(); }

 private:
  RecordReader(const Json& value, std::span<const std::string_view> fields)
      : value_(&value), fields_(fields) {}

  // A field's value where the reader found it.
  struct Member {
    const Json* value = nullptr;  // nullptr: absent
    std::string_view key;
    bool refused = false;  // a repeated key, already failed
  };

  Member member(std::string_view key);
  // The position of a present member among the value's members.
  std::size_t rank_of(std::string_view key) const;

  template <class T>
  T take(const Member& m, Decoded<T> r) {
    if (!r) {
      fail(m, std::move(r.error()));
      return T{};
    }
    return std::move(*r);
  }

  void fail(const Member& m, DecodeError e);
  void fail_missing(std::string_view key);
  void keep(std::size_t rank, DecodeError e);

  const Json* value_;
  std::span<const std::string_view> fields_;  // empty: object form only
  std::span<const std::string> repeated_;
  std::optional<DecodeError> error_;
  std::size_t error_rank_ = 0;
  std::size_t missing_ = 0;  // missing fields met so far
};

}  // namespace qarno::common::json_read
