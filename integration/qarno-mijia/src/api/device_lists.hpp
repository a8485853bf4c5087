#pragma once
// What the front end browses of the Mi Home side: the running devices, the
// stored device rows (with their enabling flag, device type, whether a
// mapping rule covers them and their running device), the homes and the
// rooms. Nothing here writes.
//
// A stored device's miIO LAN token never leaves in an answer: the item keeps
// the key and shows "***".

#include "integration/qarno-mijia/src/db/entity/miot_device.hpp"
#include "integration/qarno-mijia/src/db/entity/miot_home.hpp"
#include "integration/qarno-mijia/src/db/entity/miot_room.hpp"
#include "integration/qarno-mijia/src/db/repository.hpp"
#include "integration/qarno-mijia/src/device/miot_device.hpp"
#include "integration/qarno-mijia/src/types/error.hpp"
#include "qarno-common/src/json.hpp"
#include "qarno-core/src/http/extract.hpp"
#include "qarno-core/src/model/device/types.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::mijia::api::request {

// Query of the running-device list; `disabled` is read and never used.
struct DeviceListRequest {
  std::optional<bool> disabled{};

  static core::http::Extracted<DeviceListRequest> from_query(std::string_view query);
};

// Query of the stored-device list. Empty `virtual_did` and `name` are no
// filter; `integration_supported` is applied to the built items.
struct MiotDeviceListRequest {
  std::optional<std::string> virtual_did{};
  std::optional<std::int64_t> room_id{};
  std::optional<std::int64_t> home_id{};
  std::optional<std::string> name{};
  std::optional<bool> integration_supported{};

  static core::http::Extracted<MiotDeviceListRequest> from_query(std::string_view query);
};

struct RoomListRequest {
  std::optional<std::int64_t> home_id{};

  static core::http::Extracted<RoomListRequest> from_query(std::string_view query);
};

}  // namespace qarno::mijia::api::request

namespace qarno::mijia::api::response {

// One running device. `account_status` and `connect_type` are fixed texts
// ("Init", "Auto"); nothing is read from the gateway.
struct DeviceListItem {
  std::string virtual_did;
  std::string domain_did;
  std::optional<std::string> name{};
  std::string account_status;
  std::string connect_type;
  device::DeviceStatus status;
  core::model::device::DeviceInfo info;
};
void to_json(qarno::common::OrderedJson& j, const DeviceListItem& v);

// The value that stands for a device's LAN token in every answer.
inline constexpr std::string_view kMaskedToken = "***";

// One stored device row, keys in the order below; times in RFC 3339.
struct MiotDeviceListItem {
  db::entity::miot_device::Model row;  // `token` already masked
  std::optional<std::string> device_type{};
  bool integration_supported = false;
  std::optional<DeviceListItem> dev{};
};
void to_json(qarno::common::OrderedJson& j, const MiotDeviceListItem& v);

struct MiotHomeListItem {
  db::entity::miot_home::Model row;
};
void to_json(qarno::common::OrderedJson& j, const MiotHomeListItem& v);

// Times copied as stored, not reformatted.
struct MiotRoomListItem {
  db::entity::miot_room::Model row;
};
void to_json(qarno::common::OrderedJson& j, const MiotRoomListItem& v);

}  // namespace qarno::mijia::api::response

namespace qarno::mijia::api::mapping {

using DevicePtr = std::shared_ptr<const device::MiotDeviceEntity>;

// The list item of a running device (its status copied under its lock).
response::DeviceListItem device_to_list_item(const device::MiotDeviceEntity& device);

}  // namespace qarno::mijia::api::mapping

namespace qarno::mijia::api::devices {

// Items of the running devices, in the given order.
std::vector<response::DeviceListItem> running_items(const std::vector<mapping::DevicePtr>& running);

}  // namespace qarno::mijia::api::devices

namespace qarno::mijia::api::miot_devices {

// The running device of a Xiaomi id ("mijia." is prefixed by the look-up),
// or null.
using DeviceLookup = std::function<mapping::DevicePtr(std::string_view did)>;

// The stored rows matching the request, each with its running device from
// `lookup`; a store failure fails the whole list.
tl::expected<std::vector<response::MiotDeviceListItem>, MIoTError> stored_items(
    const db::MijiaRepositoryInner& repo, const DeviceLookup& lookup, const request::MiotDeviceListRequest& request);

// The item of one row given the enabled-rule index.
response::MiotDeviceListItem miot_device_item(db::entity::miot_device::Model row,
                                              const db::repository::EnabledMappingRuleIndex& rules,
                                              const DeviceLookup& lookup);

}  // namespace qarno::mijia::api::miot_devices

namespace qarno::mijia::api::miot_homes {

tl::expected<std::vector<response::MiotHomeListItem>, MIoTError> home_items(const db::MijiaRepositoryInner& repo);

}  // namespace qarno::mijia::api::miot_homes

namespace qarno::mijia::api::miot_rooms {

tl::expected<std::vector<response::MiotRoomListItem>, MIoTError> room_items(const db::MijiaRepositoryInner& repo,
                                                                          const request::RoomListRequest& request);

}  // namespace qarno::mijia::api::miot_rooms
