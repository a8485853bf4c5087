// The HomeKit road through the whole hub: build/bin/qarno runs bridges it
// started from its own store (put there by hap-hub-fixture, as the
// management API would), and a controller of our own drives them from
// outside through encrypted sessions, as hap-endpoints-bench drives
// hap-bridge-host.
//
//   ip netns exec <ns> build/bin/hap-hub-bench build/bin/qarno build/bin/hap-hub-fixture [seconds of load] [log level]
//   ip netns exec <ns> build/bin/hap-hub-bench --mihome [seconds of load]
//   ip netns exec <ns> build/bin/hap-hub-bench --mihome-silent [seconds of load]
//
// Without a log level the hub logs as it does by default (info, one line per
// characteristic read among others); with one ("warn"), a logging.yaml in
// its working directory sets that level for its console log.
//
// Bridges: 149 accessories (a virtual light at HAP aid 2, then virtual
// accessories of the seven kinds in turn), 50 and 1. Every accessory is
// virtual: reads give the core's stored values, writes change them, and a
// change reaches the other subscribed controllers as an EVENT.
//
// With --mihome the hub (build/bin/qarno beside this program) instead has
// 149 Mi Home lights behind its central gateway (mosquitto and the fake
// central gateway of the Mi Home tests), and the bridges are made through
// /api/hap: 149, 50 and 1 of those lights. Reads of a light go to the
// gateway (get_properties over MQTT), a write is the gateway's
// set_properties, and a report of the gateway reaches a subscribed
// controller as an EVENT. With --mihome-silent the set-up is the same, but
// once the bridges are paired the gateway keeps its connection and answers
// nothing: every read ends at its requester's deadline.
//
// A Mi Home run stops with an error as soon as the fixture itself breaks
// (the broker drops messages for a client or times one out, the fake
// gateway's network loop ends): figures taken after that would measure
// time-outs, not the hub.
//
// Prints markdown tables: GET /characteristics beside a bare TCP round trip,
// the hub's CPU per GET, a write to the EVENT at another controller (or to
// its 204, and a gateway report to the EVENT), requests/s with 8
// controllers, GET /accessories for 1, 50 and 149 accessories, and the
// hub's RSS.

#include "integration/qarno-hap/bench/hap_bench_client.hpp"
#include "integration/qarno-hap/tests/support/mijia_light_hub.hpp"
#include "integration/qarno-hap/tests/test_util.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <optional>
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
  pid_t pid() const { return pid_; }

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

// The iid of the characteristic of short type `short_type` ("25": On, "8":
// Brightness) of aid 2 (the light every bridge starts with).
int light_iid(Controller& c, const std::string& short_type) {
  const json listing = json::parse(c.get("/accessories").body);
  for (const auto& a : listing["accessories"]) {
    if (a["aid"] != 2) continue;
    for (const auto& service : a["services"])
      for (const auto& ch : service["characteristics"]) {
        const auto type = ch["type"].get<std::string>();
        if (type == short_type || type.rfind(std::string(8 - short_type.size(), '0') + short_type + "-", 0) == 0)
          return ch["iid"].get<int>();
      }
  }
  throw std::runtime_error("no characteristic of type " + short_type + " at aid 2");
}

// A bridge of the first `lights` lights made through the management API on
// a fixed port, restarted so that it serves them; its details as
// hap-hub-fixture prints them.
json mihome_bridge(qarno::hap::test::MiHomeLightHub& hub, const std::string& name, const std::string& pin, int lights) {
  const int port = free_port();
  const json added = hub.api("POST", "/api/hap/add_bridge",
                             json{{"name", name}, {"pin", pin}, {"port", port}, {"category", "Bridge"}}.dump());
  expect(added["code"] == 200, "add_bridge: " + added.dump());
  const json bridges = hub.api("GET", "/api/hap/list_bridge");
  json row;
  for (const auto& b : bridges["data"])
    if (b["name"] == name) row = b;
  expect(row.is_object(), "list_bridge: " + bridges.dump());
  const std::string id = row["bridge_id"].get<std::string>();
  std::fprintf(stderr, "adding %d lights to %s\n", lights, name.c_str());
  for (int i = 0; i < lights; ++i) {
    const json r = hub.api("POST", "/api/hap/add_accessory",
                           R"({"did":")" + qarno::hap::test::MiHomeLightHub::core_id(i) + R"(","bridge_id":)" + id + "}");
    expect(r["code"] == 200, "add_accessory: " + r.dump());
  }
  const json restarted = hub.api("GET", "/api/hap/bridge/restart/" + id);
  expect(restarted["msg"] == "重启成功", "restart: " + restarted.dump());
  return json{{"port", port},
              {"pin", pin.substr(0, 3) + "-" + pin.substr(3, 2) + "-" + pin.substr(5)},
              {"public_key", row["device_ed25519_keypair"]}};
}

void print_row(const char* what, const std::vector<double>& v, const std::string& cpu) {
  auto s = stats_of(v);
  std::printf("| %s | %zu | %.1f µs | %.1f µs | %.1f µs | %s |\n", what, v.size(), s.p50, s.p99, s.mean, cpu.c_str());
}

// ---- Mi Home lights -------------------------------------------------------

using MiHomeLightHub = qarno::hap::test::MiHomeLightHub;

// The hub logs as by default (info, console), and at debug the one line
// each new peak of a gateway's outstanding requests writes.
void write_mihome_logging(const fs::path& dir) {
  std::FILE* logging = std::fopen((dir / "logging.yaml").c_str(), "w");
  if (logging == nullptr) throw std::runtime_error("cannot write logging.yaml");
  std::fprintf(logging,
               "appenders:\n  out:\n    kind: console\n    target: stdout\n    encoder:\n"
               "      pattern: \"{d(%%Y-%%m-%%d %%H:%%M:%%S)} {M} {L} {h({l})} - {m}{n}\"\n"
               "root:\n  level: info\n  appenders: [out]\n"
               "loggers:\n  qarno_mijia::client::device_reads:\n    level: debug\n    appenders: [out]\n"
               "    additive: false\n");
  std::fclose(logging);
}

// The largest number of outstanding requests any gateway reached, from the
// hub's peak lines ("... 待答请求峰值 <n>"); -1 when none was logged.
long peak_outstanding(const std::string& log) {
  static const std::string kMark = "待答请求峰值 ";
  long peak = -1;
  for (auto at = log.find(kMark); at != std::string::npos; at = log.find(kMark, at + 1))
    peak = std::max(peak, std::strtol(log.c_str() + at + kMark.size(), nullptr, 10));
  return peak;
}

// Per-thread figures of the hub from /proc: CPU in milliseconds of its
// threads named `name` (all threads when empty), and context switches of all
// its threads.
struct ThreadUse {
  double cpu_ms = 0;
  long switches = 0;
};
ThreadUse thread_use(pid_t pid, const std::string& name = "") {
  ThreadUse use;
  const double tick_ms = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.find("ctxt_switches:") != std::string::npos) use.switches += std::stol(line.substr(line.find(':') + 1));
    std::ifstream comm_file(task.path() / "comm");
    std::string comm;
    std::getline(comm_file, comm);
    if (!name.empty() && comm != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::vector<std::string> fields;
    for (std::string w; rest >> w;) fields.push_back(w);
    if (fields.size() > 12) use.cpu_ms += (std::stod(fields[11]) + std::stod(fields[12])) * tick_ms;
  }
  return use;
}

void check_fixture(MiHomeLightHub& hub, const char* phase) {
  if (auto fault = hub.fixture_fault(); !fault.empty())
    throw std::runtime_error(std::string("the fixture broke (") + phase + "):\n" + fault);
}

int run_mihome(bool silent, int load_seconds) {
  // A silent gateway makes every read wait out the 100 ms SyncWrite
  // time-out: fewer requests then.
  const int warm_gets = silent ? 20 : 500;
  const int gets = silent ? 300 : 20000;
  const int listings = silent ? 60 : 300;
  constexpr int kControllers = 8;
  std::optional<MiHomeLightHub> lights;
  try {
    lights.emplace(149, std::chrono::seconds(3600));
    write_mihome_logging(lights->dir());
    if (const std::string failed = lights->start(std::chrono::seconds(120)); !failed.empty())
      throw std::runtime_error(failed);
    Bridge big, medium, small;
    big.info = mihome_bridge(*lights, "bench 149", "12344321", 149);
    medium.info = mihome_bridge(*lights, "bench 50", "13572468", 50);
    small.info = mihome_bridge(*lights, "bench 1", "24681357", 1);
    const ProcessProbe probe(lights->pid());
    for (const Bridge* b : {&big, &medium, &small}) {
      wait_accepting(b->port(), "a bridge");
      Controller setup(b->port());
      setup.pair_setup(*b->admin, b->info["pin"].get<std::string>());
    }
    auto c = verified(big);
    const int on_iid = light_iid(*c, "25");
    const int brightness_iid = light_iid(*c, "8");
    check_fixture(*lights, "set-up");
    if (silent)
      lights->central().set_responder(
          [](const nlohmann::json&) { return qarno::mijia::testing::FakeCentralGateway::Reply{std::nullopt}; });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long rss_idle = probe.status_kib("VmRSS");

    // GET /characteristics of the light's On, read through its gateway.
    const std::string get_on = fmt::format("/characteristics?id=2.{}", on_iid);
    const std::string request_text = "GET " + get_on + " HTTP/1.1\r\nHost: bridge\r\n\r\n";
    std::size_t reply_size = 0;
    for (int i = 0; i < warm_gets; ++i) {
      auto m = c->get(get_on);
      expect(m.status_line == "HTTP/1.1 200 OK", m.head);
      reply_size = m.head.size() + 4 + m.body.size();
    }
    std::vector<double> get_lat;
    const double cpu0 = probe.cpu_ms();
    const ThreadUse all0 = thread_use(lights->pid()), loop0 = thread_use(lights->pid(), "mihome");
    for (int i = 0; i < gets; ++i) {
      const auto t0 = Clock::now();
      c->get(get_on);
      get_lat.push_back(micros(Clock::now() - t0));
    }
    const double cpu_get = (probe.cpu_ms() - cpu0) * 1000.0 / gets;
    const ThreadUse all1 = thread_use(lights->pid()), loop1 = thread_use(lights->pid(), "mihome");
    const double loop_cpu_get = (loop1.cpu_ms - loop0.cpu_ms) * 1000.0 / gets;
    const double switches_get = static_cast<double>(all1.switches - all0.switches) / gets;
    check_fixture(*lights, "single GETs");
    const long rss_gets = probe.status_kib("VmRSS");
    const auto bare_lat = bare_round_trips(request_text.size() + 18, reply_size + 18, silent ? 2000 : gets);

    // A PUT is the gateway's set_properties; a report of the gateway (a new
    // brightness each time) reaches a subscribed controller as an EVENT.
    // Both need a gateway that answers.
    std::vector<double> put_lat, report_lat;
    double cpu_put = 0;
    if (!silent) {
      auto writer = verified(big);
      double cpu_before = 0;
      for (int i = 0; i < 2000; ++i) {
        if (i == 100) cpu_before = probe.cpu_ms();
        const std::string body = fmt::format(R"({{"characteristics":[{{"aid":2,"iid":{},"value":{}}}]}})", on_iid,
                                             i % 2 == 0 ? "true" : "false");
        const auto t0 = Clock::now();
        auto reply = writer->put(body);
        const auto t_reply = Clock::now();
        expect(reply.status_line == "HTTP/1.1 204 No Content", reply.head);
        if (i >= 100) put_lat.push_back(micros(t_reply - t0));
      }
      // The hub's read-back after each set is part of a PUT's cost.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      cpu_put = (probe.cpu_ms() - cpu_before) * 1000.0 / 1900;
      auto sub = verified(big);
      auto reply = sub->put(fmt::format(R"({{"characteristics":[{{"aid":2,"iid":{},"ev":true}}]}})", brightness_iid));
      expect(reply.status_line == "HTTP/1.1 204 No Content", reply.head);
      const std::string did = MiHomeLightHub::did(0);
      for (int i = 0; i < 2000; ++i) {
        const auto t0 = Clock::now();
        lights->central().notify(
            did, 2, 2, fmt::format(R"({{"did":"{}","siid":2,"piid":2,"type":"","value":{}}})", did, 1 + i % 100));
        auto ev = sub->next();
        const auto t_event = Clock::now();
        expect(ev.status_line == "EVENT/1.0 200 OK", ev.head);
        if (i >= 100) report_lat.push_back(micros(t_event - t0));
      }
      check_fixture(*lights, "writes and reports");
    }

    // 8 controllers, each on its own connection, closed loop.
    LoadRun load;
    {
      std::vector<std::unique_ptr<Controller>> controllers;
      for (int i = 0; i < kControllers; ++i) controllers.push_back(verified(big));
      load = closed_loop_gets(controllers, get_on, load_seconds, probe);
    }
    check_fixture(*lights, "8 controllers");

    std::vector<std::pair<const char*, ListingRun>> listing_runs;
    for (auto [b, what] : {std::pair{&small, "1 light (+ the bridge's own)"},
                           std::pair{&medium, "50 lights (+ the bridge's own)"},
                           std::pair{&big, "149 lights (+ the bridge's own)"}}) {
      auto l = verified(*b);
      listing_runs.emplace_back(what, time_listings(*l, probe, listings));
    }
    check_fixture(*lights, "listings");
    const long rss_listings = probe.status_kib("VmRSS");
    c.reset();
    std::this_thread::sleep_for(std::chrono::seconds(60));
    const long rss_later = probe.status_kib("VmRSS");
    check_fixture(*lights, "the minute after");

    std::printf("Hub: build/bin/qarno (console log captured, level info); bridges of 149, 50 and 1 Mi Home "
                "lights behind the fake central gateway, made through /api/hap%s\n\n",
                silent ? "; the gateway stays connected and answers nothing once they are paired" : "");
    std::printf("| exchange | requests | p50 | p99 | mean | hub CPU per request |\n|---|---|---|---|---|---|\n");
    print_row("bare TCP round trip (echo process, same sizes)", bare_lat, "-");
    print_row("GET /characteristics of On (the light through its gateway)", get_lat,
              fmt::format("{:.1f} µs ({:.1f} µs of it on the Mi Home loop; {:.1f} context switches)", cpu_get,
                          loop_cpu_get, switches_get));
    if (!silent) {
      print_row("PUT of On -> its 204 (set_properties answered by the gateway)", put_lat,
                fmt::format("{:.1f} µs (with its read-back)", cpu_put));
      print_row("brightness report published by the gateway -> EVENT at a subscribed controller", report_lat, "-");
    }
    std::printf("\n| load | seconds | requests | requests/s | hub CPU per request |\n|---|---|---|---|---|\n");
    std::printf("| %d controllers, GET /characteristics | %.1f | %ld | %.0f | %.1f µs |\n", kControllers, load.seconds,
                load.requests, static_cast<double>(load.requests) / load.seconds,
                load.cpu_ms * 1000.0 / static_cast<double>(load.requests));
    std::printf("\n| GET /accessories | listings | body size | p50 | p99 | hub CPU per listing |\n|---|---|---|---|---|---|\n");
    for (const auto& [what, r] : listing_runs)
      std::printf("| %s | %d | %zu bytes | %.2f ms | %.2f ms | %.2f ms |\n", what, r.count, r.body_size, r.ms.p50,
                  r.ms.p99, r.cpu_ms_per_listing);
    std::printf("\n| hub RSS | KiB |\n|---|---|\n");
    std::printf("| idle, three bridges (149, 50, 1 Mi Home lights) | %ld |\n", rss_idle);
    std::printf("| after the single GETs | %ld |\n", rss_gets);
    std::printf("| peak under %d controllers | %ld |\n", kControllers, load.peak_rss_kib);
    std::printf("| after the listings | %ld |\n", rss_listings);
    std::printf("| a minute later | %ld (%.2fx idle) |\n", rss_later,
                static_cast<double>(rss_later) / static_cast<double>(rss_idle));
    std::printf("\nLargest number of outstanding gateway requests: %ld\n", peak_outstanding(lights->log()));
  } catch (const std::exception& e) {
    if (lights)
      std::fprintf(stderr, "bench failed: %s\nhub log (tail):\n%s\n", e.what(),
                   lights->log().substr(lights->log().size() > 20000 ? lights->log().size() - 20000 : 0).c_str());
    else
      std::fprintf(stderr, "bench failed: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string first = argc >= 2 ? argv[1] : "";
  if (first == "--mihome" || first == "--mihome-silent")
    return run_mihome(first == "--mihome-silent", argc > 2 ? std::atoi(argv[2]) : 5);
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s <qarno> <hap-hub-fixture> [seconds of load] [log level]\n"
                 "       %s --mihome [seconds of load]\n"
                 "       %s --mihome-silent [seconds of load]\n",
                 argv[0], argv[0], argv[0]);
    return 2;
  }
  const int load_seconds = argc > 3 ? std::atoi(argv[3]) : 5;
  const std::string log_level = argc > 4 ? argv[4] : "";
  constexpr int kRequests = 20000;
  constexpr int kControllers = 8;

  char dir_template[] = "/tmp/qarno-hub-bench-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return 1;
  const fs::path dir = dir_template;
  std::optional<Hub> hub;
  try {
    Bridge big, medium, small;
    const std::string qarno = fs::absolute(argv[1]).string();
    const std::string fixture = fs::absolute(argv[2]).string();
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
    big.info = run_fixture(fixture, dir / "data", free_port(), 149);
    medium.info = run_fixture(fixture, dir / "data", free_port(), 50);
    small.info = run_fixture(fixture, dir / "data", free_port(), 1);
    hub.emplace(qarno, dir);
    const ProcessProbe probe(hub->pid());
    for (const Bridge* b : {&big, &medium, &small}) {
      wait_accepting(b->port(), "a bridge");
      Controller setup(b->port());
      setup.pair_setup(*b->admin, b->info["pin"].get<std::string>());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long rss_idle = probe.status_kib("VmRSS");

    // GET /characteristics of the light's On (the core's stored value).
    auto c = verified(big);
    const int on_iid = light_iid(*c, "25");
    const std::string on_id = fmt::format("2.{}", on_iid);
    const std::string get_on = "/characteristics?id=" + on_id;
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
      auto reply = sub->put(fmt::format(R"({{"characteristics":[{{"aid":2,"iid":{},"ev":true}}]}})", on_iid));
      expect(reply.status_line == "HTTP/1.1 204 No Content", reply.head);
      for (int i = 0; i < 2000; ++i) {
        const std::string body = fmt::format(R"({{"characteristics":[{{"aid":2,"iid":{},"value":{}}}]}})", on_iid,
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
    for (auto [what, v] : std::vector<std::pair<const char*, std::vector<double>*>>{
             {"PUT sent by one controller -> EVENT received by another", &event_lat},
             {"PUT sent -> its 204 received (after the EVENT)", &put_lat}}) {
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
