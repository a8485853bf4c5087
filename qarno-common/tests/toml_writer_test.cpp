/*
 * Tests that write_document turns a parsed TOML table back into text, and that format_float,
 * format_date_time, format_time and format_date produce fixed texts. Most tests parse a document,
 * write it, compare the exact text, then parse the output again and compare the tables, so each
 * case checks both the layout and that no value is lost. The writer answers an expected whose
 * error is a message, which rewrite and the UTF-8 test read.
 */
#include "qarno-common/src/toml_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qarno::common::toml_writer {
namespace {

// A write failure is recorded without ending the test, and the empty string then makes the
// caller's text comparison fail too.
std::string rewrite(std::string_view text) {
  auto out = write_document(toml::parse(text));
  EXPECT_TRUE(out.has_value()) << out.error();
  return out.value_or("");
}

// The input covers every value kind and several quoting cases: literal strings, control
// characters, a non-ASCII key, an empty key, a key holding a dot, a dotted key, nested and
// repeated arrays of tables, and an empty table.
TEST(TomlWriter, KeepsOrderQuotingAndEveryValueKind) {
  const std::string_view in = R"(zeta = 1
alpha = 'lit"eral'
esc = "q\"b\\s\u0001\u007f\té\n"
hex = 0xFF
oct = 0o17
bin = 0b101
neg = -5
flt = 1.0
big = 1e20
small = -0.5e-3
ninf = -inf
yes = true
when = 1979-05-27T07:32:00-07:00
utc = 1979-05-27T07:32:00.000+00:00
local = 1979-05-27T07:32:00.5
day = 1979-05-27
clock = 07:32:01.123456789
list = [ 1, "two", [ 3.5 ], [] ]
inline = { b = 2, a = { c = [] } }
"quoted key" = 1
"" = 2
"a.b" = 3
"ключ" = 4
dotted.inner = 5

[server]
listen = "127.0.0.1:1"

[server.nested]
k = "v"

[[products]]
name = "p1"

[[products]]
name = "p2"
[products.details]
w = 3

[deep.er]
x = 1

[empty]
)";
  const std::string_view expected = R"(zeta = 1
alpha = "lit\"eral"
esc = "q\"b\\s\u0001\u007F\té\n"
hex = 0xff
oct = 0o17
bin = 0b101
neg = -5
flt = 1.0
big = 100000000000000000000.0
small = -0.0005
ninf = -inf
yes = true
when = 1979-05-27T07:32:00-07:00
utc = 1979-05-27T07:32:00Z
local = 1979-05-27T07:32:00.5
day = 1979-05-27
clock = 07:32:01.123456789
list = [1, "two", [3.5], []]
inline = { b = 2, a = { c = [] } }
"quoted key" = 1
"" = 2
"a.b" = 3
"ключ" = 4

[dotted]
inner = 5

[server]
listen = "127.0.0.1:1"

[server.nested]
k = "v"

[[products]]
name = "p1"

[[products]]
name = "p2"

[products.details]
w = 3

[deep.er]
x = 1

[empty]
)";
  const std::string out = rewrite(in);
  EXPECT_EQ(out, expected);
  // Reading the output gives the same document.
  EXPECT_EQ(toml::parse(out), toml::parse(in));
}

// Keys inserted after parsing come after the parsed ones at the same level: "a" follows "b", "y"
// follows "z", and the new table n is written after t.
TEST(TomlWriter, KeysAddedInCodeFollowTheParsedOnes) {
  auto doc = toml::parse("b = 1\n[t]\nz = 1\n");
  doc.insert("a", 2);
  doc["t"].as_table()->insert("y", "new");
  doc.insert("n", toml::table{{"k", 1}});
  auto out = write_document(doc);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "b = 1\na = 2\n\n[t]\nz = 1\ny = \"new\"\n\n[n]\nk = 1\n");
}

// Each [[a.b]] element is written under the [[a]] element it belongs to, and an array that mixes a
// number with a table stays inline.
TEST(TomlWriter, ArraysOfTablesNestWithinEachOther) {
  const std::string_view in = "[[a]]\nx = 1\n[[a.b]]\ny = 2\n[[a.b]]\ny = 3\n[[a]]\nx = 4\nmixed = [1, { t = 2 }]\n";
  const std::string out = rewrite(in);
  EXPECT_EQ(out, "[[a]]\nx = 1\n\n[[a.b]]\ny = 2\n\n[[a.b]]\ny = 3\n\n[[a]]\nx = 4\nmixed = [1, { t = 2 }]\n");
  EXPECT_EQ(toml::parse(out), toml::parse(in));
}

// "\xc0\x80" is an overlong form, so an invalid key is refused just like an invalid value.
TEST(TomlWriter, RefusesInvalidUtf8) {
  toml::table doc;
  doc.insert("k", std::string("bad \xff"));
  auto out = write_document(doc);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "string is not valid UTF-8");
  toml::table keyed;
  keyed.insert(std::string("\xc0\x80"), 1);
  EXPECT_FALSE(write_document(keyed).has_value());
}

// 1e20 was written in full above, but 1e21 takes exponent form; likewise 1e-7 stays decimal while
// 1.5e-8 switches to an exponent.
TEST(TomlWriter, FloatsStayFloatsAndRoundTrip) {
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1e300, "1e+300"},
      {1e21, "1e+21"},
      {1e-7, "0.0000001"},
      {1.5e-8, "1.5e-08"},
      {5e-324, "5e-324"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_float(c.v), c.text);
    auto back = toml::parse(std::string("v = ") + c.text)["v"].value<double>();
    ASSERT_TRUE(back.has_value()) << c.text;
    // NaN never compares equal to itself, so only its kind is checked.
    if (std::isnan(c.v)) {
      EXPECT_TRUE(std::isnan(*back));
    } else {
      EXPECT_EQ(*back, c.v) << c.text;
      // -0.0 == 0.0 is true, so only the sign bit shows that the minus sign survived.
      EXPECT_EQ(std::signbit(*back), std::signbit(c.v)) << c.text;
    }
  }
}

// Ten nanoseconds give ".00000001" with trailing zeros dropped, and 500000000 gives ".5"; the
// offset {-1, -5} is written "-01:05", and year 1 is padded to four digits.
TEST(TomlWriter, DateTimesWithOffsetsAndFractions) {
  EXPECT_EQ(format_date_time(toml::date_time{{2024, 1, 2}, {3, 4, 5, 10}, toml::time_offset{5, 30}}),
            "2024-01-02T03:04:05.00000001+05:30");
  EXPECT_EQ(format_date_time(toml::date_time{{2024, 1, 2}, {3, 4, 5}, toml::time_offset{-1, -5}}),
            "2024-01-02T03:04:05-01:05");
  EXPECT_EQ(format_time(toml::time{23, 59, 59, 500000000}), "23:59:59.5");
  EXPECT_EQ(format_date(toml::date{1, 2, 3}), "0001-02-03");
}

}  // namespace
}  // namespace qarno::common::toml_writer
