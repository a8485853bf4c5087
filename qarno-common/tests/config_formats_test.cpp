#include "qarno-common/src/config_formats.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace qarno::common::config {
namespace {

// A compact, typed rendering of a tree: s"text" string, i42 integer (with the
// written text when it differs), f1.5 float, b true, d datetime, ~ null.
std::string show(const ConfigValue& v) {
  using K = ConfigValue::Kind;
  switch (v.kind()) {
    case K::Nil: return "~";
    case K::Boolean: return std::string(v.as_bool() ? "btrue" : "bfalse") + (v.text() == (v.as_bool() ? "true" : "false") ? "" : "(" + v.text() + ")");
    case K::Integer: {
      const auto n = std::to_string(v.as_integer());
      return "i" + n + (v.text() == n ? "" : "(" + v.text() + ")");
    }
    case K::Float: return "f" + v.text();
    case K::String: return "s\"" + v.text() + "\"";
    case K::Datetime: return "d" + v.text();
    case K::Array: {
      std::string out = "[";
      for (const auto& item : v.as_array()) out += (out.size() > 1 ? "," : "") + show(item);
      return out + "]";
    }
    case K::Table: {
      std::string out = "{";
      for (const auto& [k, item] : v.as_table()) out += (out.size() > 1 ? "," : "") + k + ":" + show(item);
      return out + "}";
    }
  }
  return "?";
}

struct Case {
  std::string text;
  std::optional<std::string> tree;  // nullopt: must fail
};

void check(FileFormat format, const Case& c) {
  auto r = parse_config_text(format, c.text);
  if (!c.tree) {
    EXPECT_FALSE(r.has_value()) << c.text << " gave " << show(*r);
  } else {
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(show(*r), *c.tree) << c.text;
  }
}

TEST(Json5, ReadsTheWholeSyntax) {
  const Case cases[] = {
      {"// lead\n{a:1, 'b': \"x\", c: [1, 2,], /* mid */ d: {e: null},}", R"({a:i1,b:s"x",c:[i1,i2],d:{e:~}})"},
      {"{h: 0x1F, n: -0x10, p: +1, f: .5, g: 5., e: 1E3, i: Infinity, j: -Infinity, k: NaN}",
       "{e:f1E3,f:f.5,g:f5.,h:i31(0x1F),i:fInfinity,j:f-Infinity,k:fNaN,n:i-16(-0x10),p:i1(+1)}"},
      {"{big: 9223372036854775808, min: -9223372036854775808, hx: 0xFFFFFFFFFFFFFFFFF}",
       "{big:f9223372036854775808,hx:f0xFFFFFFFFFFFFFFFFF,min:i-9223372036854775808}"},
      {R"({s: 'it\'s "q"', t: "a\
b", u: "\u00e9\x41\t|\v|\0|\/", v: "\uD83D\uDE00"})",
       "{s:s\"it's \"q\"\",t:s\"ab\",u:s\"\u00e9A\t|\v|" + std::string("\0", 1) + "|/\",v:s\"\U0001F600\"}"},
      {"{$a_1: true, 名字: false, \\u0061b: 'x', _: []}", "{$a_1:btrue,_:[],ab:s\"x\",名字:bfalse}"},
      {"\xEF\xBB\xBF{a\u00a0:\u2028'\u2028'}", "{a:s\"\u2028\"}"},  // BOM, NBSP and LS as white space
      {"{a: 1, a: 2}", "{a:i2}"},
      {"{}", "{}"},
      {"{a:01}", std::nullopt},
      {"{a:1,,}", std::nullopt},
      {"{,}", std::nullopt},
      {"{a:[1 2]}", std::nullopt},
      {"{a:\"x\ny\"}", std::nullopt},
      {"{a: 'open}", std::nullopt},
      {"/* open {}", std::nullopt},
      {"{a:\"\\1\"}", std::nullopt},
      {"{a:\"\\01\"}", std::nullopt},
      {"{a:\"\\uD800\"}", std::nullopt},
      {"{a:\"\\uDC00\\uD800\"}", std::nullopt},
      {"{a:\"\\x4\"}", std::nullopt},
      {"{\"a\" 1}", std::nullopt},
      {"{a:1} x", std::nullopt},
      {"{a: tru}", std::nullopt},
      {"", std::nullopt},
      {"{a: 0x}", std::nullopt},
      {"{a: 1e}", std::nullopt},
      {"{a: -}", std::nullopt},
      {"{a: .}", std::nullopt},
      {"{1a: 1}", std::nullopt},
      {"{a-b: 1}", std::nullopt},
      {"[1]", std::nullopt},  // the root must be a table
      {"{a: '\xff'}", std::nullopt},
  };
  for (const auto& c : cases) check(FileFormat::Json5, c);
}

TEST(Json5, ErrorsSayWhere) {
  auto r = parse_json5("{\n  a: 1,\n  b: 01\n}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "leading zero in a number at line 3, column 7");
}

TEST(Yaml, ResolvesPlainScalarsByTheCoreSchema) {
  const Case cases[] = {
      {"a: 8080\nb: \"8080\"\nc: '8080'\nd: 0x1F\ne: 0o17\nf: 007\ng: -3",
       R"({a:i8080,b:s"8080",c:s"8080",d:i31(0x1F),e:i15(0o17),f:i7(007),g:i-3})"},
      {"a: 1.5\nb: .inf\nc: -.Inf\nd: .nan\ne: 1e3\nf: .5\ng: 99999999999999999999",
       "{a:f1.5,b:f.inf,c:f-.Inf,d:f.nan,e:f1e3,f:f.5,g:f99999999999999999999}"},
      {"a: true\nb: FALSE\nc: yes\nd: on\ne: True", R"({a:btrue,b:bfalse(FALSE),c:s"yes",d:s"on",e:btrue(True)})"},
      {"a: ~\nb:\nc: null\nd: !!str null\ne: \"\"", R"({a:~,b:~,c:~,d:s"null",e:s""})"},
      {"server:\n  listen: 0.0.0.0:80\n  list: [1, x]\n", R"({server:{list:[i1,s"x"],listen:s"0.0.0.0:80"}})"},
      {"", "{}"},
      {"# only a comment\n", "{}"},
      {"- 1\n- 2\n", std::nullopt},
      {"just text", std::nullopt},
      {"a: [\n", std::nullopt},
      {"? [x]\n: 1\n", std::nullopt},  // a key that is not a scalar
      {"a: \"\xff\"\n", std::nullopt},
  };
  for (const auto& c : cases) check(FileFormat::Yaml, c);
}

TEST(Yaml, AliasExpansionIsBounded) {
  // Nine levels of nine aliases would expand to 9^9 values.
  std::string doc = "l0: &l0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    const auto prev = "*l" + std::to_string(i - 1);
    doc += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int k = 0; k < 9; ++k) doc += (k ? ", " : "") + prev;
    doc += "]\n";
  }
  auto r = parse_yaml(doc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "too many values");
}

TEST(Ini, ReadsSectionsAndKeys) {
  const Case cases[] = {
      {"top = 1\n; c\n# c\n\n[server]\nlisten = 127.0.0.1:80\r\ndata_path: \"/d\"\n  token = ' x '  \n[ hap ]\nhost=h=1\n",
       R"({hap:{host:s"h=1"},server:{data_path:s"/d",listen:s"127.0.0.1:80",token:s" x "},top:s"1"})"},
      {"[a]\nx = 1\n[b]\ny = 2\n[a]\nz = 3\n", R"({a:{x:s"1",z:s"3"},b:{y:s"2"}})"},
      {"k = \n", R"({k:s""})"},
      {"[server\nlisten = a\n", std::nullopt},
      {"[]\n", std::nullopt},
      {"just a line\n", std::nullopt},
      {"= value\n", std::nullopt},
      {"k = \xff\n", std::nullopt},
  };
  for (const auto& c : cases) check(FileFormat::Ini, c);
}

TEST(Json, KeepsTheTextOfNumbers) {
  const Case cases[] = {
      {R"({"a": 1.50, "b": -0, "c": 18446744073709551615, "d": 1e2, "e": null, "f": [true]})",
       "{a:f1.50,b:i0,c:f18446744073709551615,d:f1e2,e:~,f:[btrue]}"},
      {R"({"a": 1, "a": 2})", "{a:i2}"},
      {"[]", std::nullopt},
      {"\"text\"", std::nullopt},
      {R"({"a": 1,})", std::nullopt},
      {"{\"a\": \"\xff\"}", std::nullopt},
  };
  for (const auto& c : cases) check(FileFormat::Json, c);
}

TEST(Toml, ScalarsKeepTheirTomlTextForm) {
  const Case cases[] = {
      {"a = 0xff\nb = 1.0\nc = 1e20\nd = -inf\ne = 1979-05-27T07:32:00.120-07:30\nf = 1979-05-27\ng = 07:32:00\n"
       "h = 1979-05-27T00:00:00\n",
       "{a:i255,b:f1.0,c:f100000000000000000000.0,d:f-inf,e:d1979-05-27T07:32:00.12-07:30,f:d1979-05-27,g:d07:32:00,"
       "h:d1979-05-27T00:00:00}"},
      {"a = [1, \"x\"]\n[t.u]\nv = true\n", R"({a:[i1,s"x"],t:{u:{v:btrue}}})"},
      {"a = \"\xff\"\n", std::nullopt},
  };
  for (const auto& c : cases) check(FileFormat::Toml, c);
}

TEST(ConfigFormats, DeepNestingIsRefusedNotRecursedInto) {
  const std::string deep_json = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(parse_json(deep_json).has_value());
  const std::string deep_json5 = "{a:" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(parse_json5(deep_json5).has_value());
  const std::string deep_yaml = "a: " + std::string(100000, '[') + std::string(100000, ']') + "\n";
  EXPECT_FALSE(parse_yaml(deep_yaml).has_value());
  const std::string deep_toml = "a = " + std::string(100000, '[') + std::string(100000, ']') + "\n";
  EXPECT_FALSE(parse_toml(deep_toml).has_value());
  // Just inside the limit still parses.
  const std::string ok = "{\"a\":" + std::string(kMaxConfigDepth - 1, '[') + std::string(kMaxConfigDepth - 1, ']') + "}";
  EXPECT_TRUE(parse_json(ok).has_value());
}

TEST(ConfigFormats, ExtensionsAreExact) {
  EXPECT_EQ(format_for_extension(".toml"), FileFormat::Toml);
  EXPECT_EQ(format_for_extension(".yml"), FileFormat::Yaml);
  EXPECT_EQ(format_for_extension(".json5"), FileFormat::Json5);
  EXPECT_EQ(format_for_extension(".TOML"), std::nullopt);
  EXPECT_EQ(format_for_extension(""), std::nullopt);
  EXPECT_EQ(format_for_extension(".conf"), std::nullopt);
}

}  // namespace
}  // namespace qarno::common::config
