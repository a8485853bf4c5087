/*
 * Tests CoreMdns, which is built from a recording daemon and an interface lister and passes
 * registration, browse and hostname resolution to that daemon. Registration takes the addresses
 * from the lister and filters and orders them. It writes them to a single log line and hands the
 * whole service description to the daemon. Descriptions with a bad type, instance, host or TXT
 * entry are refused as MdnsError before the daemon sees them. Refusals from the daemon come back
 * as MdnsError carrying the daemon's text. Browse and resolve return the receivers the daemon
 * created.
 */
#include "qarno-core/src/mdns/core_mdns.hpp"
#include "qarno-core/src/mdns/recording_daemon.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

namespace qarno::core::mdns {
namespace {

namespace ip = boost::asio::ip;

// Builds an interface that is up. Marking it loopback also clears its multicast flag, so every
// non-loopback entry counts as multicast-capable.
InterfaceAddress iface(std::string name, std::string address, bool loopback = false) {
  InterfaceAddress entry;
  entry.name = std::move(name);
  entry.is_up = true;
  entry.is_loopback = loopback;
  entry.is_multicast = !loopback;
  entry.address = ip::make_address(address);
  return entry;
}

// The returned lister ignores any state and answers the same list on every call.
InterfaceLister fixed(std::vector<InterfaceAddress> list) {
  return [list = std::move(list)]() -> tl::expected<std::vector<InterfaceAddress>, std::string> { return list; };
}

// A full TXT set for the registration cases. Its values are opaque to these tests and are only
// compared as given.
const std::map<std::string, std::string> kHapTxt = {
    {"c#", "2"}, {"ff", "0"}, {"id", "AA:BB:CC:DD:EE:FF"}, {"md", "Qarno"}, {"pv", "1.1"},
    {"s#", "1"}, {"sf", "1"}, {"ci", "2"},                  {"sh", "q0sBzA=="}};

struct AddressCase {
  const char* what;
  InterfaceLister lister;
  // The comma-joined address list that both the log line and the daemon's registration must match.
  std::string joined;
};

TEST(Registration, AnnouncedAddressesAndLogLine) {
  auto scoped = iface("eth1", "fe80::1");
  // The same fe80::1 as the eth0 entry, but with scope id 3, so the two differ only in scope.
  scoped.address = ip::address_v6(ip::make_address_v6("fe80::1").to_bytes(), 3);
  const std::vector<AddressCase> cases = {
      {"loopback only", fixed({iface("lo", "127.0.0.1", true), iface("lo", "::1", true)}), ""},
      {"a loopback interface is skipped whatever its address", fixed({iface("lo", "10.1.1.1", true)}), ""},
      {"same address on two interfaces", fixed({iface("eth0", "192.168.1.20"), iface("eth1", "192.168.1.20")}),
       "192.168.1.20"},
      {"IPv4 before IPv6 link-local", fixed({iface("eth0", "fe80::1"), iface("eth0", "192.168.1.20")}),
       "192.168.1.20,fe80::1"},
      {"link-local on two links differs only in scope", fixed({iface("eth0", "fe80::1"), scoped}), "fe80::1"},
      {"numeric order within each family",
       fixed({iface("a", "192.168.1.20"), iface("b", "fe80::2"), iface("c", "192.168.1.3"), iface("d", "2001:db8::1"),
              iface("e", "10.0.0.1"), iface("f", "169.254.7.7")}),
       "10.0.0.1,169.254.7.7,192.168.1.3,192.168.1.20,2001:db8::1,fe80::2"},
      {"unspecified and multicast dropped",
       fixed({iface("a", "0.0.0.0"), iface("b", "224.0.0.251"), iface("c", "239.255.255.250"), iface("d", "::"),
              iface("e", "ff02::fb"), iface("f", "10.0.0.2"), iface("g", "223.255.255.255")}),
       "10.0.0.2,223.255.255.255"},
      {"unreadable interface list",
       []() -> tl::expected<std::vector<InterfaceAddress>, std::string> { return tl::unexpected(std::string("EPERM")); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh capture for each case, so the count of exactly one log line holds per case.
    qarno::testing::LogCapture logs;
    auto daemon = std::make_shared<RecordingMdnsDaemon>();
    CoreMdns mdns(daemon, c.lister);
    ASSERT_TRUE(mdns.registration().register_service("_hap._tcp.local.", "Qarno Bridge", "qarno.local.", 51826,
                                                     kHapTxt));
    const auto lines = logs.records();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, "qarno_core::mdns::registration");
    EXPECT_EQ(lines[0].level, spdlog::level::info);
    // An empty address list still produces the line, ending right after the prefix.
    EXPECT_EQ(lines[0].text, "mdns注册ip: " + c.joined);
    const auto registered = daemon->registrations();
    ASSERT_EQ(registered.size(), 1u);
    std::string announced;
    // Joins the daemon's addresses in the same comma form as the log, so both are checked against
    // the same expected string.
    for (const auto& a : registered[0].addresses) announced += (announced.empty() ? "" : ",") + a.to_string();
    EXPECT_EQ(announced, c.joined);
  }
}

TEST(Registration, DescriptionReachesTheDaemonWhole) {
  auto daemon = std::make_shared<RecordingMdnsDaemon>();
  CoreMdns mdns(daemon, fixed({iface("eth0", "192.168.1.20")}));
  // The host is given without a trailing dot; the daemon receives it with one added.
  ASSERT_TRUE(mdns.registration().register_service("_hap._tcp.local.", "Qarno Bridge", "qarno.local", 51826, kHapTxt));
  auto changed = kHapTxt;
  changed["c#"] = "3";
  changed["sf"] = "0";
  ASSERT_TRUE(mdns.registration().register_service("_hap._tcp.local.", "Qarno Bridge", "qarno.local", 51826, changed));

  const auto registered = daemon->registrations();
  ASSERT_EQ(registered.size(), 2u);
  const ServiceInfo& first = registered[0];
  EXPECT_EQ(first.service_type, "_hap._tcp.local.");
  EXPECT_EQ(first.instance_name, "Qarno Bridge");
  // The full name is the instance name, a dot, and then the service type.
  EXPECT_EQ(first.fullname, "Qarno Bridge._hap._tcp.local.");
  EXPECT_EQ(first.host, "qarno.local.");
  EXPECT_EQ(first.port, 51826);
  EXPECT_EQ(first.properties, kHapTxt);
  // Same instance, new TXT: the daemon gets the whole new description.
  EXPECT_EQ(registered[1].fullname, first.fullname);
  EXPECT_EQ(registered[1].properties, changed);
  // The encoded TXT differs as well as the map, so it is rebuilt from the new properties and not
  // reused from the first registration.
  EXPECT_NE(registered[1].txt, first.txt);
}

struct RefusalCase {
  const char* what;
  std::string type, instance, host;
  std::map<std::string, std::string> txt;
};

// Each case must be refused before the daemon is called, so no registration is recorded. The error
// must have kind MdnsError, the "Mdns error: " prefix, and a non-empty payload.
TEST(Registration, RefusedDescriptionsAreMdnsErrors) {
  // Two worked sizes: the 64-byte instance name is one byte over the 63 limit, and "k", "=" and
  // 254 values make a TXT entry of 256 bytes, one over 255.
  const std::vector<RefusalCase> cases = {
      {"type without domain", "_hap._tcp", "Bridge", "qarno.local.", {}},
      {"type of another domain", "_hap._tcp.example.com.", "Bridge", "qarno.local.", {}},
      {"type without protocol label", "_hap.local.", "Bridge", "qarno.local.", {}},
      {"instance name with a dot", "_hap._tcp.local.", "Bridge 1.0", "qarno.local.", {}},
      {"empty instance name", "_hap._tcp.local.", "", "qarno.local.", {}},
      {"instance name over 63 bytes", "_hap._tcp.local.", std::string(64, 'b'), "qarno.local.", {}},
      {"host outside .local", "_hap._tcp.local.", "Bridge", "qarno.example.", {}},
      {"host with an empty label", "_hap._tcp.local.", "Bridge", "qarno..local.", {}},
      {"empty TXT key", "_hap._tcp.local.", "Bridge", "qarno.local.", {{"", "x"}}},
      {"TXT key with '='", "_hap._tcp.local.", "Bridge", "qarno.local.", {{"a=b", "x"}}},
      {"TXT entry over 255 bytes", "_hap._tcp.local.", "Bridge", "qarno.local.", {{"k", std::string(254, 'v')}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto daemon = std::make_shared<RecordingMdnsDaemon>();
    // An empty interface list, so the refusals here cannot depend on addresses.
    CoreMdns mdns(daemon, fixed({}));
    auto result = mdns.registration().register_service(c.type, c.instance, c.host, 1, c.txt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), CoreError::Kind::MdnsError);
    EXPECT_TRUE(result.error().to_string().starts_with("Mdns error: ")) << result.error().to_string();
    EXPECT_FALSE(result.error().payload().empty());
    EXPECT_TRUE(daemon->registrations().empty());
  }
}

TEST(CoreMdns, DaemonRefusalsAreMdnsErrorsWithTheDaemonsText) {
  auto daemon = std::make_shared<RecordingMdnsDaemon>();
  // From here on the daemon fails every call with this text, which must reach the caller unchanged
  // after the prefix.
  daemon->refuse_with("socket closed");
  CoreMdns mdns(daemon, fixed({}));
  auto registered = mdns.registration().register_service("_hap._tcp.local.", "Bridge", "qarno.local.", 1, {});
  auto browsed = mdns.discoverer().browse("_miot-central._tcp.local.");
  auto resolved = mdns.resolve_hostname("gw.local", 5000);
  ASSERT_FALSE(registered.has_value());
  ASSERT_FALSE(browsed.has_value());
  ASSERT_FALSE(resolved.has_value());
  for (const CoreError& e : {registered.error(), browsed.error(), resolved.error()}) {
    EXPECT_EQ(e.kind(), CoreError::Kind::MdnsError);
    EXPECT_EQ(e.to_string(), "Mdns error: socket closed");
  }
}

// Each receiver the daemon returns first yields a started event. Resolve passes its 5000 ms
// timeout to the daemon unchanged.
TEST(CoreMdns, BrowseAndResolveHandBackTheDaemonsReceivers) {
  auto daemon = std::make_shared<RecordingMdnsDaemon>();
  CoreMdns mdns(daemon, fixed({}));
  auto browsed = mdns.discoverer().browse("_miot-central._tcp.local.");
  ASSERT_TRUE(browsed.has_value());
  EXPECT_EQ(browsed->try_recv(), ServiceEvent(ServiceSearchStarted{"_miot-central._tcp.local."}));
  auto resolved = mdns.resolve_hostname("gw.local", 5000);
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->try_recv(), HostnameResolutionEvent(HostnameSearchStarted{"gw.local"}));
  ASSERT_EQ(daemon->resolutions().size(), 1u);
  EXPECT_EQ(daemon->resolutions()[0].timeout_ms, 5000u);
  // Sending on the sender the daemon recorded shows up on the receiver returned to the caller, so
  // the two are the same channel.
  daemon->resolutions()[0].sender.send(HostnameSearchTimeout{"gw.local"});
  EXPECT_EQ(resolved->try_recv(), HostnameResolutionEvent(HostnameSearchTimeout{"gw.local"}));
}

}  // namespace
}  // namespace qarno::core::mdns
