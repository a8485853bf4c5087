#pragma once
// The characteristic-list wrapper of read, write and notification bodies,
// their items, and the "EVENT/1.0" notification builder used by the bridge's
// event loop.

#include "integration/qarno-hap/src/types/error.hpp"
#include "integration/qarno-hap/src/codec/http.hpp"
#include "integration/qarno-hap/src/types/characteristic.hpp"
#include "integration/qarno-hap/src/types/hap_type.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::hap::proto::tcp::api {

// HAP status codes of read and write items; any item that is not Success
// turns the reply into "207 Multi-Status".
enum class HapStatus : std::int32_t {
  Success = 0,
  ServiceCommunicationFailure = -70402,  // the device refused the command or could not be reached
  ReadOnlyCharacteristic = -70404,       // a write without "pw"
  WriteOnlyCharacteristic = -70405,      // a read without "pr"
  NotificationNotSupported = -70406,     // "ev" without the "ev" permission
  OutOfResources = -70407,               // the value could not be stored (a full or failing store)
  OperationTimedOut = -70408,            // the device did not answer in time
  ResourceDoesNotExist = -70409,         // no such accessory or characteristic
  InvalidValueInRequest = -70410,        // an item with neither "ev" nor "value"
};

constexpr std::int32_t code(HapStatus s) noexcept { return static_cast<std::int32_t>(s); }

// One notification item; its JSON keys go out as "iid", "aid", "value".
struct EventObject {
  nlohmann::json value;
  std::int64_t iid = 0;
  std::int64_t aid = 0;

  // Appends the compact JSON object.
  void append_json(std::string& out) const;
  std::string debug_string() const;
};

// One characteristic of a read reply; an absent field is left out of the
// JSON. Keys go out in the order of the fields. `status` is written only in
// a "207 Multi-Status" reply, where every item carries one; an item that
// could not be read has no "value".
struct ReadResponseObject {
  std::int64_t iid = 0;
  std::int64_t aid = 0;
  std::optional<std::int32_t> status;
  std::optional<types::HapType> hap_type;         // "type"
  std::optional<types::Format> format;            // "format"
  std::optional<std::vector<types::Perm>> perms;  // "perms"
  std::optional<bool> ev;                         // "ev"
  std::optional<nlohmann::json> value;            // "value"
  std::optional<types::Unit> unit;                // "unit"
  std::optional<nlohmann::json> max_value;        // "maxValue"
  std::optional<nlohmann::json> min_value;        // "minValue"
  std::optional<nlohmann::json> step_value;       // "minStep"
  std::optional<std::uint16_t> max_len;           // "maxLen"

  void append_json(std::string& out) const;
  std::string debug_string() const;
};

// One item of a write request.
struct WriteObject {
  std::int64_t iid = 0;
  std::int64_t aid = 0;
  std::optional<bool> ev;               // true subscribes, false unsubscribes
  std::optional<nlohmann::json> value;  // null counts as absent
  std::optional<std::string> auth_data;  // "authData": read, not used
  std::optional<bool> remote;            // read, not used

  std::string debug_string() const;
};

// The items of a write request body {"characteristics":[...]}: "iid" and
// "aid" required (signed 64-bit integers), "ev" and "remote" booleans,
// "authData" a string, "value" anything; null is absence; other keys are
// ignored. A body that is not JSON, nests deeper than the shared reader's
// bound (128 levels), repeats a key, or has another shape is refused as a
// whole, with the reason ("missing field `iid` at characteristics[2]").
tl::expected<std::vector<WriteObject>, std::string> parse_write_request(std::string_view body);

// The outcome of one write item: "iid", "aid", "status".
struct WriteResponseObject {
  std::int64_t iid = 0;
  std::int64_t aid = 0;
  std::int32_t status = 0;

  void append_json(std::string& out) const;
  std::string debug_string() const;
};

// {"characteristics":[...]} written directly (not through a JSON value), so
// each item's keys keep the order of its record. `T` provides
// `void append_json(std::string&) const` and `std::string debug_string() const`.
template <class T>
struct CharacteristicResponseBody {
  std::vector<T> characteristics;

  std::string to_json() const {
    std::string out = "{\"characteristics\":[";
    for (std::size_t i = 0; i < characteristics.size(); ++i) {
      if (i != 0) out += ',';
      characteristics[i].append_json(out);
    }
    out += "]}";
    return out;
  }
  std::string debug_string() const {
    std::string out = "CharacteristicResponseBody { characteristics: [";
    for (std::size_t i = 0; i < characteristics.size(); ++i) {
      if (i != 0) out += ", ";
      out += characteristics[i].debug_string();
    }
    return out + "] }";
  }
};

// An "EVENT/1.0" "200 OK" message with a hap+json body listing `events`.
tl::expected<codec::http::HttpResponse, HapError> event_response(std::vector<EventObject> events);

}  // namespace qarno::hap::proto::tcp::api
