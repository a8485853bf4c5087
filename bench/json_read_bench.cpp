// The shared JSON reader (qarno-common/src/json_read) against nlohmann's own
// DOM parser, on a cloud-sized reply: a device list of 300 records.
#include "qarno-common/src/json_read.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

namespace jr = qarno::common::json_read;
using qarno::common::Json;

std::string device_list(int count) {
  Json list = Json::array();
  for (int i = 0; i < count; ++i) {
    list.push_back(Json{{"did", std::to_string(100000 + i)},
                        {"name", "客厅灯 " + std::to_string(i)},
                        {"model", "yeelink.light.ceiling22"},
                        {"isOnline", i % 3 != 0},
                        {"rssi", -40 - i % 30},
                        {"localip", "192.168.1." + std::to_string(i % 250)},
                        {"longitude", "116.397"},
                        {"latitude", "39.909"},
                        {"parent_id", ""},
                        {"extra", {{"fw_version", "2.1.8_0045"}, {"isSetPincode", 0}, {"mcu_version", "0001"}}},
                        {"spec_type", "urn:miot-spec-v2:device:light:0000A001:yeelink-ceiling22:1"}});
  }
  return Json{{"code", 0}, {"message", "ok"}, {"result", {{"list", list}, {"has_more", false}}}}.dump();
}

const std::string& reply() {
  // Built on the first call only; every later call returns the same string, so each benchmark
  // parses identical bytes.
  static const std::string text = device_list(300);
  return text;
}

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    // No callback and exceptions off: malformed text would give a discarded value rather than a
    // throw.
    auto v = Json::parse(reply(), nullptr, false);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply().size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMicrosecond);

void BM_SharedParse(benchmark::State& state) {
  // The benchmark argument carries a RepeatedKeys enumerator as an int and is cast back here, so
  // the benchmark runs once per registered policy.
  const jr::ParseOptions options{static_cast<jr::RepeatedKeys>(state.range(0))};
  for (auto _ : state) {
    auto v = jr::parse(reply(), options);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply().size()));
}
BENCHMARK(BM_SharedParse)
    ->Arg(static_cast<int>(jr::RepeatedKeys::Refuse))
    ->Arg(static_cast<int>(jr::RepeatedKeys::KeepLast))
    ->Unit(benchmark::kMicrosecond);

// Only six of each record's fields are kept; "extra" contributes just its fw_version.
struct Device {
  std::string did;
  std::string name;
  std::string model;
  bool online = false;
  std::int32_t rssi = 0;
  std::string fw_version;
};

jr::Decoded<std::string> fw_version(const Json& v) {
  // An error from opening the nested object is passed straight out; otherwise the read value goes
  // through finish, which yields the final result.
  auto r = jr::RecordReader::open(v, "DeviceExtra");
  if (!r) return tl::unexpected(std::move(r.error()));
  auto version = r->required("fw_version", jr::as_string);
  return r->finish(std::move(version));
}

jr::Decoded<Device> read_device(const Json& v) {
  // Each required field is read in turn, and finish receives the assembled Device.
  auto r = jr::RecordReader::open(v, "DeviceDetail");
  if (!r) return tl::unexpected(std::move(r.error()));
  Device d;
  d.did = r->required("did", jr::as_string);
  d.name = r->required("name", jr::as_string);
  d.model = r->required("model", jr::as_string);
  d.online = r->required("isOnline", jr::as_bool);
  d.rssi = r->required("rssi", jr::as_i32);
  // "extra" is read by fw_version as a nested record, so its failure surfaces through this reader
  // like any other field.
  d.fw_version = r->required("extra", fw_version);
  return r->finish(std::move(d));
}

// Parse and read every record, as a cloud reply is handled.
void BM_SharedParseAndRead(benchmark::State& state) {
  for (auto _ : state) {
    auto v = jr::parse(reply(), jr::kLastKeyWins);
    auto devices = jr::as_list((*v)["result"]["list"], read_device);
    benchmark::DoNotOptimize(devices);
    // The run is marked failed if the list does not decode or yields anything other than all 300
    // records.
    if (!devices || devices->size() != 300) state.SkipWithError("the list did not read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply().size()));
}
BENCHMARK(BM_SharedParseAndRead)->Unit(benchmark::kMicrosecond);

}  // namespace
