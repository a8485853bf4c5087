/*
 * Assigns a core device to the existing area whose normalised name matches the trimmed name of its
 * Mi Home device's room. The stores are read one after another, and the work stops quietly at the
 * first read that fails or finds nothing.
 */
#include "integration/qarno-mijia/src/service/qarno_area_match.hpp"

#include "qarno-common/src/log.hpp"
#include "qarno-common/src/utils/text.hpp"

namespace qarno::mijia::service::qarno_area_match {
namespace {
constexpr std::string_view kLogTarget = "qarno_mijia::qarno_area_match";
using qarno::repository::repository::normalize_area_name;
}  // namespace

void auto_assign_area(const db::MijiaRepository& repositories,
                      const qarno::repository::repository::QarnoAreaRepository& areas, std::string_view miot_did,
                      std::string_view qarno_did) {
  auto assignments = areas.device_area_map();
  // A failed read or an existing assignment ends the work without writing.
  if (!assignments || assignments->contains(std::string(qarno_did))) return;

  auto device = repositories->device.find_by_did(miot_did);
  // A room id of 0 leaves the device unplaced.
  if (!device || !*device || (*device)->room_id == 0) return;
  auto room = repositories->room.find_by_id((*device)->room_id);
  if (!room || !*room) return;
  const std::string_view name = qarno::common::utils::trim_white_space((*room)->name);
  if (name.empty()) return;

  auto rows = areas.list_areas();
  if (!rows) return;
  const std::string key = normalize_area_name(name);
  // Only the first area with the same normalised name is used, whether or not its write succeeds.
  for (const auto& area : *rows) {
    if (area.normalized_name != key) continue;
    if (auto set = areas.set_device_area(qarno_did, area.id); !set)
      QLOG_WARN(kLogTarget, "自动关联 Qarno 区域失败 miot_did={} qarno_did={} err={}", miot_did, qarno_did,
                set.error().to_string());
    return;
  }
}

}  // namespace qarno::mijia::service::qarno_area_match
