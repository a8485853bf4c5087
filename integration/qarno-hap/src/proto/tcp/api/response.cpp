#include "integration/qarno-hap/src/proto/tcp/api/response.hpp"

#include "qarno-common/src/json.hpp"

#include <fmt/format.h>

namespace qarno::hap::proto::tcp::api {

void EventObject::append_json(std::string& out) const {
  out += fmt::format("{{\"iid\":{},\"aid\":{},\"value\":", iid, aid);
  // Invalid UTF-8 inside a string value is replaced, so writing never fails.
  out += qarno::common::dump_compact(value);
  out += '}';
}

std::string EventObject::debug_string() const {
  return fmt::format("EventObject {{ value: {}, iid: {}, aid: {} }}", qarno::common::dump_compact(value), iid, aid);
}

tl::expected<http::HttpResponse, HapError> event_response(std::vector<EventObject> events) {
  http::HttpResponse r;
  r.set_version("EVENT/1.0");
  r.header("Content-Type", std::string(http::kContentTypeHapJson));
  CharacteristicResponseBody<EventObject> body{std::move(events)};
  std::string json = body.to_json();
  r.header("Content-Length", json.size());
  r.set_body(Bytes(json.begin(), json.end()));
  return r;
}

}  // namespace qarno::hap::proto::tcp::api
