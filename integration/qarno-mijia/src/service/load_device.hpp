#pragma once
// The import of a linked account: its homes, their rooms and its devices are
// copied from the Xiaomi cloud into miot_home, miot_room and miot_device,
// each device with its home and the room it belongs to (listed by the cloud,
// else inferred from its name). Rows are inserted or updated by key, never
// deleted, so an import can be repeated.
//
// An import runs in its caller's task, one request or statement after the
// other, with the cloud client it was handed: a restart of the same gateway
// meanwhile does not disturb it.

#include "integration/qarno-mijia/src/cloud/miot_http_client.hpp"
#include "integration/qarno-mijia/src/cloud/types.hpp"
#include "integration/qarno-mijia/src/db/repository.hpp"
#include "integration/qarno-mijia/src/types/error.hpp"
#include "qarno-common/src/json.hpp"
#include "qarno-common/src/time.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qarno::mijia::service {

// The counters of one import of an account.
struct LoadDeviceResp {
  std::uint32_t home_success = 0;
  std::uint32_t home_new = 0;
  std::uint32_t room_success = 0;
  std::uint32_t room_new = 0;
  std::uint32_t device_success = 0;
  std::uint32_t device_new = 0;

  friend bool operator==(const LoadDeviceResp&, const LoadDeviceResp&) = default;
};
// The keys in declaration order (the reply of the import route).
void to_json(qarno::common::OrderedJson& j, const LoadDeviceResp& v);

using qarno::common::time::UtcTime;

// A number as stored text: plain notation (never an exponent), the fewest
// digits that read back to the same double, no decimal point for a whole
// number (116.0 gives "116", 116.25 gives "116.25").
std::string decimal_text(double value);

db::entity::miot_home::Model home_to_model(const cloud::types::HomeInfo& home, UtcTime now);
// Both times as "%Y-%m-%d %H:%M:%S" of `now`.
db::entity::miot_room::Model room_to_model(const cloud::types::RoomInfo& room, std::int64_t home_id, UtcTime now);
// `id` is stored only when the row is inserted; `enabled` is false.
db::entity::miot_device::Model device_detail_to_model(const cloud::types::DeviceDetail& device, std::int64_t home_id,
                                                      std::int64_t room_id, std::string_view gateway_id,
                                                      std::int64_t id, UtcTime now);

// The room of a device that no room lists: its home's only room, else the
// room whose trimmed name (2 bytes or more) is the longest contained in the
// trimmed device name (equal length: the same bytes), the first of equals;
// case and everything else count. 0 for none.
std::int64_t infer_room_id_from_home(std::int64_t home_id, std::string_view device_name,
                                     const std::vector<cloud::types::HomeInfo>& homes);

struct DidMaps {
  std::unordered_map<std::string, std::int64_t> home;  // did -> home id
  std::unordered_map<std::string, std::int64_t> room;  // did -> room id
  LoadDeviceResp counts;                               // the home and room counters
};

// Saves every home and its rooms (in list order, each looked up, saved and
// read back) and maps each listed device id to its home and room; a device
// listed twice takes the place listed last. The first store failure ends it.
tl::expected<DidMaps, MIoTError> save_homes_and_rooms_and_build_did_maps(
    const std::vector<cloud::types::HomeInfo>& homes, const db::repository::MiotHomeRepository& home_repository,
    const db::repository::MiotRoomRepository& room_repository, UtcTime now);

struct ImportOptions {
  std::function<UtcTime()> clock;          // empty: the system clock
  std::function<std::int64_t()> next_id;   // empty: the process's snowflake ids
  std::size_t max_pages = cloud::miot_http_client::kMaxDeviceListPages;
};

// The import itself, through `client` (the gateway's cloud client) into
// `repositories`, for the gateway `gateway_id`. A device that was stored
// already keeps its `enabled` flag; a new one starts disabled.
boost::asio::awaitable<tl::expected<LoadDeviceResp, MIoTError>> import_gateway_devices(
    std::shared_ptr<const cloud::miot_http_client::MiotCloudClient> client, db::MijiaRepository repositories,
    std::string gateway_id, ImportOptions options = {});

}  // namespace qarno::mijia::service
