/*
 * Converts the cloud's homes, rooms and device details into store rows and runs the import. The
 * device list and the home list are both fetched first. Homes and rooms are then saved and turned
 * into did-to-home and did-to-room maps, and each device is placed by those maps, or by room-name
 * inference, and saved. A failed home or room store call, or a failed device lookup, ends the
 * import; a failed device save is logged and skipped. Counters stop at the largest value instead
 * of wrapping, and each is bumped only after a successful save.
 */
#include "integration/qarno-mijia/src/service/load_device.hpp"

#include "qarno-common/src/log.hpp"
#include "qarno-common/src/utils/text.hpp"
#include "qarno-repository/src/snowflake.hpp"

#include <array>
#include <limits>
#include <charconv>
#include <chrono>

namespace qarno::mijia::service {
namespace {

// Adds one, stopping at the largest value instead of wrapping.
void saturating_increment(std::uint32_t& counter) {
  if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
}

constexpr std::string_view kLogTarget = "qarno_mijia::service";
namespace types = cloud::types;
namespace home_entity = db::entity::miot_home;
namespace room_entity = db::entity::miot_room;
namespace device_entity = db::entity::miot_device;
using qarno::common::utils::trim_white_space;

}  // namespace

std::string decimal_text(double value) {
  // Fixed notation of the shortest round-trip form; 1e308 needs 309 digits.
  std::array<char, 400> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  // A conversion error falls back to the text "0" rather than failing the row.
  if (ec != std::errc{}) return "0";
  return std::string(buffer.data(), end);
}

home_entity::Model home_to_model(const types::HomeInfo& home, UtcTime now) {
  home_entity::Model m;
  m.id = home.id;
  m.name = home.name;
  m.uid = home.uid;
  // An empty address leaves the model's address unset instead of storing empty text; the
  // coordinates are stored as decimal_text strings.
  if (!home.address.empty()) m.address = home.address;
  m.longitude = decimal_text(home.longitude);
  m.latitude = decimal_text(home.latitude);
  m.city_id = home.city_id;
  m.create_time = now;
  m.update_time = now;
  return m;
}

room_entity::Model room_to_model(const types::RoomInfo& room, std::int64_t home_id, UtcTime now) {
  // "%Y-%m-%d %H:%M:%S": whole seconds, so no fraction is written.
  const std::string stamp =
      qarno::common::time::to_datetime_text(std::chrono::floor<std::chrono::seconds>(now));
  room_entity::Model m;
  m.id = room.id;
  m.name = room.name;
  m.home_id = home_id;
  // Rooms store their times as text, while homes and devices take the UtcTime value directly.
  m.create_time = stamp;
  m.update_time = stamp;
  return m;
}

device_entity::Model device_detail_to_model(const types::DeviceDetail& d, std::int64_t home_id, std::int64_t room_id,
                                            std::string_view gateway_id, std::int64_t id, UtcTime now) {
  device_entity::Model m;
  m.id = id;
  m.did = d.did;
  m.uid = d.uid;
  // A missing token is stored as empty text.
  m.token = d.token.value_or("");
  m.name = d.name;
  m.pid = d.pid;
  m.room_id = room_id;
  m.home_id = home_id;
  m.localip = d.localip;
  m.mac = d.mac;
  m.ssid = d.ssid;
  m.bssid = d.bssid;
  m.rssi = d.rssi;
  m.longitude = d.longitude;
  m.latitude = d.latitude;
  m.city_id = d.city_id;
  m.show_mode = d.show_mode;
  m.model = d.model;
  m.permit_level = d.permit_level;
  // The store keeps these flags as 1 or 0.
  m.is_online = d.is_online ? 1 : 0;
  m.spec_type = d.spec_type;
  m.extra = d.extra;
  m.order_time = d.order_time;
  m.freq_flag = d.freq_flag ? 1 : 0;
  m.hide_mode = d.hide_mode;
  // Every converted row starts disabled; import_gateway_devices copies the stored flag back for
  // devices it already knows.
  m.enabled = false;
  m.gateway_id = std::string(gateway_id);
  m.cnt = d.cnt;
  m.com_flag = d.com_flag;
  m.car_pic_info = d.car_pic_info;
  m.create_time = now;
  m.update_time = now;
  return m;
}

std::int64_t infer_room_id_from_home(std::int64_t home_id, std::string_view device_name,
                                     const std::vector<types::HomeInfo>& homes) {
  const types::HomeInfo* home = nullptr;
  for (const auto& h : homes) {
    if (h.id == home_id) {
      home = &h;
      break;
    }
  }
  // An unknown home, or one without rooms, gives 0, which the import stores as no room.
  if (home == nullptr || home->roomlist.empty()) return 0;
  if (home->roomlist.size() == 1) return home->roomlist.front().id;

  const std::string_view name = trim_white_space(device_name);
  std::int64_t best = 0;
  std::size_t best_length = 0;
  for (const auto& room : home->roomlist) {
    const std::string_view r = trim_white_space(room.name);
    // A single ASCII character says too little to place a device.
    if (r.size() < 2) continue;
    // A room name shorter than the device name must occur inside it, one of equal length must
    // equal it, and a longer one never matches. Example: device "Bedroom Lamp" with rooms "Bed"
    // and "Bedroom" matches both, and "Bedroom" wins with 7 bytes over 3.
    const bool matches = r.size() < name.size() ? name.find(r) != std::string_view::npos : r == name;
    // The strict comparison is what keeps the first of equally long matches.
    if (matches && r.size() > best_length) {
      best = room.id;
      best_length = r.size();
    }
  }
  return best;
}

tl::expected<DidMaps, MIoTError> save_homes_and_rooms_and_build_did_maps(
    const std::vector<types::HomeInfo>& homes, const db::repository::MiotHomeRepository& home_repository,
    const db::repository::MiotRoomRepository& room_repository, UtcTime now) {
  DidMaps maps;
  for (const auto& home : homes) {
    // Looked up before saving only to tell whether the row is new, for the home_new counter.
    auto existing = home_repository.find_by_id(home.id);
    if (!existing) return tl::unexpected(MIoTError(std::move(existing.error())));
    if (auto saved = home_repository.save(home_to_model(home, now)); !saved)
      return tl::unexpected(MIoTError(std::move(saved.error())));
    saturating_increment(maps.counts.home_success);
    if (!*existing) saturating_increment(maps.counts.home_new);
    // Read back after saving so the maps hold the stored id; a row still missing becomes an API
    // error.
    auto stored = home_repository.find_by_id(home.id);
    if (!stored) return tl::unexpected(MIoTError(std::move(stored.error())));
    if (!*stored) return tl::unexpected(MIoTError::api_error("home not found after save: " + std::to_string(home.id)));
    const std::int64_t stored_home = (*stored)->id;

    // Devices listed on the home, temporary ones included, are mapped first; the room lists below
    // may then add or overwrite entries.
    for (const auto& did : home.dids) maps.home[did] = stored_home;
    if (home.temp_dids)
      for (const auto& did : *home.temp_dids) maps.home[did] = stored_home;

    for (const auto& room : home.roomlist) {
      auto room_existing = room_repository.find_by_id(room.id);
      if (!room_existing) return tl::unexpected(MIoTError(std::move(room_existing.error())));
      if (auto saved = room_repository.save(room_to_model(room, stored_home, now)); !saved)
        return tl::unexpected(MIoTError(std::move(saved.error())));
      saturating_increment(maps.counts.room_success);
      if (!*room_existing) saturating_increment(maps.counts.room_new);
      auto room_stored = room_repository.find_by_id(room.id);
      if (!room_stored) return tl::unexpected(MIoTError(std::move(room_stored.error())));
      if (!*room_stored)
        return tl::unexpected(MIoTError::api_error("room not found after save: " + std::to_string(room.id)));
      for (const auto& did : room.dids) {
        maps.room[did] = (*room_stored)->id;
        // A device listed only in a room still gets that room's home.
        maps.home[did] = stored_home;
      }
    }
  }
  return maps;
}

boost::asio::awaitable<tl::expected<LoadDeviceResp, MIoTError>> import_gateway_devices(
    std::shared_ptr<const cloud::miot_http_client::MiotCloudClient> client, db::MijiaRepository repositories,
    std::string gateway_id, ImportOptions options) {
  // Each call reads the clock afresh, so homes, rooms and every device get their own time.
  const auto now = [&options] { return options.clock ? options.clock() : qarno::common::time::now_utc(); };
  const auto next_id = [&options] {
    return options.next_id ? options.next_id() : qarno::repository::snowflake::next_id();
  };

  // Both cloud reads finish before anything is written, so a cloud failure leaves the store
  // untouched.
  auto devices = co_await client->get_device_list(options.max_pages);
  if (!devices) co_return tl::unexpected(std::move(devices.error()));
  auto homes = co_await client->get_home_infos();
  if (!homes) co_return tl::unexpected(std::move(homes.error()));

  auto maps = save_homes_and_rooms_and_build_did_maps(homes->homelist, repositories->home, repositories->room, now());
  if (!maps) co_return tl::unexpected(std::move(maps.error()));
  // The device counters continue from the home and room counts.
  LoadDeviceResp counts = maps->counts;

  for (const auto& device : *devices) {
    const auto home_it = maps->home.find(device.did);
    // A device that no home lists, or one mapped to home id 0, is skipped with a warning and not
    // counted.
    if (home_it == maps->home.end() || home_it->second == 0) {
      QLOG_WARN(kLogTarget, "load_device: device {} not found home", device.did);
      continue;
    }
    const std::int64_t home_id = home_it->second;
    std::int64_t room_id = 0;
    // A room id of 0 counts as no room and falls through to inference, which may itself return 0.
    if (auto room_it = maps->room.find(device.did); room_it != maps->room.end() && room_it->second != 0) {
      room_id = room_it->second;
    } else {
      room_id = infer_room_id_from_home(home_id, device.name, homes->homelist);
      if (room_id != 0)
        QLOG_INFO(kLogTarget, "load_device: auto-matched room_id={} for did={} (home_id={})", room_id, device.did,
                  home_id);
    }

    // A fresh id is drawn for every device, whether or not the save inserts it.
    auto row = device_detail_to_model(device, home_id, room_id, gateway_id, next_id(), now());
    auto existing = repositories->device.find_by_did(device.did);
    if (!existing) co_return tl::unexpected(MIoTError(std::move(existing.error())));
    // Re-linking an account must not switch off the devices the user chose.
    if (*existing) row.enabled = (*existing)->enabled;
    // Unlike the failed lookup just above, which ends the import, a failed save only skips this
    // device.
    if (auto saved = repositories->device.save(row); !saved) {
      QLOG_WARN(kLogTarget, "load_device: save device {} failed: {}", device.did,
                MIoTError(std::move(saved.error())).debug_string());
      continue;
    }
    saturating_increment(counts.device_success);
    if (!*existing) saturating_increment(counts.device_new);
  }
  co_return counts;
}

void to_json(qarno::common::OrderedJson& j, const LoadDeviceResp& v) {
  j = qarno::common::OrderedJson::object();
  j["home_success"] = v.home_success;
  j["home_new"] = v.home_new;
  j["room_success"] = v.room_success;
  j["room_new"] = v.room_new;
  j["device_success"] = v.device_success;
  j["device_new"] = v.device_new;
}

}  // namespace qarno::mijia::service
