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

#include "integration/qarno-hap/bench/hap_bench_client.hpp"
#include "integration/qarno-hap/tests/test_util.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qarno::hap::bench;
using nlohmann::json;

// hap-bridge-host as a child process: JSON commands on its stdin, answers on
// its stdout.
class Host {
 public:
  Host(const std::string& path, int threads) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::setenv("HAP_HOST_LOG", "warn", 1);
      ::setenv("HAP_HOST_THREADS", std::to_string(threads).c_str(), 1);
      ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~Host() {
    std::fputs("{\"cmd\":\"quit\"}\n", to_);
    std::fclose(to_);
    int status = 0;
    for (int i = 0; i < 50 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    std::fclose(from_);
  }

  json call(const json& cmd) {
    std::fputs((cmd.dump() + "\n").c_str(), to_);
    std::fflush(to_);
    std::string line;
    for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) line += static_cast<char>(c);
    auto answer = json::parse(line);
    if (!answer.value("ok", false)) throw std::runtime_error(cmd.dump() + ": " + line);
    return answer;
  }

  ProcessProbe probe() const { return ProcessProbe(pid_); }
  double cpu_ms() const { return ProcessProbe(pid_).cpu_ms(); }
  long status_kib(const std::string& key) const { return ProcessProbe(pid_).status_kib(key); }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// Aid 2 a virtual light (read without a device), then devices of every
// type in turn (or virtual accessories of every type, with `all_virtual`).
json accessories_of(int count, bool all_virtual = false) {
  static const char* kTypes[] = {"Lightbulb", "Outlet", "Fan", "WindowCovering", "AirPurifier", "AirConditioner",
                                 "TemperatureHumiditySensor"};
  json list = json::array({{{"virtual", "Lightbulb"}}});
  for (int i = 1; i < count; ++i) list.push_back({{all_virtual ? "virtual" : "device", kTypes[i % 7]}});
  return list;
}

struct Bridge {
  json info;
  std::unique_ptr<test::PairingClient> admin;
  Bytes ltpk() const { return test::from_hex(info["public_key"].get<std::string>()); }
  int port() const { return info["port"].get<int>(); }
};

Bridge new_bridge(Host& host, int accessories, bool all_virtual = false) {
  Bridge b{host.call({{"cmd", "new_bridge"}, {"accessories", accessories_of(accessories, all_virtual)}}),
           std::make_unique<test::PairingClient>()};
  Controller setup(b.port());
  setup.pair_setup(*b.admin, b.info["pin"].get<std::string>());
  return b;
}

std::unique_ptr<Controller> verified(const Bridge& b) {
  auto c = std::make_unique<Controller>(b.port());
  c->pair_verify(*b.admin, b.ltpk());
  return c;
}

}  // namespace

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
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long rss_idle = host.status_kib("VmRSS");

    // GET /characteristics of one characteristic: the virtual light's On
    // (stored value) and a device's On (one read command to its device).
    auto c = verified(bridge);
    const std::string get_state = "/characteristics?id=2.11";
    const std::string get_device = "/characteristics?id=3.11";
    const std::string request_text = "GET " + get_state + " HTTP/1.1\r\nHost: bridge\r\n\r\n";
    std::size_t reply_size = 0;
    for (int i = 0; i < 500; ++i) {
      auto m = c->get(get_state);
      expect(m.status_line == "HTTP/1.1 200 OK", m.head);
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
    const auto bare_lat = bare_round_trips(request_text.size() + 18, reply_size + 18, kRequests);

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
      auto reply = sub->put(R"({"characteristics":[{"aid":3,"iid":11,"ev":true}]})");
      expect(reply.status_line == "HTTP/1.1 204 No Content", reply.head);
      const std::string attr = bridge.info["accessories"][2]["did"].get<std::string>() + ".attr.1";
      for (int i = 0; i < 2000; ++i) {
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
    {
      std::vector<std::unique_ptr<Controller>> controllers;
      for (int i = 0; i < kControllers; ++i) controllers.push_back(verified(bridge));
      const auto load = closed_loop_gets(controllers, get_state, load_seconds, host.probe());
      rss_load = load.peak_rss_kib;
      std::printf("\n| load | seconds | requests | requests/s | host CPU per request |\n|---|---|---|---|---|\n");
      std::printf("| %d controllers, GET /characteristics (virtual) | %.1f | %ld | %.0f | %.1f µs |\n", kControllers,
                  load.seconds, load.requests, static_cast<double>(load.requests) / load.seconds,
                  load.cpu_ms * 1000.0 / static_cast<double>(load.requests));
    }

    // Listings.
    std::printf("\n| GET /accessories | listings | body size | p50 | p99 | host CPU per listing |\n|---|---|---|---|---|---|\n");
    auto listing_row = [&](const Bridge& b, const std::string& what) {
      auto l = verified(b);
      const auto r = time_listings(*l, host.probe());
      std::printf("| %s | %d | %zu bytes | %.2f ms | %.2f ms | %.2f ms |\n", what.c_str(), r.count, r.body_size,
                  r.ms.p50, r.ms.p99, r.cpu_ms_per_listing);
    };
    listing_row(new_bridge(host, 1), "1 accessory (virtual)");
    listing_row(new_bridge(host, 50), "50 accessories (1 virtual, 49 devices)");
    listing_row(bridge, "149 accessories (1 virtual, 148 devices)");
    listing_row(new_bridge(host, 149, true), "149 virtual accessories (stored values, no device reads)");

    std::printf("\n| host RSS | KiB |\n|---|---|\n");
    std::printf("| idle, one bridge of 149 accessories | %ld |\n", rss_idle);
    std::printf("| peak under %d controllers (same bridge) | %ld |\n", kControllers, rss_load);
    std::printf("| end (four bridges: 149, 1, 50, 149 accessories) | %ld |\n", host.status_kib("VmRSS"));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
