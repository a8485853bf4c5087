/*
 * Checks json_read's two parts. The first is parse, which builds an nlohmann Json value while
 * enforcing a depth bound, a value-count bound and a repeated-key policy, and reports faults with
 * line and column. The second is RecordReader with its as_* decoders, which turn Json into typed
 * records and report errors with a path such as items[1].value. Parse results are compared against
 * nlohmann's own parser, including the number kind of each value. Record errors are checked in
 * both wordings: to_string and detail show the value, while kind_detail names only its kind.
 */
#include "qarno-common/src/json_read.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qarno::common::json_read {
namespace {

// Builds depth levels of nested arrays; nested(2) is "[[]]", two levels deep.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The value's number kinds, in document order: u unsigned, i signed, f
// float; containers as brackets.
std::string kinds(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_unsigned: return "u";
    case Json::value_t::number_integer: return "i";
    case Json::value_t::number_float: return "f";
    case Json::value_t::array:
    // Objects are walked through their values only, with keys not shown, so {"a":1} gives "{u}".
    case Json::value_t::object: {
      std::string out = v.is_array() ? "[" : "{";
      for (const auto& e : v) out += kinds(e);
      return out + (v.is_array() ? "]" : "}");
    }
    // Strings, booleans and null all show as ".", since only number kinds are compared.
    default: return ".";
  }
}

TEST(JsonParse, BuildsTheSameValueAsNlohmannWithTheSameNumberKinds) {
  // The cases include 18446744073709551615, the largest unsigned 64-bit value, and
  // -9223372036854775808, the smallest signed one, plus -0 and 1e2; each must land in the same
  // kind nlohmann picks.
  for (const char* text : {R"({"a":[370,-5,1.0,-0,18446744073709551615,1e2],"b":{"c":null,"d":"é\n"},"e":true})",
                           "  [ ]  ", "\"x\"", "-9223372036854775808", "0.5"}) {
    auto read = parse(text);
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error().message;
    const Json expected = Json::parse(text);
    // dump prints signed and unsigned 370 alike, so kinds is compared as well.
    EXPECT_EQ(read->dump(), expected.dump()) << text;
    EXPECT_EQ(kinds(*read), kinds(expected)) << text;
  }
}

// line and column stay 0 for faults that report no position, as the depth, key and count cases
// expect; key is set only for repeated keys.
struct RefusalCase {
  std::string name;
  std::string text;
  ParseOptions options;
  ParseFault fault;
  std::string detail;  // a part of the detail
  std::string key = {};
  std::size_t line = 0;
  std::size_t column = 0;
};

TEST(JsonParse, RefusalsNameTheFaultAndWhere) {
  // An unterminated string of 100000 bytes: the fault is at column size+1, one past the last byte,
  // while the detail quotes only the start and the message stays under 400 bytes.
  const std::string huge_open_string = "[\"" + std::string(100'000, 'x');
  // ParseOptions are given as repeated-key policy, depth bound and value bound. nested(3) against
  // a bound of 2 is too deep, and [1,2,3] is four values against a bound of 3 because the array
  // itself counts. Positions are 1-based: the six-byte {"a":1 ends at column 7, and in {"a":1,}
  // the stray } is byte 8. Under NoteAtTop the top-level repeat of a is only noted, while the
  // nested repeat of c is refused.
  const std::vector<RefusalCase> cases = {
      {"one level too deep", nested(kMaxDepth + 1), {}, ParseFault::TooDeep, "nesting deeper than 128 levels"},
      {"far too deep, refused without recursing", "{\"a\":" + std::string(1'000'000, '['), {}, ParseFault::TooDeep,
       "nesting deeper than 128 levels"},
      {"a bound of the caller's", nested(3), {RepeatedKeys::Refuse, 2}, ParseFault::TooDeep,
       "nesting deeper than 2 levels"},
      {"repeated key deep down", R"({"a":[{"b":1,"b":2}]})", {}, ParseFault::RepeatedKey, "duplicate key \"b\"", "b"},
      {"repeated key with a quote in it", R"({"a\"b":1,"a\"b":2})", {}, ParseFault::RepeatedKey,
       R"(duplicate key "a\"b")", "a\"b"},
      {"noted at the top, refused below", R"({"a":1,"a":2,"b":{"c":1,"c":2}})", {RepeatedKeys::NoteAtTop},
       ParseFault::RepeatedKey, "duplicate key \"c\"", "c"},
      {"containers count as values", "[1,2,3]", {RepeatedKeys::Refuse, kMaxDepth, 3}, ParseFault::TooManyValues,
       "more than 3 values"},
      {"ends inside an object", "{\"a\":1", {}, ParseFault::EndOfInput, "unexpected end of input", {}, 1, 7},
      {"empty text", "", {}, ParseFault::EndOfInput, "unexpected end of input", {}, 1, 1},
      {"a second value", "{}\n{}", {}, ParseFault::Syntax, "expected end of input", {}, 2, 1},
      {"trailing comma", "{\"a\":1,}", {}, ParseFault::Syntax, "syntax error while parsing object key", {}, 1, 8},
      {"not UTF-8", "[\"\xff\"]", {}, ParseFault::Syntax, "ill-formed UTF-8 byte", {}, 1, 3},
      {"an unterminated huge string is quoted by its start only", huge_open_string, {}, ParseFault::EndOfInput,
       "xxx...", {}, 1, huge_open_string.size() + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = parse(c.text, c.options);
    ASSERT_FALSE(read.has_value());
    const ParseError& e = read.error();
    EXPECT_EQ(e.fault, c.fault);
    // detail need only contain the expected text, which lets the huge-string case match just its
    // quoted start.
    EXPECT_NE(e.detail.find(c.detail), std::string::npos) << e.detail;
    EXPECT_NE(e.message.find(e.detail), std::string::npos) << "the message carries the detail: " << e.message;
    EXPECT_LT(e.message.size(), 400u);
    EXPECT_EQ(e.key, c.key);
    EXPECT_EQ(e.line, c.line) << e.message;
    EXPECT_EQ(e.column, c.column) << e.message;
  }
}

TEST(JsonParse, BoundsAreInclusiveAndTheRepeatedKeyPolicyDecides) {
  // Both bounds are inclusive: kMaxDepth levels parse, and three elements plus the array itself
  // fit a bound of 4.
  EXPECT_TRUE(parse(nested(kMaxDepth)).has_value());
  EXPECT_TRUE(parse("[1,2,3]", {RepeatedKeys::Refuse, kMaxDepth, 4}).has_value());

  // kLastKeyWins keeps the last value of a repeated key at any depth, here [2] for b.
  auto last = parse(R"({"a":{"b":1,"b":[2]}})", kLastKeyWins);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->dump(), R"({"a":{"b":[2]}})");

  // NoteAtTop keeps the last value of each repeated top-level key and lists the key once per extra
  // occurrence: m twice gives one m, and x three times gives two x.
  auto doc = parse_document(R"({"m":"a","x":1,"m":"b","x":2,"x":3,"y":{}})", {RepeatedKeys::NoteAtTop});
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->value.dump(), R"({"m":"b","x":3,"y":{}})");
  EXPECT_EQ(doc->repeated_top_keys, (std::vector<std::string>{"m", "x", "x"}));
  EXPECT_FALSE(parse_document(R"({"m":1,"m":2})").has_value()) << "the default policy refuses";
}

// ---- Record reading -------------------------------------------------------------

struct Item {
  std::string name;
  std::optional<std::int64_t> value;
};

// Field names in positional order, used for the array form ["b",2] as well as for naming members.
constexpr std::array<std::string_view, 2> kItemFields{"name", "value"};

Decoded<Item> read_item(const Json& v) {
  // The 1 lets the array form hold fewer elements than fields: ["c"] is read as a name only, while
  // [] and ["a",2,3] are refused against the two fields.
  auto r = RecordReader::open(v, "Item", kItemFields, 1);
  if (!r) return tl::unexpected(std::move(r.error()));
  Item out;
  // required and optional return a value even on failure; the reader keeps the fault and finish
  // returns it instead of the record, so the fields can be read one after another without checks.
  out.name = r->required("name", as_string);
  // optional gives an empty value both for an absent field and for null, as the value:null case
  // shows.
  out.value = r->optional("value", as_i64);
  return r->finish(std::move(out));
}

struct Order {
  std::vector<Item> items;
  std::string note;
};

Decoded<Order> read_order(const Json& v) {
  auto r = RecordReader::open(v, "Order");
  if (!r) return tl::unexpected(std::move(r.error()));
  Order out;
  // Faults from the nested decoders come back with the path prefixed, giving items[1].value.
  out.items = r->required("items", [](const Json& items) { return as_list(items, read_item); });
  // with_default fills "-" when note is absent, but a null note is still refused as not a string.
  out.note = r->with_default("note", as_string, std::string("-"));
  return r->finish(std::move(out));
}

std::string show(const Order& o) {
  std::string out;
  // Prints name=value pairs and then the note, e.g. "a=none,b=2,c=none,n" for the first case.
  for (const auto& i : o.items) out += i.name + "=" + (i.value ? std::to_string(*i.value) : "none") + ",";
  return out + o.note;
}

struct RecordCase {
  std::string json;
  std::string outcome;  // the record shown, or the refusal's to_string()
  std::string kind_detail = {};  // when the kind wording differs
};

TEST(RecordReader, RefusalsNameThePathInBothForms) {
  // An unknown member such as other is ignored, and items may mix the object and array forms.
  const std::vector<RecordCase> cases = {
      {R"({"items":[{"name":"a","other":[1]},["b",2],["c"]],"note":"n"})", "a=none,b=2,c=none,n"},
      {R"({"items":[{"name":"a","value":null}]})", "a=none,-"},
      {R"({"items":[{"name":"a"},{"name":"b","value":1.5}]})",
       "invalid type: floating point `1.5`, expected i64 at items[1].value"},
      {R"({"items":[{"name":"a"},{"value":1}]})", "missing field `name` at items[1]"},
      {R"({"items":[["a",2],["b","x"]]})", "invalid type: string \"x\", expected i64 at items[1].value",
       "invalid type: a string, expected i64"},
      {R"({"items":[["a",2,3]]})", "invalid length 3, expected struct Item with 2 elements at items[0]"},
      {R"({"items":[[]]})", "invalid length 0, expected struct Item with 2 elements at items[0]"},
      {R"({"items":{}})", "invalid type: map, expected a sequence at items",
       "invalid type: an object, expected a sequence"},
      {R"({"items":[5]})", "invalid type: integer `5`, expected struct Item at items[0]",
       "invalid type: a number, expected struct Item"},
      {R"({"items":[],"note":null})", "invalid type: null, expected a string at note"},
      {R"(["x"])", "invalid type: sequence, expected struct Order", "invalid type: an array, expected struct Order"},
      // A member's fault comes before a missing field; members in their order.
      {R"({"note":5})", "invalid type: integer `5`, expected a string at note",
       "invalid type: a number, expected a string"},
      {R"({"items":[{"name":1}],"note":5})", "invalid type: integer `1`, expected a string at items[0].name",
       "invalid type: a number, expected a string"},
      {R"({"other":1})", "missing field `items`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Json value = Json::parse(c.json);
    auto read = read_order(value);
    if (read) {
      EXPECT_EQ(show(*read), c.outcome);
    } else {
      EXPECT_EQ(read.error().to_string(), c.outcome);
      // kind_detail names only the kind, in different words (a number, an object); where no
      // wording is given it must equal detail, which carries no path.
      EXPECT_EQ(read.error().kind_detail(), c.kind_detail.empty() ? read.error().detail() : c.kind_detail);
    }
  }
}

// Both a and b are missing, but b was asked first, so b is the one reported.
TEST(RecordReader, MissingFieldsAreNamedInTheOrderAsked) {
  constexpr std::array<std::string_view, 3> fields{"a", "b", "c"};
  const Json value = Json::parse(R"({"c":1})");
  auto r = RecordReader::open(value, "Abc", fields);
  ASSERT_TRUE(r.has_value());
  r->required("b", as_i64);
  r->required("a", as_i64);
  r->required("c", as_i64);
  // finish accepts any value; 0 serves as the record here since only the error is checked.
  EXPECT_EQ(r->finish(0).error().to_string(), "missing field `b`");
}

// With no minimum given, the array form must have exactly as many elements as fields, so lengths 0
// and 2 both fail against one field.
TEST(RecordReader, ArrayLengthIsCountedInTheRecordsFields) {
  constexpr std::array<std::string_view, 1> one{"a"};
  const Json empty = Json::array();
  const Json two = Json::parse("[1,2]");
  const Json one_element = Json::parse("[1]");
  EXPECT_EQ(RecordReader::open(empty, "One", one).error().to_string(),
            "invalid length 0, expected struct One with 1 element");
  EXPECT_EQ(RecordReader::open(two, "One", one).error().to_string(),
            "invalid length 2, expected struct One with 1 element");
  EXPECT_EQ(RecordReader::open(one_element, "One").error().to_string(), "invalid type: sequence, expected struct One")
      << "without named fields only the object form is read";
}

TEST(RecordReader, RefusesAFieldTheTextRepeatedAndSkipsOtherRepeats) {
  auto doc = parse_document(R"({"name":"a","x":1,"name":"b","x":2,"value":3})", {RepeatedKeys::NoteAtTop});
  ASSERT_TRUE(doc.has_value());
  auto r = RecordReader::open(doc->value, "Item", kItemFields);
  // The repeated top keys are name, x and x: name is a field and is refused at finish, while x is
  // no field and is skipped.
  r->refuse_repeated(doc->repeated_top_keys);
  Item out;
  out.name = r->required("name", as_string);
  out.value = r->optional("value", as_i64);
  EXPECT_EQ(r->finish(out).error().to_string(), "duplicate field `name`");

  auto other = parse_document(R"({"name":"a","x":1,"x":2})", {RepeatedKeys::NoteAtTop});
  auto item = RecordReader::open(other->value, "Item", kItemFields);
  item->refuse_repeated(other->repeated_top_keys);
  EXPECT_EQ(item->required("name", as_string), "a");
  EXPECT_FALSE(item->failed()) << "a repeated key that is no field is skipped";
}

struct DecoderCase {
  std::function<std::optional<DecodeError>(const Json&)> decode;
  std::string json;
  std::string detail;
  std::string kind_detail = {};  // when it differs
};

template <class F>
std::function<std::optional<DecodeError>(const Json&)> refusal(F decode) {
  return [decode](const Json& v) -> std::optional<DecodeError> {
    auto r = decode(v);
    if (r) return std::nullopt;
    return r.error();
  };
}

TEST(Decoders, RefuseWrongKindsAndOutOfRangeValues) {
  static constexpr std::array<std::string_view, 2> kColours{"Red", "Green"};
  // as_variant matches names exactly, so "red" is refused against Red.
  const auto colour = [](const Json& v) { return as_variant(v, kColours); };
  const std::vector<DecoderCase> cases = {
      {refusal(as_u16), "65536", "invalid value: integer `65536`, expected u16"},
      {refusal(as_u16), "-1", "invalid value: integer `-1`, expected u16"},
      {refusal(as_u8), "256", "invalid value: integer `256`, expected u8"},
      {refusal(as_i32), "2147483648", "invalid value: integer `2147483648`, expected i32"},
      {refusal(as_i64), "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {refusal(as_i64), "2.0", "invalid type: floating point `2.0`, expected i64"},
      {refusal(as_i64), R"("2")", "invalid type: string \"2\", expected i64", "invalid type: a string, expected i64"},
      {refusal(as_u64), "null", "invalid type: null, expected u64"},
      {refusal(as_f64), "true", "invalid type: boolean `true`, expected f64", "invalid type: a boolean, expected f64"},
      {refusal(as_bool), "1", "invalid type: integer `1`, expected a boolean", "invalid type: a number, expected a boolean"},
      {refusal(as_string), "{}", "invalid type: map, expected a string", "invalid type: an object, expected a string"},
      {refusal(as_string), "[1]", "invalid type: sequence, expected a string", "invalid type: an array, expected a string"},
      {refusal(as_string_list), R"(["a",2])", "invalid type: integer `2`, expected a string",
       "invalid type: a number, expected a string"},
      {refusal(as_i64_list), R"("a")", "invalid type: string \"a\", expected a sequence",
       "invalid type: a string, expected a sequence"},
      {refusal(colour), R"("red")", "unknown variant `red`, expected one of `Red`, `Green`"},
      {refusal(colour), "1", "invalid type: integer `1`, expected a string", "invalid type: a number, expected a string"},
      {refusal(as_string_list), "[\"" + std::string(70, 'y') + "\",true]",
       "invalid type: boolean `true`, expected a string", "invalid type: a boolean, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Json value = Json::parse(c.json);
    auto e = c.decode(value);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->detail(), c.detail);
    EXPECT_EQ(e->kind_detail(), c.kind_detail.empty() ? c.detail : c.kind_detail);
  }
  // The path gives the index of the bad element, here the 2 at [1].
  EXPECT_EQ(as_string_list(Json::parse(R"(["a",2])")).error().path(), "[1]");
  // A long string is cut to its first 64 bytes, followed by … and the full length in bytes.
  EXPECT_EQ(describe(Json(std::string(100, 'z'))), "string \"" + std::string(64, 'z') + "…(100 bytes)\"")
      << "a long text is named by its start";
  // describe escapes the quote and the newline in the string it shows.
  EXPECT_EQ(describe(Json("a\"\n")), R"(string "a\"\n")");
}

TEST(DecodeError, PathsJoinKeysWithDotsAndIndicesInBrackets) {
  DecodeError e("missing field `car_did`");
  EXPECT_EQ(e.to_string(), "missing field `car_did`");
  // Each within or at adds a segment in front, so calling them from the innermost value outward
  // yields order.items[3].value.
  e.within("value").at(3).within("items").within("order");
  EXPECT_EQ(e.path(), "order.items[3].value");
  EXPECT_EQ(e.to_string(), "missing field `car_did` at order.items[3].value");
  EXPECT_EQ(e.debug_string(), "Error(\"missing field `car_did` at order.items[3].value\")");
}

}  // namespace
}  // namespace qarno::common::json_read
