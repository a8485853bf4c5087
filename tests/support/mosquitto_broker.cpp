/*
 * Runs a private mosquitto broker for tests. The constructor fills in free loopback ports, opens
 * its directory to the broker's user, lets `prepare` add files, writes mosquitto.conf and starts
 * the watchdog thread before the first start, so even a hang inside start is bounded by the hard
 * limit. start, stop and reload act on one ChildProcess whose stderr text is the broker log, which
 * log, wait_for_log and reload all read. The destructor wakes the watchdog, joins it and only then
 * kills the broker.
 */
#include "tests/support/mosquitto_broker.hpp"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace qarno::testing {

namespace fs = std::filesystem;

MosquittoBroker::MosquittoBroker(std::vector<MosquittoListener> listeners, Prepare prepare,
                                 std::chrono::seconds hard_limit)
    : listeners_(std::move(listeners)) {
  // Indexes of the listeners whose port was picked here; only these are moved to new ports on a
  // retry, as a port the test chose stays fixed.
  std::vector<std::size_t> picked;
  for (std::size_t i = 0; i < listeners_.size(); ++i) {
    if (listeners_[i].port != 0) continue;
    listeners_[i].port = free_loopback_port();
    picked.push_back(i);
  }
  // Mode 0755 on the directory and on conf.d, so the unprivileged user the broker drops to can
  // enter them and list their files.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  fs::create_directory(dir_ / "conf.d");
  fs::permissions(dir_ / "conf.d", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
  if (prepare) prepare(*this);
  write_config();
  watchdog_ = std::jthread([this, hard_limit](std::stop_token stop) { watchdog(stop, hard_limit); });
  // A port found free may be taken by another process (a test running
  // beside this one) before the broker binds it; the broker then ends, and
  // is started again on other ports.
  for (int attempt = 1;; ++attempt) {
    try {
      start();
      return;
    } catch (const std::runtime_error&) {
      // Rethrows on the third attempt, when no port was picked here, or when the failure was not a
      // bind clash. For example, attempt 1 fails with "Address already in use", the picked ports
      // are drawn again and the configuration rewritten, and a failure on attempt 3 is thrown.
      if (attempt == 3 || picked.empty() || log().find("Address already in use") == std::string::npos) throw;
    }
    for (auto i : picked) listeners_[i].port = free_loopback_port();
    write_config();
  }
}

MosquittoBroker::~MosquittoBroker() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  done_cv_.notify_all();
  watchdog_.join();
  stop();
}

void MosquittoBroker::watchdog(std::stop_token stop, std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  // The wait gives true once done_ is set, and wakes early on a stop request, which the jthread's
  // destructor makes when the constructor throws; either way nothing is killed.
  if (done_cv_.wait_for(lock, stop, limit, [this] { return done_; }) || stop.stop_requested()) return;
  // pid_ is atomic because start and stop write it on the test's thread; stop sets -1 so a broker
  // already stopped is not signalled.
  const int pid = pid_.load();
  if (pid > 0) ::kill(pid, SIGKILL);
  std::fprintf(stderr, "mosquitto broker: hard time limit of %lld s passed; broker killed, test aborted\n",
               static_cast<long long>(limit.count()));
  std::abort();
}

void MosquittoBroker::write_config() {
  std::ofstream conf(dir_ / "mosquitto.conf");
  conf << "per_listener_settings true\n"
          "persistence false\n"
          "log_dest stderr\n"
          "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
          "connection_messages true\n"
          "set_tcp_nodelay true\n"
          "log_timestamp false\n"
          "include_dir " << (dir_ / "conf.d").string() << "\n";
  for (const auto& l : listeners_) {
    conf << "\nlistener " << l.port << " 127.0.0.1\n";
    // `s` is a copy, so listeners_ keeps "{dir}" and the rewrite on a retry substitutes it again.
    // For example "cafile {dir}/ca.pem" becomes "cafile <dir()>/ca.pem"; 5 is the length of
    // "{dir}".
    for (auto s : l.settings) {
      for (auto at = s.find("{dir}"); at != std::string::npos; at = s.find("{dir}"))
        s.replace(at, 5, dir_.path().string());
      conf << s << "\n";
    }
  }
  conf.close();
  // Mode 0644, so the broker's user can read the configuration.
  make_readable(dir_ / "mosquitto.conf");
}

void MosquittoBroker::make_readable(const fs::path& path) const {
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
}

fs::path MosquittoBroker::put_file(const std::string& name, const std::string& content) const {
  const auto path = dir_ / name;
  write_file(path, content);
  make_readable(path);
  return path;
}

fs::path MosquittoBroker::copy_in(const fs::path& source, const std::string& name) const {
  return put_file(name, read_file(source));
}

void MosquittoBroker::start() {
  // Does nothing while the broker runs, so start after stop relaunches it with the same files and
  // ports.
  if (process_ && process_->running()) return;
  ProcessOptions options;
  options.program = "/usr/sbin/mosquitto";
  options.args = {"-c", (dir_ / "mosquitto.conf").string()};
  options.cwd = dir_.path();
  // The child gets only this PATH, not the test's environment.
  options.env = {{"PATH", "/usr/sbin:/usr/bin:/bin"}};
  options.die_with_parent = true;
  process_ = std::make_unique<ChildProcess>(std::move(options));
  pid_.store(process_->pid());
  // Serving once it says so, every listener open: that its ports accept is
  // not enough, as a port another process has taken accepts too while the
  // broker, which could not bind it, ends. Generous: a busy machine starts
  // it slowly; the bound only ends a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls the log every 10 ms; throws runtime_error with the log once the process has ended or 60
  // s have passed, which the constructor's retry loop catches.
  while (process_->stderr_text().find(" running\n") == std::string::npos) {
    if (!process_->running() || std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("mosquitto did not start: " + process_->stderr_text());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void MosquittoBroker::stop() {
  if (!process_) return;
  process_->kill_now();
  pid_.store(-1);
}

void MosquittoBroker::reload() {
  if (!process_) return;
  // Counts every "Reloading config" in the whole log, so reloads from earlier calls never satisfy
  // the wait; it waits for the count to rise above `before`.
  auto count = [this] {
    const std::string text = log();
    std::size_t n = 0;
    for (auto at = text.find("Reloading config"); at != std::string::npos; at = text.find("Reloading config", at + 1))
      ++n;
    return n;
  };
  const auto before = count();
  process_->send_signal(SIGHUP);
  // Returns once the broker says it has reloaded.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // After 30 s it returns even without the log line, and reports no error.
  while (count() == before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void MosquittoBroker::set_extra_settings(const std::vector<std::string>& settings) {
  const auto file = dir_ / "conf.d" / "extra.conf";
  // No settings deletes the file; conf.d stays named by include_dir, so the broker still finds the
  // directory on reload.
  if (settings.empty()) {
    fs::remove(file);
  } else {
    std::string text;
    for (const auto& s : settings) text += s + "\n";
    write_file(file, text);
    make_readable(file);
  }
  reload();
}

bool MosquittoBroker::running() { return process_ && process_->running(); }

std::string MosquittoBroker::log() const { return process_ ? process_->stderr_text() : std::string(); }

bool MosquittoBroker::wait_for_log(const std::string& needle, std::chrono::milliseconds timeout) {
  return process_ && process_->wait_for_output(needle, timeout);
}

// Writes the users as plain "user:password" lines and closes the file by leaving the scope;
// mosquitto_passwd -U then replaces the passwords with hashes in place. A non-zero exit throws,
// and the file is made 0644 afterwards.
void write_mosquitto_passwords(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& users) {
  {
    std::ofstream out(file, std::ios::trunc);
    for (const auto& [user, password] : users) out << user << ":" << password << "\n";
  }
  const std::string cmd = "mosquitto_passwd -U '" + file.string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("mosquitto_passwd failed");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
}

}  // namespace qarno::testing
