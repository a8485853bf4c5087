/*
 * Reads the bound port from log text and drives a ChildProcess of the hub. launch() builds the
 * program and arguments, optionally behind a launcher command, and settle() polls stderr, then
 * stdout, every 20 ms until the bound line appears, the child ends or the deadline passes. start()
 * and start_and_settle() combine the two. Each launch resets port_ and only settle() sets it, so
 * serving() always reflects the current run. stop() kills and reaps the child, and the destructor
 * calls it.
 */
#include "tests/support/hub_process.hpp"

#include <charconv>
#include <thread>

namespace qarno::testing {

std::optional<int> hub_bound_port(std::string_view log) {
  // rfind takes the last bound line in the log.
  const auto at = log.rfind(kHubBoundLine);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = log.substr(at + kHubBoundLine.size());
  // A line still being written may hold only part of the port.
  const auto newline = rest.find('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  rest = rest.substr(0, newline);
  // Taking the last colon skips the colons inside a bracketed IPv6 address: "[::1]:8123" yields
  // "8123".
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto digits = rest.substr(colon + 1);
  int port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // All digits must be consumed, so "80 x" fails. Port 0 and values above 65535 are rejected.
  if (ec != std::errc() || end != digits.data() + digits.size() || port <= 0 || port > 65535) return std::nullopt;
  return port;
}

std::string hub_config(std::string_view more) {
  return "[server]\nlisten = \"127.0.0.1:0\"\ndata_path = \"./data\"\n"
         "management_server_host = \"http://127.0.0.1:9\"\n" +
         std::string(more);
}

HubProcess::HubProcess(HubOptions options) : options_(std::move(options)) {}

HubProcess::~HubProcess() { stop(); }

void HubProcess::write_config(std::string_view text) { write_file(data() / "config.toml", text); }

void HubProcess::launch() {
  // Kills and reaps any previous child before the new one starts.
  stop();
  port_ = 0;
  const auto binary = options_.binary.empty() ? qarno_binary() : options_.binary;
  ProcessOptions p{binary, options_.args, dir_.path(), options_.env, options_.die_with_parent};
  // The launcher goes first, then the binary, then args. For example, launcher
  // {"ip","netns","exec","ns"}, binary /b and args {"-v"} give program "ip" with args
  // {"netns","exec","ns","/b","-v"}.
  if (!options_.launcher.empty()) {
    p.program = options_.launcher.front();
    p.args.assign(options_.launcher.begin() + 1, options_.launcher.end());
    p.args.push_back(binary.string());
    p.args.insert(p.args.end(), options_.args.begin(), options_.args.end());
  }
  child_ = std::make_unique<ChildProcess>(std::move(p));
}

HubProcess::Settled HubProcess::settle(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Read before asking whether it still runs: a hub that bound and then
    // failed still reports its port.
    if (auto port = hub_bound_port(stderr_text())) {
      port_ = *port;
      return Settled::Serving;
    }
    if (auto port = hub_bound_port(stdout_text())) {
      port_ = *port;
      return Settled::Serving;
    }
    // Checked only after both logs were read, so a port logged just before exit is still returned.
    if (!child_->running()) return Settled::Ended;
    if (std::chrono::steady_clock::now() >= deadline) return Settled::TimedOut;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string HubProcess::start(std::chrono::milliseconds limit) {
  launch();
  switch (settle(limit)) {
    case Settled::Serving:
      return {};
    case Settled::Ended:
      // -1 stands in for an exit status that could not be read.
      return "the hub ended (status " + std::to_string(exit_code().value_or(-1)) + ") before serving:\n" + output();
    case Settled::TimedOut:
      break;
  }
  // Reached only from TimedOut, which breaks out of the switch.
  return "the hub did not serve in time:\n" + output();
}

void HubProcess::start_and_settle(std::chrono::milliseconds limit) {
  launch();
  // The outcome is dropped; callers inspect serving() and exit_code() instead.
  settle(limit);
}

std::optional<int> HubProcess::exit_code() {
  if (!child_ || child_->running()) return std::nullopt;
  // The child is known to have ended, so a zero wait only collects its status.
  return child_->wait_for(std::chrono::milliseconds(0));
}

std::optional<int> HubProcess::wait_for_exit(std::chrono::milliseconds limit) {
  if (!child_) return std::nullopt;
  return child_->wait_for(limit);
}

void HubProcess::stop() {
  if (!child_) return;
  if (child_->running()) child_->kill_now();
  // Waits up to 10 s so the killed child is reaped before a relaunch or destruction.
  child_->wait_for(std::chrono::seconds(10));
}

bool HubProcess::wait_for_output(const std::string& needle, std::chrono::milliseconds limit) {
  // False when nothing was launched yet.
  return child_ && child_->wait_for_output(needle, limit);
}

std::string HubProcess::stdout_text() const { return child_ ? child_->stdout_text() : std::string(); }
std::string HubProcess::stderr_text() const { return child_ ? child_->stderr_text() : std::string(); }

}  // namespace qarno::testing
