#pragma once
// Test support for talking to a real peer over multicast without anything
// leaving the machine: two network namespaces joined by a veth pair, ours
// ("a", 127.77.0.1 on va) and the peer's ("b", 127.77.0.2 on vb), both with
// 224.0.0.0/4 routed onto the pair; and a Python peer script run inside "b".
// Needs root; tests skip when the namespaces cannot be made.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace qarno::testing {

inline constexpr const char* kOurVethAddress = "127.77.0.1";
inline constexpr const char* kPeerVethAddress = "127.77.0.2";

// Runs a shell command quietly; true when it exited with status 0.
bool run_quietly(const std::string& command);

class VethNamespaces {
 public:
  VethNamespaces() = default;
  // Leaves "a" (when entered) and deletes both namespaces.
  ~VethNamespaces();
  VethNamespaces(const VethNamespaces&) = delete;
  VethNamespaces& operator=(const VethNamespaces&) = delete;

  // Makes both namespaces and the pair; on failure `why` names the step.
  bool create(const std::string& tag, std::string& why);
  // Moves the calling thread into "a": sockets and threads it creates from
  // now on live there. False when that fails.
  bool enter_ours();

  const std::string& ours() const { return ns_a_; }
  const std::string& peers() const { return ns_b_; }

 private:
  std::string ns_a_, ns_b_;
  int home_ns_ = -1;
  bool entered_ = false;
};

// A network namespace of the test's own with only loopback up, entered by the
// calling thread: sockets, threads and child processes it creates afterwards
// live there, so nothing they try (a DNS look-up of the hub included) can
// leave the machine. Needs root; tests skip when it cannot be made.
class PrivateNetns {
 public:
  PrivateNetns() = default;
  // Leaves the namespace (when entered) and deletes it.
  ~PrivateNetns();
  PrivateNetns(const PrivateNetns&) = delete;
  PrivateNetns& operator=(const PrivateNetns&) = delete;

  // Makes the namespace and moves the calling thread into it; on failure
  // `why` names the step.
  bool create_and_enter(const std::string& tag, std::string& why);

  // From now on every IPv4 packet from or to `port` on the namespace's
  // loopback is dropped where it arrives, as on a network path that died
  // without a word: senders see their packets leave and get no error, and
  // connections of other ports go on working. On failure `why` names the
  // step.
  bool drop_port(int port, std::string& why);

 private:
  std::string name_;
  bool dropping_ = false;  // the drop filters' set-up is in place
  int home_ns_ = -1;
  bool entered_ = false;
};

// `/usr/bin/python3 <script> <args...>` inside namespace `ns`, under
// timeout(1) of 240 s (it ends a hang only: the peer is stopped with the
// test), with standard output and error captured into `dir`.
class PythonPeer {
 public:
  PythonPeer(const std::string& ns, const std::filesystem::path& dir, const std::string& name, const char* script,
             const std::vector<std::string>& args);
  ~PythonPeer();  // stops the peer
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  bool started() const { return pid_ > 0; }
  // The first `n` lines of standard output, waiting up to `limit` for them.
  std::vector<std::string> lines(std::size_t n, std::chrono::seconds limit) const;
  std::string errors() const;

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
};

// True when /usr/bin/python3 can import zeroconf.
bool have_python_zeroconf();

// A python3-zeroconf browser of "_hap._tcp.local." on the peer's address.
// Arguments: a TXT key, then the values it waits for, in order. Each time an
// instance resolves with the key at the next wanted value it prints one JSON
// line: {"state", "type", "name", "port", "server", "v4", "properties"}.
extern const char* const kZeroconfHapBrowser;

}  // namespace qarno::testing
