#pragma once
// What the benchmarks that drive HomeKit bridges from outside share: a
// controller of our own (the tests' ControllerSocket: pair-setup and
// pair-verify from the controller's equations, then ChaCha20-Poly1305
// session frames), a TCP echo process for the bare round trip, the CPU time
// and memory of another process from /proc, and percentiles.

#include "integration/qarno-hap/tests/controller_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qarno::hap::bench {

namespace test = qarno::hap::test;
using qarno::hap::Bytes;
using qarno::hap::ByteView;
using Clock = std::chrono::steady_clock;

inline double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

inline std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

inline int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  return fd;
}

// A controller connection: plain until pair-verify, then session frames.
class Controller {
 public:
  explicit Controller(int port) : socket_(port) {}

  void pair_setup(test::PairingClient& client, const std::string& pin) {
    if (!socket_.pair_setup(client, pin)) throw std::runtime_error("pair-setup failed");
  }
  void pair_verify(test::PairingClient& client, ByteView accessory_ltpk) {
    if (!socket_.pair_verify(client, accessory_ltpk)) throw std::runtime_error("pair-verify failed");
  }
  // Sends a whole request without waiting for its reply.
  void send(std::string_view request) { socket_.send(request); }
  // The next whole message (reply or EVENT).
  test::Reply next() {
    auto m = socket_.read_reply(std::chrono::seconds(30));
    if (!m) throw std::runtime_error("no message within 30 s");
    return std::move(*m);
  }
  test::Reply get(const std::string& target) {
    socket_.send("GET " + target + " HTTP/1.1\r\nHost: bridge\r\n\r\n");
    return next();
  }
  test::Reply put(const std::string& body) {
    socket_.send("PUT /characteristics HTTP/1.1\r\nContent-Type: application/hap+json\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body);
    return next();
  }

 private:
  test::ControllerSocket socket_;
};

// A TCP echo of whole messages of the sizes a GET and its reply have, in a
// process of its own: the floor a request/response exchange on this
// loopback costs.
class EchoServer {
 public:
  EchoServer(std::size_t request_size, std::size_t reply_size) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::accept(listener, nullptr, nullptr);
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string in(request_size, '\0');
      const std::string out(reply_size, 'r');
      for (;;) {
        std::size_t got = 0;
        while (got < request_size) {
          auto n = ::recv(fd, in.data() + got, request_size - got, 0);
          if (n <= 0) std::_Exit(0);
          got += static_cast<std::size_t>(n);
        }
        ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      }
    }
    ::close(listener);
  }
  ~EchoServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

struct Stats {
  double p50 = 0, p99 = 0, mean = 0;
};
inline Stats stats_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  Stats s;
  s.p50 = v[v.size() / 2];
  s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  for (double x : v) s.mean += x;
  s.mean /= static_cast<double>(v.size());
  return s;
}

inline void expect(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// The CPU time and memory of another process, from /proc.
class ProcessProbe {
 public:
  explicit ProcessProbe(pid_t pid) : pid_(pid) {}

  // utime + stime in milliseconds (clock ticks of 10 ms).
  double cpu_ms() const {
    std::ifstream f(fmt::format("/proc/{}/stat", pid_));
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::vector<std::string> fields;
    for (std::string w; rest >> w;) fields.push_back(w);
    return (std::stod(fields[11]) + std::stod(fields[12])) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  // A line of /proc/<pid>/status ("VmRSS", "VmHWM") in KiB.
  long status_kib(const std::string& key) const {
    std::ifstream f(fmt::format("/proc/{}/status", pid_));
    for (std::string line; std::getline(f, line);)
      if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    return -1;
  }

 private:
  pid_t pid_;
};

// `count` round trips of `request_size` bytes out and `reply_size` back
// through an echo process (after 500 unmeasured ones), in microseconds: the
// floor a request/response exchange of those sizes costs on this loopback.
inline std::vector<double> bare_round_trips(std::size_t request_size, std::size_t reply_size, int count) {
  std::vector<double> out;
  EchoServer echo(request_size, reply_size);
  const int fd = connect_loopback(echo.port());
  const std::string sent(request_size, 'q');
  std::string in(reply_size, '\0');
  for (int i = 0; i < count + 500; ++i) {
    const auto t0 = Clock::now();
    ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
    std::size_t got = 0;
    while (got < in.size()) got += static_cast<std::size_t>(::recv(fd, in.data() + got, in.size() - got, 0));
    if (i >= 500) out.push_back(micros(Clock::now() - t0));
  }
  ::close(fd);
  return out;
}

// What a closed-loop load did: every controller sends its next GET as soon
// as the previous reply is in, each on a thread of its own.
struct LoadRun {
  double seconds = 0;
  long requests = 0;
  double cpu_ms = 0;     // of the measured process, over the whole run
  long peak_rss_kib = 0;  // sampled every 100 ms
};

inline LoadRun closed_loop_gets(const std::vector<std::unique_ptr<Controller>>& controllers, const std::string& target,
                                int seconds, const ProcessProbe& probe) {
  LoadRun run;
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::vector<std::thread> threads;
  const double cpu_before = probe.cpu_ms();
  const auto t0 = Clock::now();
  for (const auto& controller : controllers) {
    threads.emplace_back([&, ctl = controller.get()] {
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        ctl->get(target);
        ++n;
      }
      done += n;
    });
  }
  for (int s = 0; s < seconds * 10; ++s) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    run.peak_rss_kib = std::max(run.peak_rss_kib, probe.status_kib("VmRSS"));
  }
  stop = true;
  for (auto& t : threads) t.join();
  run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  run.cpu_ms = probe.cpu_ms() - cpu_before;
  run.requests = done.load();
  return run;
}

// `count` listings of one bridge on one connection (after 20 unmeasured
// ones), each checked to be as long as the first: latencies in
// milliseconds and the measured process's CPU per listing.
struct ListingRun {
  int count = 0;
  std::size_t body_size = 0;
  Stats ms;
  double cpu_ms_per_listing = 0;
};

inline ListingRun time_listings(Controller& controller, const ProcessProbe& probe, int count = 300) {
  ListingRun run;
  run.count = count;
  for (int i = 0; i < 20; ++i) run.body_size = controller.get("/accessories").body.size();
  std::vector<double> latencies;
  const double before = probe.cpu_ms();
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    auto m = controller.get("/accessories");
    latencies.push_back(micros(Clock::now() - t0) / 1000.0);
    expect(m.body.size() == run.body_size, "listing size changed");
  }
  run.cpu_ms_per_listing = (probe.cpu_ms() - before) / count;
  run.ms = stats_of(std::move(latencies));
  return run;
}

}  // namespace qarno::hap::bench
