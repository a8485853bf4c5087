#pragma once
// Raw MIoT property reads and writes of one device, for debugging: straight
// to the MIoT client (which picks the transport as for core commands), no
// mapping, no conversion, nothing stored here. A read through a gateway is
// still reported on the MIoT event queue by the client, so mapped
// attributes follow the values read.

#include "integration/qarno-mijia/src/client/miot_client.hpp"
#include "integration/qarno-mijia/src/types/error.hpp"
#include "qarno-common/src/json_read.hpp"
#include "qarno-common/src/json.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qarno::mijia::api::request {

struct MiotPropertyKey {
  std::int64_t siid = 0;
  std::int64_t piid = 0;
};

// `did` is the Xiaomi id without "mijia.".
struct GetDevicePropertiesRequest {
  std::string did;
  std::vector<MiotPropertyKey> properties;

  static qarno::common::json_read::Decoded<GetDevicePropertiesRequest> decode(const qarno::common::Json& v);
};

// `value` is required and passed on unchanged (null included).
struct MiotPropertySetEntry {
  std::int64_t siid = 0;
  std::int64_t piid = 0;
  qarno::common::Json value;
};

struct SetDevicePropertiesRequest {
  std::string did;
  std::vector<MiotPropertySetEntry> properties;

  static qarno::common::json_read::Decoded<SetDevicePropertiesRequest> decode(const qarno::common::Json& v);
};

}  // namespace qarno::mijia::api::request

namespace qarno::mijia::api::response {

struct DevicePropertyItem {
  std::int64_t siid = 0;
  std::int64_t piid = 0;
  qarno::common::Json value;
};
void to_json(qarno::common::OrderedJson& j, const DevicePropertyItem& v);

struct SetDevicePropertiesResponse {
  bool ok = true;
};
void to_json(qarno::common::OrderedJson& j, const SetDevicePropertiesResponse& v);

}  // namespace qarno::mijia::api::response

namespace qarno::mijia::api::debug {

// The values the client read, one item per record in its order.
// `DeviceNotFound` when the client runs no such device; a failed read is
// logged ("读取米家属性失败 did=... err=...", target qarno_mijia::api::debug).
boost::asio::awaitable<tl::expected<std::vector<response::DevicePropertyItem>, MIoTError>> read_properties(
    std::shared_ptr<client::MIoTClient> client, request::GetDevicePropertiesRequest request);

// `ok` true once the client wrote every entry; failures as for the read
// ("写入米家属性失败 did=... err=...").
boost::asio::awaitable<tl::expected<response::SetDevicePropertiesResponse, MIoTError>> write_properties(
    std::shared_ptr<client::MIoTClient> client, request::SetDevicePropertiesRequest request);

}  // namespace qarno::mijia::api::debug
