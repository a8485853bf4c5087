// The HomeKit road through the whole hub: build/bin/qarno runs bridges it
// started from its own store (put there by hap-hub-fixture, as the
// management API would), and a controller of our own drives them from
// outside through encrypted sessions, as hap-endpoints-bench drives
// hap-bridge-host.
//
//   ip netns exec <ns> build/bin/hap-hub-bench build/bin/qarno build/bin/hap-hub-fixture [seconds of load] [log level]
//
// Without a log level the hub logs as it does by default (info, one line per
// characteristic read among others); with one ("warn"), a logging.yaml in
// its working directory sets that level for its console log.
//
// Bridges: 149 accessories (a virtual light at HAP aid 2, then virtual
// accessories of the seven kinds in turn), 50 and 1. Without Mi Home
// devices in the process every accessory is virtual: reads give the core's
// stored values, writes change them, and a change reaches the other
// subscribed controllers as an EVENT. Prints markdown tables: GET
// /characteristics beside a bare TCP round trip, the hub's CPU per GET, a
// write by one controller to the EVENT at another, requests/s with 8
// controllers, GET /accessories for 1, 50 and 149 accessories, and the
// hub's RSS.

#include "integration/qarno-hap/bench/hap_bench_client.hpp"
#include "integration/qarno-hap/tests/test_util.hpp"

#include <fcntl.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qarno::hap::bench;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kKinds[] = {"Lightbulb", "Outlet", "Fan", "WindowCovering", "AirPurifier", "AirConditioner",
                                  "TemperatureHumiditySensor"};

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(int port) {
  try {
    ::close(connect_loopback(port));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void wait_accepting(int port, const char* what) {
  for (int i = 0; i < 3000; ++i) {
    if (accepts(port)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error(std::string(what) + " never accepted");
}

// The hub as a child process in its own working directory; its console log
// goes to hub.log there.
class Hub {
 public:
  Hub(const std::string& qarno, const fs::path& dir) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) std::_Exit(126);
      const int log = ::open("hub.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::clearenv();
      ::setenv("PATH", "/usr/bin:/bin", 1);
      ::execl(qarno.c_str(), qarno.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
  }
  ~Hub() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ProcessProbe probe() const { return ProcessProbe(pid_); }

 private:
  pid_t pid_ = -1;
};

// The fixture's arguments for `count` accessories: a light first, then the
// kinds in turn.
std::vector<std::string> accessories_of(int count) {
  std::vector<int> per_kind(7, 0);
  per_kind[0] = 1;
  for (int i = 1; i < count; ++i) ++per_kind[i % 7];
  std::vector<std::string> out;
  for (int k = 0; k < 7; ++k)
    if (per_kind[k] > 0) out.push_back(fmt::format("virtual:{}*{}", kKinds[k], per_kind[k]));
  return out;
}

json run_fixture(const std::string& fixture, const fs::path& data, int port, int accessories) {
  std::string command = fmt::format("'{}' '{}' {}", fixture, data.string(), port);
  for (const auto& a : accessories_of(accessories)) command += " " + a;
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) throw std::runtime_error("cannot run the fixture");
  std::string text;
  for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
  if (::pclose(out) != 0) throw std::runtime_error("the fixture failed: " + text);
  return json::parse(text);
}

struct Bridge {
  json info;
  std::unique_ptr<test::PairingClient> admin = std::make_unique<test::PairingClient>();
  qarno::hap::Bytes ltpk() const { return test::from_hex(info["public_key"].get<std::string>()); }
  int port() const { return info["port"].get<int>(); }
};

std::unique_ptr<Controller> verified(const Bridge& b) {
  auto c = std::make_unique<Controller>(b.port());
  c->pair_verify(*b.admin, b.ltpk());
  return c;
}

void print_row(const char* what, const std::vector<double>& v, const std::string& cpu) {
  auto s = stats_of(v);
  std::printf("| %s | %zu | %.1f µs | %.1f µs | %.1f µs | %s |\n", what, v.size(), s.p50, s.p99, s.mean, cpu.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <qarno> <hap-hub-fixture> [seconds of load] [log level]\n", argv[0]);
    return 2;
  }
  const std::string qarno = fs::absolute(argv[1]).string();
  const std::string fixture = fs::absolute(argv[2]).string();
  const int load_seconds = argc > 3 ? std::atoi(argv[3]) : 5;
  const std::string log_level = argc > 4 ? argv[4] : "";
  constexpr int kRequests = 20000;
  constexpr int kControllers = 8;

  char dir_template[] = "/tmp/qarno-hub-bench-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return 1;
  const fs::path dir = dir_template;
  try {
    const int http_port = free_port();
    fs::create_directories(dir / "data");
    {
      std::FILE* config = std::fopen((dir / "data" / "config.toml").c_str(), "w");
      std::fprintf(config,
                   "[server]\nlisten = \"127.0.0.1:%d\"\ndata_path = \"./data\"\n"
                   "management_server_host = \"http://127.0.0.1:9\"\n\n[hap]\nhost = \"127.0.0.1\"\n",
                   http_port);
      std::fclose(config);
    }
    if (!log_level.empty()) {
      std::FILE* logging = std::fopen((dir / "logging.yaml").c_str(), "w");
      std::fprintf(logging,
                   "appenders:\n  out:\n    kind: console\n    target: stdout\n    encoder:\n"
                   "      pattern: \"{d(%%Y-%%m-%%d %%H:%%M:%%S)} {M} {L} {h({l})} - {m}{n}\"\n"
                   "root:\n  level: %s\n  appenders: [out]\n",
                   log_level.c_str());
      std::fclose(logging);
    }
    {
      // The first start creates the store.
      Hub first(qarno, dir);
      wait_accepting(http_port, "the hub's HTTP listener");
    }
    Bridge big{run_fixture(fixture, dir / "data", free_port(), 149)};
    Bridge medium{run_fixture(fixture, dir / "data", free_port(), 50)};
    Bridge small{run_fixture(fixture, dir / "data", free_port(), 1)};

    Hub hub(qarno, dir);
    const auto probe = hub.probe();
    for (const Bridge* b : {&big, &medium, &small}) {
      wait_accepting(b->port(), "a bridge");
      Controller setup(b->port());
      setup.pair_setup(*b->admin, b->info["pin"].get<std::string>());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long rss_idle = probe.status_kib("VmRSS");

    // GET /characteristics of the light's On (the core's stored value).
    auto c = verified(big);
    const std::string get_on = "/characteristics?id=2.11";
    const std::string request_text = "GET " + get_on + " HTTP/1.1\r\nHost: bridge\r\n\r\n";
    std::size_t reply_size = 0;
    for (int i = 0; i < 500; ++i) {
      auto m = c->get(get_on);
      expect(m.status_line == "HTTP/1.1 200 OK", m.head);
      reply_size = m.head.size() + 4 + m.body.size();
    }
    std::vector<double> get_lat;
    const double cpu0 = probe.cpu_ms();
    for (int i = 0; i < kRequests; ++i) {
      const auto t0 = Clock::now();
      c->get(get_on);
      get_lat.push_back(micros(Clock::now() - t0));
    }
    const double cpu_get = (probe.cpu_ms() - cpu0) * 1000.0 / kRequests;
    // The same sizes on the wire (each frame adds 18 bytes).
    const auto bare_lat = bare_round_trips(request_text.size() + 18, reply_size + 18, kRequests);

    std::printf("Hub: build/bin/qarno (console log to a file, level %s); bridges of 149, 50 and 1 virtual "
                "accessories from its store\n\n",
                log_level.empty() ? "info (default)" : log_level.c_str());
    std::printf("| exchange | requests | p50 | p99 | mean | hub CPU per request |\n|---|---|---|---|---|---|\n");
    print_row("bare TCP round trip (echo process, same sizes)", bare_lat, "-");
    print_row("GET /characteristics (stored value)", get_lat, fmt::format("{:.1f} µs", cpu_get));

    // A write by one controller to the EVENT at another: the hub stores the
    // value and announces the change to the bridge's subscribers.
    std::vector<double> event_lat, put_lat;
    {
      auto writer = verified(big);
      auto sub = verified(big);
      auto reply = sub->put(R"({"characteristics":[{"aid":2,"iid":11,"ev":true}]})");
      expect(reply.status_line == "HTTP/1.1 204 No Content", reply.head);
      for (int i = 0; i < 2000; ++i) {
        const std::string body = fmt::format(R"({{"characteristics":[{{"aid":2,"iid":11,"value":{}}}]}})",
                                             i % 2 == 0 ? "true" : "false");
        const auto t0 = Clock::now();
        writer->send("PUT /characteristics HTTP/1.1\r\nContent-Type: application/hap+json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
        auto ev = sub->next();
        const auto t_event = Clock::now();
        auto put_reply = writer->next();
        const auto t_reply = Clock::now();
        expect(ev.status_line == "EVENT/1.0 200 OK", ev.head);
        expect(put_reply.status_line == "HTTP/1.1 204 No Content", put_reply.head);
        if (i >= 100) {
          event_lat.push_back(micros(t_event - t0));
          put_lat.push_back(micros(t_reply - t0));
        }
      }
    }
    std::printf("\n| path | events | p50 | p99 | mean |\n|---|---|---|---|---|\n");
    for (auto [what, v] : {std::pair{"PUT sent by one controller -> EVENT received by another", &event_lat},
                           std::pair{"PUT sent -> its 204 received (after the EVENT)", &put_lat}}) {
      auto s = stats_of(*v);
      std::printf("| %s | %zu | %.1f µs | %.1f µs | %.1f µs |\n", what, v->size(), s.p50, s.p99, s.mean);
    }

    // 8 controllers, each on its own connection, closed loop.
    long rss_load = 0;
    {
      std::vector<std::unique_ptr<Controller>> controllers;
      for (int i = 0; i < kControllers; ++i) controllers.push_back(verified(big));
      const auto load = closed_loop_gets(controllers, get_on, load_seconds, probe);
      rss_load = load.peak_rss_kib;
      std::printf("\n| load | seconds | requests | requests/s | hub CPU per request |\n|---|---|---|---|---|\n");
      std::printf("| %d controllers, GET /characteristics | %.1f | %ld | %.0f | %.1f µs |\n", kControllers, load.seconds,
                  load.requests, static_cast<double>(load.requests) / load.seconds,
                  load.cpu_ms * 1000.0 / static_cast<double>(load.requests));
    }

    std::printf("\n| GET /accessories | listings | body size | p50 | p99 | hub CPU per listing |\n|---|---|---|---|---|---|\n");
    for (auto [b, what] : {std::pair{&small, "1 accessory (+ the bridge's own)"},
                           std::pair{&medium, "50 accessories (+ the bridge's own)"},
                           std::pair{&big, "149 accessories (+ the bridge's own)"}}) {
      auto l = verified(*b);
      const auto r = time_listings(*l, probe);
      std::printf("| %s | %d | %zu bytes | %.2f ms | %.2f ms | %.2f ms |\n", what, r.count, r.body_size, r.ms.p50,
                  r.ms.p99, r.cpu_ms_per_listing);
    }

    std::printf("\n| hub RSS | KiB |\n|---|---|\n");
    std::printf("| idle, three bridges (149, 50, 1 accessories) | %ld |\n", rss_idle);
    std::printf("| peak under %d controllers | %ld |\n", kControllers, rss_load);
    std::printf("| end | %ld |\n", probe.status_kib("VmRSS"));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s (hub log: %s)\n", e.what(), (dir / "hub.log").c_str());
    return 1;
  }
  fs::remove_all(dir);
  return 0;
}
