/*
 * Reads attribute values for the HAP endpoints. Per value mode it either asks the devices through
 * the state machine or takes the core's stored state. read_values serves one accessory's request.
 * read_all fills stored-value requests inline and spawns one task per device-backed request, each
 * writing its slot of a shared vector in request order, then waits for all of them on a join.
 * characteristic_value picks each characteristic's shown value from the resulting map.
 */
#include "integration/qarno-hap/src/proto/tcp/api/handlers/value_service.hpp"

#include "qarno-common/src/task_join.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace qarno::hap::proto::tcp::api::handlers::value_service {
namespace {

namespace asio = boost::asio;

// Ids and values are paired by position, stopping at the shorter list. For example, 3 ids with 2
// values leave the third id out of the map, so it later shows its default.
ValueMap pair_up(const std::vector<std::string>& ids, std::vector<nlohmann::json> values) {
  ValueMap out;
  out.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size() && i < values.size(); ++i) out.insert_or_assign(ids[i], std::move(values[i]));
  return out;
}

// Each read writes its own slot; the vector is not resized meanwhile.
asio::awaitable<void> read_one(ValueService service, ReadRequest request, std::shared_ptr<std::vector<ValueMap>> results,
                               std::size_t index) {
  (*results)[index] = co_await service.read_values(std::move(request.attr_ids), request.mode);
}

}  // namespace

nlohmann::json characteristic_value(const accessory::objects::CharacteristicsObjectInner& c, const ValueMap& values) {
  if (c.attr_id) {
    auto it = values.find(*c.attr_id);
    // A null value counts as unknown, just like an absent id; both fall back to the default value.
    if (it != values.end() && !it->second.is_null()) return accessory::objects::format_value(c.format, it->second);
  }
  return accessory::objects::format_value(c.format, c.default_value);
}

boost::asio::awaitable<ValueMap> ValueService::read_values(std::vector<std::string> attr_ids, ValueMode mode) const {
  if (attr_ids.empty()) co_return ValueMap{};
  switch (mode) {
    case ValueMode::Sync: {
      auto values = co_await state_machine_.read_attributes_sync(attr_ids);
      co_return pair_up(attr_ids, std::move(values));
    }
    case ValueMode::SyncWrite: {
      auto values = co_await state_machine_.read_attributes_sync_timeout(kSyncWriteReadTimeout, attr_ids);
      co_return pair_up(attr_ids, std::move(values));
    }
    case ValueMode::State: break;
  }
  // State mode reads the stored values without any device round trip.
  co_return state_read(attr_ids);
}

boost::asio::awaitable<std::vector<ValueMap>> ValueService::read_all(std::vector<ReadRequest> requests) const {
  const auto ex = co_await asio::this_coro::executor;
  // The vector is sized to the request count before any task starts. Requests with no ids keep an
  // empty map in their slot.
  auto results = std::make_shared<std::vector<ValueMap>>(requests.size());
  std::vector<std::size_t> reads;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    auto& request = requests[i];
    if (request.attr_ids.empty()) continue;
    // Stored values need no wait; only device reads run as tasks of their own.
    if (request.mode == ValueMode::State) {
      (*results)[i] = state_read(request.attr_ids);
      // Stored reads are filled before the join exists, so they take no part in its count.
      continue;
    }
    reads.push_back(i);
  }
  if (!reads.empty()) {
    // A read that failed leaves its map empty: defaults are shown. Joined
    // without a ranged parallel group, since the reads may end on other
    // threads of the executor (see TaskJoin).
    auto join = std::make_shared<qarno::common::TaskJoin>(ex, reads.size());
    for (std::size_t i : reads)
      asio::co_spawn(ex, read_one(*this, std::move(requests[i]), results, i), qarno::common::TaskJoin::completion(join));
    (void)co_await join->wait();
  }
  // Every spawned read has completed once the join returns, so no task still writes to the vector
  // being moved out.
  co_return std::move(*results);
}

ValueMap ValueService::state_read(const std::vector<std::string>& attr_ids) const {
  ValueMap out;
  out.reserve(attr_ids.size());
  for (const auto& id : attr_ids) out.insert_or_assign(id, state_machine_.read_attr(id).value_or(nullptr));
  return out;
}

}  // namespace qarno::hap::proto::tcp::api::handlers::value_service
