/*
 * Turns JSON text into a ParsedText through a SAX handler and reads records out of parsed values.
 * The Builder keeps a stack of open containers. Members of a root object go to a list that keeps
 * repeats, deeper objects refuse a repeated key, and nesting beyond kMaxDepth stops the parse.
 * Parser errors are classed as EndOfInput or Syntax and reworded so the place comes last.
 * read_record takes a record either as an object, visited member by member through a FieldVisitor
 * with duplicate and missing checks, or as an array in field order. describe and invalid_type
 * build the type-error texts.
 */
#include "package/wrenkit/wrenfold-core/src/record_reader.hpp"

#include <fmt/format.h>

#include <charconv>

namespace wrenfold::core::record_reader {
namespace {

using error::JsonErrorClass;

// Builds the DOM of one text. The root object's members go to a list that
// keeps duplicates; deeper objects refuse a repeated key.
class Builder final : public nlohmann::json_sax<Json> {
 public:
  // out must outlive the parse, because the builder writes straight into it.
  explicit Builder(ParsedText& out) : out_(out) {}

  bool null() override { return place(Json(nullptr)); }
  bool boolean(bool v) override { return place(Json(v)); }
  bool number_integer(number_integer_t v) override { return place(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return place(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return place(Json(v)); }
  bool string(string_t& v) override { return place(Json(std::move(v))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  // The depth test counts open containers, so with 128 open the 129th is refused. A root object
  // gets a frame with no node, because its members go to out_.members and not into a Json.
  bool start_object(std::size_t) override {
    if (stack_.size() >= kMaxDepth) return fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
    if (stack_.empty()) {
      out_.root_is_object = true;
      stack_.push_back(Frame{nullptr, {}, Frame::kRootObject});
      return true;
    }
    Json* node = insert(Json(Json::value_t::object));
    stack_.push_back(Frame{node, {}, Frame::kObject});
    return true;
  }

  bool key(string_t& k) override {
    Frame& f = stack_.back();
    // The kind test comes first because a root frame's node is null; repeats at the root are kept
    // for the record readers to judge.
    if (f.kind == Frame::kObject && f.node->contains(k)) return fail(fmt::format("duplicate key `{}`", k));
    // The key waits in the frame until insert() uses it for the next value.
    f.key = std::move(k);
    return true;
  }

  // Closing only pops the frame, because the container already sits inside its parent.
  bool end_object() override {
    stack_.pop_back();
    return true;
  }

  bool start_array(std::size_t) override {
    if (stack_.size() >= kMaxDepth) return fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
    Json* node = insert(Json(Json::value_t::array));
    stack_.push_back(Frame{node, {}, Frame::kArray});
    return true;
  }

  bool end_array() override {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    // The lexer reports a position past the last byte when it ran into the
    // end of the text while a value was still open.
    error_class_ = position > text_size_ ? JsonErrorClass::EndOfInput : JsonErrorClass::Syntax;
    error_ = reword(ex.what());
    return false;
  }

  void set_text_size(std::size_t n) { text_size_ = n; }
  // Falls back to "invalid JSON" when the parse failed before any message was recorded.
  JsonError error() const { return JsonError{error_class_, error_.empty() ? "invalid JSON" : error_}; }

 private:
  struct Frame {
    enum Kind { kRootObject, kObject, kArray };
    Json* node;
    std::string key;
    Kind kind;
  };

  // Every refusal the builder makes itself (a binary value, too much depth, a repeated key) is
  // classed as Syntax.
  bool fail(std::string text) {
    error_class_ = JsonErrorClass::Syntax;
    error_ = std::move(text);
    return false;
  }

  // Puts a new value where the parser is and returns its address. Only the
  // innermost open container receives values, so addresses of the open
  // containers on the stack stay valid.
  Json* insert(Json v) {
    // With no frame open, the value is the root. A scalar or an array lands in out_.value, and an
    // array frame then points there.
    if (stack_.empty()) {
      out_.value = std::move(v);
      return &out_.value;
    }
    Frame& f = stack_.back();
    switch (f.kind) {
      case Frame::kRootObject:
        // This push may reallocate the list, but a new root member is added only while the root
        // frame is innermost, so every container in the list is already closed.
        out_.members.push_back(Member{std::move(f.key), std::move(v)});
        return &out_.members.back().value;
      case Frame::kObject: {
        auto& obj = f.node->get_ref<Json::object_t&>();
        // key() has already refused a repeated key here, so emplace always inserts.
        return &obj.emplace(std::move(f.key), std::move(v)).first->second;
      }
      case Frame::kArray: {
        auto& arr = f.node->get_ref<Json::array_t&>();
        arr.push_back(std::move(v));
        return &arr.back();
      }
    }
    return nullptr;
  }

  bool place(Json v) {
    insert(std::move(v));
    return true;
  }

  // "[json.exception.parse_error.101] parse error at line 1, column 7: syntax
  // error while parsing object - ..." becomes "syntax error while parsing
  // object - ... at line 1 column 7".
  static std::string reword(std::string_view what) {
    // Returns the run of digits right after label, or an empty view when the label is absent.
    auto number_after = [&](std::string_view label) -> std::string_view {
      auto p = what.find(label);
      if (p == std::string_view::npos) return {};
      p += label.size();
      auto e = p;
      while (e < what.size() && what[e] >= '0' && what[e] <= '9') ++e;
      return what.substr(p, e - p);
    };
    auto line = number_after("at line ");
    auto column = number_after("column ");
    // The detail starts after the first ": " that follows "column "; when there is no "column ",
    // the search gives npos and the whole message is kept.
    auto detail_at = what.find(": ", what.find("column "));
    std::string_view detail = detail_at == std::string_view::npos ? what : what.substr(detail_at + 2);
    // The parser quotes the token it stopped in, which for an unterminated
    // string is the rest of the text; the answer and the log need only its
    // start.
    const char* ellipsis = "";
    if (detail.size() > kMaxDetail) {
      std::size_t cut = kMaxDetail;
      while (cut > 0 && (static_cast<unsigned char>(detail[cut]) & 0xC0) == 0x80) --cut;
      detail = detail.substr(0, cut);
      ellipsis = "...";
    }
    // Without both numbers, no place suffix is added.
    if (line.empty() || column.empty()) return fmt::format("{}{}", detail, ellipsis);
    return fmt::format("{}{} at line {} column {}", detail, ellipsis, line, column);
  }

  static constexpr std::size_t kMaxDetail = 200;

  ParsedText& out_;
  std::vector<Frame> stack_;
  std::size_t text_size_ = 0;
  JsonErrorClass error_class_ = JsonErrorClass::Syntax;
  std::string error_;
};

template <typename Range>
std::optional<std::string> read_members(const Range& members, std::span<const FieldSpec> fields,
                                        FieldVisitor& visitor) {
  // Records have at most a handful of fields.
  std::vector<bool> seen(fields.size(), false);
  // Keys that match no field are skipped. A recognised key seen twice is refused, and the first
  // visitor error ends the read.
  for (const auto& [key, value] : members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key) continue;
      if (seen[i]) return fmt::format("duplicate field `{}`", key);
      seen[i] = true;
      if (auto err = visitor.visit(i, *value)) return err;
      break;
    }
  }
  // Missing required fields are checked only after all members have been seen, and the first in
  // declared order is reported.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !seen[i]) return fmt::format("missing field `{}`", fields[i].key);
  return std::nullopt;
}

}  // namespace

// The size is set before parsing because parse_error compares the failing position with it. Strict
// parsing refuses content after the value, and comments are not accepted.
tl::expected<ParsedText, JsonError> parse_text(std::string_view text) {
  ParsedText out;
  Builder builder(out);
  builder.set_text_size(text.size());
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return tl::unexpected(builder.error());
  return out;
}

std::optional<std::string> read_record(const Json& value, std::string_view record_name,
                                       std::span<const FieldSpec> fields, FieldVisitor& visitor) {
  // The objects of nlohmann::json are std::map, so members are visited in ascending key order and
  // cannot repeat; repeats reach read_members only through the Member overload.
  if (value.is_object()) {
    const auto& obj = value.get_ref<const Json::object_t&>();
    std::vector<std::pair<std::string_view, const Json*>> pairs;
    pairs.reserve(obj.size());
    for (const auto& [k, v] : obj) pairs.emplace_back(k, &v);
    return read_members(pairs, fields, visitor);
  }
  if (value.is_array()) {
    const auto& arr = value.get_ref<const Json::array_t&>();
    auto invalid_length = [&] {
      return fmt::format("invalid length {}, expected struct {} with {} elements", arr.size(), record_name,
                         fields.size());
    };
    // Array form: element i is field i. A missing element is passed over only for fields marked
    // may_be_omitted_in_array. With four fields where only the last may be omitted, three elements
    // pass, while two or five fail with invalid length. required is not consulted here.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= arr.size()) {
        if (fields[i].may_be_omitted_in_array) continue;
        return invalid_length();
      }
      if (auto err = visitor.visit(i, arr[i])) return err;
    }
    if (arr.size() > fields.size()) return invalid_length();
    return std::nullopt;
  }
  // Any other value gives, for example, "invalid type: null, expected struct JsonRpcRequest".
  return invalid_type(value, fmt::format("struct {}", record_name));
}

std::optional<std::string> read_record(std::span<const Member> members, std::span<const FieldSpec> fields,
                                       FieldVisitor& visitor) {
  std::vector<std::pair<std::string_view, const Json*>> pairs;
  pairs.reserve(members.size());
  for (const auto& m : members) pairs.emplace_back(m.key, &m.value);
  return read_members(pairs, fields, visitor);
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      // Floats are described through dump(), so the text shows the number as JSON writes it.
      return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string:
      // The replace handler stops invalid UTF-8 from throwing during the dump, and non-ASCII text
      // is kept as it is rather than escaped.
      return fmt::format("string {}", value.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

tl::expected<std::string, std::string> read_string(const Json& value) {
  if (!value.is_string()) return tl::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

JsonError data_error(std::string text) {
  return JsonError{error::JsonErrorClass::Data, std::move(text)};
}

}  // namespace wrenfold::core::record_reader
