#include "tests/support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace qarno::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSanitizerSettings[] = {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"};
// A runtime with log_path=<dir>/<prefix> writes its reports to
// <dir>/<prefix>.<pid>, and creates the file only for a report.
constexpr std::string_view kReportPrefix = "sanitizer-report";

// A sanitized child (the hub, a fixture hub) must run with the settings of
// the run, its suppressions among them; a child without a sanitizer runtime
// ignores them. Runs without these variables see no change.
void add_sanitizer_settings(std::map<std::string, std::string>& env, const fs::path& dir) {
  for (const char* name : kSanitizerSettings) {
    auto it = env.find(name);
    if (it == env.end()) {
      const char* inherited = std::getenv(name);
      if (inherited == nullptr || *inherited == '\0') continue;
      it = env.emplace(name, inherited).first;
    }
    // Every runtime reads the common flags (log_path among them) from each of
    // these variables it knows, the last one read winning, so each carries it.
    it->second += ":log_path=" + (dir / kReportPrefix).string();
  }
}

}  // namespace

ChildProcess::ChildProcess(ProcessOptions options) : program_(options.program.string()) {
  out_path_ = capture_dir_.path() / "stdout";
  err_path_ = capture_dir_.path() / "stderr";
  add_sanitizer_settings(options.env, capture_dir_.path());
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings{program_};
  arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    if (options.die_with_parent) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(program_.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (running()) kill_now();
  if (auto reports = sanitizer_reports(); !reports.empty())
    ADD_FAILURE() << program_ << " (pid " << pid_ << ") wrote a sanitizer report:\n" << reports;
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::kill_now() {
  if (status_) return;
  ::kill(pid_, SIGKILL);
  wait_for(std::chrono::seconds(10));
}

void ChildProcess::send_signal(int signal) {
  if (!status_) ::kill(pid_, signal);
}

bool ChildProcess::running() { return !wait_for(std::chrono::milliseconds(0)).has_value(); }

std::string ChildProcess::stdout_text() const { return read_file(out_path_); }
std::string ChildProcess::stderr_text() const { return read_file(err_path_); }

std::string ChildProcess::sanitizer_reports() const {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(capture_dir_.path(), ec))
    if (entry.path().filename().string().starts_with(kReportPrefix)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::string text;
  for (const auto& file : files) text += "--- " + file.filename().string() + "\n" + read_file(file);
  return text;
}

bool ChildProcess::wait_for_output(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (stderr_text().find(needle) != std::string::npos || stdout_text().find(needle) != std::string::npos)
      return true;
    if (!running()) return stderr_text().find(needle) != std::string::npos ||
                           stdout_text().find(needle) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

fs::path qarno_binary() {
  // Test executables and the hub share build/bin.
  char buf[4096];
  auto n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) throw std::runtime_error("cannot read /proc/self/exe");
  return fs::path(std::string(buf, static_cast<std::size_t>(n))).parent_path() / "qarno";
}

namespace {

bool bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // The hub's listeners set SO_REUSEADDR, so a port held only by TIME_WAIT is free for them.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Lowest port the kernel hands out for outgoing connections and bind(0).
int ephemeral_low() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768;
  int high = 60999;
  if (!(in >> low >> high)) return 32768;
  return low;
}

}  // namespace

// A port from the kernel's ephemeral range can be taken by any outgoing
// connection of a parallel test (or of the child itself) between this check
// and the child's bind, so ports come from below that range, at random so
// that tests running side by side rarely pick the same one.
int free_loopback_port() {
  static std::mutex mutex;
  static std::mt19937 rng(std::random_device{}());
  const int low = 10000;
  const int high = ephemeral_low() - 1;
  if (high - low >= 1000) {
    std::lock_guard lock(mutex);
    std::uniform_int_distribution<int> pick(low, high);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int port = pick(rng);
      if (bindable(port)) return port;
    }
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

std::size_t descriptors_on(const std::filesystem::path& file, int pid) {
  const auto wanted = std::filesystem::canonical(file);
  const std::string dir = pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == wanted && !ec) ++n;
  }
  return n;
}

}  // namespace qarno::testing
