// The shared JSON reader's parser (json_read::parse, parse_document,
// parse_events) under every repeated-key policy and bound. The first byte
// chooses the options: bits 0-1 the policy (Refuse, KeepLast, NoteAtTop,
// Refuse), bits 2-4 the nesting bound (0: the default 128, else 0 to 6
// levels), bits 5-7 the value bound (open, 1, 2, 5, 10, 50, 100, 1000). The
// rest is the text. nlohmann::json's own parser, read through a receiver
// written apart (json_facts.hpp), says what must happen:
//  - the reader stops where the options must stop it, for the same reason
//    (bound, repeated key, syntax, end of input), naming the key or the
//    bound; a syntax fault carries nlohmann's own message, line and column;
//  - what it accepts is nlohmann's value exactly, number kinds included
//    (unsigned, signed, floating point with the same bits), through all
//    three entry points; parse_events passes on nlohmann's events in order
//    (floating-point numbers with their text as written);
//  - under NoteAtTop the repeated top-level keys are listed once per
//    repeat, and under the other policies none are.

#include "qarno-common/fuzz/json_facts.hpp"
#include "qarno-common/src/json_read.hpp"

#include <array>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace qarno::fuzz;
using json_read::ParseFault;
using json_read::RepeatedKeys;

// Records the events as json_facts.hpp names them; a key is new when this
// object has not had it yet.
class Recorder final : public json_read::Events {
 public:
  void null() override { events.emplace_back("n"); }
  void boolean(bool v) override { events.emplace_back(v ? "t" : "f"); }
  void integer(std::int64_t v) override { events.push_back("i:" + std::to_string(v)); }
  void unsigned_integer(std::uint64_t v) override { events.push_back("u:" + std::to_string(v)); }
  void floating(double, std::string_view text) override { events.push_back("d:" + std::string(text)); }
  void string(std::string& v) override { events.push_back("s:" + v); }
  void start_object() override {
    events.emplace_back("{");
    keys_.emplace_back();
  }
  bool key(std::string& name) override {
    events.push_back("k:" + name);
    return keys_.back().insert(name).second;
  }
  void end_object() override {
    events.emplace_back("}");
    keys_.pop_back();
  }
  void start_array() override {
    events.emplace_back("[");
    keys_.emplace_back();
  }
  void end_array() override {
    events.emplace_back("]");
    keys_.pop_back();
  }

  std::vector<std::string> events;

 private:
  std::vector<std::set<std::string>> keys_;
};

Stop stop_of(ParseFault fault) {
  switch (fault) {
    case ParseFault::Syntax: return Stop::Syntax;
    case ParseFault::EndOfInput: return Stop::EndOfInput;
    case ParseFault::TooDeep: return Stop::TooDeep;
    case ParseFault::RepeatedKey: return Stop::RepeatedKey;
    case ParseFault::TooManyValues: return Stop::TooManyValues;
  }
  std::abort();
}

void check_refusal(const json_read::ParseError& e, const TextFacts& facts, const json_read::ParseOptions& options) {
  if (stop_of(e.fault) != facts.stop) std::abort();
  switch (e.fault) {
    case ParseFault::Syntax:
    case ParseFault::EndOfInput: {
      if (!e.key.empty()) std::abort();
      // nlohmann's text names the place ("... at line 1, column 7: <detail>"),
      // except for a number too large for a double ("number overflow ...").
      const auto where = syntax_where(facts.what);
      const std::string_view detail = where ? std::string_view(where->detail) : std::string_view(facts.what);
      const std::string_view place(facts.what.data(), facts.what.size() - detail.size());
      if (e.line != (where ? where->line : 0) || e.column != (where ? where->column : 0)) std::abort();
      if (detail.size() <= 200) {
        if (e.detail != detail) std::abort();
      } else {
        // Cut at the last byte at or before the 200th that does not continue
        // a character (or at the start), then "...".
        if (!e.detail.ends_with("...") || e.detail.size() > 203) std::abort();
        const std::size_t cut = e.detail.size() - 3;
        if (!detail.starts_with(std::string_view(e.detail).substr(0, cut))) std::abort();
        auto continues = [&](std::size_t i) { return (static_cast<unsigned char>(detail[i]) & 0xC0) == 0x80; };
        if (cut != 0 && continues(cut)) std::abort();
        for (std::size_t i = cut + 1; i <= 200; ++i)
          if (!continues(i)) std::abort();
      }
      if (e.message != std::string(place) + e.detail) std::abort();
      return;
    }
    case ParseFault::TooDeep:
      if (e.detail != "nesting deeper than " + std::to_string(options.max_depth) + " levels") std::abort();
      break;
    case ParseFault::TooManyValues:
      if (e.detail != "more than " + std::to_string(options.max_values) + " values") std::abort();
      break;
    case ParseFault::RepeatedKey: {
      if (e.key != facts.stop_key) std::abort();
      std::string quoted = "duplicate key \"";
      for (char c : e.key) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
      }
      if (e.detail != quoted + '"') std::abort();
      break;
    }
  }
  if (e.message != e.detail || e.line != 0 || e.column != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::array<RepeatedKeys, 4> kPolicies = {RepeatedKeys::Refuse, RepeatedKeys::KeepLast,
                                                            RepeatedKeys::NoteAtTop, RepeatedKeys::Refuse};
  static constexpr std::array<std::size_t, 8> kMaxValues = {0, 1, 2, 5, 10, 50, 100, 1000};
  const std::uint8_t mode = data[0];
  json_read::ParseOptions options;
  options.repeated_keys = kPolicies[mode & 3];
  const std::size_t depth_choice = (mode >> 2) & 7;
  options.max_depth = depth_choice == 0 ? json_read::kMaxDepth : depth_choice - 1;
  options.max_values = kMaxValues[(mode >> 5) & 7];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const TextFacts facts = text_facts(text, options, /*with_events=*/true);
  // A bound or a repeat may stop the reader before a syntax fault.
  const bool syntax_stop = facts.stop == Stop::Syntax || facts.stop == Stop::EndOfInput;
  if ((facts.valid && syntax_stop) || (!facts.valid && facts.stop == Stop::None)) std::abort();

  auto value = json_read::parse(text, options);
  auto document = json_read::parse_document(text, options);
  Recorder recorder;
  auto events = json_read::parse_events(text, options, recorder);
  if (value.has_value() != (facts.stop == Stop::None)) std::abort();
  if (document.has_value() != value.has_value() || events.has_value() != value.has_value()) std::abort();

  if (!value) {
    check_refusal(value.error(), facts, options);
    check_refusal(document.error(), facts, options);
    check_refusal(events.error(), facts, options);
    return 0;
  }
  if (!same_value(*value, facts.value) || !same_value(document->value, facts.value)) std::abort();
  if (depth_of(*value) > options.max_depth) std::abort();
  if (recorder.events != facts.events) std::abort();
  const auto& want_repeats = options.repeated_keys == RepeatedKeys::NoteAtTop ? facts.top_repeats
                                                                               : std::vector<std::string>{};
  if (document->repeated_top_keys != want_repeats) std::abort();
  return 0;
}
