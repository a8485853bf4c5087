// The accessory endpoints driven from outside, as a controller drives them:
// a C++ controller of our own (pair-setup and pair-verify from the
// controller's equations, then ChaCha20-Poly1305 session frames) against
// hap-bridge-host, a separate process serving loopback bridges whose
// devices are fakes that answer at once.
//
//   ip netns exec <ns> build/bin/hap-endpoints-bench build/bin/hap-bridge-host [seconds of load] [host threads]
//
// Prints markdown tables: GET /characteristics latency beside a bare TCP
// round trip of the same sizes, the host's CPU per GET (utime + stime from
// /proc, clock ticks, so totals over many requests), GET /accessories time
// and size for 1, 50 and 149 accessories, the latency from a device report
// to the EVENT received, requests/s with 8 controllers, and the host's RSS.

#include "integration/qarno-hap/tests/controller_socket.hpp"
#include "integration/qarno-hap/tests/test_util.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace test = qarno::hap::test;
using qarno::hap::Bytes;
using qarno::hap::ByteView;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Converts a steady_clock duration to fractional microseconds, so a 1500 ns gap gives 1.5 rather
// than a truncated integer.
double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Nanoseconds since steady_clock's epoch. Subtracting the host's "t_ns" stamp from this value
// gives a latency only when both come from the same monotonic clock.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// hap-bridge-host as a child process: JSON commands on its stdin, answers on
// its stdout.
class Host {
 public:
  // Starts the host process with two pipes. The host's stdin is read from `in`, and its stdout is
  // written into `out`. Throws if either pipe cannot be made.
  Host(const std::string& path, int threads) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    // The child rewires its stdin and stdout to the pipes, sets the log level and thread count
    // through the environment, and replaces itself with the host binary.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::setenv("HAP_HOST_LOG", "warn", 1);
      ::setenv("HAP_HOST_THREADS", std::to_string(threads).c_str(), 1);
      ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails. The child then exits at once with 127, so it never runs the
      // rest of the benchmark.
      std::_Exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent closes the child's pipe ends so that EOF can reach each side. It wraps its own
    // ends as stdio streams: commands go out through to_, and answers come in through from_.
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  // Asks the host to quit and closes its stdin so it also sees EOF. It then polls for up to 50 ×
  // 100 ms = 5 s before killing the child and reaping it.
  ~Host() {
    std::fputs("{\"cmd\":\"quit\"}\n", to_);
    std::fclose(to_);
    int status = 0;
    for (int i = 0; i < 50 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    std::fclose(from_);
  }

  // Sends one JSON command per line and reads back exactly one line as the answer, so commands and
  // answers must stay strictly paired.
  json call(const json& cmd) {
    std::fputs((cmd.dump() + "\n").c_str(), to_);
    // The stdio stream is buffered. Without this flush the command could sit in the buffer while
    // fgetc waits for an answer that never comes.
    std::fflush(to_);
    std::string line;
    for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) line += static_cast<char>(c);
    // If the host dies, fgetc returns EOF at once and the line may be empty, so json::parse throws
    // instead of returning.
    auto answer = json::parse(line);
    // An answer without "ok": true becomes an exception that carries both the command and the raw
    // line.
    if (!answer.value("ok", false)) throw std::runtime_error(cmd.dump() + ": " + line);
    return answer;
  }

  // utime + stime in milliseconds (clock ticks of 10 ms).
  double cpu_ms() const {
    // Reads the whole stat line and splits it after the last ')'. The process name in parentheses
    // may itself contain spaces or ')'.
    std::ifstream f(fmt::format("/proc/{}/stat", pid_));
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The +2 skips ") ", so fields[0] is the state field. utime and stime, fields 14 and 15 of
    // stat, then land at indices 11 and 12.
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::vector<std::string> fields;
    for (std::string w; rest >> w;) fields.push_back(w);
    // Ticks are converted to milliseconds with the system's tick rate. With 100 ticks/s, a total
    // of 37 ticks gives 370 ms.
    return (std::stod(fields[11]) + std::stod(fields[12])) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  // A line of /proc/<pid>/status ("VmRSS", "VmHWM") in KiB.
  long status_kib(const std::string& key) const {
    // Returns the number after the first line that starts with "key:". std::stol skips the leading
    // spaces and stops at " kB". Returns -1 when no such line exists.
    std::ifstream f(fmt::format("/proc/{}/status", pid_));
    for (std::string line; std::getline(f, line);)
      if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    return -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

int connect_loopback(int port) {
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
  // Each Controller owns one connection. A pair-setup or pair-verify failure throws, so later
  // calls can assume an established session.
  explicit Controller(int port) : socket_(port) {}

  void pair_setup(test::PairingClient& client, const std::string& pin) {
    if (!socket_.pair_setup(client, pin)) throw std::runtime_error("pair-setup failed");
  }
  void pair_verify(test::PairingClient& client, ByteView accessory_ltpk) {
    if (!socket_.pair_verify(client, accessory_ltpk)) throw std::runtime_error("pair-verify failed");
  }
  // The next whole message (reply or EVENT).
  test::Reply next() {
    // Waits up to 30 s for one whole message. A reply and an EVENT arrive through the same call,
    // so the caller must know which one comes next.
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
  // Binding to port 0 lets the kernel pick a free loopback port, which getsockname then reports.
  // The listener exists before the fork, so the parent's later connect is queued even if the child
  // has not reached accept yet.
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
    // The child serves a single connection. Each round reads exactly request_size bytes, then
    // sends reply_size bytes. It exits when the peer closes or recv fails.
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
  // Kills the echo child and reaps it.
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
// Takes the vector by value so sorting it leaves the caller's samples alone. It needs at least one
// sample. For 20000 samples, p50 is index 10000 and p99 is min(19999, 19800) = 19800.
Stats stats_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  Stats s;
  s.p50 = v[v.size() / 2];
  s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  for (double x : v) s.mean += x;
  s.mean /= static_cast<double>(v.size());
  return s;
}

// Aid 2 a virtual light (read without a device), then devices of every
// type in turn (or virtual accessories of every type, with `all_virtual`).
json accessories_of(int count, bool all_virtual = false) {
  // Entry 0 is always a virtual Lightbulb. For i ≥ 1 the type is kTypes[i % 7]. So count 149 gives
  // 1 virtual entry and 148 others, starting with Outlet at i = 1 and wrapping back to Lightbulb
  // at i = 7.
  static const char* kTypes[] = {"Lightbulb", "Outlet", "Fan", "WindowCovering", "AirPurifier", "AirConditioner",
                                 "TemperatureHumiditySensor"};
  json list = json::array({{{"virtual", "Lightbulb"}}});
  for (int i = 1; i < count; ++i) list.push_back({{all_virtual ? "virtual" : "device", kTypes[i % 7]}});
  return list;
}

// Holds the host's answer for one bridge, plus the pairing client that did pair-setup. That same
// client must do every later pair-verify against the bridge.
struct Bridge {
  json info;
  std::unique_ptr<test::PairingClient> admin;
  Bytes ltpk() const { return test::from_hex(info["public_key"].get<std::string>()); }
  int port() const { return info["port"].get<int>(); }
};

// Asks the host for a bridge and pairs once on a throwaway connection, which closes on return. The
// admin client keeps the resulting pairing.
Bridge new_bridge(Host& host, int accessories, bool all_virtual = false) {
  Bridge b{host.call({{"cmd", "new_bridge"}, {"accessories", accessories_of(accessories, all_virtual)}}),
           std::make_unique<test::PairingClient>()};
  Controller setup(b.port());
  setup.pair_setup(*b.admin, b.info["pin"].get<std::string>());
  return b;
}

// Opens a fresh connection and pair-verifies it with the bridge's admin client and its long-term
// public key. Any number of these may be opened.
std::unique_ptr<Controller> verified(const Bridge& b) {
  auto c = std::make_unique<Controller>(b.port());
  c->pair_verify(*b.admin, b.ltpk());
  return c;
}

void expect(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

}  // namespace

// The optional arguments go through atoi, so a non-number gives 0. A load time of 0 gives the
// sampling loop no pauses, and the load phase then ends almost at once.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <hap-bridge-host> [seconds of load] [host threads]\n", argv[0]);
    return 2;
  }
  const std::string host_path = argv[1];
  const int load_seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int host_threads = argc > 3 ? std::atoi(argv[3]) : 2;
  constexpr int kRequests = 20000;
  constexpr int kControllers = 8;

  try {
    Host host(host_path, host_threads);
    Bridge bridge = new_bridge(host, 149);
    // The idle RSS is read half a second after the first bridge has been paired.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long rss_idle = host.status_kib("VmRSS");

    // GET /characteristics of one characteristic: the virtual light's On
    // (stored value) and a device's On (one read command to its device).
    auto c = verified(bridge);
    const std::string get_state = "/characteristics?id=2.11";
    const std::string get_device = "/characteristics?id=3.11";
    const std::string request_text = "GET " + get_state + " HTTP/1.1\r\nHost: bridge\r\n\r\n";
    std::size_t reply_size = 0;
    // 500 untimed rounds of each GET come before the measurement. The last OK reply fixes
    // reply_size, which the echo comparison reuses.
    for (int i = 0; i < 500; ++i) {
      auto m = c->get(get_state);
      expect(m.status_line == "HTTP/1.1 200 OK", m.head);
      // The 4 bytes are the "\r\n\r\n" that ends the head, so reply_size approximates the reply's
      // plaintext length on the wire.
      reply_size = m.head.size() + 4 + m.body.size();
      c->get(get_device);
    }
    std::vector<double> state_lat, device_lat;
    const double cpu0 = host.cpu_ms();
    for (int i = 0; i < kRequests; ++i) {
      const auto t0 = Clock::now();
      c->get(get_state);
      state_lat.push_back(micros(Clock::now() - t0));
    }
    // The host CPU delta in milliseconds, times 1000 and divided by the request count, gives µs
    // per request. One 10 ms tick over 20000 requests is 0.5 µs, the resolution of this figure.
    const double cpu_state = (host.cpu_ms() - cpu0) * 1000.0 / kRequests;
    const double cpu1 = host.cpu_ms();
    for (int i = 0; i < kRequests; ++i) {
      const auto t0 = Clock::now();
      c->get(get_device);
      device_lat.push_back(micros(Clock::now() - t0));
    }
    const double cpu_device = (host.cpu_ms() - cpu1) * 1000.0 / kRequests;

    // The bare round trip: the same sizes on the wire (each frame adds 18
    // bytes), through an echo process.
    std::vector<double> bare_lat;
    {
      // Each size gets 18 bytes added: a 2-byte length and a 16-byte Poly1305 tag per frame. The
      // bare exchange then carries as many bytes as an encrypted one that fits in one frame.
      EchoServer echo(request_text.size() + 18, reply_size + 18);
      const int fd = connect_loopback(echo.port());
      const std::string out(request_text.size() + 18, 'q');
      std::string in(reply_size + 18, '\0');
      // The first 500 exchanges are warm-up. Only the next kRequests are recorded, so bare_lat
      // ends with as many samples as the GET runs.
      for (int i = 0; i < kRequests + 500; ++i) {
        const auto t0 = Clock::now();
        ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        std::size_t got = 0;
        while (got < in.size()) got += static_cast<std::size_t>(::recv(fd, in.data() + got, in.size() - got, 0));
        if (i >= 500) bare_lat.push_back(micros(Clock::now() - t0));
      }
      ::close(fd);
    }

    std::printf("Host: hap-bridge-host, %d core threads; one bridge of 149 accessories (1 virtual, 148 devices)\n\n",
                host_threads);
    std::printf("| exchange | requests | p50 | p99 | mean | host CPU per request |\n|---|---|---|---|---|---|\n");
    auto row = [](const char* what, const std::vector<double>& v, const std::string& cpu) {
      auto s = stats_of(v);
      std::printf("| %s | %zu | %.1f µs | %.1f µs | %.1f µs | %s |\n", what, v.size(), s.p50, s.p99, s.mean, cpu.c_str());
    };
    row("bare TCP round trip (echo process, same sizes)", bare_lat, "-");
    row("GET /characteristics, virtual (stored value)", state_lat, fmt::format("{:.1f} µs", cpu_state));
    row("GET /characteristics, device (read command answered at once)", device_lat, fmt::format("{:.1f} µs", cpu_device));

    // Event latency: a device reports, the EVENT arrives on a subscribed
    // connection. The host stamps the moment before it publishes.
    std::vector<double> event_lat;
    {
      auto sub = verified(bridge);
      // Subscribes this connection to events on aid 3's characteristic 11. Reports sent through
      // the host should then arrive here as EVENT messages.
      auto reply = sub->put(R"({"characteristics":[{"aid":3,"iid":11,"ev":true}]})");
      expect(reply.status_line == "HTTP/1.1 204 No Content", reply.head);
      // The report targets attribute 1 of the device listed third in the host's answer. That must
      // be the same device the subscription above names.
      const std::string attr = bridge.info["accessories"][2]["did"].get<std::string>() + ".attr.1";
      for (int i = 0; i < 2000; ++i) {
        // The value alternates between true and false, so each report is a change from the last.
        // The first 100 events are treated as warm-up and are not recorded.
        auto answer = host.call({{"cmd", "report"}, {"attr_id", attr}, {"value", i % 2 == 0}});
        auto ev = sub->next();
        const auto received = now_ns();
        expect(ev.status_line == "EVENT/1.0 200 OK", ev.head);
        if (i >= 100) event_lat.push_back(static_cast<double>(received - answer["t_ns"].get<std::int64_t>()) / 1000.0);
      }
    }
    std::printf("\n| path | events | p50 | p99 | mean |\n|---|---|---|---|---|\n");
    {
      auto s = stats_of(event_lat);
      std::printf("| device report -> EVENT received | %zu | %.1f µs | %.1f µs | %.1f µs |\n", event_lat.size(), s.p50,
                  s.p99, s.mean);
    }

    // 8 controllers, each on its own connection, closed loop.
    long rss_load = 0;
    // Each worker adds its own count once, when it stops. The main thread reads done only after
    // every join.
    std::atomic<long> done{0};
    {
      std::vector<std::unique_ptr<Controller>> controllers;
      for (int i = 0; i < kControllers; ++i) controllers.push_back(verified(bridge));
      std::atomic<bool> stop{false};
      std::vector<std::thread> threads;
      const double cpu_before = host.cpu_ms();
      const auto t0 = Clock::now();
      for (auto& controller : controllers) {
        // Each thread gets a raw pointer to its own Controller. The controllers vector lives until
        // the end of this block, after all threads are joined.
        threads.emplace_back([&, ctl = controller.get()] {
          long n = 0;
          while (!stop.load(std::memory_order_relaxed)) {
            ctl->get(get_state);
            ++n;
          }
          done += n;
        });
      }
      // Samples the host's RSS every 100 ms for load_seconds and keeps the highest value as the
      // peak.
      for (int s = 0; s < load_seconds * 10; ++s) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        rss_load = std::max(rss_load, host.status_kib("VmRSS"));
      }
      stop = true;
      for (auto& t : threads) t.join();
      // Elapsed time is taken after the joins. It therefore covers the last request each thread
      // had in flight when stop was set.
      const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      const double cpu = host.cpu_ms() - cpu_before;
      std::printf("\n| load | seconds | requests | requests/s | host CPU per request |\n|---|---|---|---|---|\n");
      std::printf("| %d controllers, GET /characteristics (virtual) | %.1f | %ld | %.0f | %.1f µs |\n", kControllers,
                  seconds, done.load(), static_cast<double>(done.load()) / seconds, cpu * 1000.0 / static_cast<double>(done.load()));
    }

    // Listings.
    std::printf("\n| GET /accessories | listings | body size | p50 | p99 | host CPU per listing |\n|---|---|---|---|---|---|\n");
    // 20 untimed listings fix the expected body size. The 300 timed ones must all match it, and
    // the latency is kept in milliseconds.
    auto listing_row = [&](const Bridge& b, const std::string& what) {
      auto l = verified(b);
      std::size_t size = 0;
      for (int i = 0; i < 20; ++i) size = l->get("/accessories").body.size();
      std::vector<double> lat;
      const double before = host.cpu_ms();
      const int n = 300;
      for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        auto m = l->get("/accessories");
        lat.push_back(micros(Clock::now() - t0) / 1000.0);
        expect(m.body.size() == size, "listing size changed");
      }
      // The CPU delta is already in milliseconds, so dividing by n gives ms per listing.
      const double cpu = (host.cpu_ms() - before) / n;
      auto s = stats_of(lat);
      std::printf("| %s | %d | %zu bytes | %.2f ms | %.2f ms | %.2f ms |\n", what.c_str(), n, size, s.p50, s.p99, cpu);
    };
    // These temporary Bridge objects go away after their row, but the host keeps serving the
    // bridges. That is why the final RSS row counts four bridges.
    listing_row(new_bridge(host, 1), "1 accessory (virtual)");
    listing_row(new_bridge(host, 50), "50 accessories (1 virtual, 49 devices)");
    listing_row(bridge, "149 accessories (1 virtual, 148 devices)");
    listing_row(new_bridge(host, 149, true), "149 virtual accessories (stored values, no device reads)");

    std::printf("\n| host RSS | KiB |\n|---|---|\n");
    std::printf("| idle, one bridge of 149 accessories | %ld |\n", rss_idle);
    std::printf("| peak under %d controllers (same bridge) | %ld |\n", kControllers, rss_load);
    std::printf("| end (four bridges: 149, 1, 50, 149 accessories) | %ld |\n", host.status_kib("VmRSS"));
  } catch (const std::exception& e) {
    // Host and EchoServer destructors have already run during unwinding, so their child processes
    // are stopped before this message prints.
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
