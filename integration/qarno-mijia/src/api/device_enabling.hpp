#pragma once
// Switching a batch of Mi Home devices into or out of the hub. Enabling
// writes the stored flag, then brings the device to life at once: the MIoT
// client builds and subscribes it, it is given the core area named like its
// Mi Home room, and it is registered with the core device manager (which
// restores its attribute values). A device that cannot be started gets its
// flag written back to false. Disabling only clears the flag: a running
// device keeps running until the process restarts.

#include "integration/qarno-mijia/src/client/miot_client.hpp"
#include "integration/qarno-mijia/src/types/error.hpp"
#include "qarno-common/src/json_read.hpp"
#include "qarno-common/src/json.hpp"
#include "qarno-core/src/device_manager.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::mijia::api::request {

// Xiaomi ids (without "mijia."), in the order the reply reports them; may be
// empty, may repeat.
struct BatchSetEnabledRequest {
  std::vector<std::string> miot_dids;
  bool enabled = false;

  static qarno::common::json_read::Decoded<BatchSetEnabledRequest> decode(const qarno::common::Json& v);
};

}  // namespace qarno::mijia::api::request

namespace qarno::mijia::api::response {

// The outcome of one requested id: `message` "" on success, else why.
struct BatchSetEnabledItem {
  std::string did;
  bool ok = false;
  std::string message;

  friend bool operator==(const BatchSetEnabledItem&, const BatchSetEnabledItem&) = default;
};
void to_json(qarno::common::OrderedJson& j, const BatchSetEnabledItem& v);

}  // namespace qarno::mijia::api::response

namespace qarno::mijia::api::miot_devices {

using response::BatchSetEnabledItem;

// At most this many per-device operations of one request are pending at
// once: it bounds the specification downloads and subscriptions a large
// batch starts together.
inline constexpr std::size_t kMaxDevicesInFlight = 5;

BatchSetEnabledItem batch_item(std::string_view did, bool ok, std::string_view message);

// Writes false into the device's flag after a failed enable; a failure is
// only logged.
void rollback_enable_flag(const client::MIoTClient& client, std::string_view did);

// Sets the flag of one device and, when enabling, starts, places and
// registers it. Never fails: every outcome is an item. Without a
// manufacturer table an enable is refused (and rolled back); without a
// device manager the registration is skipped.
boost::asio::awaitable<BatchSetEnabledItem> apply_set_enabled_for_did(
    std::shared_ptr<client::MIoTClient> client, std::string did, bool enabled,
    std::shared_ptr<const qarno::common::Json> manufacturers,
    std::optional<qarno::core::device_manager::DeviceManager> device_manager);

// Runs `op` for each id, starting the next one whenever one of the at most
// `limit` pending ones finishes, and answers the items in the ids' order.
// The operations run interleaved on a strand of the calling executor.
using PerDeviceOp = std::function<boost::asio::awaitable<BatchSetEnabledItem>(std::string did)>;
boost::asio::awaitable<std::vector<BatchSetEnabledItem>> run_batch(std::vector<std::string> dids, PerDeviceOp op,
                                                                   std::size_t limit = kMaxDevicesInFlight);

// The whole request: when enabling, the manufacturer table is loaded first
// (its failure fails the request and touches no flag); then every id.
boost::asio::awaitable<tl::expected<std::vector<BatchSetEnabledItem>, MIoTError>> set_enabled_batch(
    std::shared_ptr<client::MIoTClient> client, request::BatchSetEnabledRequest request,
    std::optional<qarno::core::device_manager::DeviceManager> device_manager);

}  // namespace qarno::mijia::api::miot_devices
