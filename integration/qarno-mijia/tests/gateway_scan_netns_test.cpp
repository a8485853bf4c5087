// The scan for central gateways through the core's real mDNS daemon, against
// a central gateway's "_miot-central._tcp" service that python3-zeroconf
// registers at the other end of a veth pair between two network namespaces
// the test makes (nothing can reach eth0). Needs root and /usr/bin/python3
// with zeroconf; skips without.

#include "integration/qarno-mijia/src/api/gateway_scan.hpp"
#include "qarno-common/src/json.hpp"
#include "qarno-core/src/mdns/core_mdns.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/run_sync.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace qarno::mijia::api::gateway {
namespace {

using namespace std::chrono_literals;

// Registers one central gateway whose profile is the hex bytes of argv[1],
// says so on standard output, and keeps it registered for a while.
constexpr const char* kCentralGateway = R"PY(
import base64, socket, sys, time
from zeroconf import ServiceInfo, Zeroconf
zc = Zeroconf(interfaces=["127.77.0.2"])
info = ServiceInfo("_miot-central._tcp.local.", "central1._miot-central._tcp.local.",
                   addresses=[socket.inet_aton("127.77.0.2")], port=8883, server="central1.local.",
                   properties={"profile": base64.b64encode(bytes.fromhex(sys.argv[1])).decode(), "ver": "2"})
zc.register_service(info)
print("registered", flush=True)
time.sleep(200)
zc.unregister_service(info)
zc.close()
)PY";

TEST(GatewayScanNetns, FindsAZeroconfCentralGatewayAndDecodesItsProfile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
  if (!qarno::testing::have_python_zeroconf()) GTEST_SKIP() << "/usr/bin/python3 has no zeroconf module";
  qarno::testing::VethNamespaces namespaces;
  std::string why;
  if (!namespaces.create("miscan", why)) GTEST_SKIP() << why;
  ASSERT_TRUE(namespaces.enter_ours());
  qarno::testing::TempDir dir;

  // did 256, group id 0807060504030201, role 5 (0x5A), suite_mqtt (0x02).
  const std::string profile = "ee" "0000000000000100" "0102030405060708" "eeeeee" "5a" "ee" "02" "ffff";
  qarno::testing::PythonPeer peer(namespaces.peers(), dir.path(), "central", kCentralGateway, {profile});
  ASSERT_TRUE(peer.started());
  ASSERT_EQ(peer.lines(1, 40s).size(), 1u) << peer.errors();

  // Started once the peer is registered: the daemon then learns of the
  // instance from its own question.
  auto mdns = core::mdns::CoreMdns::create();
  ASSERT_TRUE(mdns.has_value()) << mdns.error().to_string();

  auto found = qarno::testing::run_sync(scan_central_gateways(**mdns, 8s));
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  ASSERT_FALSE(found->empty());
  const qarno::common::OrderedJson entry = found->front();
  EXPECT_EQ(entry["profile"].dump(), R"({"did":"256","group_id":"0807060504030201","role":5,"suite_mqtt":true})");
  EXPECT_EQ(entry["fullname"], "central1._miot-central._tcp.local.");
  EXPECT_EQ(entry["host"], "central1.local.");
  EXPECT_EQ(entry["port"], 8883);
  EXPECT_EQ(entry["addresses"].dump(), R"(["127.77.0.2"])");
  EXPECT_EQ(entry["txt"]["ver"], "2");
  EXPECT_TRUE(entry["txt"].contains("profile"));
}

}  // namespace
}  // namespace qarno::mijia::api::gateway
