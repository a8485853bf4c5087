/*
 * Turns an HTTP request into one of the API's request structs. Body readers share read_body: it
 * decodes the JSON body, opens it as a named record with a fixed field list, lets a lambda fill
 * the struct field by field, and passes the result through the reader's finish and body_record.
 * Query readers pick named values out of the query string instead. A failure at any step returns a
 * Rejection in place of the struct; the query readers build theirs with status 400 and the "Failed
 * to deserialize query string" prefix.
 */
#include "integration/qarno-hap/src/api/request.hpp"

#include <array>
#include <string_view>

namespace qarno::hap::api::request {
namespace {

namespace json_read = qarno::common::json_read;
using core::http::Rejection;
using db::types::BridgeCategory;
using json_read::RecordReader;

// The category is matched by its index in kBridgeCategoryNames and cast to BridgeCategory, so that
// name list must stay in the enum's declaration order.
json_read::Decoded<BridgeCategory> as_category(const qarno::common::Json& v) {
  return json_read::as_variant(v, db::types::bridge_category::kBridgeCategoryNames)
      .map([](std::size_t i) { return static_cast<BridgeCategory>(i); });
}

// The body as a record named `record` with `fields` in declaration order;
// `read` fills it from the reader.
template <class T, std::size_t N, class F>
Extracted<T> read_body(const Request& request, std::string_view record, const std::array<std::string_view, N>& fields,
                       F read) {
  auto body = core::http::json_body(request);
  // A body that is not JSON returns json_body's own rejection before any field is read.
  if (!body) return tl::unexpected(std::move(body.error()));
  auto r = RecordReader::open(*body, record, fields);
  // A body that does not open as this record, under the given name and field list, is turned into
  // a rejection by body_shape_rejection.
  if (!r) return tl::unexpected(core::http::body_shape_rejection(r.error()));
  T out;
  read(*r, out);
  // The filled struct goes through the reader's finish, and body_record turns that outcome into
  // the returned value or rejection.
  return core::http::body_record(r->finish(std::move(out)));
}

Rejection query_rejection(std::string_view what) {
  // For example, query_rejection("missing field `did`") gives status 400 with the text "Failed to
  // deserialize query string: missing field `did`".
  return Rejection{400, "Failed to deserialize query string: " + std::string(what)};
}

}  // namespace

Extracted<AddBridgeRequest> read_add_bridge_request(const Request& request) {
  // name, port and category are required; pin and max_peers may be absent. A port of 0 is accepted
  // here, and add_bridge reads it as an automatic port.
  static constexpr std::array<std::string_view, 5> kFields{"name", "pin", "max_peers", "port", "category"};
  return read_body<AddBridgeRequest>(request, "AddBridgeRequest", kFields, [](RecordReader& r, auto& out) {
    out.name = r.required("name", json_read::as_string);
    out.pin = r.optional("pin", json_read::as_string);
    out.max_peers = r.optional("max_peers", json_read::as_i32);
    out.port = r.required("port", json_read::as_u16);
    out.category = r.required("category", as_category);
  });
}

Extracted<UpdateBridgeRequest> read_update_bridge_request(const Request& request) {
  // Every field is optional, so an update body may carry any subset of these names.
  static constexpr std::array<std::string_view, 8> kFields{
      "name", "pin", "max_peers", "port", "single_accessory", "category", "disabled", "status_flag"};
  return read_body<UpdateBridgeRequest>(request, "UpdateBridgeRequest", kFields, [](RecordReader& r, auto& out) {
    out.name = r.optional("name", json_read::as_string);
    out.pin = r.optional("pin", json_read::as_string);
    out.max_peers = r.optional("max_peers", json_read::as_i32);
    out.port = r.optional("port", json_read::as_u16);
    out.single_accessory = r.optional("single_accessory", json_read::as_bool);
    out.category = r.optional("category", as_category);
    out.disabled = r.optional("disabled", json_read::as_bool);
    out.status_flag = r.optional("status_flag", json_read::as_i32);
  });
}

Extracted<AddAccessoryRequest> read_add_accessory_request(const Request& request) {
  // did and bridge_id are required; virtual_device_type may be absent.
  static constexpr std::array<std::string_view, 3> kFields{"did", "bridge_id", "virtual_device_type"};
  return read_body<AddAccessoryRequest>(request, "AddAccessoryRequest", kFields, [](RecordReader& r, auto& out) {
    out.did = r.required("did", json_read::as_string);
    out.bridge_id = r.required("bridge_id", json_read::as_i64);
    out.virtual_device_type = r.optional("virtual_device_type", json_read::as_string);
  });
}

Extracted<UpdateAccessoryMemoRequest> read_update_accessory_memo_request(const Request& request) {
  // Both the aid and the memo text must be present.
  static constexpr std::array<std::string_view, 2> kFields{"aid", "memo"};
  return read_body<UpdateAccessoryMemoRequest>(request, "UpdateAccessoryMemoRequest", kFields,
                                               [](RecordReader& r, auto& out) {
                                                 out.aid = r.required("aid", json_read::as_i64);
                                                 out.memo = r.required("memo", json_read::as_string);
                                               });
}

Extracted<UpdateAccessoryRequest> read_update_accessory_request(const Request& request) {
  static constexpr std::array<std::string_view, 1> kFields{"aid"};
  return read_body<UpdateAccessoryRequest>(request, "UpdateAccessoryRequest", kFields, [](RecordReader& r, auto& out) {
    out.aid = r.required("aid", json_read::as_i64);
  });
}

Extracted<CheckConfigRequest> read_check_config_request(const Request& request) {
  static constexpr std::array<std::string_view, 1> kFields{"config"};
  return read_body<CheckConfigRequest>(request, "CheckConfigRequest", kFields, [](RecordReader& r, auto& out) {
    out.config = r.required("config", json_read::as_string);
  });
}

Extracted<UpdateAccessoryConfigRequest> read_update_accessory_config_request(const Request& request) {
  // Both the aid and the config text must be present.
  static constexpr std::array<std::string_view, 2> kFields{"aid", "config"};
  return read_body<UpdateAccessoryConfigRequest>(request, "UpdateAccessoryConfigRequest", kFields,
                                                 [](RecordReader& r, auto& out) {
                                                   out.aid = r.required("aid", json_read::as_i64);
                                                   out.config = r.required("config", json_read::as_string);
                                                 });
}

Extracted<RefreshAccessoryMappingRequest> read_refresh_accessory_mapping_request(const Request& request) {
  static constexpr std::array<std::string_view, 1> kFields{"aid"};
  return read_body<RefreshAccessoryMappingRequest>(request, "RefreshAccessoryMappingRequest", kFields,
                                                   [](RecordReader& r, auto& out) {
                                                     out.aid = r.required("aid", json_read::as_i64);
                                                   });
}

Extracted<ListAccessoryQuery> read_list_accessory_query(const Request& request) {
  // bridge_id is optional, and without it the filter stays empty. A value that is not a decimal
  // i64, such as "abc", gives 400 "Failed to deserialize query string: bridge_id: `abc` is no
  // i64".
  auto values = core::http::query_values(request.query(), {"bridge_id"});
  if (!values) return tl::unexpected(std::move(values.error()));
  ListAccessoryQuery out;
  if (const auto& text = (*values)[0]) {
    out.bridge_id = core::http::parse_i64_decimal(*text);
    if (!out.bridge_id) return tl::unexpected(query_rejection("bridge_id: `" + *text + "` is no i64"));
  }
  return out;
}

Extracted<TryConvertQuery> read_try_convert_query(const Request& request) {
  auto values = core::http::query_values(request.query(), {"did"});
  if (!values) return tl::unexpected(std::move(values.error()));
  // A query without did is refused with 400; a present value is moved into the query as it stands.
  if (!(*values)[0]) return tl::unexpected(query_rejection("missing field `did`"));
  return TryConvertQuery{std::move(*(*values)[0])};
}

}  // namespace qarno::hap::api::request
