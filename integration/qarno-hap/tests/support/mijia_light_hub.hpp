#pragma once
// build/bin/qarno with Mi Home lights behind its central gateway: mosquitto
// with the gateway's listeners, the fake central gateway answering for the
// lights, the local HTTPS server playing the Xiaomi cloud, and a data
// directory whose store already holds the gateway and the lights (dids
// "1001", "1002", ...; core ids "mijia.1001", ...), as the Mi Home
// onboarding would have left it. Nothing is on a HomeKit bridge yet.

#include "integration/qarno-mijia/tests/mqtt_fixtures.hpp"
#include "tests/support/hub_process.hpp"
#include "tests/support/raw_client.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qarno::hap::test {

class MiHomeLightHub {
 public:
  // Each light starts off at brightness 66 and 4000 K. `hard_limit` bounds the life of
  // the broker (and of the process, see MosquittoBroker).
  explicit MiHomeLightHub(int lights = 1,
                          std::chrono::seconds hard_limit = qarno::testing::MosquittoBroker::kHardLimit);

  // Starts the hub and waits until its device list shows every light;
  // empty, or why it did not come up.
  std::string start(std::chrono::seconds limit = std::chrono::seconds(60));

  static std::string core_id(int index);  // "mijia.1001" for 0
  static std::string did(int index);      // "1001" for 0

  // The hub's HTTP port once it serves.
  int http_port() const { return hub_.port(); }
  int pid() const { return hub_.pid(); }
  mijia::testing::FakeCentralGateway& central() { return central_; }
  qarno::testing::SimpleResponse call(const std::string& method, const std::string& target,
                                      const std::string& body = {});
  // The answer's JSON (discarded when it is none).
  nlohmann::json api(const std::string& method, const std::string& target, const std::string& body = {});
  // What the hub wrote so far.
  std::string log();
  // The value the hub's store holds for `attr_id` (its qarno_state row),
  // read on a connection of its own; none without a row.
  std::optional<nlohmann::json> stored_value(const std::string& attr_id) const;
  // The gateway's set_properties items in arrival order, each
  // {"did","siid","piid","value"}.
  std::vector<nlohmann::json> property_writes() const;
  // Empty while the fixture itself works; else what broke in it: the
  // broker dropped messages for a client or timed one out, or the fake
  // central gateway stopped (figures taken after that measure time-outs).
  std::string fixture_fault();
  // The hub's working directory (a logging.yaml put there before `start`
  // sets the hub's log levels).
  const std::filesystem::path& dir() const { return hub_.dir(); }

 private:
  int lights_;
  mijia::testing::MiHomeBroker broker_;
  mijia::testing::CloudAccount account_;
  mijia::testing::FakeCentralGateway central_;
  qarno::testing::HubProcess hub_;
};

}  // namespace qarno::hap::test
