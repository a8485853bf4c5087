// The bridge's share of pairing: pair-setup M1, M3 and M5 and pair-verify
// M1 and M3 through the dispatcher on one connection, with the controller's
// own work (tests/pairing_client.hpp) outside the timed part. The store is
// in memory here; the Node benchmark (hap_pairing_bench.mjs) measures the
// whole road with a real store and a real controller.

#include "integration/qarno-hap/src/proto/tcp/api/context.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/dispatcher.hpp"
#include "integration/qarno-hap/tests/bridge_support.hpp"
#include "integration/qarno-hap/tests/memory_storage.hpp"
#include "integration/qarno-hap/tests/pairing_client.hpp"
#include "qarno-common/src/log.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace {

using namespace qarno::hap;
namespace api = proto::tcp::api;
namespace http = proto::tcp::http;
namespace tlv = codec::tlv;

struct Bench {
  Bench() {
    qarno::log::install({});  // info level, no sink: the handlers' lines cost what they cost in the hub
    auto c = types::config::Config::make_default();
    c.host = boost::asio::ip::make_address("127.0.0.1");
    config = std::make_shared<const types::config::Config>(std::move(c));
  }
  test::CoreServices core{1};
  std::shared_ptr<const types::config::Config> config;
};

Bench& bench() {
  static Bench b;
  return b;
}

// One bridge and one connection to it.
struct Connection {
  explicit Connection(std::shared_ptr<test::MemoryStorage> store = std::make_shared<test::MemoryStorage>())
      : bridge(bench().core.context(1, *bench().config)), storage(std::move(store)) {
    bridge.storage = storage;
    dispatcher.emplace(api::Handlers::create(bridge));
    ctx = std::make_shared<api::TcpConnectContext>(1, std::make_shared<api::SessionSlot>(),
                                                   api::PeerAddress{bench().config->host, 40000}, bridge,
                                                   std::make_shared<api::ServerState>(),
                                                   std::make_shared<api::SubscriptionSet>());
  }
  tlv::TlvMap post(const char* path, Bytes body) {
    http::HttpFrame frame;
    frame.header.method = http::HttpMethod::POST;
    frame.header.path = path;
    frame.body = std::move(body);
    std::optional<api::HandlerResult> result;
    boost::asio::co_spawn(io, dispatcher->dispatch(ctx, std::move(frame)),
                          [&](std::exception_ptr, api::HandlerResult r) { result.emplace(std::move(r)); });
    io.restart();
    io.run();
    return *tlv::decode((*result)->body());
  }

  boost::asio::io_context io;
  accessory::BridgeContext bridge;
  std::shared_ptr<test::MemoryStorage> storage;
  std::optional<api::Dispatcher> dispatcher;
  std::shared_ptr<api::TcpConnectContext> ctx;
};

void BM_PairSetupBridgeShare(benchmark::State& state) {
  const std::string code = bench().config->pin.to_string();
  for (auto _ : state) {
    state.PauseTiming();
    Connection c;
    test::PairingClient client;
    state.ResumeTiming();
    auto m2 = c.post("/pair-setup", test::PairingClient::setup_m1());
    state.PauseTiming();
    Bytes m3 = client.setup_m3(m2, code);
    state.ResumeTiming();
    auto m4 = c.post("/pair-setup", std::move(m3));
    state.PauseTiming();
    Bytes m5 = client.setup_m5();
    state.ResumeTiming();
    auto m6 = c.post("/pair-setup", std::move(m5));
    state.PauseTiming();
    if (!client.read_m6(m6)) state.SkipWithError("pair-setup failed");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PairSetupBridgeShare)->Unit(benchmark::kMillisecond);

void BM_PairVerifyBridgeShare(benchmark::State& state) {
  Connection paired;
  test::PairingClient client;
  auto m2 = paired.post("/pair-setup", test::PairingClient::setup_m1());
  paired.post("/pair-setup", client.setup_m3(m2, bench().config->pin.to_string()));
  paired.post("/pair-setup", client.setup_m5());
  const auto& ltpk = bench().config->device_ed25519_keypair->public_key();
  for (auto _ : state) {
    state.PauseTiming();
    Connection c(paired.storage);
    Bytes m1 = client.verify_m1();
    state.ResumeTiming();
    auto v2 = c.post("/pair-verify", std::move(m1));
    state.PauseTiming();
    auto m3 = client.verify_m3(v2, ByteView(ltpk));
    state.ResumeTiming();
    auto v4 = c.post("/pair-verify", std::move(*m3));
    state.PauseTiming();
    if (!c.ctx->verified()) state.SkipWithError("pair-verify failed");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PairVerifyBridgeShare)->Unit(benchmark::kMicrosecond);

}  // namespace
