// The whole Mi Home path under the real core (run inside a network
// namespace of its own): a core write (`write_attribute_sync`) through the
// command bridge, the local gateway client, mosquitto and the fake central
// gateway and back, against the bare gateway round trip in the same set-up;
// and device reports from the fake gateway into stored state with 100
// devices. Figures go to docs/performance.md.

#include "integration/qarno-mijia/tests/runtime_fixture.hpp"
#include "qarno-common/src/log.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace qarno::mijia::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Runtime;

void quiet_logs() {
  // Only warnings and errors: an info line per command would be measured too.
  qarno::log::Setup quiet;
  quiet.root_level = spdlog::level::warn;
  quiet.root_sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  qarno::log::install(std::move(quiet));
}

double percentile_us(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// 1,000 core writes one after the other, and 1,000 bare gateway writes.
void BM_CoreWriteRoundTrip(benchmark::State& state) {
  quiet_logs();
  Runtime rt;
  rt.start();
  auto client = rt.client();
  auto local = client->get_gateway(testing::kVdid)->local();
  constexpr int kWrites = 1000;
  for (auto _ : state) {
    std::vector<double> core_us, bare_us;
    for (int i = 0; i < kWrites; ++i) {
      const auto t0 = Clock::now();
      auto r = rt.run(local->set_properties(testing::kDid, {{2, 2, 1 + i % 100}}));
      const auto t1 = Clock::now();
      if (!r) state.SkipWithError("bare write failed");
      bare_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    for (int i = 0; i < kWrites; ++i) {
      const auto t0 = Clock::now();
      auto r = rt.run(rt.states().write_attribute_sync(testing::kBrightness, 1 + i % 100, "bench"));
      const auto t1 = Clock::now();
      if (!r) state.SkipWithError("core write failed");
      core_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    state.counters["core_p50_us"] = percentile_us(core_us, 0.50);
    state.counters["core_p99_us"] = percentile_us(core_us, 0.99);
    state.counters["bare_p50_us"] = percentile_us(bare_us, 0.50);
    state.counters["bare_p99_us"] = percentile_us(bare_us, 0.99);
  }
}
BENCHMARK(BM_CoreWriteRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 100 devices; 10,000 reports (100 per device, each a new value) published
// as fast as the fake gateway's MQTT thread can, timed until every device's
// last value is in the store.
void BM_ReportsIntoStoredState(benchmark::State& state) {
  quiet_logs();
  constexpr int kDevices = 100;
  constexpr int kRounds = 100;
  Runtime rt({.with_device = false});
  for (int d = 0; d < kDevices; ++d)
    if (!rt.repository()->device.insert(testing::light_device_row(std::to_string(5000 + d), 0)))
      state.SkipWithError("cannot add a device");
  rt.start();
  auto client = rt.client();
  const bool ready = testing::eventually([&] {
    if (client->devices().size() != kDevices) return false;
    for (const auto& d : client->devices().values())
      if (!d->status().local_subscribed) return false;
    for (int d = 0; d < kDevices; ++d)
      if (!rt.states().read_attr("mijia." + std::to_string(5000 + d) + ".attr.2.2")) return false;
    return true;
  }, 60s);
  if (!ready) state.SkipWithError("devices did not start");
  int base = 1000;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int r = 0; r < kRounds; ++r)
      for (int d = 0; d < kDevices; ++d)
        rt.central().notify(std::to_string(5000 + d), 2, 2,
                            R"({"did":")" + std::to_string(5000 + d) + R"(","siid":2,"piid":2,"type":"","value":)" +
                                std::to_string(base + r) + "}");
    const std::string last = std::to_string(base + kRounds - 1);
    const bool stored = testing::eventually([&] {
      for (int d = 0; d < kDevices; ++d)
        if (rt.store().raw("mijia." + std::to_string(5000 + d) + ".attr.2.2") != last) return false;
      return true;
    }, 60s);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!stored) state.SkipWithError("reports were not all stored");
    state.counters["reports_per_s"] = kDevices * kRounds / seconds;
    base += kRounds;
  }
}
BENCHMARK(BM_ReportsIntoStoredState)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qarno::mijia::bench
