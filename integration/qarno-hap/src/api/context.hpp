#pragma once
// What the HomeKit management requests use of the running HomeKit
// integration. The integration fills it when it has started; before that the
// requests get no context and answer `NotInit`.

#include "integration/qarno-hap/src/db/repository.hpp"
#include "integration/qarno-hap/src/types/error.hpp"
#include "integration/qarno-hap/src/mapper/mapper.hpp"
#include "qarno-common/src/time.hpp"
#include "qarno-core/src/component/file_storage.hpp"
#include "qarno-core/src/http/output.hpp"
#include "qarno-core/src/model/device/device.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace qarno::hap::api {

// What the bridge list shows of a bridge in the running-bridge map.
struct RunningBridge {
  std::uint16_t listen_port = 0;  // the port of its configuration
  bool server_running = false;    // its TCP listener is bound
};

// The running bridges, as the bridge and accessory requests act on them.
// Starting, stopping and restarting one bridge id is serialised by its
// operation lock: the caller holds the guard from the first look at the
// bridge's row to the end of its start, so no other update, deletion,
// restart or reset of that id interleaves. The guard is opaque: only the
// control that made it reads it, and stop, start and restart act on the id
// it locks.
struct BridgeControl {
  using Guard = std::shared_ptr<const void>;
  template <class T>
  using Task = boost::asio::awaitable<T>;

  // The bridge of the id in the running-bridge map, or none.
  std::function<std::optional<RunningBridge>(std::int64_t bridge_id)> running;
  // Waits for the operation lock of the id; released when the last copy of
  // the guard is dropped.
  std::function<Task<Guard>(std::int64_t bridge_id)> lock;
  // Takes the locked id's bridge out of the running-bridge map and stops it
  // (if one runs; its controller connections are closed), waiting until its
  // port is free, and releases the id's port reservation either way.
  std::function<Task<void>(const Guard& guard)> stop;
  // Starts the locked id's bridge from its row (its configuration number is
  // raised), its listener bound, and puts it into the running-bridge map;
  // the start's error otherwise (a port that cannot be bound included).
  std::function<Task<tl::expected<void, HapError>>(const Guard& guard, db::entity::hap_bridge::Model row)> start;
  // Stops the locked id's bridge, reads its row and starts it again: code
  // 200 "重启成功", or code -1 "启动失败: <error>" when it could not start;
  // `DatabaseError` or "bridge not found" before any start.
  std::function<Task<tl::expected<core::http::output::ApiResp<core::http::output::Unit>, HapError>>(
      const Guard& guard)>
      restart;
  // Stops the locked id's bridge, forgets every pairing of it and starts it
  // again: code 200 "重置成功", or restart's failure envelope.
  std::function<Task<tl::expected<core::http::output::ApiResp<core::http::output::Unit>, HapError>>(
      const Guard& guard)>
      reset;
};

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
  // A new process-unique id for a bridge or an accessory (the snowflake
  // generator).
  std::function<std::int64_t()> next_id;
  std::function<common::time::UtcTime()> now;
  BridgeControl bridges{};
};

// The started integration's context for one request; none before the
// integration has started.
using ContextSource = std::function<std::optional<AccessoryApiContext>()>;

}  // namespace qarno::hap::api
