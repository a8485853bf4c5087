// hap-bridge-host: serves loopback HomeKit bridges to a test script. One JSON
// command per line on stdin, one JSON answer per line on stdout
// ({"ok":true,...} or {"ok":false,"error":"..."}); logs go to stderr at the
// level of $HAP_HOST_LOG (default "warn").
//
//   {"cmd":"new_bridge"[,"max_peers":N][,"srp_b_leading_zero":true][,"unverified_idle_ms":N]}
//       -> bridge, port, pin ("XXX-XX-XXX"), device_id ("AA:BB:.."), public_key (hex)
//   {"cmd":"bridge","bridge":id}
//       -> pairings [{id, permissions, public_key}], stored_status_flag,
//          status_flag (the "sf" of the latest advertisement),
//          advertisements (how many registrations), connections (the
//          bridge's registry), failed_proofs, events
//   {"cmd":"stop_bridge","bridge":id}   -> the listener closes
//   {"cmd":"quit"}
//
// Further commands (accessories, devices) go into `kCommands`.

#include "integration/qarno-hap/tests/harness/loopback_bridge.hpp"
#include "integration/qarno-hap/tests/test_util.hpp"
#include "qarno-common/src/log.hpp"

#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <string>

namespace {

using nlohmann::json;
using qarno::hap::test::LoopbackBridge;
using qarno::hap::test::LoopbackBridgeOptions;
using qarno::hap::test::LoopbackHost;
using qarno::hap::test::to_hex;

struct Host {
  LoopbackHost loopback;
  std::map<std::int64_t, std::unique_ptr<LoopbackBridge>> bridges;

  LoopbackBridge& bridge_of(const json& cmd) {
    auto it = bridges.find(cmd.at("bridge").get<std::int64_t>());
    if (it == bridges.end()) throw std::runtime_error("no such bridge");
    return *it->second;
  }
};

using Command = std::function<json(Host&, const json&)>;

const std::map<std::string, Command> kCommands = {
    {"new_bridge",
     [](Host& host, const json& cmd) {
       LoopbackBridgeOptions options;
       if (cmd.contains("max_peers")) options.max_peers = cmd["max_peers"].get<std::uint64_t>();
       options.srp_b_leading_zero = cmd.value("srp_b_leading_zero", false);
       if (cmd.contains("unverified_idle_ms")) {
         options.limits.unverified_idle = std::chrono::milliseconds(cmd["unverified_idle_ms"].get<int>());
       }
       auto bridge = LoopbackBridge::start(host.loopback, options);
       if (!bridge) throw std::runtime_error(bridge.error());
       const auto& config = (*bridge)->config();
       json out = {{"bridge", (*bridge)->bridge_id()},
                   {"port", (*bridge)->port()},
                   {"pin", (*bridge)->setup_code()},
                   {"device_id", config.device_id_text()},
                   {"public_key", to_hex(config.device_ed25519_keypair->public_key())}};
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
       host.bridge_of(cmd).stop();
       return json::object();
     }},
};

void install_logging() {
  const char* level_text = std::getenv("HAP_HOST_LOG");
  qarno::log::Setup setup;
  setup.root_level = spdlog::level::from_str(level_text != nullptr ? level_text : "warn");
  setup.root_sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  qarno::log::install(std::move(setup));
}

}  // namespace

int main() {
  install_logging();
  Host host;

  std::string line;
  while (std::getline(std::cin, line)) {
    json answer;
    try {
      const json cmd = json::parse(line);
      const std::string name = cmd.at("cmd").get<std::string>();
      if (name == "quit") break;
      auto it = kCommands.find(name);
      if (it == kCommands.end()) throw std::runtime_error("unknown command " + name);
      answer = it->second(host, cmd);
      answer["ok"] = true;
    } catch (const std::exception& e) {
      answer = {{"ok", false}, {"error", e.what()}};
    }
    std::cout << answer.dump() << std::endl;
  }
  for (auto& [id, bridge] : host.bridges) bridge->stop();
  host.bridges.clear();
  return 0;
}
