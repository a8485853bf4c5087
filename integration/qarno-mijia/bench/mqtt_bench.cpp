// The local central gateway's MQTT path against Debian's mosquitto on
// loopback (run inside a network namespace of its own): notifications from
// the broker to MIoT events, the round trip of a get RPC, and, as the floor,
// the one-way latency of mosquitto_pub -> broker -> mosquitto_sub on the
// same broker. Figures go to docs/performance.md.

#include "integration/qarno-mijia/src/cert/miot_cert.hpp"
#include "integration/qarno-mijia/src/client/gateway/local.hpp"
#include "integration/qarno-mijia/src/client/mqtt/mips_local_client.hpp"
#include "integration/qarno-mijia/src/event/miot_event.hpp"
#include "integration/qarno-mijia/src/utils/crypto.hpp"
#include "integration/qarno-mijia/tests/mqtt_fixtures.hpp"
#include "qarno-common/src/log.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <sstream>
#include <thread>

namespace qarno::mijia::bench {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using client::gateway::local::MipsLocalGatewayClient;
using client::mqtt::mips_local_client::LocalMipsMqttClient;

constexpr const char* kVdid = "vdid1";
constexpr int kDevices = 100;

// One started local gateway client with its broker, fake cloud, fake
// central gateway and a consumer that counts property reports.
struct World {
  testing::IoThreads io{4};
  testing::MiHomeBroker broker;
  testing::CloudAccount account{kVdid, 123, broker.pki()};
  qarno::testing::TempDir data;
  std::shared_ptr<const cert::miot_cert::MiotCert> cert;
  std::atomic<std::uint64_t> reports{0};
  std::optional<event::MiotEventSender> sender;
  std::shared_ptr<LocalMipsMqttClient> mqtt;
  std::shared_ptr<MipsLocalGatewayClient> client;
  std::unique_ptr<testing::FakeCentralGateway> gateway;
  std::string common_name;

  World() {
    // Only warnings and errors: an info line per RPC would be measured too.
    qarno::log::Setup quiet;
    quiet.root_level = spdlog::level::warn;
    quiet.root_sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    qarno::log::install(std::move(quiet));
    common_name = "mips.123." + utils::crypto::sha1(kVdid) + ".2";
    broker.allow_local(common_name, kVdid);
    auto c = cert::miot_cert::MiotCert::create(cert::FileMiotStorage((data / "mijia").string()), 123, kVdid, "cn");
    cert = std::make_shared<const cert::miot_cert::MiotCert>(std::move(*c));
    auto [tx, rx] = event::miot_event_queue(io.executor());
    sender.emplace(std::move(tx));
    asio::co_spawn(io.executor(), consume(std::move(rx), &reports), asio::detached);
    mqtt = LocalMipsMqttClient::create(kVdid, cert, *sender, "", "127.0.0.1",
                                       static_cast<std::uint16_t>(broker.local_port()), nullptr);
    client = MipsLocalGatewayClient::create(mqtt, account.client(), cert, "g");
    gateway = std::make_unique<testing::FakeCentralGateway>(broker.plain_port());
    if (!io.sync(client->start())) throw std::runtime_error("start failed");
    (void)io.sync(mqtt->on_connect());
    for (int i = 0; i < kDevices; ++i)
      (void)io.sync(client->sub_property("dev" + std::to_string(i), std::nullopt, std::nullopt));
    // Ready once an RPC goes through and a notification arrives.
    for (int i = 0; i < 100 && !io.sync(client->get_properties("dev0", {{2, 1}})); ++i) {
    }
    const auto before = reports.load();
    for (int i = 0; i < 500 && reports.load() == before; ++i) {
      gateway->notify("dev0", 2, 1, R"({"did":"dev0","siid":2,"piid":1,"type":"int","value":0})");
      std::this_thread::sleep_for(10ms);
    }
  }

  static asio::awaitable<void> consume(event::MiotEventReceiver rx, std::atomic<std::uint64_t>* count) {
    while (auto e = co_await rx.receive())
      if (e->kind() == event::MiotEvent::Kind::PropertyReport) count->fetch_add(1);
  }
};

World& world() {
  static World w;
  return w;
}

void BM_NotificationsToEvents(benchmark::State& state) {
  auto& w = world();
  const int n = static_cast<int>(state.range(0));
  std::vector<std::string> payloads;
  for (int i = 0; i < kDevices; ++i)
    payloads.push_back(R"({"did":"dev)" + std::to_string(i) + R"(","siid":2,"piid":1,"type":"int","value":)" +
                       std::to_string(i) + "}");
  std::uint64_t lost = 0;
  for (auto _ : state) {
    const auto start = w.reports.load();
    for (int i = 0; i < n; ++i) w.gateway->notify("dev" + std::to_string(i % kDevices), 2, 1, payloads[i % kDevices]);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (w.reports.load() < start + n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    lost += start + n - std::min<std::uint64_t>(w.reports.load(), start + n);
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["dropped"] = static_cast<double>(w.mqtt->dropped_reports());
}
BENCHMARK(BM_NotificationsToEvents)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_GetRoundTrip(benchmark::State& state) {
  auto& w = world();
  w.gateway->set_value("dev0", 2, 1, 1);
  std::vector<double> micros;
  for (auto _ : state) {
    micros = w.io.sync([](std::shared_ptr<MipsLocalGatewayClient> c, int n) -> asio::awaitable<std::vector<double>> {
      std::vector<double> out;
      for (int i = 0; i < n; ++i) {
        std::string did = "dev0";
        std::vector<client::gateway::PropertyAddress> props{{2, 1}};
        const auto t0 = std::chrono::steady_clock::now();
        auto r = co_await c->get_properties(std::move(did), std::move(props));
        const auto t1 = std::chrono::steady_clock::now();
        if (r) out.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
      co_return out;
    }(w.client, 2000));
  }
  state.counters["p50_us"] = percentile(micros, 0.5);
  state.counters["p99_us"] = percentile(micros, 0.99);
  state.counters["ok"] = static_cast<double>(micros.size());
}
BENCHMARK(BM_GetRoundTrip)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// mosquitto_pub -l on the plain listener (where the fake gateway sits) to
// mosquitto_sub on the TLS listener with a client certificate (where the hub
// sits): each line carries its send time, the subscriber prints its receive
// time. One message every 2 ms, so each is measured unloaded. A get RPC
// crosses the broker twice (request, reply), so its floor is twice this.
void BM_MosquittoToolsOneWay(benchmark::State& state) {
  auto& w = world();
  qarno::testing::TempDir dir;
  auto cert = qarno::testing::make_client_cert(w.broker.pki(), dir.path(), "tools", w.common_name);
  std::vector<double> micros;
  for (auto _ : state) {
    qarno::testing::ProcessOptions sub_options;
    sub_options.program = "/usr/bin/mosquitto_sub";
    sub_options.args = {"-h", "127.0.0.1", "-p", std::to_string(w.broker.local_port()), "-V", "mqttv5",
                        "--cafile", w.broker.pki().ca_cert.string(), "--cert", cert.cert.string(), "--key",
                        cert.key.string(), "--insecure", "-t", std::string(kVdid) + "/tools", "-F",
                        std::string("%U %p"), "-C", "1000"};
    sub_options.env = {{"PATH", "/usr/bin:/bin"}};
    qarno::testing::ChildProcess sub(std::move(sub_options));
    std::this_thread::sleep_for(500ms);
    const std::string cmd = "/usr/bin/mosquitto_pub -h 127.0.0.1 -p " + std::to_string(w.broker.plain_port()) +
                            " -V mqttv5 -t " + kVdid + "/tools -l";
    FILE* pub = ::popen(cmd.c_str(), "w");
    for (int i = 0; i < 1000; ++i) {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      std::fprintf(pub, "%lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
      std::fflush(pub);
      std::this_thread::sleep_for(2ms);
    }
    sub.wait_for(10s);
    ::pclose(pub);
    std::istringstream lines(sub.stdout_text());
    std::string received;
    long long sent = 0;
    // The first messages meet a publisher that is still starting.
    for (int skip = 0; skip < 10 && lines >> received >> sent; ++skip) {
    }
    while (lines >> received >> sent) {
      const double recv_ns = std::stod(received) * 1e9;
      micros.push_back((recv_ns - static_cast<double>(sent)) / 1000.0);
    }
  }
  if (micros.empty()) return state.SkipWithError("mosquitto_sub received nothing");
  state.counters["p50_us"] = percentile(micros, 0.5);
  state.counters["p99_us"] = percentile(micros, 0.99);
  state.counters["ok"] = static_cast<double>(micros.size());
}
BENCHMARK(BM_MosquittoToolsOneWay)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qarno::mijia::bench
