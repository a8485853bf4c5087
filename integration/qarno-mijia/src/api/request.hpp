#pragma once
// The request records of the /api/mijia routes and how they are read. A
// request that does not fit its record is refused before the handler runs,
// with a plain-text message (core/http/extract.hpp):
//   JSON body: 415 without a JSON content type, 400 when it is not JSON,
//     422 ("Failed to deserialize the JSON body into the target type: ")
//     for a missing key, a key given twice, a value of the wrong type or an
//     unknown enumeration value; the description starts with the path of
//     the offending value ("local_info.port: ...").
//   query: 400 ("Failed to deserialize query string: ") for a missing key, a
//     key given twice or a value that does not parse.
// Keys a record does not know are ignored.

#include "integration/qarno-mijia/src/db/entity/mijia_gateway.hpp"
#include "qarno-common/src/json_read.hpp"
#include "qarno-core/src/http/extract.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::mijia::api::request {

using core::http::Extracted;
using core::http::Rejection;
namespace gateway = db::entity::mijia_gateway;

// The values of a query string's keys, read one by one; the first fault is
// kept for `finish`.
class QueryFields {
 public:
  static Extracted<QueryFields> read(std::string_view query, std::initializer_list<std::string_view> keys);

  std::string required_string(std::string_view key);
  std::optional<bool> optional_bool(std::string_view key);
  std::uint64_t required_u64(std::string_view key);
  std::optional<std::string> optional_string(std::string_view key);
  // A signed decimal; an empty value does not parse.
  std::optional<std::int64_t> optional_i64(std::string_view key);

  template <class T>
  Extracted<T> finish(T value) {
    if (fault_) return tl::unexpected(std::move(*fault_));
    return value;
  }

 private:
  const std::optional<std::string>* find(std::string_view key) const;
  void fail(std::string what);

  std::vector<std::string_view> keys_;
  std::vector<std::optional<std::string>> values_;
  std::optional<Rejection> fault_;
};

// A record read from a JSON body through its `decode`.
template <class T>
Extracted<T> json_body(const core::http::Request& request) {
  auto body = core::http::json_object_body(request, core::http::RepeatedKey::WrongShape);
  if (!body) return tl::unexpected(std::move(body.error()));
  auto record = T::decode(*body);
  if (!record) {
    const auto& e = record.error();
    const std::string path = e.path();
    return tl::unexpected(core::http::body_shape_rejection(path.empty() ? e.detail() : path + ": " + e.detail()));
  }
  return std::move(*record);
}

// "Cloud", "Local" or "Auto", exactly.
qarno::common::json_read::Decoded<gateway::ConnectType> decode_connect_type(const qarno::common::Json& v);

struct AddGatewayRequest {
  std::string cloud_server;  // a region code
  gateway::ConnectType connect_type{};
  std::optional<gateway::LocalInfo> local_info;

  static qarno::common::json_read::Decoded<AddGatewayRequest> decode(const qarno::common::Json& v);
};

struct UpdateGatewayConnectRequest {
  std::string virtual_did;
  gateway::ConnectType connect_type{};
  std::optional<gateway::LocalInfo> local_info;

  static qarno::common::json_read::Decoded<UpdateGatewayConnectRequest> decode(const qarno::common::Json& v);
};

// Names one gateway; read from the query (load_device) or a JSON body.
struct LoadDeviceRequest {
  std::string virtual_did;

  static qarno::common::json_read::Decoded<LoadDeviceRequest> decode(const qarno::common::Json& v);
  static Extracted<LoadDeviceRequest> from_query(std::string_view query);
};

struct GetAuthUrlRequest {
  std::string virtual_did;
  static Extracted<GetAuthUrlRequest> from_query(std::string_view query);
};

struct AuthRequest {
  std::string code;
  std::string state;
  static Extracted<AuthRequest> from_query(std::string_view query);
};

struct AuthByUrlRequest {
  std::string url;
  bool reauthorize = false;  // "true" or "false"
  static Extracted<AuthByUrlRequest> from_query(std::string_view query);
};

struct ScanGatewayRequest {
  std::uint64_t timeout = 0;  // seconds; 0 means 10
  static Extracted<ScanGatewayRequest> from_query(std::string_view query);
};

}  // namespace qarno::mijia::api::request
