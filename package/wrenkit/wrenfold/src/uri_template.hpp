#pragma once
// URI templates of templated resources: literal text and variables written
// as a name between braces ("notes://{folder}/{id}"), nothing else.

#include "package/wrenkit/wrenfold-core/src/error.hpp"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace wrenfold::uri_template {

using core::error::Result;

struct Segment {
  enum class Kind { Literal, Variable };
  Kind kind;
  std::string text;  // the literal text or the variable name; never empty

  static Segment literal(std::string text) { return Segment{Kind::Literal, std::move(text)}; }
  static Segment variable(std::string name) { return Segment{Kind::Variable, std::move(name)}; }
  friend bool operator==(const Segment&, const Segment&) = default;
};

using Variables = std::unordered_map<std::string, std::string>;

class UriTemplate {
 public:
  explicit UriTemplate(std::string pattern);

  // Never fails: every text gives some list, the empty text an empty one. A
  // stray "}" is dropped, "{}" starts a variable name that runs to the next
  // "}", an unclosed "{name" at the end is a variable.
  static std::vector<Segment> parse_pattern(std::string_view pattern);

  const std::string& pattern() const { return pattern_; }
  const std::vector<Segment>& segments() const { return segments_; }

  // The variables of `uri`, percent-decoded, or InvalidRequest with one of:
  // "URI '<uri>' does not match template '<pattern>'",
  // "Could not find '<literal>' in URI",
  // "URI '<uri>' has invalid encoding near '<raw>': <utf-8 error>",
  // "URI '<uri>' has extra content after matching template '<pattern>'".
  // A variable ends at the first occurrence of the next literal; one with no
  // literal after it takes the rest of the URI. Matching is exact and
  // case-sensitive; the URI is not normalised.
  Result<Variables> match_uri(std::string_view uri) const;

 private:
  std::string pattern_;
  std::vector<Segment> segments_;
};

// "%" and two hexadecimal digits become the byte they denote; everything
// else, a lone "%" and "+" included, stays as it is. Fails with the text of
// the UTF-8 error when the bytes are not valid UTF-8.
Result<std::string> percent_decode(std::string_view raw, std::string_view uri);

}  // namespace wrenfold::uri_template
