// The whole Mi Home path under the real core (run inside a network
// namespace of its own): a core write (`write_attribute_sync`) through the
// command bridge, the local gateway client, mosquitto and the fake central
// gateway and back, against the bare gateway round trip in the same set-up;
// a core read the same way, with the Mi Home loop's CPU per read; and device
// reports from the fake gateway into stored state with 100 devices. Figures
// go to docs/performance.md.

#include "integration/qarno-mijia/tests/runtime_fixture.hpp"
#include "qarno-common/src/log.hpp"
#include "qarno-common/src/log_layout.hpp"
#include "tests/support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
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

// The hub's default logging: every line at info and above, in the console
// layout, written and flushed line by line (to a file here).
class FlushedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FlushedFileSink(const std::string& path) : file_(std::fopen(path.c_str(), "w")) {}
  ~FlushedFileSink() override {
    if (file_) std::fclose(file_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  }
  void flush_() override { std::fflush(file_); }

 private:
  std::FILE* file_;
};

void hub_logs(const std::string& path) {
  qarno::log::Setup hub;
  hub.root_level = spdlog::level::info;
  auto sink = std::make_shared<FlushedFileSink>(path);
  sink->set_formatter(std::move(*qarno::log::LayoutFormatter::parse(qarno::log::kDefaultLayout, false)));
  hub.root_sinks.push_back(std::move(sink));
  qarno::log::install(std::move(hub));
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

// CPU time the calling thread has used, in microseconds.
double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// 5,000 core reads one after the other (`read_attributes_sync_timeout`
// with the 100 ms of a HomeKit SyncWrite read, one attribute): the command
// bridge, the local gateway client, mosquitto and the fake central gateway
// and back, and the read value queued as a report. Reports the latency and
// the Mi Home loop's CPU per read (its whole share: bus listener, command,
// MQTT request over TLS, answer, report), beside the same for the gateway's
// bare RPC started on the loop. Argument 1 writes the hub's default log
// lines (info, three per read on the loop: the command, the gateway's
// PUBCOMP, the answer), each written and flushed as the hub's console does.
void BM_CoreReadRoundTrip(benchmark::State& state) {
  // Argument 1: with the hub's default log lines (to a file), else quiet.
  qarno::testing::TempDir logs;
  if (state.range(0) == 1) hub_logs((logs.path() / "hub.log").string());
  else quiet_logs();
  Runtime rt;
  rt.start();
  constexpr int kReads = 5000;
  auto on_loop = [&]() -> double {
    auto f = boost::asio::co_spawn(rt.loop(), []() -> boost::asio::awaitable<double> { co_return thread_cpu_us(); }(),
                                   boost::asio::use_future);
    return f.get();
  };
  auto local = rt.client()->get_gateway(testing::kVdid)->local();
  // The gateway's own RPC, started on the loop as the command bridge starts
  // it: the floor under a core read (MQTT request at QoS 2 over TLS, MIPS
  // envelope, JSON in and out).
  auto bare_read = [&] {
    auto f = boost::asio::co_spawn(rt.loop(), local->get_properties(testing::kDid, {{2, 1}}), boost::asio::use_future);
    return f.get();
  };
  for (int i = 0; i < 200; ++i) (void)rt.run(rt.states().read_attributes_sync_timeout(100ms, {testing::kPower}));
  for (auto _ : state) {
    std::vector<double> us, bare_us;
    std::this_thread::sleep_for(100ms);
    double loop0 = on_loop();
    for (int i = 0; i < kReads; ++i) {
      const auto t0 = Clock::now();
      auto read = bare_read();
      bare_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (!read) state.SkipWithError("bare read failed");
    }
    double loop1 = on_loop();
    state.counters["bare_p50_us"] = percentile_us(bare_us, 0.50);
    state.counters["bare_loop_cpu_us"] = (loop1 - loop0) / kReads;
    std::this_thread::sleep_for(100ms);
    loop0 = on_loop();
    for (int i = 0; i < kReads; ++i) {
      const auto t0 = Clock::now();
      auto values = rt.run(rt.states().read_attributes_sync_timeout(100ms, {testing::kPower}));
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (values.size() != 1) state.SkipWithError("no value");
    }
    // The last read's report has been handled by then.
    std::this_thread::sleep_for(100ms);
    loop1 = on_loop();
    state.counters["read_p50_us"] = percentile_us(us, 0.50);
    state.counters["read_p99_us"] = percentile_us(us, 0.99);
    state.counters["loop_cpu_per_read_us"] = (loop1 - loop0) / kReads;
  }
}
BENCHMARK(BM_CoreReadRoundTrip)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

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
