/*
 * Serves the two read-only device routes and the helpers they share. Each handler turns devices
 * from the device manager into DeviceItems with device_to_item, then passes the whole list once
 * through apply_device_areas, which reads the area repository and fills in the area fields. The
 * list route matches names through to_lower_full on both sides, so the match ignores case beyond
 * ASCII too.
 */
#include "qarno-core/src/http/api/device.hpp"

#include "qarno-common/src/utils/text.hpp"
#include "qarno-core/src/context.hpp"
#include "qarno-core/src/http/extract.hpp"
#include "qarno-core/src/http/output.hpp"

#include <unicode/ustring.h>

#include <unordered_map>

namespace qarno::core::http::api::device {
namespace {

using response::DeviceItem;

// Only the "name" query key is read, and a malformed query returns the extractor's own rejection.
// The filter is trimmed and lower-cased once, so " Lamp " becomes "lamp" and matches "Desk LAMP".
// A name that trims to empty leaves the filter empty, and every device is listed.
Response list(const RequestContext& ctx) {
  auto query = query_values(ctx.request.query(), {"name"});
  if (!query) return query.error().into_response();
  std::string filter;
  if (const auto& name = (*query)[0]) filter = to_lower_full(qarno::common::utils::trim_white_space(*name));

  // A snapshot of shared handles; no registry lock is held while items are
  // built or the store is read.
  const auto devices = ctx.state->ctx.device_manager().list_devices();
  std::vector<DeviceItem> items;
  items.reserve(devices.size());
  for (const auto& d : devices) {
    // The device name is lower-cased the same way as the filter, so the substring test compares
    // like with like.
    if (!filter.empty() && to_lower_full(d->info().name).find(filter) == std::string::npos) continue;
    items.push_back(device_to_item(*d));
  }
  // Areas are applied after filtering, so the store is read once per request, and a store failure
  // discards the whole list.
  if (auto r = apply_device_areas(items, ctx.state->ctx.repositories()->qarno_area_repository); !r) {
    return output::into_response(output::with_err(r.error().to_string()));
  }
  // The total counts the devices left after filtering, not every registered device.
  const auto total = static_cast<std::uint64_t>(items.size());
  return output::into_response(output::success(std::move(items), total));
}

// A missing or blank "did" and an unknown device each give an error envelope; the did is trimmed
// before the lookup.
Response detail(const RequestContext& ctx) {
  auto query = query_values(ctx.request.query(), {"did"});
  if (!query) return query.error().into_response();
  const std::string_view did =
      (*query)[0] ? qarno::common::utils::trim_white_space(*(*query)[0]) : std::string_view{};
  if (did.empty()) return output::into_response(output::with_err("缺少参数 did"));
  auto device = ctx.state->ctx.device_manager().get_dev(did);
  if (!device) return output::into_response(output::with_err("设备不存在: " + std::string(did)));
  // The device is wrapped in a one-element vector so that the list's apply_device_areas can fill
  // its area.
  std::vector<DeviceItem> one;
  one.push_back(device_to_item(*device));
  if (auto r = apply_device_areas(one, ctx.state->ctx.repositories()->qarno_area_repository); !r) {
    return output::into_response(output::with_err(r.error().to_string()));
  }
  return output::into_response(output::success(std::move(one.front())));
}

}  // namespace

// Copies the identity, info and type, then each service with its attributes. Null attribute
// handles are skipped, so a service item may hold fewer attributes than the service.
response::DeviceItem device_to_item(const model::device::Device& device) {
  DeviceItem item;
  item.did = device.did();
  item.info = device.info();
  item.device_type = std::string(device.device_type().as_ref());
  for (const auto& service : device.services()) {
    response::ServiceItem s;
    s.service_type = service.service_type;
    s.attributes.reserve(service.attributes.size());
    for (const auto& a : service.attributes) {
      if (!a) continue;
      s.attributes.push_back(response::AttributeItem{
          a->iid(), a->attr_type(), a->extra_data(), a->default_value(), a->max_value(), a->min_value(),
          a->step_value(), a->access(), std::string(model::attribute::to_string(a->value_mode()))});
    }
    item.services.push_back(std::move(s));
  }
  return item;
}

// Builds an id-to-name table from the area list, then looks up each item's did in the assignment
// map. For example, {"d1": 7} with area 7 named "Kitchen" gives d1 area_id "7" and area_name
// "Kitchen"; devices that are not in the map are left as they are.
tl::expected<void, qarno::repository::errors::RepositoryError> apply_device_areas(
    std::vector<DeviceItem>& items, const qarno::repository::repository::QarnoAreaRepository& areas) {
  auto rows = areas.list_areas();
  if (!rows) return tl::unexpected(rows.error());
  std::unordered_map<std::int64_t, std::string> names;
  for (auto& row : *rows) names.emplace(row.id, std::move(row.name));
  auto assigned = areas.device_area_map();
  if (!assigned) return tl::unexpected(assigned.error());
  if (assigned->empty()) return {};
  for (auto& item : items) {
    auto it = assigned->find(item.did);
    if (it == assigned->end()) continue;
    item.area_id = std::to_string(it->second);
    if (auto n = names.find(it->second); n != names.end()) item.area_name = n->second;
  }
  return {};
}

// Pure ASCII takes a fast path that shifts only A–Z by 32. Other text goes through ICU from UTF-8
// to UTF-16, is lower-cased and is converted back; any ICU failure returns the input unchanged.
std::string to_lower_full(std::string_view text) {
  if (text.empty()) return {};
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(text);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t len16 = 0;
  // UTF-16 never needs more code units than the UTF-8 bytes it came from, so the byte count plus a
  // terminator is enough.
  std::u16string wide(text.size() + 1, u'\0');
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &len16, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string(text);
  wide.resize(static_cast<std::size_t>(len16));
  // Lower-casing can lengthen a text (U+0130 becomes two code units).
  std::u16string lowered(wide.size() * 3 + 1, u'\0');
  status = U_ZERO_ERROR;
  int32_t lowered_len = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), wide.data(),
                                     static_cast<int32_t>(wide.size()), "", &status);
  if (U_FAILURE(status)) return std::string(text);
  // Each UTF-16 code unit encodes to at most three UTF-8 bytes, which bounds this buffer.
  std::string out(static_cast<std::size_t>(lowered_len) * 3 + 1, '\0');
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, lowered.data(), lowered_len, &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

Router routes() {
  Router r;
  r.route(Method::Get, "/api/qarno/devices", sync_handler(list));
  r.route(Method::Get, "/api/qarno/device", sync_handler(detail));
  return r;
}

}  // namespace qarno::core::http::api::device
