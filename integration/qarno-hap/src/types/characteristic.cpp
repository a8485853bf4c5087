/*
 * Parses and prints the text forms of characteristic formats, permissions and units, and builds
 * the error text for a text that matches none. Parsing is a linear exact match against the text
 * arrays, and the JSON output writes the same text.
 */
#include "integration/qarno-hap/src/types/characteristic.hpp"

#include <nlohmann/json.hpp>

namespace qarno::hap::types {
namespace {

// The index of the match becomes the enumeration value, so each array must list its texts in
// declaration order: "int" at index 5 gives Format::Int32.
template <class E, std::size_t N>
tl::expected<E, UnknownVariant> parse_exact(std::string_view text, const std::array<std::string_view, N>& texts) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return tl::make_unexpected(UnknownVariant{std::string(text), texts});
}

}  // namespace

// Example: found "uint9" against the unit texts gives "unknown variant `uint9`, expected one of
// `celsius`, `fahrenheit`, ..." with every accepted text in backticks.
std::string UnknownVariant::to_string() const {
  std::string out = "unknown variant `";
  out.append(found);
  out.append("`, expected one of ");
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i != 0) out.append(", ");
    out.push_back('`');
    out.append(expected[i]);
    out.push_back('`');
  }
  return out;
}

tl::expected<Format, UnknownVariant> parse_format(std::string_view text) {
  return parse_exact<Format>(text, kFormatTexts);
}
tl::expected<Perm, UnknownVariant> parse_perm(std::string_view text) { return parse_exact<Perm>(text, kPermTexts); }
tl::expected<Unit, UnknownVariant> parse_unit(std::string_view text) { return parse_exact<Unit>(text, kUnitTexts); }

void to_json(nlohmann::json& j, Format f) { j = as_str(f); }
void to_json(nlohmann::json& j, Perm p) { j = as_str(p); }
void to_json(nlohmann::json& j, Unit u) { j = as_str(u); }

}  // namespace qarno::hap::types
