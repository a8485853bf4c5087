/*
 * Sets up and drives a hub process with Mi Home lights for tests. The constructor seeds everything
 * before the hub runs: it lets the gateway onto the broker and stores the gateway row and one
 * device row per light. It also gives the fake central gateway each light's starting properties,
 * prepares the light spec, and writes a config that points the cloud hosts at the local account
 * server. start then launches the hub and polls its device list. The remaining methods read the
 * hub's HTTP API, its store, the requests the central gateway received, and the broker's log.
 */
#include "integration/qarno-hap/tests/support/mijia_light_hub.hpp"

#include "integration/qarno-mijia/src/db/repository.hpp"
#include "integration/qarno-mijia/tests/runtime_fixture.hpp"
#include "integration/qarno-mijia/tests/test_support.hpp"
#include "qarno-repository/src/repository/qarno_state_repository.hpp"
#include "tests/support/waiting.hpp"

#include <stdexcept>

namespace qarno::hap::test {

namespace mt = mijia::testing;
using nlohmann::json;
using namespace std::chrono_literals;

// Members are built in declaration order with the broker first, because the account needs the
// broker's PKI and the central gateway needs its plain port.
MiHomeLightHub::MiHomeLightHub(int lights, std::chrono::seconds hard_limit)
    : lights_(lights),
      broker_(hard_limit),
      account_(mt::kVdid, mt::kUid, broker_.pki()),
      central_(broker_.plain_port()),
      hub_(qarno::testing::HubOptions{.die_with_parent = true}) {
  mt::allow_gateway(broker_);
  const auto data = hub_.data();
  auto conn = mt::hub_store_file(data);
  if (!conn) throw std::runtime_error("hub store: " + conn.error());
  auto repository = mijia::db::make_mijia_repository(*conn);
  if (!repository->gateway.insert(
          mt::light_gateway_row(account_, broker_.local_port(), mijia::db::entity::mijia_gateway::ConnectType::Local)))
    throw std::runtime_error("cannot store the gateway row");
  for (int i = 0; i < lights_; ++i) {
    // Properties 1 to 3 of service 2 hold off, 66 and 4000, the starting state each light reports.
    central_.set_value(did(i), 2, 1, false);
    central_.set_value(did(i), 2, 2, 66);
    central_.set_value(did(i), 2, 3, 4000);  // kelvin, within the light's range
    if (!repository->device.insert(mt::light_device_row(did(i), 0)))
      throw std::runtime_error("cannot store light " + did(i));
  }
  mt::prepare_light_spec(data / "mijia", repository);

  const std::string cloud = account_.server().host();
  hub_.write_config(
      qarno::testing::hub_config() +
          "[mijia]\ncloud_api_host = \"" + cloud + "\"\naccount_profile_host = \"" + cloud +
          "\"\nspec_host = \"127.0.0.1:1\"\nmanufacturer_host = \"127.0.0.1:1\"\n"
          "oauth_client_id = \"" + std::to_string(mt::CloudAccount::kClientId) + "\"\nextra_ca_file = \"" +
          account_.server().ca_file().string() + "\"\n[hap]\nhost = \"127.0.0.1\"\n");
}

// Dids count up from kDid: index 2 gives kDid plus 2, so "1001" becomes "1003".
std::string MiHomeLightHub::did(int index) { return std::to_string(std::stoll(mt::kDid) + index); }
std::string MiHomeLightHub::core_id(int index) { return "mijia." + did(index); }

std::string MiHomeLightHub::start(std::chrono::seconds limit) {
  // A failure message from the hub's own start is returned unchanged, with no wait for the
  // devices.
  if (auto failed = hub_.start(limit); !failed.empty()) return failed;
  const bool listed = qarno::testing::eventually([&] {
    auto devices = api("GET", "/api/qarno/devices");
    // A body that is not JSON parses to a discarded value, which is not an object, so polling
    // simply goes on.
    return devices.is_object() && devices["total"] == lights_;
  }, limit);
  return listed ? std::string() : "the lights did not show up:\n" + log();
}

qarno::testing::SimpleResponse MiHomeLightHub::call(const std::string& method, const std::string& target,
                                                    const std::string& body) {
  // Content-Type is sent only when there is a body, and each request has 20 seconds.
  return qarno::testing::simple_request(hub_.port(), method, target, body, body.empty() ? "" : "application/json", 20s);
}

json MiHomeLightHub::api(const std::string& method, const std::string& target, const std::string& body) {
  // Parsing with exceptions off turns a body that is not JSON into a discarded value instead of a
  // throw.
  return json::parse(call(method, target, body).body, nullptr, false);
}

std::string MiHomeLightHub::log() { return hub_.output(); }

std::optional<json> MiHomeLightHub::stored_value(const std::string& attr_id) const {
  // A new read-only connection is opened on every call, so the read runs on a connection separate
  // from the hub's.
  auto conn = qarno::repository::db::connect_file(hub_.data() / "db" / "data.db",
                                                  qarno::repository::db::OpenMode::ReadOnly);
  if (!conn) return std::nullopt;
  auto value = qarno::repository::repository::QarnoStateRepository(std::move(*conn)).get_value(attr_id);
  return value ? *value : std::nullopt;
}

std::vector<json> MiHomeLightHub::property_writes() const {
  std::vector<json> out;
  for (const auto& text : central_.requests()) {
    const json request = json::parse(text, nullptr, false);
    // Skips text that is not JSON and calls other than set_properties; each parameter item becomes
    // its own entry.
    if (!request.is_object() || request["rpc"]["method"] != "set_properties") continue;
    for (const auto& item : request["rpc"]["params"]) out.push_back(item);
  }
  return out;
}

std::string MiHomeLightHub::fixture_fault() {
  std::string fault;
  const std::string log = broker_.broker().log();
  for (const char* needle : {"Outgoing messages are being dropped for client", "has exceeded timeout"}) {
    // Every occurrence of each needle is reported as its whole log line, searching on from just
    // past the previous hit.
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
      const auto newline = log.rfind('\n', at);
      // A hit on the first line has no newline before it, so that line starts at 0.
      const auto begin = newline == std::string::npos ? 0 : newline + 1;
      // When the hit's line has no trailing newline, find returns npos and substr takes the rest
      // of the log.
      fault += "broker: " + log.substr(begin, log.find('\n', at) - begin) + "\n";
      // The size is checked only after a line is appended, so the text can run somewhat past 4096
      // bytes, and the central gateway check below is then skipped.
      if (fault.size() > 4096) return fault;
    }
  }
  // When the loop gave no reason for ending, the disconnect is reported as dropped by the broker.
  if (!central_.connected())
    fault += "fake central gateway disconnected (" + central_.loop_ended().value_or("dropped by the broker") + ")\n";
  return fault;
}

}  // namespace qarno::hap::test
