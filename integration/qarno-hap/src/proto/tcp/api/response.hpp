#pragma once
// The characteristic-list wrapper of read, write and notification bodies and
// the "EVENT/1.0" notification builder used by the bridge's event loop.

#include "integration/qarno-hap/src/error.hpp"
#include "integration/qarno-hap/src/proto/tcp/http.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace qarno::hap::proto::tcp::api {

// One notification item; its JSON keys go out as "iid", "aid", "value".
struct EventObject {
  nlohmann::json value;
  std::int64_t iid = 0;
  std::int64_t aid = 0;

  // Appends the compact JSON object.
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
tl::expected<http::HttpResponse, HapError> event_response(std::vector<EventObject> events);

}  // namespace qarno::hap::proto::tcp::api
