// The hub stops while building its shared objects when the mDNS service cannot
// start: inside a namespace of its own with one multicast interface (one end
// of a veth pair whose other end stays in the namespace), another socket holds
// UDP port 5353 exclusively.

#include "tests/support/hub_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace qarno::testing {
namespace {

using namespace std::chrono_literals;

class MdnsFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    // Making a network namespace and entering it with ip netns exec need root; the skip leaves ns_
    // empty, so TearDown deletes nothing.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
    ns_ = "qarno-mdnsfail-" + std::to_string(::getpid());
    // The && chain stops at the first failing step; v0 gets an address and multicast so the
    // namespace has one multicast interface besides lo, and v1 is brought up so the veth link
    // itself can come up.
    const std::string setup = "ip netns add " + ns_ + " && ip -n " + ns_ + " link set lo up && ip -n " + ns_ +
                              " link add v0 type veth peer name v1 && ip -n " + ns_ + " addr add 10.77.0.1/24 dev v0 && ip -n " +
                              ns_ + " link set v1 up && ip -n " + ns_ + " link set v0 multicast on up";
    if (std::system(setup.c_str()) != 0) {
      // A failed chain may leave the namespace half made, so it is deleted quietly and ns_ is
      // cleared so TearDown does not delete it a second time.
      std::system(("ip netns del " + ns_ + " 2>/dev/null").c_str());
      ns_.clear();
      GTEST_SKIP() << "cannot make a network namespace with a veth pair";
    }
  }
  void TearDown() override {
    // The blocker is released before its namespace is deleted, the reverse of the order they were
    // made in.
    blocker_.reset();
    if (!ns_.empty()) std::system(("ip netns del " + ns_).c_str());
  }

  // Prefixes the command with ip netns exec so it runs inside the namespace, in the scratch
  // directory, with a PATH that also reaches /usr/sbin.
  std::unique_ptr<ChildProcess> in_namespace(std::vector<std::string> command) {
    std::vector<std::string> args = {"netns", "exec", ns_};
    args.insert(args.end(), command.begin(), command.end());
    return std::make_unique<ChildProcess>(
        ProcessOptions{"/usr/sbin/ip", args, dir_.path(), {{"PATH", "/usr/sbin:/usr/bin:/bin"}}});
  }

  std::string ns_;
  TempDir dir_;
  std::unique_ptr<ChildProcess> blocker_;
};

TEST_F(MdnsFailure, StopsConstructionWithTheMdnsError) {
  // The socket is bound without any reuse option, so the hub cannot share port 5353; it prints
  // only after bind succeeds and sleeps long enough to hold the port for the whole test.
  blocker_ = in_namespace({"/usr/bin/python3", "-c",
                           "import socket,time\n"
                           "s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                           "s.bind(('0.0.0.0', 5353))\n"
                           "print('bound', flush=True)\n"
                           "time.sleep(120)\n"});
  // The hub must start only after the port is held, or it could win the bind and serve.
  ASSERT_TRUE(blocker_->wait_for_output("bound", 30s)) << blocker_->stderr_text();

  // The hub runs through the same ip netns exec prefix, so it sees only the namespace's interfaces
  // and the held port.
  HubProcess hub({.launcher = {"/usr/sbin/ip", "netns", "exec", ns_}, .env = {{"PATH", "/usr/sbin:/usr/bin:/bin"}}});
  hub.write_config(hub_config());
  hub.start_and_settle();
  ASSERT_FALSE(hub.serving()) << hub.output();
  ASSERT_TRUE(hub.exit_code().has_value()) << "the hub kept running: " << hub.stderr_text();
  EXPECT_EQ(*hub.exit_code(), 1);
  EXPECT_NE(hub.stderr_text().find("QarnoServer::new failed: Mdns error: "), std::string::npos)
      << hub.stderr_text();
  // The missing listener line shows the hub stopped before it tried to bind its HTTP listener.
  EXPECT_EQ(hub.stderr_text().find("binding HTTP listener"), std::string::npos);
}

}  // namespace
}  // namespace qarno::testing
