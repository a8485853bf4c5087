// hap-hub-device-host: build/bin/qarno (next to this program) with a Mi Home
// light behind its central gateway, for the end-to-end scripts that also
// drive hap-api-host. The light reaches the hub through mosquitto and the
// fake central gateway; writes are what the gateway received.
//
// First line on stdout: {"ok":true,"http_port":N,"device":"mijia.1001",
// "device_name":"Lamp"}. Then one JSON command per line on stdin, one JSON
// answer per line on stdout:
//   {"cmd":"writes"}   -> writes [{attr_id, value}] the gateway got so far
//   {"cmd":"log"}      -> log: what the hub wrote so far
//   {"cmd":"quit"}     (the hub is killed with this host)
// Logs go to stderr at the level of $HAP_HOST_LOG (default "warn").

#include "integration/qarno-hap/tests/harness/host_io.hpp"
#include "integration/qarno-hap/tests/support/mijia_light_hub.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

int main() {
  using nlohmann::json;
  using qarno::hap::test::MiHomeLightHub;
  qarno::hap::test::install_host_logging();
  std::optional<MiHomeLightHub> hub;
  try {
    hub.emplace();
  } catch (const std::exception& e) {
    std::cout << json{{"ok", false}, {"error", e.what()}}.dump() << std::endl;
    return 1;
  }
  if (const std::string failed = hub->start(); !failed.empty()) {
    std::cout << json{{"ok", false}, {"error", failed}}.dump() << std::endl;
    return 1;
  }
  // The name the hub gave the light, as the accessory's memo will show it.
  const json devices = hub->api("GET", "/api/qarno/devices");
  std::cout << json{{"ok", true},
                    {"http_port", hub->http_port()},
                    {"device", MiHomeLightHub::core_id(0)},
                    {"device_name", devices.value(json::json_pointer("/data/0/info/name"), "")}}
                   .dump()
            << std::endl;

  qarno::hap::test::serve_command_lines([&hub](const std::string& name, const json&) {
    if (name == "log") return json{{"log", hub->log()}};
    if (name != "writes") throw std::runtime_error("unknown command " + name);
    json writes = json::array();
    for (const auto& w : hub->property_writes())
      writes.push_back({{"attr_id", "mijia." + w["did"].get<std::string>() + ".attr." + w["siid"].dump() + "." +
                                        w["piid"].dump()},
                        {"value", w["value"]}});
    return json{{"writes", std::move(writes)}};
  });
  return 0;
}
