/*
 * Builds Linux network namespaces for tests by running ip, sysctl and tc through the shell, and
 * moves the calling thread into one with setns. VethNamespaces makes two namespaces joined by a
 * veth pair, each with a multicast route on its end; PrivateNetns makes one with only loopback and
 * can blackhole a port. Both keep a handle of the namespace the thread left, so their destructors
 * switch back before deleting what they created. PythonPeer runs a script inside a namespace under
 * timeout(1), its output going to files the test polls.
 */
#include "tests/support/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

// Passed to posix_spawnp, so the peer inherits the test's environment.
extern char** environ;

namespace qarno::testing {

// True only when the shell exits with 0; all output is discarded.
bool run_quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

bool have_python_zeroconf() { return run_quietly("/usr/bin/python3 -c 'import zeroconf'"); }

const char* const kZeroconfHapBrowser = R"PY(
import json, queue, sys, time
from zeroconf import IPVersion, ServiceBrowser, Zeroconf
zc = Zeroconf(interfaces=["127.77.0.2"])
events = queue.Queue()
def handler(zeroconf, service_type, name, state_change):
    events.put((state_change.name, name))
browser = ServiceBrowser(zc, "_hap._tcp.local.", handlers=[handler])
key = sys.argv[1]
wanted = sys.argv[2:]
deadline = time.time() + 200
while wanted and time.time() < deadline:
    try:
        state, name = events.get(timeout=0.5)
    except queue.Empty:
        continue
    info = zc.get_service_info("_hap._tcp.local.", name, timeout=3000)
    if info is None:
        continue
    props = {k.decode(): (None if v is None else v.decode()) for k, v in info.properties.items()}
    if props.get(key) != wanted[0]:
        continue
    print(json.dumps({"state": state, "type": info.type, "name": info.name, "port": info.port,
                      "server": info.server, "v4": info.parsed_addresses(IPVersion.V4Only),
                      "properties": props}), flush=True)
    wanted.pop(0)
browser.cancel()
zc.close()
)PY";

bool VethNamespaces::create(const std::string& tag, std::string& why) {
  // The process id in the names keeps concurrent test processes apart: tag "x" in process 4242
  // gives "qx-4242-a" and "qx-4242-b".
  ns_a_ = "q" + tag + "-" + std::to_string(::getpid()) + "-a";
  ns_b_ = "q" + tag + "-" + std::to_string(::getpid()) + "-b";
  const std::vector<std::string> steps = {
      "ip netns add " + ns_a_,
      "ip netns add " + ns_b_,
      "ip -n " + ns_a_ + " link set lo up",
      "ip -n " + ns_b_ + " link set lo up",
      "ip -n " + ns_a_ + " link add va type veth peer name vb netns " + ns_b_,
      "ip netns exec " + ns_a_ + " sysctl -qw net.ipv4.conf.all.route_localnet=1 net.ipv4.conf.va.route_localnet=1",
      "ip netns exec " + ns_b_ + " sysctl -qw net.ipv4.conf.all.route_localnet=1 net.ipv4.conf.vb.route_localnet=1",
      "ip -n " + ns_a_ + " addr add " + kOurVethAddress + "/24 dev va",
      "ip -n " + ns_b_ + " addr add " + kPeerVethAddress + "/24 dev vb",
      "ip -n " + ns_a_ + " link set va up",
      "ip -n " + ns_b_ + " link set vb up",
      "ip -n " + ns_a_ + " route replace 224.0.0.0/4 dev va",
      "ip -n " + ns_b_ + " route replace 224.0.0.0/4 dev vb",
  };
  for (const auto& step : steps) {
    // Stops at the first failing step; the names are already set, so the destructor deletes
    // whatever was made.
    if (!run_quietly(step)) {
      why = "cannot build the test namespaces (" + step + ")";
      return false;
    }
  }
  return true;
}

namespace {

// Moves the calling thread into the named namespace; `home` gets a handle of
// the namespace it left (or -1).
bool enter_namespace(const std::string& name, int& home) {
  // thread-self because setns changes only the calling thread's namespace; the home handle is
  // opened before switching so the destructors can switch back.
  home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  // On failure `home` may stay open; the destructors close it, as home_ns_ is then not negative.
  if (home < 0 || target < 0) {
    if (target >= 0) ::close(target);
    return false;
  }
  const bool ok = ::setns(target, CLONE_NEWNET) == 0;
  ::close(target);
  return ok;
}

}  // namespace

bool VethNamespaces::enter_ours() {
  // entered_ decides whether the destructor switches the thread back.
  entered_ = enter_namespace(ns_a_, home_ns_);
  return entered_;
}

bool PrivateNetns::create_and_enter(const std::string& tag, std::string& why) {
  name_ = "q" + tag + "-" + std::to_string(::getpid());
  // A new namespace's loopback starts down.
  for (const auto& step : {"ip netns add " + name_, "ip -n " + name_ + " link set lo up"}) {
    if (!run_quietly(step)) {
      why = "cannot build the test namespace (" + step + ")";
      return false;
    }
  }
  entered_ = enter_namespace(name_, home_ns_);
  if (!entered_) why = "cannot enter the test namespace " + name_;
  return entered_;
}

bool PrivateNetns::drop_port(int port, std::string& why) {
  const auto run = [&](const std::string& step) {
    if (run_quietly(step)) return true;
    why = "cannot drop the packets of port " + std::to_string(port) + " (" + step + ")";
    return false;
  };
  // Packets are redirected to a device that is down, which drops them: a
  // kernel without the drop action or netem still has the redirect.
  if (!dropping_) {
    // Done once: dropping_ keeps later calls from adding the clsact qdisc again, which would fail.
    // qsink is never set up, so it drops what is redirected to it.
    if (!run("ip -n " + name_ + " link add qsink type veth peer name qsink-peer") ||
        !run("tc -n " + name_ + " qdisc add dev lo clsact"))
      return false;
    dropping_ = true;
  }
  // One filter on the source port and one on the destination port, so both directions over lo are
  // caught; mask 0xffff matches the exact port, and drop_port(1883) adds two filters.
  for (const char* side : {"sport", "dport"}) {
    if (!run("tc -n " + name_ + " filter add dev lo ingress protocol ip prio 1 u32 match ip " + side + " " +
             std::to_string(port) + " 0xffff action mirred egress redirect dev qsink"))
      return false;
  }
  return true;
}

PrivateNetns::~PrivateNetns() {
  // Back to the home namespace before the namespace is deleted; the result is ignored.
  if (entered_) (void)::setns(home_ns_, CLONE_NEWNET);
  if (home_ns_ >= 0) ::close(home_ns_);
  if (!name_.empty()) run_quietly("ip netns del " + name_);
}

VethNamespaces::~VethNamespaces() {
  if (entered_) (void)::setns(home_ns_, CLONE_NEWNET);
  if (home_ns_ >= 0) ::close(home_ns_);
  if (!ns_a_.empty()) run_quietly("ip netns del " + ns_a_);
  if (!ns_b_.empty()) run_quietly("ip netns del " + ns_b_);
}

PythonPeer::PythonPeer(const std::string& ns, const std::filesystem::path& dir, const std::string& name,
                       const char* script, const std::vector<std::string>& args)
    : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
  const std::filesystem::path script_path = dir / (name + ".py");
  std::ofstream(script_path) << script;
  // timeout(1) ends the peer after 240 s; ip netns exec runs python inside `ns`.
  std::vector<std::string> argv = {"/usr/bin/timeout", "240", "ip", "netns", "exec", ns, "/usr/bin/python3",
                                   script_path.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  // The pointers point into argv's strings, which outlive posix_spawnp.
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output and error go to the .out and .err files, truncated so nothing from an earlier
  // run remains.
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // pid_ is -1 on failure, so the destructor neither signals nor waits.
  if (posix_spawnp(&pid_, raw[0], &actions, nullptr, raw.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

PythonPeer::~PythonPeer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);  // timeout(1) passes it on to the peer
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::vector<std::string> PythonPeer::lines(std::size_t n, std::chrono::seconds limit) const {
  // Rereads the whole file every 50 ms; the result has at least n lines, or whatever was there at
  // the deadline, which may be fewer.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> out;
  while (std::chrono::steady_clock::now() < deadline) {
    out.clear();
    std::ifstream in(out_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    if (out.size() >= n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return out;
}

std::string PythonPeer::errors() const {
  // The whole stderr file; an empty string when it cannot be opened.
  std::ifstream in(err_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace qarno::testing
