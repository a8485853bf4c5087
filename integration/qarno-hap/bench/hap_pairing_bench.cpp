// The bridge's share of pairing: pair-setup M1, M3 and M5 and pair-verify
// M1 and M3 through the dispatcher on one connection, with the controller's
// own work (tests/pairing_client.hpp) outside the timed part. The store is
// in memory here; the Node benchmark (hap_pairing_bench.mjs) measures the
// whole road with a real store and a real controller.

#include "integration/qarno-hap/tests/dispatch_rig.hpp"
#include "integration/qarno-hap/tests/pairing_client.hpp"
#include "qarno-common/src/log.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace qarno::hap;

struct Bench {
  Bench() {
    qarno::log::install({});  // info level, no sink: the handlers' lines cost what they cost in the hub
    auto c = storage::config::Config::make_default();
    c.host = boost::asio::ip::make_address("127.0.0.1");
    config = std::make_shared<const storage::config::Config>(std::move(c));
  }
  test::CoreServices core{1};
  std::shared_ptr<const storage::config::Config> config;
};

Bench& bench() {
  static Bench b;
  return b;
}

struct Connection : test::DispatchRig {
  explicit Connection(std::shared_ptr<test::MemoryStorage> store = std::make_shared<test::MemoryStorage>())
      : DispatchRig(bench().core, *bench().config, std::move(store)) {}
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
