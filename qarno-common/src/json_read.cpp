/*
 * Parses JSON text through nlohmann's event interface and turns JSON values into typed results.
 * `run` feeds every event to a `Driver`, which applies the depth and value-count bounds and the
 * repeated-key policy before forwarding the event to a receiver. The receiver is either a caller's
 * `Events` or `DomBuilder`, which assembles a `Json` tree. The driver records only the first
 * failure, and `run` collects it once parsing stops. The decoders return a `DecodeError` whose
 * path gains outer steps as it is passed outward, and `RecordReader` keeps only the lowest-ranked
 * field failure until `finish` reports it.
 */
#include "qarno-common/src/json_read.hpp"

#include "qarno-common/src/utils/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

namespace qarno::common::json_read {
namespace {

// The parser quotes the token it stopped in, which for an unterminated
// string is the rest of the text; a message needs only its start.
constexpr std::size_t kMaxDetail = 200;

// Keeps at most 200 bytes, backing the cut up past UTF-8 continuation bytes (10xxxxxx) so it lands
// on the start of a character; if byte 200 is the second byte of a two-byte character, the cut
// becomes 199 and that character is dropped whole.
std::string cut_detail(std::string_view detail) {
  if (detail.size() <= kMaxDetail) return std::string(detail);
  std::size_t cut = kMaxDetail;
  while (cut > 0 && (static_cast<unsigned char>(detail[cut]) & 0xC0) == 0x80) --cut;
  return std::string(detail.substr(0, cut)) + "...";
}

std::size_t number_after(std::string_view text, std::string_view label) {
  auto p = text.find(label);
  if (p == std::string_view::npos) return 0;
  std::size_t n = 0;
  for (p += label.size(); p < text.size() && text[p] >= '0' && text[p] <= '9'; ++p) n = n * 10 + (text[p] - '0');
  return n;
}

// Applies the bounds and the repeated-key policy to nlohmann's events and
// passes them on. A template over the receiver, so that the value builder
// below is called directly rather than through `Events`.
template <class Sink>
class Driver final {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // `options` and `events` are held by reference and must outlive the driver; `repeated_top` may
  // be null.
  Driver(const ParseOptions& options, Sink& events, std::size_t text_size, std::vector<std::string>* repeated_top)
      : options_(options), events_(events), text_size_(text_size), repeated_top_(repeated_top) {}

  bool null() {
    // Every scalar counts toward `max_values` before it is forwarded; returning false stops
    // nlohmann's parse.
    if (!count()) return false;
    events_.null();
    return true;
  }
  bool boolean(bool v) {
    if (!count()) return false;
    events_.boolean(v);
    return true;
  }
  bool number_integer(number_integer_t v) {
    if (!count()) return false;
    events_.integer(v);
    return true;
  }
  bool number_unsigned(number_unsigned_t v) {
    if (!count()) return false;
    events_.unsigned_integer(v);
    return true;
  }
  bool number_float(number_float_t v, const string_t& text) {
    if (!count()) return false;
    events_.floating(v, text);
    return true;
  }
  bool string(string_t& v) {
    if (!count()) return false;
    events_.string(v);
    return true;
  }
  // Required by the event interface; reaching it fails the parse as a syntax fault.
  bool binary(binary_t&) { return fail(ParseFault::Syntax, "binary values are not JSON"); }

  bool start_object(std::size_t) {
    if (!enter()) return false;
    events_.start_object();
    return true;
  }
  bool key(string_t& k) {
    // The receiver reports whether the key is new, so only a repeat reaches the policy; on a
    // repeat the receiver already points at the existing member, which is how KeepLast lets the
    // next value replace it.
    if (events_.key(k)) return true;
    switch (options_.repeated_keys) {
      case RepeatedKeys::KeepLast:
        return true;
      case RepeatedKeys::NoteAtTop:
        // `start_object` has already raised the depth, so 1 means the top-level object; a repeat
        // in a nested object falls through and fails.
        if (depth_ == 1) {
          // `parse` passes null here, so under NoteAtTop it keeps the last value without listing
          // the key.
          if (repeated_top_ != nullptr) repeated_top_->push_back(k);
          return true;
        }
        break;
      case RepeatedKeys::Refuse:
        break;
    }
    error_.key = k;
    // Quotes and backslashes are escaped, so the key a"b gives duplicate key "a\"b".
    std::string quoted = "duplicate key \"";
    for (char c : k) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
    return fail(ParseFault::RepeatedKey, std::move(quoted));
  }
  bool end_object() {
    // Closing needs no bound check; the value count is never lowered, so `max_values` bounds the
    // whole text, not the values open at once.
    --depth_;
    events_.end_object();
    return true;
  }
  bool start_array(std::size_t) {
    if (!enter()) return false;
    events_.start_array();
    return true;
  }
  bool end_array() {
    --depth_;
    events_.end_array();
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // A fault already recorded by `fail` is kept.
    if (failed_) return false;
    failed_ = true;
    // The lexer reports a position past the last byte when it ran into the
    // end of the text while a value was still open.
    error_.fault = position > text_size_ ? ParseFault::EndOfInput : ParseFault::Syntax;
    const std::string_view what = ex.what();
    // Line and column are read from the parser's message text and stay 0 when it has none.
    error_.line = number_after(what, "at line ");
    error_.column = number_after(what, "column ");
    const auto column_at = what.find("column ");
    // The detail is whatever follows the ": " after "column "; the message is rebuilt around the
    // cut detail so both stay bounded.
    const auto detail_at = column_at == std::string_view::npos ? std::string_view::npos : what.find(": ", column_at);
    if (detail_at == std::string_view::npos) {
      error_.detail = cut_detail(what);
      error_.message = error_.detail;
    } else {
      error_.detail = cut_detail(what.substr(detail_at + 2));
      error_.message = std::string(what.substr(0, detail_at + 2)) + error_.detail;
    }
    return false;
  }

  ParseError take_error() {
    // The parse stopped without any callback recording a failure, so a generic syntax fault is
    // reported.
    if (!failed_) return ParseError{ParseFault::Syntax, "invalid JSON", "invalid JSON", {}, 0, 0};
    return std::move(error_);
  }

 private:
  bool count() {
    // The counter moves only when a bound is set; with `max_values` 3, the fourth value of any
    // kind fails.
    if (options_.max_values != 0 && ++values_ > options_.max_values)
      return fail(ParseFault::TooManyValues, fmt::format("more than {} values", options_.max_values));
    return true;
  }
  bool enter() {
    // Depth is checked before the value is counted; with `max_depth` 128, the 129th nested opener
    // fails.
    if (++depth_ > options_.max_depth)
      return fail(ParseFault::TooDeep, fmt::format("nesting deeper than {} levels", options_.max_depth));
    return count();
  }
  // Only the first fault is recorded; `message` and `detail` get the same text.
  bool fail(ParseFault fault, std::string detail) {
    if (failed_) return false;
    failed_ = true;
    error_.fault = fault;
    error_.message = detail;
    error_.detail = std::move(detail);
    return false;
  }

  const ParseOptions& options_;
  Sink& events_;
  std::size_t text_size_;
  std::vector<std::string>* repeated_top_;
  std::size_t depth_ = 0;  // open arrays and objects
  std::size_t values_ = 0;
  bool failed_ = false;
  // Filled only once `failed_` is set.
  ParseError error_;
};

// Shared by all three entry points; strict mode requires nothing but white space after the value,
// and comments are refused.
template <class Sink>
tl::expected<void, ParseError> run(std::string_view text, const ParseOptions& options, Sink& events,
                                   std::vector<std::string>* repeated_top) {
  Driver<Sink> driver(options, events, text.size(), repeated_top);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &driver, nlohmann::detail::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    // The parser reports through parse_error; this is only allocation
    // failing on a huge text.
    return tl::unexpected(ParseError{ParseFault::Syntax, e.what(), e.what(), {}, 0, 0});
  }
  // `sax_parse` returns false both when a callback refused an event and after `parse_error`.
  if (!ok) return tl::unexpected(driver.take_error());
  return {};
}

// Builds a value from the events. Only the innermost open container
// receives values, so the addresses of the open containers on the stack stay
// valid while their children are added.
class DomBuilder final : public Events {
 public:
  explicit DomBuilder(Json& root) : root_(root) {}

  void null() override { place(Json(nullptr)); }
  void boolean(bool v) override { place(Json(v)); }
  void integer(std::int64_t v) override { place(Json(v)); }
  void unsigned_integer(std::uint64_t v) override { place(Json(v)); }
  void floating(double v, std::string_view) override { place(Json(v)); }
  void string(std::string& v) override { place(Json(std::move(v))); }
  // The new container's address is pushed so that the values that follow go into it.
  void start_object() override { stack_.push_back(place(Json(Json::value_t::object))); }
  bool key(std::string& name) override {
    // A key only arrives while an object is open, so the top of the stack is that object.
    auto& object = stack_.back()->get_ref<Json::object_t&>();
    // try_emplace leaves `name` alone when the key is already there.
    auto [it, inserted] = object.try_emplace(std::move(name));
    slot_ = &it->second;
    // On a repeat, `slot_` points at the existing member, so the next value overwrites it.
    return inserted;
  }
  void end_object() override { stack_.pop_back(); }
  void start_array() override { stack_.push_back(place(Json(Json::value_t::array))); }
  void end_array() override { stack_.pop_back(); }

 private:
  // A value with no open container becomes the root; inside an array it is appended; inside an
  // object it is written to the slot named by the last key. The address is returned so containers
  // can be pushed.
  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* parent = stack_.back();
    if (parent->is_array()) {
      auto& array = parent->get_ref<Json::array_t&>();
      array.push_back(std::move(v));
      return &array.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  Json& root_;
  std::vector<Json*> stack_;
  Json* slot_ = nullptr;  // where the value of the last key goes
};

// Unsigned parser values are checked against the maximum only, signed ones against both ends;
// as_u8 of 300 and as_u32 of -1 both fail with "invalid value".
template <class T>
Decoded<T> integer_in_range(const Json& v, std::string_view expected) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return tl::unexpected(DecodeError(fmt::format("invalid value: integer `{}`, expected {}", u, expected)));
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    const auto s = v.get<std::int64_t>();
    bool fits = false;
    if constexpr (std::is_signed_v<T>)
      fits = s >= std::numeric_limits<T>::min() && s <= std::numeric_limits<T>::max();
    else
      fits = s >= 0 && static_cast<std::uint64_t>(s) <= std::numeric_limits<T>::max();
    if (!fits) return tl::unexpected(DecodeError(fmt::format("invalid value: integer `{}`, expected {}", s, expected)));
    return static_cast<T>(s);
  }
  // A number with a fraction is named with its value in both wordings: the
  // refusal of 2.0 where an integer belongs must show what was sent.
  if (v.is_number_float())
    return tl::unexpected(DecodeError("invalid type: " + describe(v) + ", expected " + std::string(expected)));
  return tl::unexpected(DecodeError::invalid_type(v, expected));
}

}  // namespace

tl::expected<void, ParseError> parse_events(std::string_view text, const ParseOptions& options, Events& events) {
  return run(text, options, events, nullptr);
}

tl::expected<Json, ParseError> parse(std::string_view text, const ParseOptions& options) {
  Json root;
  DomBuilder builder(root);
  // `root` is returned only after a complete parse.
  if (auto done = run(text, options, builder, nullptr); !done) return tl::unexpected(std::move(done.error()));
  return root;
}

tl::expected<Document, ParseError> parse_document(std::string_view text, const ParseOptions& options) {
  Document doc;
  DomBuilder builder(doc.value);
  // The list is passed so NoteAtTop can record repeats into the document.
  if (auto done = run(text, options, builder, &doc.repeated_top_keys); !done)
    return tl::unexpected(std::move(done.error()));
  return doc;
}

// ---- DecodeError --------------------------------------------------------------

DecodeError DecodeError::invalid_type(const Json& found, std::string_view expected) {
  // `kind_detail_` is set only here; other errors report `detail_` for both wordings.
  DecodeError e("invalid type: " + describe(found) + ", expected " + std::string(expected));
  e.kind_detail_ = "invalid type: " + std::string(describe_kind(found)) + ", expected " + std::string(expected);
  return e;
}

DecodeError& DecodeError::within(std::string_view key) {
  // Steps are prepended because errors are tagged from the inside out: `as_list` adds [0] first,
  // then a reader adds "homelist" in front of it.
  steps_.insert(steps_.begin(), Step{std::string(key), false});
  return *this;
}

DecodeError& DecodeError::at(std::size_t index) {
  steps_.insert(steps_.begin(), Step{"[" + std::to_string(index) + "]", true});
  return *this;
}

std::string DecodeError::path() const {
  std::string out;
  for (const auto& step : steps_) {
    // A dot goes only before a name that is not first: "homelist", "[0]", "car_did" gives
    // "homelist[0].car_did".
    if (!out.empty() && !step.index) out += '.';
    out += step.text;
  }
  return out;
}

std::string DecodeError::to_string() const { return steps_.empty() ? detail_ : detail_ + " at " + path(); }

std::string DecodeError::debug_string() const { return "Error(" + utils::debug_quoted(to_string()) + ")"; }

// ---- Decoders -------------------------------------------------------------------

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    // The float is shown as `dump` serializes it.
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      // The string is cut to 64 bytes, then dumped, so it appears quoted and escaped.
      return "string " + dump_compact(Json(utils::truncate_for_log(v.get_ref<const std::string&>(), 64)));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string_view describe_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    // All three number types share one kind.
    case Json::value_t::number_float: return "a number";
    default: return "an unknown value";
  }
}

Decoded<std::int64_t> as_i64(const Json& v) { return integer_in_range<std::int64_t>(v, "i64"); }
Decoded<std::int32_t> as_i32(const Json& v) { return integer_in_range<std::int32_t>(v, "i32"); }
Decoded<std::uint64_t> as_u64(const Json& v) { return integer_in_range<std::uint64_t>(v, "u64"); }
Decoded<std::uint32_t> as_u32(const Json& v) { return integer_in_range<std::uint32_t>(v, "u32"); }
Decoded<std::uint16_t> as_u16(const Json& v) { return integer_in_range<std::uint16_t>(v, "u16"); }
Decoded<std::uint8_t> as_u8(const Json& v) { return integer_in_range<std::uint8_t>(v, "u8"); }

Decoded<double> as_f64(const Json& v) {
  // Integers are accepted too and converted to double.
  if (!v.is_number()) return tl::unexpected(DecodeError::invalid_type(v, "f64"));
  return v.get<double>();
}

Decoded<bool> as_bool(const Json& v) {
  if (!v.is_boolean()) return tl::unexpected(DecodeError::invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Decoded<std::string> as_string(const Json& v) {
  if (!v.is_string()) return tl::unexpected(DecodeError::invalid_type(v, "a string"));
  return v.get<std::string>();
}

Decoded<Json> as_any(const Json& v) { return v; }

// The address is valid only while `v` lives.
Decoded<const Json*> as_ref(const Json& v) { return &v; }

Decoded<std::vector<std::string>> as_string_list(const Json& v) { return as_list(v, as_string); }
Decoded<std::vector<std::int64_t>> as_i64_list(const Json& v) { return as_list(v, as_i64); }

Decoded<std::size_t> as_variant(const Json& v, std::span<const std::string_view> names) {
  if (!v.is_string()) return tl::unexpected(DecodeError::invalid_type(v, "a string"));
  const auto& text = v.get_ref<const std::string&>();
  // The first exact match wins, so a repeated name yields its earliest index.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return i;
  std::string expected;
  // Lists every name, so names A and B with text "C" give "unknown variant `C`, expected one of
  // `A`, `B`".
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) expected += ", ";
    expected.append("`").append(names[i]).append("`");
  }
  return tl::unexpected(DecodeError("unknown variant `" + text + "`, expected one of " + expected));
}

// ---- RecordReader ---------------------------------------------------------------

Decoded<RecordReader> RecordReader::open(const Json& v, std::string_view record) {
  if (!v.is_object()) return tl::unexpected(DecodeError::invalid_type(v, "struct " + std::string(record)));
  // No field list, so this reader cannot take the array form.
  return RecordReader(v, {});
}

Decoded<RecordReader> RecordReader::open(const Json& v, std::string_view record,
                                         std::span<const std::string_view> fields, std::size_t min_array_length) {
  if (v.is_object()) return RecordReader(v, fields);
  if (!v.is_array()) return tl::unexpected(DecodeError::invalid_type(v, "struct " + std::string(record)));
  // Accepted lengths run from min(`min_array_length`, field count) to the field count; the default
  // minimum makes the length exact, and 4 fields with a minimum of 2 accept 2 to 4 elements.
  if (v.size() < std::min(min_array_length, fields.size()) || v.size() > fields.size()) {
    return tl::unexpected(DecodeError(fmt::format("invalid length {}, expected struct {} with {} {}", v.size(), record,
                                                  fields.size(), fields.size() == 1 ? "element" : "elements")));
  }
  return RecordReader(v, fields);
}

RecordReader& RecordReader::refuse_repeated(std::span<const std::string> keys) {
  // Only the span is kept, so the keys must outlive the reads.
  repeated_ = keys;
  return *this;
}

const Json* RecordReader::find(std::string_view key) const {
  if (value_->is_array()) {
    const auto field = std::find(fields_.begin(), fields_.end(), key);
    const auto index = static_cast<std::size_t>(field - fields_.begin());
    // A key not in `fields` maps to index `fields_.size()`, which `open` guarantees is at least
    // the array's size, so it gives nullptr.
    return index < value_->size() ? &(*value_)[index] : nullptr;
  }
  auto it = value_->find(key);
  return it == value_->end() ? nullptr : &*it;
}

RecordReader::Member RecordReader::member(std::string_view key) {
  Member m;
  m.key = key;
  if (value_->is_array()) {
    const auto index = static_cast<std::size_t>(std::find(fields_.begin(), fields_.end(), key) - fields_.begin());
    if (index < value_->size()) m.value = &(*value_)[index];
    return m;
  }
  auto it = value_->find(key);
  if (it == value_->end()) return m;
  m.value = &*it;
  // Repeats are checked only in the object form; a repeated key records "duplicate field" at its
  // rank and is marked refused, so the accessors return a default without decoding.
  if (std::find(repeated_.begin(), repeated_.end(), key) != repeated_.end()) {
    keep(rank_of(key), DecodeError("duplicate field `" + std::string(key) + "`"));
    m.refused = true;
  }
  return m;
}

std::size_t RecordReader::rank_of(std::string_view key) const {
  if (value_->is_array())
    return static_cast<std::size_t>(std::find(fields_.begin(), fields_.end(), key) - fields_.begin());
  // Counted on the failure path only.
  const auto& object = value_->get_ref<const Json::object_t&>();
  // Its position in the object's iteration order, found by a linear walk; an absent key ranks at
  // the end.
  return static_cast<std::size_t>(std::distance(object.begin(), object.find(key)));
}

void RecordReader::fail(const Member& m, DecodeError e) {
  // A field is named by its key in the array form too: "port" says more
  // than "[3]".
  e.within(m.key);
  keep(rank_of(m.key), std::move(e));
}

void RecordReader::fail_missing(std::string_view key) {
  // Missing fields rank after every member, in the order they were asked for.
  keep(std::numeric_limits<std::size_t>::max() / 2 + missing_++, DecodeError("missing field `" + std::string(key) + "`"));
}

void RecordReader::keep(std::size_t rank, DecodeError e) {
  // The lowest rank is kept; on a tie the earlier error stays.
  if (error_ && error_rank_ <= rank) return;
  error_ = std::move(e);
  error_rank_ = rank;
}

}  // namespace qarno::common::json_read
