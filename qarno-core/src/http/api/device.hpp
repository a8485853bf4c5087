#pragma once
// The device routes: GET "/api/qarno/devices" (optional query "name", a
// case-insensitive substring of the device name) and GET "/api/qarno/device"
// (query "did"). Read-only: they show each registered device's shape and
// area, never its current values.

#include "qarno-core/src/http/response.hpp"
#include "qarno-core/src/http/router.hpp"
#include "qarno-core/src/model/device/device.hpp"
#include "qarno-repository/src/errors.hpp"
#include "qarno-repository/src/repository/qarno_area_repository.hpp"

#include <tl/expected.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace qarno::core::http::api::device {

// The device's shape; area_id and area_name are left absent.
response::DeviceItem device_to_item(const model::device::Device& device);

// Fills area_id and area_name of the items from the area list and the
// device-to-area map (read on every call, in that order). An assignment to an
// area that no longer exists shows its id without a name.
tl::expected<void, qarno::repository::errors::RepositoryError> apply_device_areas(
    std::vector<response::DeviceItem>& items, const qarno::repository::repository::QarnoAreaRepository& areas);

// Full Unicode lower-casing of a whole text (root locale); malformed UTF-8
// becomes U+FFFD first.
std::string to_lower_full(std::string_view text);

Router routes();

}  // namespace qarno::core::http::api::device
