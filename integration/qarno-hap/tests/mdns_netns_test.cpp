// A bridge's `_hap._tcp` advertisement through the core's real mDNS daemon,
// as python3-zeroconf sees it from the other end of a veth pair between two
// network namespaces the test makes (nothing can reach eth0). Needs root and
// /usr/bin/python3 with zeroconf; skips without.

#include "integration/qarno-hap/src/proto/mdns/impls/core_mdns.hpp"
#include "integration/qarno-hap/tests/bridge_support.hpp"
#include "qarno-core/src/mdns/core_mdns.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

namespace qarno::hap {
namespace {

using namespace std::chrono_literals;

// Skips, rather than fails, when root, python3-zeroconf or the namespace pair is missing, so only
// an assertion after setup counts as a failure.
TEST(HapAdvertisement, ZeroconfSeesTheBridgeAndItsPairingChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
  if (!qarno::testing::have_python_zeroconf()) GTEST_SKIP() << "/usr/bin/python3 has no zeroconf module";
  qarno::testing::VethNamespaces namespaces;
  std::string why;
  if (!namespaces.create("hapmdns", why)) GTEST_SKIP() << why;
  // Every later step runs after this thread has joined our namespace, and that includes creating
  // the mDNS daemon.
  ASSERT_TRUE(namespaces.enter_ours());
  qarno::testing::TempDir dir;

  auto mdns = core::mdns::CoreMdns::create();
  ASSERT_TRUE(mdns.has_value()) << mdns.error().to_string();
  test::CoreServices core;

  auto config = storage::config::Config::make_default();
  config.name = "Qarno HAP Bridge";
  config.port = 21064;
  config.device_id = {0x0E, 0xB2, 0x2D, 0x4B, 0x8E, 0x9A};
  config.setup_id = "7OSX";
  config.setup_hash = types::setup::compute_setup_hash("7OSX", config.device_id_text());
  config.category = 2;
  // configuration_number is reached through a pointer; its 3 is what the TXT record below reports
  // as c#.
  config.configuration_number->store(3);
  auto shared_config = std::make_shared<const storage::config::Config>(config);
  proto::HapBridge bridge(
      core.context(1, config), nullptr,
      proto::mdns::HapMdnsResponder(shared_config, std::make_shared<proto::mdns::HapCoreMdnsRegister>(*mdns)));
  bridge.handle_hap_event(core.executor());

  qarno::testing::PythonPeer peer(namespaces.peers(), dir.path(), "browse", qarno::testing::kZeroconfHapBrowser,
                                 {"sf", "1", "0"});
  ASSERT_TRUE(peer.started());
  // The bridge is told its server listens on all addresses at 21064; the port is announced, but
  // the expected v4 list holds only our veth address, not 0.0.0.0.
  bridge.context().event_bus.publish(
      accessory::event::TcpServerStarted{{boost::asio::ip::make_address("0.0.0.0"), 21064}});

  // Waits up to 40 s for the browser's first JSON line, printing the peer's errors if none comes.
  auto lines = peer.lines(1, 40s);
  ASSERT_GE(lines.size(), 1u) << peer.errors();
  const auto first = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(first["name"], "Qarno HAP Bridge._hap._tcp.local.");
  EXPECT_EQ(first["port"], 21064);
  EXPECT_EQ(first["server"], "qarno.local.");
  EXPECT_EQ(first["v4"], nlohmann::json::array({qarno::testing::kOurVethAddress}));
  // sf is 1 while no controller is paired; md repeats the name, ci the category 2, and id the six
  // device id bytes in upper-case hex joined by colons.
  const nlohmann::json expected = {{"c#", "3"},  {"ff", "0"}, {"id", "0E:B2:2D:4B:8E:9A"},
                                   {"md", "Qarno HAP Bridge"}, {"pv", "1.1"}, {"s#", "1"},
                                   {"sf", "1"},  {"sh", "Oc3PjA=="}, {"ci", "2"}};
  EXPECT_EQ(first["properties"], expected);

  // A controller pairs: the same instance is announced again, now paired.
  types::pairing::Pairing pairing;
  pairing.id.data[0] = 1;
  bridge.context().event_bus.publish(accessory::event::PairingCreated{pairing});
  // The re-announcement is the peer's second line; only sf differs, dropping to 0.
  lines = peer.lines(2, 40s);
  ASSERT_GE(lines.size(), 2u) << peer.errors();
  auto paired = expected;
  paired["sf"] = "0";
  EXPECT_EQ(nlohmann::json::parse(lines[1])["properties"], paired);
}

}  // namespace
}  // namespace qarno::hap
