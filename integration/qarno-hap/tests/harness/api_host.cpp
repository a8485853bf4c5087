// hap-api-host: the HomeKit side of a hub for end-to-end scripts. The real
// HomeKit integration over the real core (store, bus, state machine, device
// registry), its /api/hap routes served by the hub's HTTP server on
// 127.0.0.1, and one core device, a light shaped like a Mi Home light whose
// writes a fake device accepts and reports back. Bridges bind 127.0.0.1;
// their advertisements are recorded, never sent.
//
// First line on stdout: {"ok":true,"http_port":N,"device":"<did>",
// "device_name":"<name>"}. Then one
// JSON command per line on stdin, one JSON answer per line on stdout:
//   {"cmd":"writes"}   -> writes [{attr_id, value, form}] to the device so far
//   {"cmd":"quit"}
// Logs go to stderr at the level of $HAP_HOST_LOG (default "warn").

#include "integration/qarno-hap/src/db/migration.hpp"
#include "integration/qarno-hap/src/integration/hap_integration.hpp"
#include "integration/qarno-hap/tests/bridge_support.hpp"
#include "integration/qarno-hap/tests/harness/fake_devices.hpp"
#include "integration/qarno-hap/tests/harness/host_io.hpp"
#include "integration/qarno-hap/tests/harness/loopback_bridge.hpp"
#include "integration/qarno-hap/tests/support/fixture_device.hpp"
#include "qarno-server/src/http/server.hpp"
#include "tests/support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <iostream>
#include <stdexcept>
#include <string>

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace qarno;

constexpr const char* kDevice = "mijia.e2e.light";
constexpr const char* kDeviceName = "端到端台灯";

template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

// Runs `task` on the core's threads and waits for it.
template <class T>
T run(hap::test::CoreServices& core, asio::awaitable<T> task) {
  return std::move(*asio::co_spawn(core.executor(), optional_of(std::move(task)), asio::use_future).get());
}

void run(hap::test::CoreServices& core, asio::awaitable<void> task) {
  asio::co_spawn(core.executor(), std::move(task), asio::use_future).get();
}

}  // namespace

int main() {
  hap::test::install_host_logging();
  testing::TempDir data;
  hap::test::CoreServices core(2, core::state::StateMachine::kDefaultTimeout, hap::db::migration::hap_migrations());
  hap::test::FakeDevices devices(core.executor(), core.bus());
  auto light = hap::test::make_fixture_device(kDevice, core::model::device::DeviceType(
                                                           core::model::device::DeviceType::Kind::Lightbulb),
                                              kDeviceName);
  run(core, core.devices().register_form_entity(light));

  hap::integration::HapIntegrationCell cell;
  hap::integration::HapIntegrationOptions options;
  options.data_path = data.path().string();
  options.hap_host = "127.0.0.1";
  options.mdns = std::make_shared<hap::test::RecordingMdns>();
  options.cell = &cell;
  auto integration = hap::integration::HapIntegration::create(core.core_context(), core.executor(), options);
  if (!integration) {
    std::cout << json{{"ok", false}, {"error", integration.error().to_string()}}.dump() << std::endl;
    return 1;
  }
  if (auto started = run(core, integration->start()); !started) {
    std::cout << json{{"ok", false}, {"error", started.error().to_string()}}.dump() << std::endl;
    return 1;
  }
  auto factory = run(core, integration->register_routes());
  auto router = std::make_shared<const core::http::Router>((*factory)());
  auto listener = run(core, server::http::bind_listener("127.0.0.1:0"));
  if (!listener) {
    std::cout << json{{"ok", false}, {"error", listener.error().to_string()}}.dump() << std::endl;
    return 1;
  }
  const std::uint16_t http_port = listener->port();
  common::CancellationToken shutdown;
  server::http::ServerLimits limits;
  limits.threads = 1;
  asio::co_spawn(core.executor(), server::http::serve(std::move(*listener), router, shutdown, limits), asio::detached);
  std::cout << json{{"ok", true}, {"http_port", http_port}, {"device", kDevice}, {"device_name", kDeviceName}}.dump()
            << std::endl;

  hap::test::serve_command_lines([&devices](const std::string& name, const json&) {
    if (name != "writes") throw std::runtime_error("unknown command " + name);
    json writes = json::array();
    for (const auto& w : devices.writes(std::string(kDevice)))
      writes.push_back({{"attr_id", w.attr_id}, {"value", w.value}, {"form", w.form}});
    return json{{"writes", std::move(writes)}};
  });
  shutdown.cancel();
  if (auto started = cell.get())
    for (auto& bridge : started->bridges()->drain()) bridge.stop();
  return 0;
}
