// The endpoints' own share of a request, in process: GET /accessories of
// bridges of virtual accessories (values from the core's state, no device
// reads) and GET /characteristics of one characteristic, each called on one
// connection's context past the server. hap_endpoints_bench.cpp measures the
// whole road from outside.

#include "integration/qarno-hap/src/accessory/accessory.hpp"
#include "integration/qarno-hap/src/device/virtual_accessory.hpp"
#include "integration/qarno-hap/src/mapper/mapper.hpp"
#include "integration/qarno-hap/tests/dispatch_rig.hpp"
#include "qarno-common/src/log.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <map>

namespace {

using namespace qarno::hap;
using qarno::core::model::device::DeviceType;

struct Bridges {
  Bridges() { qarno::log::install({}); }  // info level, no sink: the lines cost what they cost in the hub

  // A bridge of `n` virtual accessories of every type in turn, their core
  // devices registered (no device answers: states start empty at once).
  test::DispatchRig& of(int n) {
    auto it = rigs.find(n);
    if (it != rigs.end()) return *it->second;
    static const auto mapper = *mapper::mapper::HapMapper::create();
    static const DeviceType::Kind kinds[] = {DeviceType::Kind::Lightbulb,      DeviceType::Kind::Outlet,
                                             DeviceType::Kind::Fan,            DeviceType::Kind::WindowCovering,
                                             DeviceType::Kind::AirPurifier,    DeviceType::Kind::AirConditioner,
                                             DeviceType::Kind::TemperatureHumiditySensor};
    auto map = std::make_shared<accessory::Accessories::AccessoryMap>();
    for (int i = 0; i < n; ++i) {
      const std::int64_t aid = i + 2;
      const std::int64_t number = next_device++;
      auto model = *mapper->build_virtual_accessory_model(kinds[i % 7], number);
      std::vector<accessory::objects::ServiceObject> services;
      for (auto& s : model.services) services.push_back(*accessory::accessory::to_service_object(std::move(s)));
      auto a = accessory::Accessory::create(aid, {std::move(services), aid}, model.value_mode);
      auto device = *device::virtual_accessory::build_hap_virtual_device(a, number);
      boost::asio::co_spawn(core.executor(), core.devices().register_form_entity(device), boost::asio::use_future).get();
      map->emplace(aid, a);
    }
    auto rig = std::make_unique<test::DispatchRig>(core, config, std::make_shared<test::MemoryStorage>(),
                                                   accessory::Accessories::create(std::move(map)));
    return *rigs.emplace(n, std::move(rig)).first->second;
  }

  test::CoreServices core{1, std::chrono::milliseconds(1)};
  storage::config::Config config = storage::config::Config::make_default();
  std::map<int, std::unique_ptr<test::DispatchRig>> rigs;
  std::int64_t next_device = 1;
};

Bridges& bridges() {
  static Bridges b;
  return b;
}

void BM_AccessoryListing(benchmark::State& state) {
  auto& rig = bridges().of(static_cast<int>(state.range(0)));
  auto& endpoint = *rig.dispatcher->handlers().accessories;
  std::size_t size = 0;
  for (auto _ : state) {
    auto r = rig.call(endpoint, "/accessories");
    size = r->body().size();
  }
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_AccessoryListing)->Arg(1)->Arg(50)->Arg(149)->Unit(benchmark::kMicrosecond);

void BM_GetOneCharacteristic(benchmark::State& state) {
  auto& rig = bridges().of(1);
  auto& endpoint = *rig.dispatcher->handlers().get_characteristics;
  for (auto _ : state) benchmark::DoNotOptimize(rig.call(endpoint, "/characteristics?id=2.11"));
}
BENCHMARK(BM_GetOneCharacteristic)->Unit(benchmark::kMicrosecond);

void BM_PutOneCharacteristic(benchmark::State& state) {
  auto& rig = bridges().of(1);
  auto& endpoint = *rig.dispatcher->handlers().put_characteristics;
  const std::string on = R"({"characteristics":[{"aid":2,"iid":11,"value":true}]})";
  const std::string off = R"({"characteristics":[{"aid":2,"iid":11,"value":false}]})";
  bool flip = false;
  for (auto _ : state) {
    const std::string& body = (flip = !flip) ? on : off;
    benchmark::DoNotOptimize(rig.call(endpoint, "/characteristics", Bytes(body.begin(), body.end())));
  }
}
BENCHMARK(BM_PutOneCharacteristic)->Unit(benchmark::kMicrosecond);

}  // namespace
