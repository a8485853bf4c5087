/*
 * Creates an area for each named room in the homes that hold the gateway's devices, skipping names
 * already taken, and counts how many it made.
 */
#include "integration/qarno-mijia/src/service/rooms_to_areas.hpp"

#include "qarno-common/src/log.hpp"
#include "qarno-common/src/utils/text.hpp"

#include <limits>
#include <set>
#include <string>
#include <unordered_set>

namespace qarno::mijia::service {
namespace {
constexpr std::string_view kAreasLogTarget = "qarno_mijia::service";
using qarno::repository::repository::normalize_area_name;
}  // namespace

tl::expected<std::uint32_t, MIoTError> rooms_to_areas(const db::MijiaRepository& repositories,
                                                      const qarno::repository::repository::QarnoAreaRepository& areas,
                                                      std::string_view virtual_did) {
  auto devices = repositories->device.find_by_gateway_id(virtual_did);
  if (!devices) return tl::unexpected(MIoTError(std::move(devices.error())));
  // Ordered, so that the run is the same every time for the same rows.
  std::set<std::int64_t> homes;
  // Devices with home id 0 contribute no home.
  for (const auto& device : *devices)
    if (device.home_id != 0) homes.insert(device.home_id);

  auto existing = areas.list_areas();
  if (!existing) return tl::unexpected(MIoTError(std::move(existing.error())));
  std::unordered_set<std::string> taken;
  // Seeded with the existing normalised names and extended as areas are made, so two rooms with
  // the same normalised name in one run yield only one area.
  for (const auto& area : *existing) taken.insert(area.normalized_name);

  std::uint32_t created = 0;
  for (const auto home_id : homes) {
    auto rooms = repositories->room.find_by_home_id(home_id);
    if (!rooms) return tl::unexpected(MIoTError(std::move(rooms.error())));
    for (const auto& room : *rooms) {
      const std::string_view name = qarno::common::utils::trim_white_space(room.name);
      if (name.empty()) continue;
      std::string normalized = normalize_area_name(name);
      if (taken.contains(normalized)) continue;
      // The area gets the trimmed room name, not its normalised form.
      auto area = areas.create_area(name, std::nullopt, std::nullopt, std::nullopt);
      if (!area) {
        QLOG_WARN(kAreasLogTarget, "同步米家房间到 Qarno 区域失败 name={} gateway={}: {}", name, virtual_did,
                  area.error().to_string());
        // A failed create leaves the name free, so a later room with the same name is tried again.
        continue;
      }
      // The count stops at the largest uint32 instead of wrapping to zero.
      if (created != std::numeric_limits<std::uint32_t>::max()) ++created;
      taken.insert(std::move(normalized));
    }
  }
  // Nothing is logged when no area was made.
  if (created != 0)
    QLOG_INFO(kAreasLogTarget, "米家授权后已新建 Qarno 区域 {} 个（网关 {}，与米家房间同名）", created, virtual_did);
  return created;
}

}  // namespace qarno::mijia::service
