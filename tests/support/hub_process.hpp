#pragma once
// Test support: the hub as a child process. Starts build/bin/qarno (or
// another binary of ours built on the same server, such as the fixture hub)
// in a working directory with data/config.toml, waits until it has bound its
// HTTP listener and reads the port it bound from its log, so tests configure
// port 0 and never guess a free port. Stops it with SIGKILL, as the hub
// installs no signal handlers.

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::testing {

// The line the hub logs once its listener is bound, followed by "ip:port".
inline constexpr std::string_view kHubBoundLine = "HTTP listener bound to ";

// The port of the last "HTTP listener bound to <ip>:<port>" line of `log`
// (an IPv6 address in brackets), or none.
std::optional<int> hub_bound_port(std::string_view log);

// "[server]" with listen on 127.0.0.1 port 0, data in ./data and a
// management server where nothing listens (the start-up report fails at
// once), followed by `more` (further [server] keys, then other sections).
std::string hub_config(std::string_view more = {});

struct HubOptions {
  // The hub's executable; build/bin/qarno when empty.
  std::filesystem::path binary;
  std::vector<std::string> args;
  // Run the hub through this command (e.g. {"/usr/sbin/ip", "netns", "exec",
  // "ns"}); the executable and `args` follow it.
  std::vector<std::string> launcher;
  // The whole environment of the hub, but for the sanitizer settings of a
  // sanitizer run, which ChildProcess adds.
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}};
  // Kill the hub when the starting thread ends (so also when the test
  // process dies); start it from the test's own thread then.
  bool die_with_parent = false;
};

class HubProcess {
 public:
  // The hub's working directory is a fresh temporary directory that lives
  // as long as this object.
  explicit HubProcess(HubOptions options = {});
  ~HubProcess();
  HubProcess(const HubProcess&) = delete;
  HubProcess& operator=(const HubProcess&) = delete;

  HubOptions& options() { return options_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path data() const { return dir_.path() / "data"; }
  // Replaces data/config.toml.
  void write_config(std::string_view text);

  // Starts the hub (a running one is killed first) and waits until it
  // serves; empty when it does, else why not with its output.
  std::string start(std::chrono::milliseconds limit = std::chrono::seconds(60));

  // Starts the hub and waits until it serves or ends; exactly one of
  // serving() and exit_code() holds afterwards unless time ran out.
  void start_and_settle(std::chrono::milliseconds limit = std::chrono::seconds(60));

  // True once the hub logged the address it bound.
  bool serving() const { return port_ != 0; }
  // The HTTP port the hub bound (0 before it serves).
  int port() const { return port_; }
  // The exit status once the hub has ended (128 + signal when killed).
  std::optional<int> exit_code();
  // Waits for the hub to end by itself.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
  // Kills the hub and waits for it to end.
  void stop();

  bool wait_for_output(const std::string& needle, std::chrono::milliseconds limit);
  std::string stdout_text() const;
  std::string stderr_text() const;
  // Both streams, stdout first.
  std::string output() const { return stdout_text() + stderr_text(); }
  int pid() const { return child_ ? child_->pid() : -1; }
  ChildProcess* child() { return child_.get(); }

 private:
  void launch();
  enum class Settled { Serving, Ended, TimedOut };
  Settled settle(std::chrono::milliseconds limit);

  HubOptions options_;
  TempDir dir_;
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

}  // namespace qarno::testing
