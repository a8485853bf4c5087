#pragma once
// Test support: runs a program as a child process with its own working
// directory and environment, and captures what it writes. Under a sanitizer
// run (scripts/sanitize) the child gets the sanitizer settings too, and a
// report it writes fails the test.

#include "tests/support/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qarno::testing {

struct ProcessOptions {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  // The child's whole environment; PATH and HOME are not inherited unless
  // set here. The sanitizer settings (ASAN_OPTIONS, LSAN_OPTIONS,
  // UBSAN_OPTIONS, TSAN_OPTIONS) are: each one set in the test's environment
  // or here reaches the child with a log_path into the capture directory.
  std::map<std::string, std::string> env;
  // Killed when the thread that started it ends (so also when the test
  // process dies without cleaning up); start such a child from the test's
  // own thread.
  bool die_with_parent = false;
};

class ChildProcess {
 public:
  explicit ChildProcess(ProcessOptions options);
  // Kills the child when it still runs; a test failure when the child (or a
  // process it started) wrote a sanitizer report.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits for the child to end; the exit status, or none on time-out.
  // A child ended by a signal reports 128 + the signal number.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  void kill_now();
  bool running();
  // Sends `signal` to the child (SIGHUP to make a server reload, ...).
  void send_signal(int signal);
  int pid() const { return pid_; }

  // Everything the child wrote so far.
  std::string stdout_text() const;
  std::string stderr_text() const;

  // Waits until the child's stderr (or stdout) contains `needle`.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds timeout);

  // The sanitizer reports written so far, which go to files of their own
  // rather than to stderr; empty when there are none (always, in a run
  // without sanitizer settings).
  std::string sanitizer_reports() const;

 private:
  std::string program_;
  int pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  TempDir capture_dir_;
};

// The built hub, next to the test binaries in build/bin.
std::filesystem::path qarno_binary();

// A TCP port on 127.0.0.1 that was free a moment ago, from below the
// kernel's ephemeral range so no outgoing connection can take it meanwhile.
int free_loopback_port();

// How many descriptors process `pid` (0: this one) holds open on `file`.
std::size_t descriptors_on(const std::filesystem::path& file, int pid = 0);

}  // namespace qarno::testing
