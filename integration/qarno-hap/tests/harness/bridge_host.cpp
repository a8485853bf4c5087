// hap-bridge-host: serves loopback HomeKit bridges to a test script. One JSON
// command per line on stdin, one JSON answer per line on stdout
// ({"ok":true,...} or {"ok":false,"error":"..."}); logs go to stderr at the
// level of $HAP_HOST_LOG (default "warn"). $HAP_HOST_THREADS sets the
// core's threads (2), $HAP_HOST_COMMAND_TIMEOUT_MS how long the core waits
// for a device's answer (2000).
//
//   {"cmd":"new_bridge"[,"max_peers":N][,"srp_b_leading_zero":true][,"unverified_idle_ms":N]
//    [,"accessories":[{"virtual":"Lightbulb"} | {"device":"Outlet"[,"mode":"Sync"]}[,"count":N], ...]]
//    [,"first_aid":N]}
//       -> bridge, port, pin ("XXX-XX-XXX"), device_id ("AA:BB:.."), public_key (hex),
//          accessories [{aid, did, type, virtual, mode}] (aid 1: the bridge itself)
//   {"cmd":"bridge","bridge":id}
//       -> pairings [{id, permissions, public_key}], stored_status_flag,
//          status_flag (the "sf" of the latest advertisement),
//          advertisements (how many registrations), connections (the
//          bridge's registry), failed_proofs, events
//   {"cmd":"stop_bridge","bridge":id}   -> the listener closes
//   {"cmd":"device","did":d[,"write":"accept_report"|"accept"|"refuse"|"silent"][,"read":"answer"|"silent"]}
//       -> how the fake device answers commands from now on
//   {"cmd":"writes"[,"did":d]}   -> writes [{attr_id, value, form}] in arrival order, reads (count)
//   {"cmd":"report","attr_id":a,"value":v}   -> the device reports a new value; t_ns: the
//       steady clock (CLOCK_MONOTONIC) just before the report was published
//   {"cmd":"state","attr_ids":[a, ...]}   -> values {a: stored value or null}
//   {"cmd":"quit"}
//
// Further commands go into `kCommands`.

#include "integration/qarno-hap/tests/harness/host_io.hpp"
#include "integration/qarno-hap/tests/harness/loopback_bridge.hpp"
#include "integration/qarno-hap/tests/test_util.hpp"
#include "qarno-common/src/log.hpp"

#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/stdout_sinks.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <functional>
#include <iostream>
#include <map>
#include <string>

namespace {

using nlohmann::json;
using qarno::hap::types::value_mode::ValueMode;
using qarno::hap::test::AccessorySpec;
using qarno::hap::test::LoopbackBridge;
using qarno::hap::test::LoopbackBridgeOptions;
using qarno::hap::test::LoopbackHost;
using qarno::hap::test::LoopbackHostOptions;
using qarno::hap::test::ReadReply;
using qarno::hap::test::WriteReply;
using qarno::hap::test::to_hex;
using DeviceType = qarno::core::model::device::DeviceType;

// Unset variables give the fallback. Text that atoi cannot read gives 0, not the fallback.
int env_int(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::atoi(text) : fallback;
}

// Without the variables the host gets 2 threads and a 2000 ms command timeout.
LoopbackHostOptions host_options() {
  LoopbackHostOptions options;
  options.threads = env_int("HAP_HOST_THREADS", 2);
  options.command_timeout = std::chrono::milliseconds(env_int("HAP_HOST_COMMAND_TIMEOUT_MS", 2000));
  return options;
}

// Tries each kind from index 0 up to Unknown and compares its to_string with the text exactly, so
// "outlet" does not match "Outlet". Text that matches nothing throws.
DeviceType device_type(const std::string& text) {
  for (int k = 0; k <= static_cast<int>(DeviceType::Kind::Unknown); ++k) {
    DeviceType type(static_cast<DeviceType::Kind>(k));
    if (type.to_string() == text) return type;
  }
  throw std::runtime_error("unknown device type " + text);
}

// Only these three modes can be named; any other text throws.
ValueMode value_mode(const std::string& text) {
  for (auto mode : {ValueMode::Sync, ValueMode::SyncWrite, ValueMode::State})
    if (qarno::hap::types::value_mode::as_str(mode) == text) return mode;
  throw std::runtime_error("unknown value mode " + text);
}

// An item with a "virtual" key takes its type from that key; otherwise "device" is required, and
// `at` throws if it is missing. "count" repeats the same spec: {"device":"Outlet","count":3} adds
// three identical specs, and a count of 0 or less adds none. Without "mode", the spec keeps its
// default mode.
std::vector<AccessorySpec> accessory_specs(const json& list) {
  std::vector<AccessorySpec> out;
  for (const auto& item : list) {
    AccessorySpec spec;
    spec.is_virtual = item.contains("virtual");
    spec.type = device_type(item.at(spec.is_virtual ? "virtual" : "device").get<std::string>());
    if (item.contains("mode")) spec.mode = value_mode(item["mode"].get<std::string>());
    const int count = item.value("count", 1);
    for (int i = 0; i < count; ++i) out.push_back(spec);
  }
  return out;
}

// Maps the string at `key` onto an enum value by exact match. A missing key throws from `at`, and
// unknown text throws an error naming the key.
template <class E>
E reply_named(const json& cmd, const char* key, std::initializer_list<std::pair<const char*, E>> names) {
  const auto text = cmd.at(key).get<std::string>();
  for (const auto& [name, value] : names)
    if (text == name) return value;
  throw std::runtime_error(std::string("unknown ") + key + " reply " + text);
}

// Members are destroyed in reverse order, so the bridges map goes before the loopback host the
// bridges were started on.
struct Host {
  LoopbackHost loopback{host_options()};
  std::map<std::int64_t, std::unique_ptr<LoopbackBridge>> bridges;

  // A missing "bridge" key throws from `at`, and an id that was never created throws "no such
  // bridge".
  LoopbackBridge& bridge_of(const json& cmd) {
    auto it = bridges.find(cmd.at("bridge").get<std::int64_t>());
    if (it == bridges.end()) throw std::runtime_error("no such bridge");
    return *it->second;
  }
};

using Command = std::function<json(Host&, const json&)>;

// Dispatch table keyed by command name. Each handler returns the answer fields for its command.
const std::map<std::string, Command> kCommands = {
    {"new_bridge",
     [](Host& host, const json& cmd) {
       LoopbackBridgeOptions options;
       // max_peers and unverified_idle keep the LoopbackBridgeOptions defaults when absent.
       // first_aid defaults to 2 because aid 1 is the bridge itself.
       if (cmd.contains("max_peers")) options.max_peers = cmd["max_peers"].get<std::uint64_t>();
       options.srp_b_leading_zero = cmd.value("srp_b_leading_zero", false);
       if (cmd.contains("unverified_idle_ms")) {
         options.limits.unverified_idle = std::chrono::milliseconds(cmd["unverified_idle_ms"].get<int>());
       }
       if (cmd.contains("accessories")) options.accessories = accessory_specs(cmd["accessories"]);
       options.first_aid = cmd.value("first_aid", std::int64_t{2});
       auto bridge = LoopbackBridge::start(host.loopback, options);
       // A failed start throws the start error text for this command.
       if (!bridge) throw std::runtime_error(bridge.error());
       const auto& config = (*bridge)->config();
       json accessories = json::array();
       for (const auto& a : (*bridge)->accessories()) {
         accessories.push_back({{"aid", a.aid},
                                {"did", a.did},
                                {"type", a.type},
                                {"virtual", a.is_virtual},
                                {"mode", qarno::hap::types::value_mode::as_str(a.mode)}});
       }
       json out = {{"bridge", (*bridge)->bridge_id()},
                   {"port", (*bridge)->port()},
                   {"pin", (*bridge)->setup_code()},
                   {"device_id", config.device_id_text()},
                   {"public_key", to_hex(config.device_ed25519_keypair->public_key())},
                   {"accessories", std::move(accessories)}};
       // Assigning through operator[] replaces any bridge already stored under the same id.
       host.bridges[(*bridge)->bridge_id()] = std::move(*bridge);
       return out;
     }},
    {"bridge",
     [](Host& host, const json& cmd) {
       LoopbackBridge& bridge = host.bridge_of(cmd);
       json pairings = json::array();
       for (const auto& p : bridge.pairings()) {
         pairings.push_back({{"id", boost::uuids::to_string(p.id)},
                             {"permissions", static_cast<int>(p.permissions)},
                             {"public_key", to_hex(p.public_key)}});
       }
       // Reads the bridge's state without changing it. "connections" is the size of the bridge's
       // live connection registry at this moment.
       return json{{"pairings", pairings},
                   {"stored_status_flag", bridge.stored_status_flag()},
                   {"status_flag", bridge.advertised_status_flag()},
                   {"advertisements", bridge.mdns().count()},
                   {"connections", bridge.context().connections->size()},
                   {"failed_proofs", bridge.server_state().pair_setup.failed_proofs()},
                   {"events", bridge.events()}};
     }},
    {"stop_bridge",
     [](Host& host, const json& cmd) {
       // The bridge stays in the map after stopping, so "bridge" can still report on it.
       host.bridge_of(cmd).stop();
       return json::object();
     }},
    {"device",
     [](Host& host, const json& cmd) {
       // "did" is required. "write" and "read" are each optional, and a missing one leaves that
       // reply setting as it was.
       const auto did = cmd.at("did").get<std::string>();
       if (cmd.contains("write")) {
         host.loopback.devices().set_write_reply(did, reply_named<WriteReply>(cmd, "write",
                                                                              {{"accept_report", WriteReply::AcceptAndReport},
                                                                               {"accept", WriteReply::Accept},
                                                                               {"refuse", WriteReply::Refuse},
                                                                               {"silent", WriteReply::Silent}}));
       }
       if (cmd.contains("read")) {
         host.loopback.devices().set_read_reply(
             did, reply_named<ReadReply>(cmd, "read", {{"answer", ReadReply::Answer}, {"silent", ReadReply::Silent}}));
       }
       return json::object();
     }},
    {"writes",
     [](Host& host, const json& cmd) {
       // Without "did", std::nullopt is passed to writes(). The reads count is reported either
       // way.
       std::optional<std::string> did;
       if (cmd.contains("did")) did = cmd["did"].get<std::string>();
       json writes = json::array();
       for (const auto& w : host.loopback.devices().writes(did))
         writes.push_back({{"attr_id", w.attr_id}, {"value", w.value}, {"form", w.form}});
       return json{{"writes", std::move(writes)}, {"reads", host.loopback.devices().reads()}};
     }},
    {"report",
     [](Host& host, const json& cmd) {
       // The clock is read before report() publishes, so t_ns falls just before publication and
       // any latency measured from it includes the whole publish path.
       const auto t = std::chrono::steady_clock::now().time_since_epoch();
       host.loopback.devices().report(cmd.at("attr_id").get<std::string>(), cmd.at("value"));
       return json{{"t_ns", std::chrono::duration_cast<std::chrono::nanoseconds>(t).count()}};
     }},
    {"state",
     [](Host& host, const json& cmd) {
       json values = json::object();
       // Each id is read from the core's state machine; ids with no stored value map to null.
       // Repeated ids collapse into one key.
       for (const auto& id : cmd.at("attr_ids")) {
         auto value = host.loopback.core().state_machine().read_attr(id.get<std::string>());
         values[id.get<std::string>()] = value.value_or(nullptr);
       }
       return json{{"values", std::move(values)}};
     }},
};

}  // namespace

// Serves commands until serve_command_lines returns, then stops every bridge left in the map,
// including bridges that were already stopped.
int main() {
  qarno::hap::test::install_host_logging();
  Host host;
  qarno::hap::test::serve_command_lines([&host](const std::string& name, const json& cmd) {
    auto it = kCommands.find(name);
    if (it == kCommands.end()) throw std::runtime_error("unknown command " + name);
    return it->second(host, cmd);
  });
  for (auto& [id, bridge] : host.bridges) bridge->stop();
  // Clearing the map destroys the stopped bridges while the loopback host they were started on
  // still exists.
  host.bridges.clear();
  return 0;
}
