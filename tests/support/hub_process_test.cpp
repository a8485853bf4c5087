// The port a test reads from the hub's log decides where every request of a
// process test goes; a line still being written must not yield a port.

#include "tests/support/hub_process.hpp"

#include <gtest/gtest.h>

namespace qarno::testing {
namespace {

TEST(HubBoundPort, ReadsOnlyAWholeBoundLine) {
  struct Case {
    const char* name;
    std::string log;
    std::optional<int> port;
  };
  const std::string configured = "INFO qarno_server::http - binding HTTP listener on 127.0.0.1:0\n";
  const Case cases[] = {
      {"ipv4", configured + "INFO qarno_server::http - HTTP listener bound to 127.0.0.1:41234\n", 41234},
      {"ipv6", "INFO qarno_server::http - HTTP listener bound to [::1]:8123\nINFO later\n", 8123},
      {"only the configured line", configured, std::nullopt},
      {"line still being written", configured + "INFO qarno_server::http - HTTP listener bound to 127.0.0.1:41", std::nullopt},
      {"no port", "HTTP listener bound to 127.0.0.1\n", std::nullopt},
      {"port 0", "HTTP listener bound to 127.0.0.1:0\n", std::nullopt},
      {"out of range", "HTTP listener bound to 127.0.0.1:65536\n", std::nullopt},
      {"trailing text", "HTTP listener bound to 127.0.0.1:80 x\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hub_bound_port(c.log), c.port) << c.name;
}

}  // namespace
}  // namespace qarno::testing
