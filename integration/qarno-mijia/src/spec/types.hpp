#pragma once
// A MIoT specification instance as the specification service describes a
// device model (services and their properties), and the two fields of a MIoT
// URN that the system reads. Plain values.

#include "qarno-common/src/json_read.hpp"
#include "qarno-common/src/json.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::mijia::spec {

using qarno::common::Json;
using qarno::common::json_read::Decoded;

// Members other than these are ignored; every member not marked optional is
// required, and ids must be JSON integers (2.0 is refused).
struct SpecProperty {
  std::int64_t iid = 0;
  std::string type;  // the property's URN
  std::string description;
  std::vector<std::string> access;             // "read", "write", "notify", ...
  std::optional<std::string> unit{};           // "unit"
  std::optional<std::vector<Json>> value_range{};  // "value-range"

  static Decoded<SpecProperty> from_json(const Json& v);
};

struct SpecService {
  std::int64_t iid = 0;
  std::string type;  // the service's URN
  std::string description;
  std::vector<SpecProperty> properties;

  static Decoded<SpecService> from_json(const Json& v);
};

struct SpecInfo {
  std::string type;  // the instance's URN
  std::string description;
  std::vector<SpecService> services;

  static Decoded<SpecInfo> from_json(const Json& v);
  // Parses the text first (nesting bounded); the error is the parser's or
  // the decoder's text.
  static tl::expected<SpecInfo, std::string> from_json_text(std::string_view text);
};

struct SpecType {
  // Field 4 of the ":"-separated URN (the short type name, possibly empty),
  // or none with fewer than four fields.
  static std::optional<std::string> parse(std::string_view urn);
};

// Field 6 of the URN (the model part) when there are at least six fields
// and it is not empty.
std::optional<std::string> spec_model_from_urn(std::string_view urn);

}  // namespace qarno::mijia::spec
