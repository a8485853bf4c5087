// The real daemon against python3-zeroconf, across a veth pair between two
// network namespaces that the test makes: ours ("a", 127.77.0.1 on va) and
// the peer's ("b", 127.77.0.2 on vb). The test thread moves into "a" before
// the daemon starts, so its sockets and thread live there and nothing can
// reach eth0. Needs root and /usr/bin/python3 with zeroconf; skips without.

#include "qarno-core/src/mdns/core_mdns.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace qarno::core::mdns {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Peer = qarno::testing::PythonPeer;

constexpr const char* kRegisterPeer = R"PY(
import socket, time
from zeroconf import ServiceInfo, Zeroconf
zc = Zeroconf(interfaces=["127.77.0.2"])
info = ServiceInfo("_qarno-test._tcp.local.", "Peer Gateway._qarno-test._tcp.local.",
                   addresses=[socket.inet_aton("127.77.0.2")], port=4321,
                   properties={"profile": "AAECAwQ=", "flag": None, "k": "v"}, server="peer-gw.local.")
zc.register_service(info)
print("registered", flush=True)
time.sleep(200)
)PY";

class DaemonInNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    if (!qarno::testing::have_python_zeroconf()) GTEST_SKIP() << "/usr/bin/python3 has no zeroconf module";
    std::string why;
    if (!namespaces_.create("mdns", why)) GTEST_SKIP() << why;
    ns_b_ = namespaces_.peers();
    ASSERT_TRUE(namespaces_.enter_ours());
    // Only lo and va may be seen from here: nothing can leave by eth0.
    auto interfaces = list_interfaces();
    ASSERT_TRUE(interfaces.has_value());
    for (const auto& i : *interfaces) ASSERT_TRUE(i.name == "lo" || i.name == "va") << i.name;
  }

  qarno::testing::VethNamespaces namespaces_;
  std::string ns_b_;
  qarno::testing::TempDir dir_;  // the peers' scripts and output
};

std::map<std::string, std::string> hap_txt(const std::string& config_number, const std::string& status_flag) {
  return {{"c#", config_number}, {"ff", "0"}, {"id", "AA:BB:CC:DD:EE:FF"}, {"md", "Qarno Bridge"}, {"pv", "1.1"},
          {"s#", "1"},           {"sf", status_flag}, {"ci", "2"},          {"sh", "q0sBzA=="}};
}

nlohmann::json as_json(const std::map<std::string, std::string>& txt) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : txt) out[k] = v;
  return out;
}

TEST_F(DaemonInNamespaces, ZeroconfPeerSeesRegistrationAndItsUpdate) {
  auto mdns = CoreMdns::create();
  ASSERT_TRUE(mdns.has_value()) << mdns.error().to_string();
  auto& registration = (*mdns)->registration();
  ASSERT_TRUE(registration.register_service("_hap._tcp.local.", "Qarno Bridge", "qarno-test.local.", 51826,
                                            hap_txt("1", "1")));

  Peer peer(ns_b_, dir_.path(), "browse", qarno::testing::kZeroconfHapBrowser, {"c#", "1", "2"});
  ASSERT_TRUE(peer.started());
  auto lines = peer.lines(1, 40s);
  ASSERT_GE(lines.size(), 1u) << peer.errors();
  auto first = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(first["type"], "_hap._tcp.local.");
  EXPECT_EQ(first["name"], "Qarno Bridge._hap._tcp.local.");
  EXPECT_EQ(first["port"], 51826);
  EXPECT_EQ(first["server"], "qarno-test.local.");
  EXPECT_EQ(first["v4"], nlohmann::json::array({"127.77.0.1"}));
  EXPECT_EQ(first["properties"], as_json(hap_txt("1", "1")));

  // A paired bridge re-registers the same instance with new numbers; a
  // browsing controller must learn them without asking anew.
  ASSERT_TRUE(registration.register_service("_hap._tcp.local.", "Qarno Bridge", "qarno-test.local.", 51826,
                                            hap_txt("2", "0")));
  lines = peer.lines(2, 40s);
  ASSERT_GE(lines.size(), 2u) << peer.errors();
  auto second = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(second["name"], "Qarno Bridge._hap._tcp.local.");
  EXPECT_EQ(second["properties"], as_json(hap_txt("2", "0")));
}

// Polls a receiver until `want` accepts an event or `limit` passes.
template <class T, class Pred>
std::optional<T> wait_for(EventReceiver<T>& receiver, Pred want, std::chrono::seconds limit) {
  std::optional<T> found;
  qarno::testing::eventually(
      [&] {
        for (;;) {
          auto event = receiver.try_recv();
          if (!event) return event.error() == RecvError::Closed;
          if (want(*event)) {
            found = *event;
            return true;
          }
        }
      },
      limit);
  return found;
}

TEST_F(DaemonInNamespaces, BrowserAndResolverFindAZeroconfService) {
  Peer peer(ns_b_, dir_.path(), "register", kRegisterPeer, {});
  ASSERT_TRUE(peer.started());
  ASSERT_EQ(peer.lines(1, 30s), std::vector<std::string>{"registered"}) << peer.errors();

  auto mdns = CoreMdns::create();
  ASSERT_TRUE(mdns.has_value()) << mdns.error().to_string();
  auto browse = (*mdns)->discoverer().browse("_qarno-test._tcp.local.");
  ASSERT_TRUE(browse.has_value());
  EXPECT_EQ(browse->try_recv(), ServiceEvent(ServiceSearchStarted{"_qarno-test._tcp.local."}));
  auto resolved = wait_for(
      *browse, [](const ServiceEvent& e) { return std::holds_alternative<ServiceResolved>(e); }, 30s);
  ASSERT_TRUE(resolved.has_value());
  const ResolvedService& service = std::get<ServiceResolved>(*resolved).service;
  EXPECT_EQ(service.service_type, "_qarno-test._tcp.local.");
  EXPECT_EQ(service.fullname, "Peer Gateway._qarno-test._tcp.local.");
  EXPECT_EQ(service.host, "peer-gw.local.");
  EXPECT_EQ(service.port, 4321);
  EXPECT_EQ(service.addresses, std::vector{boost::asio::ip::make_address("127.77.0.2")});
  EXPECT_EQ(service.txt_value("profile"), "AAECAwQ=");
  EXPECT_EQ(service.txt_value("K"), "v");
  EXPECT_EQ(service.txt.size(), 3u);

  // A later browse of the same type, after the first was dropped, starts
  // from what the daemon learnt and asks the network again.
  browse = tl::unexpected(CoreError::mdns("dropped"));
  // Time is the point: the daemon ends dropped browses on its sweep, once a
  // second, and shows it nowhere; the next browse must come after that.
  std::this_thread::sleep_for(1500ms);
  auto again = (*mdns)->discoverer().browse("_qarno-test._tcp.local.");
  ASSERT_TRUE(again.has_value());
  auto found_again = wait_for(
      *again, [](const ServiceEvent& e) { return std::holds_alternative<ServiceResolved>(e); }, 15s);
  ASSERT_TRUE(found_again.has_value());
  EXPECT_EQ(std::get<ServiceResolved>(*found_again).service, service);

  // The host of the service, as the Mi Home gateway connection resolves it:
  // awaited with a deadline on a caller's executor.
  auto host = (*mdns)->resolve_hostname("peer-gw.local", 5000);
  auto nobody = (*mdns)->resolve_hostname("nobody-here.local.", 800);
  ASSERT_TRUE(host.has_value());
  ASSERT_TRUE(nobody.has_value());
  std::vector<HostnameResolutionEvent> host_events, nobody_events;
  bool nobody_closed = false;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto e = co_await host->recv_for(10s);
          if (!e) break;
          host_events.push_back(*e);
          if (std::holds_alternative<HostnameAddressesFound>(*e)) break;
        }
        for (;;) {
          auto e = co_await nobody->recv_for(10s);
          if (!e) {
            nobody_closed = e.error() == RecvError::Closed;
            break;
          }
          nobody_events.push_back(*e);
        }
      },
      asio::detached);
  io.run();
  ASSERT_EQ(host_events.size(), 2u);
  EXPECT_EQ(host_events[0], HostnameResolutionEvent(HostnameSearchStarted{"peer-gw.local."}));
  EXPECT_EQ(host_events[1], HostnameResolutionEvent(HostnameAddressesFound{
                                "peer-gw.local.", {boost::asio::ip::make_address("127.77.0.2")}}));
  EXPECT_EQ(nobody_events, (std::vector<HostnameResolutionEvent>{HostnameSearchStarted{"nobody-here.local."},
                                                                 HostnameSearchTimeout{"nobody-here.local."}}));
  EXPECT_TRUE(nobody_closed);

  // Stopping the daemon ends what is still open.
  mdns->reset();
  EXPECT_TRUE(wait_for(
      *again, [](const ServiceEvent& e) { return e == ServiceEvent(ServiceSearchStopped{"_qarno-test._tcp.local."}); },
      5s));
  EXPECT_EQ(again->try_recv().error(), RecvError::Closed);
}

// A gateway that announced itself while the hub was already listening must
// still be found by a scan started afterwards: the daemon has the records
// in its cache and would otherwise list them as known answers, so the peer
// never answers again.
TEST_F(DaemonInNamespaces, BrowseFindsAServiceAnnouncedBeforeItStarted) {
  auto mdns = CoreMdns::create();
  ASSERT_TRUE(mdns.has_value()) << mdns.error().to_string();
  Peer peer(ns_b_, dir_.path(), "register", kRegisterPeer, {});
  ASSERT_TRUE(peer.started());
  ASSERT_EQ(peer.lines(1, 30s), std::vector<std::string>{"registered"}) << peer.errors();
  // Time is the point: zeroconf announces at once and again after a second,
  // and both announcements must be in the daemon's cache before the browse.
  std::this_thread::sleep_for(2500ms);

  auto browse = (*mdns)->discoverer().browse("_qarno-test._tcp.local.");
  ASSERT_TRUE(browse.has_value());
  auto resolved = wait_for(
      *browse, [](const ServiceEvent& e) { return std::holds_alternative<ServiceResolved>(e); }, 15s);
  ASSERT_TRUE(resolved.has_value());
  const ResolvedService& service = std::get<ServiceResolved>(*resolved).service;
  EXPECT_EQ(service.fullname, "Peer Gateway._qarno-test._tcp.local.");
  EXPECT_EQ(service.port, 4321);
  EXPECT_EQ(service.txt_value("profile"), "AAECAwQ=");
}

}  // namespace
}  // namespace qarno::core::mdns
