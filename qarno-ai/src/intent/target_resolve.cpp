/*
 * Maps slot texts to device ids by comparing normalised names against the device manager's devices
 * and the area repository's rows. Each resolver first normalises its query and refuses an empty
 * result. It then collects devices that pass device_matches_kind. The single-target resolvers turn
 * zero or several matches into InvalidSlots, quoting the trimmed slot text. Area look-ups use
 * find_area, which takes the first row that area_row_matches accepts, and devices_in_area, which
 * walks the device-to-area map and keeps only devices that get_dev still returns. Repository
 * failures come back as Other errors prefixed with the failing call's name.
 */
#include "qarno-ai/src/intent/target_resolve.hpp"

#include "qarno-common/src/json_read.hpp"
#include "qarno-common/src/utils/text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qarno::ai::intent::target_resolve {
namespace {

namespace attribute = qarno::core::model::attribute;
namespace device = qarno::core::model::device;
using qarno::common::utils::debug_quoted;
using qarno::common::utils::trim_white_space;
using qarno::repository::repository::AreaRow;
using qarno::repository::repository::normalize_area_name;

bool has_writable(const device::Device& d, attribute::AttributeType type) { return first_writable(d, type) != nullptr; }

// The area that `area` names: the first matching row in the store's order
// (sort_order, then name).
Resolved<AreaRow> find_area(const qarno::core::context::CoreContext& core, std::string_view intent,
                            std::string_view area, const std::string& normalized_area) {
  auto areas = core.repositories()->qarno_area_repository.list_areas();
  // A store failure becomes an Other error carrying the repository's message, unlike the
  // InvalidSlots error that an unknown area gives.
  if (!areas) return tl::unexpected(error::IntentError::other("list_areas: " + areas.error().to_string()));
  for (auto& row : *areas) {
    // The first match wins: when two rows share a name or alias, the later row can never be
    // reached by area name.
    if (area_row_matches(row, normalized_area)) return std::move(row);
  }
  // The message shows the area trimmed but not normalised, as it was written.
  return tl::unexpected(
      error::IntentError::invalid_slots(std::string(intent), fmt::format("unknown area: {}", trim_white_space(area))));
}

// The dids assigned to `area_id` whose device is registered and of `kind`,
// in the map's order.
Resolved<std::vector<device::DevicePtr>> devices_in_area(const qarno::core::context::CoreContext& core,
                                                         std::int64_t area_id, TargetKind kind) {
  auto map = core.repositories()->qarno_area_repository.device_area_map();
  if (!map) return tl::unexpected(error::IntentError::other("device_area_map: " + map.error().to_string()));
  std::vector<device::DevicePtr> out;
  for (const auto& [did, area] : *map) {
    if (area != area_id) continue;
    // A did in the map whose get_dev result is empty is skipped silently, not reported.
    auto dev = core.device_manager().get_dev(did);
    if (dev && device_matches_kind(kind, *dev)) out.push_back(std::move(dev));
  }
  return out;
}

}  // namespace

std::string_view kind_word(TargetKind kind) { return kind == TargetKind::Light ? "light" : "device"; }

bool is_writable(const attribute::Attribute& attr) {
  const auto& access = attr.access();
  return std::find(access.begin(), access.end(), attribute::AttributeAccess::Write) != access.end();
}

attribute::AttributePtr first_writable(const device::Device& d, attribute::AttributeType type) {
  for (auto& a : d.attributes()) {
    // Null entries in the attribute list are skipped.
    if (a && a->attr_type() == type && is_writable(*a)) return a;
  }
  return nullptr;
}

bool has_writable_power(const device::Device& d) { return has_writable(d, attribute::AttributeType::PowerState); }

bool is_light_candidate(const device::Device& d) {
  // A Lightbulb qualifies even without dimming attributes; any other device type needs a writable
  // Brightness or ColorTemperature.
  if (d.device_type().kind() == device::DeviceType::Kind::Lightbulb) return true;
  return has_writable(d, attribute::AttributeType::Brightness) ||
         has_writable(d, attribute::AttributeType::ColorTemperature);
}

bool device_matches_kind(TargetKind kind, const device::Device& d) {
  switch (kind) {
    case TargetKind::Any: return has_writable_power(d);
    case TargetKind::Light: return is_light_candidate(d) && has_writable_power(d);
  }
  return false;
}

bool area_row_matches(const AreaRow& row, std::string_view normalized_query) {
  // The row's stored normalized_name is compared as stored; only the aliases are normalised here,
  // on every call.
  if (row.normalized_name == normalized_query) return true;
  if (!row.aliases) return false;
  namespace json_read = qarno::common::json_read;
  const auto aliases = json_read::parse(*row.aliases, json_read::kLastKeyWins).value_or(nlohmann::json());
  if (!aliases.is_array()) return false;  // text that does not parse reads as no aliases
  // One non-string element disqualifies the whole alias list: ["den", 3] matches nothing by alias,
  // not even "den".
  if (!std::all_of(aliases.begin(), aliases.end(), [](const nlohmann::json& a) { return a.is_string(); })) {
    return false;
  }
  return std::any_of(aliases.begin(), aliases.end(), [&](const nlohmann::json& a) {
    return normalize_area_name(a.get_ref<const std::string&>()) == normalized_query;
  });
}

Resolved<std::vector<std::string>> resolve_dids_by_display_name(const qarno::core::context::CoreContext& core,
                                                                std::string_view intent, std::string_view name,
                                                                TargetKind kind) {
  // Normalising strips all White_Space and lower-cases, so "Desk Lamp" and "desklamp" both become
  // "desklamp", and a name of only spaces becomes empty and is refused.
  const std::string wanted = normalize_area_name(name);
  if (wanted.empty()) return tl::unexpected(error::IntentError::invalid_slots(std::string(intent), "name is empty"));
  std::vector<std::string> kept;
  for (const auto& d : core.device_manager().list_devices()) {
    // Only devices that pass device_matches_kind are compared, so a same-named device without
    // writable power neither matches nor makes the name ambiguous.
    if (device_matches_kind(kind, *d) && normalize_area_name(d->info().name) == wanted) kept.push_back(d->did());
  }
  const std::string shown = debug_quoted(trim_white_space(name));
  if (kept.empty()) {
    return tl::unexpected(error::IntentError::invalid_slots(
        std::string(intent), fmt::format("no matching {} named {} (search by display name)", kind_word(kind), shown)));
  }
  // There is no guessing between devices that share a normalised name and kind; the message asks
  // for an area or a did instead.
  if (kept.size() > 1) {
    return tl::unexpected(error::IntentError::invalid_slots(
        std::string(intent), fmt::format("multiple {} named {}; specify area or use did", kind_word(kind), shown)));
  }
  // On success the vector holds exactly one did.
  return kept;
}

Resolved<std::string> resolve_did_by_area_name(const qarno::core::context::CoreContext& core, std::string_view intent,
                                               std::string_view name, std::string_view area, TargetKind kind) {
  const std::string wanted_area = normalize_area_name(area);
  if (wanted_area.empty())
    return tl::unexpected(error::IntentError::invalid_slots(std::string(intent), "area is empty"));
  const std::string wanted_name = normalize_area_name(name);
  if (wanted_name.empty())
    return tl::unexpected(error::IntentError::invalid_slots(std::string(intent), "name is empty"));
  // Both emptiness checks come before this first store read, so an empty slot never touches the
  // repository.
  auto row = find_area(core, intent, area, wanted_area);
  if (!row) return tl::unexpected(std::move(row.error()));
  auto devices = devices_in_area(core, row->id, kind);
  if (!devices) return tl::unexpected(std::move(devices.error()));
  std::vector<std::string> kept;
  // Names are compared only among the chosen area's devices, which devices_in_area has already
  // filtered by kind.
  for (const auto& d : *devices) {
    if (normalize_area_name(d->info().name) == wanted_name) kept.push_back(d->did());
  }
  const std::string shown_name = debug_quoted(trim_white_space(name));
  const std::string shown_area = debug_quoted(trim_white_space(area));
  if (kept.empty()) {
    return tl::unexpected(error::IntentError::invalid_slots(
        std::string(intent),
        fmt::format("no matching {} named {} in area {}", kind_word(kind), shown_name, shown_area)));
  }
  if (kept.size() > 1) {
    return tl::unexpected(error::IntentError::invalid_slots(
        std::string(intent), fmt::format("multiple matches named {} in area {}; use did", shown_name, shown_area)));
  }
  return std::move(kept.front());
}

Resolved<std::vector<std::string>> list_dids_in_area(const qarno::core::context::CoreContext& core,
                                                     std::string_view intent, std::string_view area, TargetKind kind) {
  const std::string wanted_area = normalize_area_name(area);
  if (wanted_area.empty())
    return tl::unexpected(error::IntentError::invalid_slots(std::string(intent), "area is empty"));
  auto row = find_area(core, intent, area, wanted_area);
  if (!row) return tl::unexpected(std::move(row.error()));
  auto devices = devices_in_area(core, row->id, kind);
  if (!devices) return tl::unexpected(std::move(devices.error()));
  // Unlike the name resolvers, zero devices is a success here, and the order follows the iteration
  // of device_area_map.
  std::vector<std::string> dids;
  dids.reserve(devices->size());
  for (const auto& d : *devices) dids.push_back(d->did());
  return dids;
}

std::string debug_list(const std::vector<std::string>& items) {
  // An empty vector gives "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_quoted(items[i]);
  }
  out += ']';
  return out;
}

}  // namespace qarno::ai::intent::target_resolve
