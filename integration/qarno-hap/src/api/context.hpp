#pragma once
// What the accessory requests of the HomeKit management API use of the
// running HomeKit integration. The integration fills it when it has started;
// before that the requests get no context and answer `NotInit`.

#include "integration/qarno-hap/src/db/repository.hpp"
#include "integration/qarno-hap/src/error.hpp"
#include "integration/qarno-hap/src/mapper/mapper.hpp"
#include "qarno-common/src/time.hpp"
#include "qarno-core/src/component/file_storage.hpp"
#include "qarno-core/src/model/device/device.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <string_view>

namespace qarno::hap::api {

struct AccessoryApiContext {
  mapper::mapper::HapMapper mapper;
  db::HapRepository repository;
  // The "hap" file storage holding accessory/model_<aid>.toml.
  core::component::FileStorage file_storage;
  // The core device registered under a device id, or null.
  std::function<core::model::device::DevicePtr(std::string_view did)> get_dev;
  // Raises the bridge's configuration number and refreshes its mDNS record
  // when it runs.
  std::function<tl::expected<void, HapError>(std::int64_t bridge_id)> bump_configuration_number;
  // A new process-unique accessory id (the snowflake generator).
  std::function<std::int64_t()> next_id;
  std::function<common::time::UtcTime()> now;
};

}  // namespace qarno::hap::api
