#pragma once
// What a JSON text is, found apart from the shared reader, for the fuzz
// targets that hold the reader (and the record readers built on it) to it.
// nlohmann::json's own parser (strict, no bounds, the last of a repeated key
// wins) reads the text through a receiver of this file that notes the
// nesting, the values and the repeated keys as written, and where the shared
// reader's options must stop it: the first bound crossed or key repeated
// against the policy, in reading order, else the syntax fault if there is
// one.

#include "qarno-common/src/json_read.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::fuzz {

using Json = nlohmann::json;
namespace json_read = qarno::common::json_read;

enum class Stop : std::uint8_t { None, Syntax, EndOfInput, TooDeep, RepeatedKey, TooManyValues };

struct TextFacts {
  bool valid = false;  // nlohmann reads it
  Json value;          // nlohmann's value (last key wins) when valid
  // nlohmann's own error when not valid ("[json.exception.parse_error.101]
  // parse error at line 1, column 7: ...").
  std::string what;
  std::size_t depth = 0;   // deepest nesting of arrays and objects as written
  std::size_t values = 0;  // values of every kind as written (replaced members too)
  std::vector<std::string> top_repeats;  // keys the top-level object repeats, once per repeat
  bool deep_repeat = false;              // a key repeated in a nested object
  Stop stop = Stop::None;                // where the shared reader must stop
  std::string stop_key;                  // Stop::RepeatedKey: the key
  // The events in reading order, when asked for: "n", "t", "f", "i:-1",
  // "u:1", "d:<text as written>", "s:<text>", "{", "k:<key>", "}", "[", "]".
  std::vector<std::string> events;
};

namespace detail {

class FactsReceiver {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  FactsReceiver(const json_read::ParseOptions& options, std::size_t text_size, bool with_events, TextFacts& out)
      : options_(options), text_size_(text_size), with_events_(with_events), out_(out) {}

  bool null() { return scalar("n"); }
  bool boolean(bool v) { return scalar(v ? "t" : "f"); }
  bool number_integer(number_integer_t v) { return scalar("i:" + std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) { return scalar("u:" + std::to_string(v)); }
  bool number_float(number_float_t, const string_t& text) { return scalar("d:" + text); }
  bool string(string_t& v) { return scalar("s:" + v); }
  bool binary(binary_t&) { return false; }  // not produced by the JSON lexer

  bool start_object(std::size_t) {
    open("{");
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) {
    note("k:" + k);
    if (keys_.back().insert(k).second) return true;
    const bool top = keys_.size() == 1;
    if (top) {
      out_.top_repeats.push_back(k);
    } else {
      out_.deep_repeat = true;
    }
    const auto policy = options_.repeated_keys;
    if (policy == json_read::RepeatedKeys::Refuse || (policy == json_read::RepeatedKeys::NoteAtTop && !top)) {
      if (stop(Stop::RepeatedKey)) out_.stop_key = k;
    }
    return true;
  }
  bool end_object() {
    keys_.pop_back();
    return close("}");
  }
  bool start_array(std::size_t) {
    open("[");
    keys_.emplace_back();  // unused; keeps the nesting count in one place
    return true;
  }
  bool end_array() {
    keys_.pop_back();
    return close("]");
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    out_.what = e.what();
    stop(position > text_size_ ? Stop::EndOfInput : Stop::Syntax);
    return false;
  }

 private:
  bool scalar(std::string event) {
    note(std::move(event));
    count();
    return true;
  }
  void open(const char* event) {
    note(event);
    const std::size_t depth = keys_.size() + 1;
    if (depth > out_.depth) out_.depth = depth;
    if (depth > options_.max_depth) {
      stop(Stop::TooDeep);
    } else {
      count();
    }
  }
  bool close(const char* event) {
    note(event);
    return true;
  }
  void count() {
    ++out_.values;
    if (options_.max_values != 0 && out_.values > options_.max_values) stop(Stop::TooManyValues);
  }
  bool stop(Stop why) {
    if (out_.stop != Stop::None) return false;
    out_.stop = why;
    return true;
  }
  void note(std::string event) {
    if (with_events_ && out_.stop == Stop::None) out_.events.push_back(std::move(event));
  }

  const json_read::ParseOptions& options_;
  std::size_t text_size_;
  bool with_events_;
  TextFacts& out_;
  std::vector<std::set<std::string, std::less<>>> keys_;  // one per open container
};

}  // namespace detail

inline TextFacts text_facts(std::string_view text, const json_read::ParseOptions& options = {},
                            bool with_events = false) {
  TextFacts facts;
  detail::FactsReceiver receiver(options, text.size(), with_events, facts);
  facts.valid = Json::sax_parse(text.begin(), text.end(), &receiver);
  if (facts.valid) facts.value = Json::parse(text.begin(), text.end());
  return facts;
}

// Equal values of equal kinds: 1 and 1u and 1.0 are three different
// values here, and floating-point numbers must have the same bits.
inline bool same_value(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (i.key() != j.key() || !same_value(*i, *j)) return false;
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_value(a[i], b[i])) return false;
      return true;
    }
    case Json::value_t::number_float: {
      const double x = a.get<double>();
      const double y = b.get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
      return a == b;
  }
}

// Nesting of arrays and objects in a value (a scalar is 0).
inline std::size_t depth_of(const Json& v) {
  if (!v.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& child : v) deepest = std::max(deepest, depth_of(child));
  return deepest + 1;
}

// The parts of nlohmann's error text: "... at line L, column C: <detail>".
struct SyntaxWhere {
  std::size_t line = 0;
  std::size_t column = 0;
  std::string detail;
};

inline std::optional<SyntaxWhere> syntax_where(std::string_view what) {
  auto number_after = [&](std::string_view label, std::size_t from, std::size_t& end) -> std::optional<std::size_t> {
    const auto at = what.find(label, from);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t n = 0;
    end = at + label.size();
    const std::size_t first = end;
    for (; end < what.size() && what[end] >= '0' && what[end] <= '9'; ++end) n = n * 10 + (what[end] - '0');
    if (end == first) return std::nullopt;
    return n;
  };
  std::size_t end = 0;
  const auto line = number_after("at line ", 0, end);
  if (!line) return std::nullopt;
  const auto column = number_after(", column ", end, end);
  if (!column || what.substr(end, 2) != ": ") return std::nullopt;
  return SyntaxWhere{*line, *column, std::string(what.substr(end + 2))};
}

}  // namespace qarno::fuzz
