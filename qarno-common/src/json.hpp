#pragma once
// JSON helpers shared by every component. Values are nlohmann::json; text
// from outside is read by json_read.hpp.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qarno::common {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Value equality that keeps integers and floating-point numbers apart: 1 and
// 1.0 differ, while a signed and an unsigned integer of the same value are
// equal (the parser yields unsigned where code builds signed). nlohmann's own
// operator== treats 1 and 1.0 as equal, so every comparison of attribute or
// protocol values goes through this function.
bool json_equal(const Json& a, const Json& b);

// An integer JSON number within the signed 64-bit range; floating-point
// numbers (whole ones too), larger unsigned ones and everything else give
// none.
std::optional<std::int64_t> json_i64(const Json& value);

// Compact text of a value with raw UTF-8; invalid UTF-8 in strings is
// replaced rather than thrown on.
std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);

// The same text laid out for reading: every non-empty array and object
// opens a line per member, indented two spaces a level, "key": value; empty
// ones stay [] and {}; no line break at the end.
std::string dump_indented(const Json& value);

}  // namespace qarno::common
