// Batch enabling: how the per-device operations of one request are run, and
// the request record. The per-device operation itself runs against the
// real client in the runtime tests.

#include "integration/qarno-mijia/src/api/device_enabling.hpp"
#include "integration/qarno-mijia/src/api/request.hpp"
#include "integration/qarno-mijia/tests/api_support.hpp"
#include "tests/support/waiting.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

namespace qarno::mijia::api::miot_devices {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::vector<BatchSetEnabledItem> run_on_pool(std::vector<std::string> dids, PerDeviceOp op) {
  asio::thread_pool pool(4);
  auto done = asio::co_spawn(pool, run_batch(std::move(dids), std::move(op)), asio::use_future);
  auto items = done.get();
  pool.join();
  return items;
}

TEST(BatchEnabling, AtMostFivePendingAndAnswersInRequestOrder) {
  std::vector<std::string> dids;
  for (int i = 0; i < 12; ++i) dids.push_back("d" + std::to_string(i));
  dids.push_back("d3");  // listed twice: two items in its two places

  std::atomic<int> pending{0};
  std::atomic<int> most{0};
  std::atomic<int> finished{0};
  std::vector<std::string> finish_order;
  std::mutex order_mutex;
  auto op = [&](std::string did) -> asio::awaitable<BatchSetEnabledItem> {
    const int now = ++pending;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Later ids finish sooner; the first waits for another to finish, so
    // the order of the answers cannot come from the order of finishing.
    const int index = std::stoi(did.substr(1));
    if (index == 0) {
      // See the g++ 12 rule in docs/architecture.md.
      auto another_finished = qarno::testing::co_eventually([&] { return finished.load() > 0; });
      co_await std::move(another_finished);
    }
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(2 * (12 - index)));
    co_await t.async_wait(asio::use_awaitable);
    --pending;
    ++finished;
    {
      std::lock_guard lock(order_mutex);
      finish_order.push_back(did);
    }
    co_return batch_item(did, index % 2 == 0, index % 2 == 0 ? "" : "启用失败: x");
  };
  auto items = run_on_pool(dids, op);

  EXPECT_EQ(most.load(), 5);
  EXPECT_EQ(finished.load(), 13);
  ASSERT_EQ(items.size(), dids.size());
  for (std::size_t i = 0; i < dids.size(); ++i) EXPECT_EQ(items[i].did, dids[i]) << i;
  EXPECT_EQ(items[12], batch_item("d3", false, "启用失败: x"));
  EXPECT_NE(finish_order.front(), "d0");
}

TEST(BatchEnabling, ANewDeviceStartsAsSoonAsOnePendingFinishes) {
  // "slow" is held until every other device is done: with windows of five
  // at a time the sixth would never start and the batch would hang.
  const std::vector<std::string> dids = {"slow", "a", "b", "c", "d", "e", "f", "g"};
  std::shared_ptr<asio::steady_timer> gate;
  std::mutex gate_mutex;
  std::atomic<int> others{0};
  std::atomic<bool> released{false};
  auto op = [&](std::string did) -> asio::awaitable<BatchSetEnabledItem> {
    if (did == "slow") {
      {
        std::lock_guard lock(gate_mutex);
        gate = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, 10s);
      }
      auto [ec] = co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
      released = ec == asio::error::operation_aborted;
      {
        // Made on the pool: it goes before the pool does.
        std::lock_guard lock(gate_mutex);
        gate.reset();
      }
    } else if (++others == 7) {
      std::lock_guard lock(gate_mutex);
      if (gate) gate->cancel();
    }
    co_return batch_item(did, true, "");
  };
  auto items = run_on_pool(dids, op);
  EXPECT_TRUE(released.load());
  ASSERT_EQ(items.size(), dids.size());
  EXPECT_EQ(items[0].did, "slow");
}

TEST(BatchEnabling, EmptyBatchRunsNothing) {
  bool ran = false;
  auto items = run_on_pool({}, [&](std::string did) -> asio::awaitable<BatchSetEnabledItem> {
    ran = true;
    co_return batch_item(did, true, "");
  });
  EXPECT_TRUE(items.empty());
  EXPECT_FALSE(ran);
}

TEST(BatchEnabling, RequestNeedsTheIdListAndTheFlag) {
  using request::BatchSetEnabledRequest;
  using qarno::common::Json;
  auto ok = BatchSetEnabledRequest::decode(Json::parse(R"({"miot_dids":["1","1"],"enabled":true,"x":0})"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->miot_dids, (std::vector<std::string>{"1", "1"}));
  EXPECT_TRUE(ok->enabled);
  const std::pair<const char*, const char*> bad[] = {
      {R"({"miot_dids":[]})", "missing field `enabled`"},
      {R"({"miot_dids":[1],"enabled":true})", "miot_dids[0]: invalid type: integer `1`, expected a string"},
      {R"({"miot_dids":"1","enabled":false})", "miot_dids: invalid type: string \"1\", expected a sequence"},
      {R"({"miot_dids":[],"enabled":"true"})", "enabled: invalid type: string \"true\", expected a boolean"},
  };
  for (const auto& [body, message] : bad) {
    auto r = request::json_body<BatchSetEnabledRequest>(testing::json_request(body));
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_EQ(r.error().message,
              std::string("Failed to deserialize the JSON body into the target type: ") + message);
  }
}

}  // namespace
}  // namespace qarno::mijia::api::miot_devices
