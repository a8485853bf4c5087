#include "package/wrenkit/wrenfold/src/uri_template.hpp"

#include <gtest/gtest.h>

#include <map>

namespace wrenfold::uri_template {
namespace {

using Segments = std::vector<Segment>;
Segment L(const char* t) {
  return Segment::literal(t);
}
Segment V(const char* n) {
  return Segment::variable(n);
}

struct ParseCase {
  const char* pattern;
  Segments segments;
};

class ParsePattern : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParsePattern, Segments) {
  EXPECT_EQ(UriTemplate::parse_pattern(GetParam().pattern), GetParam().segments);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, ParsePattern,
    ::testing::Values(ParseCase{"", {}}, ParseCase{"memo://all", {L("memo://all")}},
                      ParseCase{"memo://{id}", {L("memo://"), V("id")}},
                      ParseCase{"{a}{b}/x", {V("a"), V("b"), L("/x")}}, ParseCase{"a}b", {L("ab")}},
                      ParseCase{"a{}b}c", {L("a"), V("b"), L("c")}}, ParseCase{"x{name", {L("x"), V("name")}},
                      ParseCase{"{a{b}c", {L("a"), V("b"), L("c")}},
                      ParseCase{"\xe4\xb8\xad/{\xe6\x96\x87}", {L("\xe4\xb8\xad/"), V("\xe6\x96\x87")}}));

struct MatchCase {
  const char* pattern;
  const char* uri;
  std::map<std::string, std::string> variables;
  const char* error;  // empty: matches
};

class MatchUri : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchUri, VariablesOrInvalidRequest) {
  const auto& c = GetParam();
  auto matched = UriTemplate(c.pattern).match_uri(c.uri);
  if (std::string(c.error).empty()) {
    ASSERT_TRUE(matched.has_value()) << matched.error().display();
    std::map<std::string, std::string> sorted(matched->begin(), matched->end());
    EXPECT_EQ(sorted, c.variables);
  } else {
    ASSERT_FALSE(matched.has_value());
    EXPECT_EQ(matched.error().kind(), core::error::MCPErrorKind::InvalidRequest);
    EXPECT_EQ(matched.error().code(), -32600);
    EXPECT_EQ(matched.error().message(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Uris, MatchUri,
    ::testing::Values(
        MatchCase{"", "", {}, ""},
        MatchCase{"", "x", {}, "URI 'x' has extra content after matching template ''"},
        MatchCase{"memo://all", "memo://all", {}, ""},
        MatchCase{"memo://all",
                  "memo://all/more",
                  {},
                  "URI 'memo://all/more' has extra content after matching template 'memo://all'"},
        MatchCase{
            "memo://all", "memo://other", {}, "URI 'memo://other' does not match template 'memo://all'"},
        MatchCase{"Memo://{id}", "memo://1", {}, "URI 'memo://1' does not match template 'Memo://{id}'"},
        MatchCase{"{all}", "", {{"all", ""}}, ""},
        MatchCase{"{all}", "a%20b+c/%2F", {{"all", "a b+c//"}}, ""},
        MatchCase{"{v}.txt", "a.b.txt", {{"v", "a.b"}}, ""},
        MatchCase{"{v}.", "a.b.", {}, "URI 'a.b.' has extra content after matching template '{v}.'"},
        MatchCase{"{a}{b}/x", "1/x", {{"a", "1"}, {"b", ""}}, ""},
        MatchCase{"memo://{id}/raw", "memo://42", {}, "Could not find '/raw' in URI"},
        MatchCase{"memo://{folder}/{id}", "memo://f/g/h", {{"folder", "f"}, {"id", "g/h"}}, ""},
        MatchCase{"{a}-{a}", "1-2", {{"a", "2"}}, ""}, MatchCase{"{v}", "%41%62", {{"v", "Ab"}}, ""},
        MatchCase{"{v}", "100%", {{"v", "100%"}}, ""}, MatchCase{"{v}", "%4", {{"v", "%4"}}, ""},
        MatchCase{"{v}", "%zz%", {{"v", "%zz%"}}, ""},
        MatchCase{"{v}", "%E4%B8%AD", {{"v", "\xe4\xb8\xad"}}, ""},
        MatchCase{
            "{v}",
            "%FF",
            {},
            "URI '%FF' has invalid encoding near '%FF': invalid utf-8 sequence of 1 bytes from index 0"},
        MatchCase{"x/{v}/y",
                  "x/ok%E4%B8/y",
                  {},
                  "URI 'x/ok%E4%B8/y' has invalid encoding near 'ok%E4%B8': incomplete utf-8 byte sequence "
                  "from index 2"},
        MatchCase{"{v}",
                  "a%C3%28",
                  {},
                  "URI 'a%C3%28' has invalid encoding near 'a%C3%28': invalid utf-8 sequence of 1 bytes from "
                  "index 1"},
        MatchCase{"{v}",
                  "%ED%A0%80",
                  {},
                  "URI '%ED%A0%80' has invalid encoding near '%ED%A0%80': invalid utf-8 sequence of 1 bytes "
                  "from index 0"}));

}  // namespace
}  // namespace wrenfold::uri_template
