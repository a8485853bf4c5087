#include "integration/qarno-mijia/src/api/device_enabling.hpp"

#include "integration/qarno-mijia/src/service/onboarding.hpp"
#include "qarno-common/src/log.hpp"
#include "qarno-common/src/task_join.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>

namespace qarno::mijia::api {

namespace asio = boost::asio;
namespace jr = qarno::common::json_read;
using qarno::common::Json;

namespace request {

jr::Decoded<BatchSetEnabledRequest> BatchSetEnabledRequest::decode(const Json& v) {
  auto r = jr::RecordReader::open(v, "BatchSetEnabledRequest");
  if (!r) return tl::unexpected(std::move(r.error()));
  BatchSetEnabledRequest out;
  out.miot_dids = r->required("miot_dids", jr::as_string_list);
  out.enabled = r->required("enabled", jr::as_bool);
  return r->finish(std::move(out));
}

}  // namespace request

namespace response {

void to_json(qarno::common::OrderedJson& j, const BatchSetEnabledItem& v) {
  j = qarno::common::OrderedJson::object();
  j["did"] = v.did;
  j["ok"] = v.ok;
  j["message"] = v.message;
}

}  // namespace response

namespace miot_devices {
namespace {

constexpr std::string_view kLogTarget = "qarno_mijia::api::miot_devices";

// What the workers of one batch share. They all run on one strand, so the
// cursor and the slots need no lock.
struct BatchState {
  std::vector<std::string> dids;
  PerDeviceOp op;
  std::vector<BatchSetEnabledItem> items;  // by position in `dids`
  std::size_t next = 0;
};

// Takes the next id until none is left: with `limit` workers, a new id
// starts as soon as one of the pending ones finishes.
asio::awaitable<void> batch_worker(std::shared_ptr<BatchState> state) {
  while (state->next < state->dids.size()) {
    const std::size_t i = state->next++;
    auto item = co_await state->op(state->dids[i]);
    state->items[i] = std::move(item);
  }
}

}  // namespace

BatchSetEnabledItem batch_item(std::string_view did, bool ok, std::string_view message) {
  return {std::string(did), ok, std::string(message)};
}

void rollback_enable_flag(const client::MIoTClient& client, std::string_view did) {
  auto written = client.repository()->device.set_enabled_by_did(did, false);
  if (!written) {
    QLOG_WARN(kLogTarget, "启用失败回滚 enabled 失败 did={} err={}", did, MIoTError(std::move(written.error())).to_string());
  }
}

asio::awaitable<BatchSetEnabledItem> apply_set_enabled_for_did(
    std::shared_ptr<client::MIoTClient> client, std::string did, bool enabled,
    std::shared_ptr<const Json> manufacturers, std::optional<qarno::core::device_manager::DeviceManager> device_manager) {
  auto written = client->repository()->device.set_enabled_by_did(did, enabled);
  if (!written) co_return batch_item(did, false, MIoTError(std::move(written.error())).to_string());
  if (!*written) co_return batch_item(did, false, "设备不存在");
  if (!enabled) co_return batch_item(did, true, "");

  if (!manufacturers) {
    rollback_enable_flag(*client, did);
    co_return batch_item(did, false, "内部错误：未加载制造商数据");
  }

  auto started = co_await client->start_enabled_device_by_did(did, manufacturers);
  if (!started) {
    QLOG_WARN(kLogTarget, "设备启动失败 did={} err={}", did, started.error().to_string());
    rollback_enable_flag(*client, did);
    co_return batch_item(did, false, "启用失败: " + started.error().to_string());
  }
  client::MIoTClient::DevicePtr device = std::move(*started);

  // The core area named like the device's Mi Home room, unless it has one;
  // its failures are logged there and do not fail the enable.
  co_await service::qarno_area_match::try_auto_assign_qarno_area_for_miot_device(client, did, device->did());

  if (device_manager) co_await device_manager->register_form_entity(device);
  co_return batch_item(did, true, "");
}

asio::awaitable<std::vector<BatchSetEnabledItem>> run_batch(std::vector<std::string> dids, PerDeviceOp op,
                                                            std::size_t limit) {
  auto state = std::make_shared<BatchState>();
  state->items.resize(dids.size());
  state->dids = std::move(dids);
  state->op = std::move(op);
  const std::size_t workers = std::min(std::max<std::size_t>(limit, 1), state->dids.size());
  if (workers == 0) co_return std::vector<BatchSetEnabledItem>{};

  // Joined without a ranged parallel group: the workers run on a strand,
  // this frame on the pool (see TaskJoin).
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  auto join = std::make_shared<qarno::common::TaskJoin>(executor, workers);
  for (std::size_t k = 0; k < workers; ++k)
    asio::co_spawn(strand, batch_worker(state), qarno::common::TaskJoin::completion(join));
  if (auto failure = co_await join->wait()) std::rethrow_exception(failure);
  co_return std::move(state->items);
}

asio::awaitable<tl::expected<std::vector<BatchSetEnabledItem>, MIoTError>> set_enabled_batch(
    std::shared_ptr<client::MIoTClient> client, request::BatchSetEnabledRequest request,
    std::optional<qarno::core::device_manager::DeviceManager> device_manager) {
  // Loaded once per request and shared read-only by its operations.
  std::shared_ptr<const Json> manufacturers;
  if (request.enabled) {
    auto spec = client->spec();
    auto table = co_await spec->get_manufacturer();
    if (!table) co_return tl::unexpected(std::move(table.error()));
    manufacturers = std::make_shared<const Json>(std::move(*table));
  }
  PerDeviceOp op = [client, enabled = request.enabled, manufacturers, device_manager](std::string did) {
    return apply_set_enabled_for_did(client, std::move(did), enabled, manufacturers, device_manager);
  };
  auto items = co_await run_batch(std::move(request.miot_dids), std::move(op));
  co_return items;
}

}  // namespace miot_devices
}  // namespace qarno::mijia::api
