#pragma once
// Test support: Debian's mosquitto broker, started by the test on 127.0.0.1
// from a configuration written into a private directory, and stopped on
// every path (destruction, a hard time limit, the death of the test
// process).
//
//   MosquittoBroker broker({{.settings = {"allow_anonymous true"}}});
//   connect to 127.0.0.1:broker.port(0)

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qarno::testing {

struct MosquittoListener {
  int port = 0;  // 0: a free loopback port is picked
  // Settings of this listener, one line each, written after its
  // "listener <port> 127.0.0.1" line ("allow_anonymous true", "cafile ...");
  // "{dir}" stands for dir().
  std::vector<std::string> settings;
};

class MosquittoBroker {
 public:
  // Beyond the limits of the test runner and of the peer scripts (which end
  // a hung test first and the broker with it): this one ends a hang of a
  // test run by hand, never one that is slow but making progress.
  static constexpr std::chrono::seconds kHardLimit{600};

  // Writes the files the configuration names into dir().
  using Prepare = std::function<void(MosquittoBroker& broker)>;

  // Runs `prepare`, starts the broker and waits until every listener
  // accepts connections. Past `hard_limit` the broker is killed and the
  // test process aborted, so a hung test never leaves a broker behind.
  // Start it from the test's own thread.
  explicit MosquittoBroker(std::vector<MosquittoListener> listeners, Prepare prepare = {},
                           std::chrono::seconds hard_limit = kHardLimit);
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  int port(std::size_t listener = 0) const { return listeners_.at(listener).port; }
  // A directory the broker can read (for certificates, password and ACL
  // files); readable by the unprivileged user the broker drops to.
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Kills the broker and waits for its end; the ports stay reserved for
  // `start`.
  void stop();
  // Starts it again with the same configuration and ports.
  void start();
  // SIGHUP: the broker reloads its password and ACL files; returns once it
  // has logged the reload.
  void reload();
  // General settings (one a line) that the configuration includes from a
  // file of its own, written and reloaded at once; none: the file goes.
  // Only what the broker reads again on a reload takes effect (such as
  // "clientid_prefixes", which refuses every other client id).
  void set_extra_settings(const std::vector<std::string>& settings);
  bool running();

  // What the broker logged so far (this run).
  std::string log() const;
  bool wait_for_log(const std::string& needle, std::chrono::milliseconds timeout);

  // Makes `path` (a file in dir()) readable by the broker.
  void make_readable(const std::filesystem::path& path) const;
  // Writes `content` to dir()/name, readable by the broker; answers the path.
  std::filesystem::path put_file(const std::string& name, const std::string& content) const;
  // Copies `source` to dir()/name, readable by the broker.
  std::filesystem::path copy_in(const std::filesystem::path& source, const std::string& name) const;

 private:
  void write_config();
  void watchdog(std::stop_token stop, std::chrono::seconds limit);

  TempDir dir_;
  std::vector<MosquittoListener> listeners_;
  std::unique_ptr<ChildProcess> process_;
  std::atomic<int> pid_{-1};

  std::mutex mutex_;
  std::condition_variable_any done_cv_;
  bool done_ = false;  // guarded by mutex_
  // Joined on every path: a constructor that throws stops it on the way out.
  std::jthread watchdog_;
};

// A mosquitto password file with these users (hashed by mosquitto_passwd),
// readable by the broker.
void write_mosquitto_passwords(const std::filesystem::path& file,
                               const std::vector<std::pair<std::string, std::string>>& users);

}  // namespace qarno::testing
