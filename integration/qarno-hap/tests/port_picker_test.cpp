/*
 * Tests the port picker and the host probe under it. PortPicker hands bridges ports from 21064
 * upward, skipping stored ports, ports held by other bridges and ports the injected probe reports
 * busy. Each bridge id holds one reservation, which a new pick, a release or a failed pick drops.
 * pick_port_in_range searches a half-open range and never returns 0 or 65535. port_is_free_on_host
 * is checked against real IPv4 TCP, IPv4 UDP and IPv6 sockets on loopback.
 */
#include "integration/qarno-hap/src/integration/port_picker.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace qarno::hap::integration::port_picker {
namespace {

// A host whose busy ports are listed; records what was probed.
struct FakeHost {
  std::set<std::uint16_t> busy;
  std::vector<std::uint16_t> probed;
  // The closure captures this, so the FakeHost must outlive every picker given this probe.
  PortProbe probe() {
    return [this](std::uint16_t port) {
      probed.push_back(port);
      return !busy.contains(port);
    };
  }
};

TEST(PortPicker, BridgesGetConsecutivePortsFromTheFirstBridgePort) {
  FakeHost host;
  PortPicker picker(host.probe());
  // With nothing stored and nothing busy, each new bridge id takes the lowest port not yet
  // reserved, starting at 21064.
  EXPECT_EQ(picker.pick_for_bridge(1, {}), 21064);
  EXPECT_EQ(picker.pick_for_bridge(2, {}), 21065);
  EXPECT_EQ(picker.pick_for_bridge(3, {}), 21066);
}

TEST(PortPicker, StoredPortsAreSkippedEvenWhenFree) {
  FakeHost host;
  PortPicker picker(host.probe());
  // The list holds a 0 and a duplicate. Bridge 1 skips 21064 (stored) and gets 21065; bridge 2
  // skips 21064, then 21065 (held by bridge 1), then 21066 (stored), and gets 21067.
  const std::vector<std::uint16_t> stored = {21066, 0, 21064, 21064};
  EXPECT_EQ(picker.pick_for_bridge(1, stored), 21065);
  EXPECT_EQ(picker.pick_for_bridge(2, stored), 21067);
  // A stored port is never even probed.
  EXPECT_FALSE(std::count(host.probed.begin(), host.probed.end(), 21064));
  EXPECT_FALSE(std::count(host.probed.begin(), host.probed.end(), 21066));
}

TEST(PortPicker, BusyHostPortsAreSkipped) {
  FakeHost host;
  host.busy = {21064, 21065};
  PortPicker picker(host.probe());
  EXPECT_EQ(picker.pick_for_bridge(7, {}), 21066);
  // Probing goes upward and stops at the first port reported free.
  EXPECT_EQ(host.probed, (std::vector<std::uint16_t>{21064, 21065, 21066}));
}

TEST(PortPicker, PickingAgainDropsTheBridgesOwnReservationFirst) {
  FakeHost host;
  PortPicker picker(host.probe());
  EXPECT_EQ(picker.pick_for_bridge(1, {}), 21064);
  EXPECT_EQ(picker.pick_for_bridge(2, {}), 21065);
  // Bridge 1 gets 21064 again instead of 21066, so its old reservation is dropped before the
  // search and the lowest free port wins again.
  EXPECT_EQ(picker.pick_for_bridge(1, {}), 21064);
  EXPECT_EQ(picker.pick_for_bridge(2, {}), 21065);
}

TEST(PortPicker, ReleaseFreesThePortForAnotherBridge) {
  FakeHost host;
  PortPicker picker(host.probe());
  EXPECT_EQ(picker.pick_for_bridge(1, {}), 21064);
  EXPECT_EQ(picker.pick_for_bridge(2, {}), 21065);
  picker.release(1);
  picker.release(1);   // releasing twice is harmless
  picker.release(99);  // so is releasing what was never reserved
  // Bridge 3 takes 21064, which bridge 1 released; bridge 4 gets 21066 because bridge 2 still
  // holds 21065.
  EXPECT_EQ(picker.pick_for_bridge(3, {}), 21064);
  EXPECT_EQ(picker.pick_for_bridge(4, {}), 21066);
}

TEST(PortPicker, NoFreePortLeavesTheBridgeWithoutAReservation) {
  bool host_full = false;
  // The probe reads host_full at each call, so the test can fill and empty the host between picks.
  PortPicker picker([&](std::uint16_t) { return !host_full; });
  EXPECT_EQ(picker.pick_for_bridge(1, {}), 21064);
  host_full = true;
  // The failed pick also dropped bridge 1's earlier reservation, which is why bridge 2 can take
  // 21064 next.
  EXPECT_EQ(picker.pick_for_bridge(1, {}), std::nullopt);
  host_full = false;
  // Bridge 1's old port is no longer held.
  EXPECT_EQ(picker.pick_for_bridge(2, {}), 21064);
}

TEST(PortPicker, NeverHandsOut65535) {
  std::uint16_t highest = 0;
  PortPicker picker([&](std::uint16_t port) {
    highest = std::max(highest, port);
    // Only 65535 is reported free, so the pick can succeed only if 65535 is allowed.
    return port == 65535;
  });
  EXPECT_EQ(picker.pick_for_bridge(1, {}), std::nullopt);
  // 65534 is the highest port probed, so the search ends before 65535.
  EXPECT_EQ(highest, 65534);
}

TEST(PortPicker, ConcurrentPicksNeverShareAPort) {
  std::atomic<int> probes{0};
  PortPicker picker([&](std::uint16_t) {
    probes.fetch_add(1, std::memory_order_relaxed);
    return true;
  });
  // 8 threads × 25 picks = 200 bridge ids, made distinct by t * 1000 + i. Every probe answers
  // free, so the ports must be exactly 21064 to 21263.
  constexpr int kThreads = 8, kPerThread = 25;
  std::vector<std::vector<std::uint16_t>> got(kThreads);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto port = picker.pick_for_bridge(t * 1000 + i, {});
        if (port) got[t].push_back(*port);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::uint16_t> all;
  for (const auto& ports : got) all.insert(ports.begin(), ports.end());
  // A set of 200 entries means no port went to two bridges.
  EXPECT_EQ(all.size(), std::size_t{kThreads * kPerThread});
  EXPECT_EQ(*all.begin(), 21064);
  EXPECT_EQ(*all.rbegin(), 21064 + kThreads * kPerThread - 1);
}

TEST(PickPortInRange, Bounds) {
  FakeHost host;
  auto probe = host.probe();
  EXPECT_EQ(pick_port_in_range(100, 100, {}, probe), std::nullopt);
  // An empty range (100,100) and an inverted one (200,100) both give none without calling the
  // probe.
  EXPECT_EQ(pick_port_in_range(200, 100, {}, probe), std::nullopt);
  EXPECT_TRUE(host.probed.empty());
  // The end is exclusive.
  const std::vector<std::uint16_t> in_use = {100, 101};
  EXPECT_EQ(pick_port_in_range(100, 102, in_use, probe), std::nullopt);
  // With 100 and 101 in use, the range [100,102) has nothing left, while [100,103) yields 102.
  EXPECT_EQ(pick_port_in_range(100, 103, in_use, probe), 102);
  // Port 0 means "any port" to the system: it is never a result.
  EXPECT_EQ(pick_port_in_range(0, 3, {}, probe), 1);
}

// The real probe, against sockets bound on loopback.
class HostProbe : public ::testing::Test {
 protected:
  // Binds a socket of `type` to 127.0.0.1 on a port the system picks.
  // On a port below the kernel's ephemeral range: once the socket is closed,
  // a port handed out by bind(0) could be taken by any outgoing connection of
  // a parallel test before the probe looks at it again.
  static int bind_loopback(int type, std::uint16_t* port) {
    // Up to 20 attempts, since the suggested port can be taken by someone else before bind.
    for (int attempt = 0; attempt < 20; ++attempt) {
      const int fd = ::socket(AF_INET, type, 0);
      EXPECT_GE(fd, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(qarno::testing::free_loopback_port()));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        *port = ntohs(addr.sin_port);
        return fd;
      }
      ::close(fd);
    }
    ADD_FAILURE() << "no free loopback port";
    // A -1 result makes the caller's listen or close fail as well.
    return -1;
  }
};

TEST_F(HostProbe, TcpListenerOnLoopbackMakesThePortBusy) {
  std::uint16_t port = 0;
  const int fd = bind_loopback(SOCK_STREAM, &port);
  ASSERT_EQ(::listen(fd, 1), 0);
  // The port is busy while listening and becomes free again once the socket is closed.
  EXPECT_FALSE(port_is_free_on_host(port));
  ::close(fd);
  EXPECT_TRUE(port_is_free_on_host(port));
}

TEST_F(HostProbe, UdpSocketOnLoopbackMakesThePortBusy) {
  std::uint16_t port = 0;
  // A bound UDP socket counts as busy without any listen.
  const int fd = bind_loopback(SOCK_DGRAM, &port);
  EXPECT_FALSE(port_is_free_on_host(port));
  ::close(fd);
  EXPECT_TRUE(port_is_free_on_host(port));
}

TEST_F(HostProbe, Ipv6ListenerMakesThePortBusy) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) GTEST_SKIP() << "no IPv6 on this host";
  const int on = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  // sin6_port is left 0, so the system picks the port; getsockname below reads it back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    GTEST_SKIP() << "::1 is not configured";
  }
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port = ntohs(addr.sin6_port);
  EXPECT_FALSE(port_is_free_on_host(port));
  ::close(fd);
  EXPECT_TRUE(port_is_free_on_host(port));
}

// Port 0 is rejected outright, whatever is bound.
TEST_F(HostProbe, PortZeroIsNeverFree) { EXPECT_FALSE(port_is_free_on_host(0)); }

}  // namespace
}  // namespace qarno::hap::integration::port_picker
