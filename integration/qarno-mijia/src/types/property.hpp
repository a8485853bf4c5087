#pragma once
// The property records that travel between the MIoT client and every
// transport (local gateway, cloud HTTP API, miIO LAN).

#include "qarno-common/src/json_read.hpp"
#include "qarno-common/src/json.hpp"

#include <cstdint>
#include <string>

namespace qarno::mijia::types {

using qarno::common::Json;

// Where a property lives in a device's MIoT specification.
struct PropertyAddress {
  std::int64_t siid = 0;  // service instance id
  std::int64_t piid = 0;  // property instance id

  friend bool operator==(const PropertyAddress&, const PropertyAddress&) = default;
};

// One property value: an item of a write request and of a read result.
struct MiotProperty {
  std::int64_t siid = 0;
  std::int64_t piid = 0;
  Json value;

  // {"siid":..,"piid":..,"value":..}.
  Json to_json() const;
  // Integers only for the ids (2.0 and "2" are refused); "value" is
  // required and may be any JSON value, null included.
  static qarno::common::json_read::Decoded<MiotProperty> from_json(const Json& v);
  // MiotProperty { siid: 2, piid: 1, value: true }.
  std::string debug_string() const;

  // Values compare with number kinds apart (1 and 1.0 differ).
  friend bool operator==(const MiotProperty& a, const MiotProperty& b);
};

}  // namespace qarno::mijia::types
