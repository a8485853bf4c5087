// Starts build/bin/qarno with a temporary configuration and talks to its
// management API over real HTTP on 127.0.0.1.

#include "tests/process/hub_api.hpp"
#include "tests/support/h2_frames.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/support/waiting.hpp"
#include "qarno-common/src/process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

namespace qarno::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// scripts/run writes this file when the user has none; the hub it starts must
// serve on the address the README gives.
TEST(DefaultConfiguration, ServesTheAreasOnLoopbackPort8123) {
  HubProcess hub;
  hub.write_config(read_file(fs::path(QARNO_SOURCE_DIR) / "scripts" / "default-config.toml"));
  const std::string failed = hub.start();
  ASSERT_TRUE(failed.empty()) << failed;
  EXPECT_NE(hub.stderr_text().find("binding HTTP listener on 127.0.0.1:8123\n"), std::string::npos);
  ASSERT_EQ(hub.port(), 8123);
  auto r = simple_request(8123, "GET", "/api/qarno/areas", "", "");
  EXPECT_EQ(r.status, 200u) << r.head;
  EXPECT_EQ(r.body, R"({"code":200,"data":[],"total":null,"msg":"success"})");
}

TEST_F(HubApi, AreaRoutesAnswerWithTheirEnvelopes) {
  start_hub();
  EXPECT_EQ(call("GET", "/api/qarno/areas").body, R"({"code":200,"data":[],"total":null,"msg":"success"})");

  auto created = envelope(call("POST", "/api/qarno/areas", R"({"name":" Living Room ","aliases":[" a ",""],"picture":null})"));
  std::vector<std::string> keys;
  for (auto it = created["data"].begin(); it != created["data"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "normalized_name", "picture", "aliases", "floor_id",
                                            "sort_order", "created_at", "updated_at"}));
  const auto& item = created["data"];
  ASSERT_TRUE(item["id"].is_string());
  const std::string living = item["id"];
  EXPECT_TRUE(std::regex_match(living, std::regex("[1-9][0-9]*")));
  EXPECT_EQ(item["name"], " Living Room ");
  EXPECT_EQ(item["normalized_name"], "livingroom");
  EXPECT_EQ(item["aliases"], OJson::parse(R"(["a"])"));
  EXPECT_TRUE(item["picture"].is_null() && item["floor_id"].is_null());
  EXPECT_EQ(item["sort_order"], 0);
  EXPECT_EQ(item["created_at"], item["updated_at"]);
  EXPECT_TRUE(std::regex_match(item["created_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)")));
  EXPECT_TRUE(created["total"].is_null());

  EXPECT_EQ(call("POST", "/api/qarno/areas", R"({"name":"livingroom"})").body,
            failure("已存在同名区域，已跳过（仅支持新增，不会更新已有区域）"));
  EXPECT_EQ(call("POST", "/api/qarno/areas", R"({"name":"  "})").body, failure("区域名称不能为空"));
  const std::string kitchen = envelope(call("POST", "/api/qarno/areas", R"({"name":"Kitchen"})"))["data"]["id"];

  // Renames.
  EXPECT_EQ(call("PUT", "/api/qarno/areas/" + kitchen, R"({"name":"LIVING room"})").body, failure("已存在同名区域"));
  auto renamed = envelope(call("PUT", "/api/qarno/areas/" + kitchen, R"({"name":"Cook Room","floor_id":"f1"})"));
  EXPECT_EQ(renamed["code"], 200);
  EXPECT_EQ(renamed["data"]["name"], "Cook Room");
  EXPECT_EQ(renamed["data"]["floor_id"], "f1");
  EXPECT_EQ(renamed["data"]["sort_order"], 1);
  EXPECT_EQ(call("PUT", "/api/qarno/areas/12345", "{}").body, failure("区域不存在"));

  // Reorders.
  EXPECT_EQ(call("POST", "/api/qarno/areas/reorder", R"({"ordered_ids":[")" + kitchen + "\",\"" + living + "\"]}").body,
            kOk);
  auto listed = envelope(call("GET", "/api/qarno/areas"));
  ASSERT_EQ(listed["data"].size(), 2u);
  EXPECT_EQ(listed["data"][0]["name"], "Cook Room");
  EXPECT_EQ(listed["data"][0]["sort_order"], 0);
  EXPECT_EQ(listed["data"][1]["sort_order"], 1);
  EXPECT_EQ(call("POST", "/api/qarno/areas/reorder", R"({"ordered_ids":[" 12"]})").body, failure("ordered_ids 格式无效"));
  EXPECT_EQ(call("POST", "/api/qarno/areas/reorder", R"({"ordered_ids":["-7"]})").body, failure("区域不存在: -7"));

  // Device assignments and their id texts.
  EXPECT_EQ(call("POST", "/api/qarno/device/area", R"({"did":" mijia.1 ","area_id":" )" + living + " \"}").body, kOk);
  EXPECT_EQ(call("POST", "/api/qarno/device/area", R"({"did":"mijia.1","area_id":"1e3"})").body,
            failure("area_id 格式无效"));
  EXPECT_EQ(call("POST", "/api/qarno/device/area", R"({"did":"mijia.1","area_id":"999"})").body, failure("区域不存在"));
  EXPECT_EQ(call("POST", "/api/qarno/device/area", R"({"did":" ","area_id":null})").body, failure("did 无效"));
  EXPECT_EQ(call("POST", "/api/qarno/device/area", R"({"did":"mijia.1","area_id":" "})").body, kOk);

  // Deletes, twice.
  EXPECT_EQ(call("DELETE", "/api/qarno/areas/" + living).body, kOk);
  EXPECT_EQ(call("DELETE", "/api/qarno/areas/" + living).body, failure("区域不存在"));
}

TEST_F(HubApi, UnreadableRequestsAreRefusedBeforeTheHandlerInPlainText) {
  start_hub();
  struct Case {
    std::string method, target, body, type;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/qarno/areas", R"({"picture":"p"})", kJson, 422},
      {"POST", "/api/qarno/areas", R"({"name":1})", kJson, 422},
      {"POST", "/api/qarno/areas", R"({"name":"a","name":"b"})", kJson, 400},
      {"POST", "/api/qarno/areas", R"({"name":"a"})", "text/plain", 415},
      {"POST", "/api/qarno/areas", R"({"name":)", kJson, 400},
      {"PUT", "/api/qarno/areas/abc", "{}", kJson, 400},
      {"DELETE", "/api/qarno/areas/1.5", "", "", 400},
      {"POST", "/api/qarno/device/area", R"({"did":"x","area_id":12})", kJson, 422},
      {"POST", "/api/qarno/areas/reorder", R"({"ordered_ids":[12]})", kJson, 422},
      {"POST", "/api/login/account", R"({"username":"u"})", kJson, 422},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.target;
    EXPECT_FALSE(r.body.empty());
  }
  EXPECT_EQ(call("GET", "/api/qarno/areas").body, R"({"code":200,"data":[],"total":null,"msg":"success"})")
      << "nothing was created";
}

TEST_F(HubApi, AccountStubMetricsStaticFilesAndUnknownPaths) {
  start_hub();
  const std::string signed_in = R"({"code":200,"data":{},"total":null,"msg":"success"})";
  EXPECT_EQ(call("GET", "/api/currentUser").body, signed_in);
  EXPECT_EQ(call("POST", "/api/login/account", R"({"username":"","password":"","extra":1})").body, signed_in);
  EXPECT_EQ(call("GET", "/api/currentUser").body, signed_in);

  auto metrics = call("GET", "/metrics?x=1");
  EXPECT_EQ(metrics.status, 200u);
  EXPECT_EQ(metrics.header("content-type"), "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_EQ(metrics.body,
            "# HELP core_commands_total Total number of core commands executed.\n"
            "# TYPE core_commands_total counter\n"
            "# HELP qarno_state_store_failures Attribute values the state store did not keep, by kind of failure.\n"
            "# TYPE qarno_state_store_failures counter\n"
            "qarno_state_store_failures_total{kind=\"full\"} 0\n"
            "qarno_state_store_failures_total{kind=\"read_only\"} 0\n"
            "qarno_state_store_failures_total{kind=\"io_error\"} 0\n"
            "qarno_state_store_failures_total{kind=\"busy\"} 0\n"
            "qarno_state_store_failures_total{kind=\"other\"} 0\n"
            "# EOF\n");

  auto index = call("GET", "/");
  EXPECT_EQ(index.status, 200u);
  EXPECT_EQ(index.header("content-type"), "text/html");
  EXPECT_EQ(index.body, "<!doctype html><title>Qarno</title>");
  EXPECT_EQ(call("GET", "/assets/app.js").header("content-type"), "text/javascript");

  // The integrations register no devices yet; the routes answer over the
  // real registry.
  EXPECT_EQ(call("GET", "/api/qarno/devices?name=lamp").body, R"({"code":200,"data":[],"total":0,"msg":"success"})");
  EXPECT_EQ(call("GET", "/api/qarno/device?did=%20mijia.1%20").body, failure("设备不存在: mijia.1"));
  EXPECT_EQ(call("GET", "/api/qarno/device").body, failure("缺少参数 did"));
  auto post_devices = call("POST", "/api/qarno/devices");
  EXPECT_EQ(post_devices.status, 405u);
  EXPECT_EQ(post_devices.header("allow"), "GET,HEAD");
  auto wrong = call("DELETE", "/api/qarno/areas/reorder");
  EXPECT_EQ(wrong.status, 405u);
  EXPECT_EQ(wrong.header("allow"), "POST");
  EXPECT_EQ(call("POST", "/metrics").status, 405u);
  EXPECT_EQ(call("GET", "/api/mijia/gateways").status, 404u);
  EXPECT_EQ(call("GET", "/nowhere.html").status, 404u);
  for (std::string t : {"/../secret.txt", "/%2e%2e/secret.txt", "/assets/..%2f..%2fsecret.txt", "/%2Fetc%2Fpasswd"}) {
    auto r = call("GET", t);
    EXPECT_EQ(r.status, 404u) << t;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << t;
  }
}

// At the hub's own cap of 1024 connections: a burst of connections that end
// without a byte (a port scanner, a TCP health check) and then 2000 that
// never finish their request head must not lock the API out.
TEST_F(HubApi, EmptyAndUnfinishedConnectionsDoNotLockTheApiOut) {
  start_hub();
  const auto hub_fds = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(hub_.pid()) + "/fd")) ++n;
    return n;
  };
  EXPECT_EQ(call("GET", "/api/qarno/areas").status, 200u);
  const std::size_t idle_fds = hub_fds();

  for (int i = 0; i < 3000; ++i) RawClient ended(port_);
  EXPECT_EQ(call("GET", "/api/qarno/areas").status, 200u) << "after the burst";
  EXPECT_TRUE(eventually([&] { return hub_fds() <= idle_fds; })) << hub_fds() << " descriptors, " << idle_fds << " idle";

  std::vector<std::unique_ptr<RawClient>> unfinished;
  for (int i = 0; i < 2000; ++i) {
    unfinished.push_back(std::make_unique<RawClient>(port_));
    unfinished.back()->send("GET /api/qarno/areas HTTP/1.1\r\nHo");
  }
  EXPECT_EQ(call("GET", "/api/qarno/areas").status, 200u) << "with the table full of unfinished heads";
  EXPECT_TRUE(unfinished.front()->wait_closed(5s)) << "the oldest of them made room";
}

// Most systems start a service with a soft limit of 1,024 open files, some
// with a hard limit of 1,024 too. Under either, the connection table must
// fill and make room before the descriptors run out; else connections that
// merely stay open take every descriptor, and nobody (the bridges neither)
// is answered until they go.
struct OpenFilesCase {
  const char* name;
  bool hard;  // the hard limit is 1,024 as well
};
void PrintTo(const OpenFilesCase& c, std::ostream* os) { *os << c.name; }

class HubUnderOpenFilesLimit : public HubApi, public ::testing::WithParamInterface<OpenFilesCase> {};

TEST_P(HubUnderOpenFilesLimit, HeldConnectionsDoNotLockTheApiOut) {
  // This side holds 2,000 connections at once.
  const auto own = qarno::common::raise_open_files_limit();
  ASSERT_GE(own.soft, 2500u) << "this test needs 2,500 open files";
  std::string hard = "1024";
  if (!GetParam().hard) hard = own.hard == RLIM_INFINITY ? "unlimited" : std::to_string(own.hard);
  hub_.options().launcher = {"/usr/bin/prlimit", "--nofile=1024:" + hard, "--"};
  start_hub();
  const std::string started = hub_.stderr_text();
  if (GetParam().hard) {
    EXPECT_NE(started.find(" INFO bin - open files limit: 1024 (the hard limit)\n"), std::string::npos) << started;
    EXPECT_NE(started.find(" WARN qarno_server::http - management API connection cap lowered from 1024 to "),
              std::string::npos)
        << started;
  } else {
    EXPECT_TRUE(std::regex_search(started, std::regex(R"( INFO bin - open files limit: \d+ \(raised from 1024 to the hard limit\)\n)")))
        << started;
  }

  struct Hold {
    const char* what;
    std::string bytes;
  };
  const Hold holds[] = {{"send nothing", ""}, {"hold unfinished heads", "GET /api/qarno/areas HTTP/1.1\r\nHost: x\r\n"}};
  for (const auto& hold : holds) {
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 2000; ++i) {
      held.push_back(std::make_unique<RawClient>(port_));
      if (!hold.bytes.empty()) held.back()->send(hold.bytes);
    }
    // Well inside the 30 s after which the hub would close them anyway.
    const auto r = simple_request(port_, "GET", "/api/qarno/areas", "", "", 10s);
    EXPECT_EQ(r.status, 200u) << "while 2,000 connections " << hold.what;
  }
  EXPECT_EQ(hub_.stderr_text().find("accept error"), std::string::npos) << "the hub ran out of descriptors";
}

INSTANTIATE_TEST_SUITE_P(Limits, HubUnderOpenFilesLimit,
                         ::testing::Values(OpenFilesCase{"Soft1024", false}, OpenFilesCase{"Hard1024", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Under a limit of 1,024 open files: clients that hold what the server
// gives them (HTTP/2 streams waiting for window, downloads nobody reads,
// HTTP/2 connections that never ask for anything) must neither run the
// process out of descriptors nor hold the API shut, nor the HomeKit bridge
// that shares the process's descriptors with the API.
class HubUnderTightLimit : public HubApi {
 protected:
  void SetUp() override {
    const auto own = qarno::common::raise_open_files_limit();
    ASSERT_GE(own.soft, 2500u) << "this test holds 2,000 connections";
    write_file(dir() / "dist" / "big.bin", std::string(8 << 20, 'b'));
    // The bridge is stored before the start under the limit, as the API's
    // connection cap is fitted to the bridges running at start.
    const std::string config = "management_server_host = \"http://127.0.0.1:9\"\n\n[hap]\nhost = \"127.0.0.1\"\n";
    start_hub(config);
    // A port of its own: with port 0 the hub picks the first free one from
    // 21064 up, which the HomeKit tests running beside this one pick too.
    int port = 0;
    for (int attempt = 0; attempt < 100 && port <= 21100; ++attempt) port = free_loopback_port();
    ASSERT_GT(port, 21100);
    ASSERT_EQ(envelope(call("POST", "/api/hap/add_bridge",
                            R"({"name":"bridge","port":)" + std::to_string(port) + R"(,"category":"Bridge"})"))["code"],
              200);
    const std::string bridge = envelope(call("GET", "/api/hap/list_bridge"))["data"][0]["bridge_id"];
    // A bridge without accessories does not start.
    ASSERT_EQ(envelope(call("POST", "/api/hap/add_accessory",
                            R"({"did":"0","bridge_id":)" + bridge + R"(,"virtual_device_type":"Outlet"})"))["code"],
              200);
    hub_.options().launcher = {"/usr/bin/prlimit", "--nofile=1024:1024", "--"};
    start_hub(config);
    const std::string started = hub_.stderr_text();
    ASSERT_NE(started.find(", 32 for the HomeKit bridges, "), std::string::npos) << started;
    OJson listed;
    ASSERT_TRUE(eventually([&] {
      listed = envelope(call("GET", "/api/hap/list_bridge"))["data"][0];
      return listed["server_running"] == true;
    })) << listed.dump() << "\n" << hub_.output();
    bridge_port_ = listed["listen_port"].get<int>();
  }
  // A good request on a connection of its own: answered at all within a
  // bound far below the 30 s after which the hub drops what clients hold.
  // Prints how long it took.
  void expect_good_request(const std::string& while_what) {
    const auto began = std::chrono::steady_clock::now();
    const auto r = simple_request(port_, "GET", "/api/qarno/areas", "", "", 5s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    EXPECT_EQ(r.status, 200u) << while_what;
    std::cout << "[ measure  ] good request " << while_what << ": " << took.count() << " ms" << std::endl;
  }
  // A controller that has not paired yet, on a fresh connection: the
  // bridge must accept it and answer within the same bound. Prints how
  // long it took.
  void expect_bridge_answers(const std::string& while_what) {
    const auto began = std::chrono::steady_clock::now();
    std::string got;
    try {
      RawClient controller(bridge_port_);
      controller.send("GET /accessories HTTP/1.1\r\nHost: bridge\r\n\r\n");
      got = controller.read_until(R"({"status":-70401})", 5s);
    } catch (const std::runtime_error& e) {
      got = e.what();
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 470 Connection Authorization Required\r\n")) << while_what << ": " << got;
    EXPECT_NE(got.find(R"({"status":-70401})"), std::string::npos) << while_what << ": " << got;
    std::cout << "[ measure  ] bridge answered " << while_what << ": " << took.count() << " ms" << std::endl;
  }
  void expect_descriptors_left() {
    EXPECT_EQ(hub_.output().find("Too many open files"), std::string::npos) << hub_.output().substr(0, 4000);
  }

  int bridge_port_ = 0;
};

namespace wire = qarno::testing::h2;

TEST_F(HubUnderTightLimit, Http2StreamsWaitingForWindowHoldNoFiles) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 12; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_));
    std::string streams = wire::preface({{wire::kInitialWindowSize, 0}});
    for (std::uint32_t id = 1; id < 200; id += 2) streams += wire::request(id, "GET", "/index.html");
    clients.back()->send(streams);
  }
  // Every stream answered its headers; none can send its body.
  for (auto& c : clients) {
    EXPECT_TRUE(eventually([&] {
      c->read_more(50ms);
      return wire::count(c->received(), wire::kHeaders) == 100;
    }));
  }
  for (int round = 0; round < 5; ++round) {
    for (auto& c : clients) c->send(wire::ping());
    expect_good_request("while 1,200 streams wait for window, round " + std::to_string(round));
    expect_bridge_answers("while 1,200 streams wait for window, round " + std::to_string(round));
  }
  expect_descriptors_left();
}

// Readers that take the head of an 8 MiB file and then (almost) nothing,
// beside a table churned by silent connections and unfinished heads: the
// files being sent are open only while a chunk is read, never one per
// reader (the cap's fit counts none for them). Fewer readers than the cap,
// so a good request still finds an unearned connection to displace.
TEST_F(HubUnderTightLimit, SlowReadersOfALargeFileHoldNoFiles) {
  std::smatch lowered;
  const std::string started = hub_.stderr_text();
  ASSERT_TRUE(std::regex_search(started, lowered, std::regex(R"(connection cap lowered from 1024 to (\d+) )"))) << started;
  const int cap = std::stoi(lowered[1]);
  const auto files_open = [&] { return descriptors_on(dir() / "dist" / "big.bin", hub_.pid()); };

  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 700; ++i) held.push_back(std::make_unique<RawClient>(port_));
  for (int i = 0; i < 700; ++i) {
    held.push_back(std::make_unique<RawClient>(port_));
    held.back()->send("GET /api/qarno/areas HTTP/1.1\r\nHost: x\r\n");
  }
  std::vector<std::unique_ptr<RawClient>> readers;
  for (int i = 0; i < cap - 40; ++i) {
    readers.push_back(std::make_unique<RawClient>(port_, 1024));
    readers.back()->send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (auto& r : readers) EXPECT_NE(r->read_until("\r\n\r\n").find("Content-Length: 8388608"), std::string::npos);
  std::size_t most = 0;
  for (int sample = 0; sample < 10; ++sample) {
    most = std::max(most, files_open());
    std::this_thread::sleep_for(50ms);
  }
  std::cout << "[ measure  ] " << readers.size() << " slow readers: at most " << most << " descriptors on the file" << std::endl;
  EXPECT_LE(most, std::thread::hardware_concurrency()) << "at most one per I/O loop, not one per reader";
  for (int round = 0; round < 3; ++round) {
    expect_good_request("beside slow readers, round " + std::to_string(round));
    expect_bridge_answers("beside slow readers, round " + std::to_string(round));
  }
  expect_descriptors_left();
}

TEST_F(HubUnderTightLimit, Http2ConnectionsWithoutARequestEarnNoSlot) {
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 400; ++i) {
    held.push_back(std::make_unique<RawClient>(port_));
    held.back()->send(wire::preface() + wire::ping());
  }
  // Each one taken in: its settings answered, or closed to make room.
  for (auto& c : held) c->read_more(2s);
  for (auto& c : held) c->send(wire::ping());
  for (int round = 0; round < 3; ++round) {
    expect_good_request("while 400 HTTP/2 connections ping, round " + std::to_string(round));
    expect_bridge_answers("while 400 HTTP/2 connections ping, round " + std::to_string(round));
  }
  expect_descriptors_left();
}

TEST_F(HubApi, StartsInOrderAndReportsToTheManagementServer) {
  HttpTestServer management([](const RecordedRequest&) { return CannedResponse{204, {}, ""}; });
  write_file(dir() / "data" / "application.toml", "[server]\ninstance_id = \"  my-id  \"\n");
  start_hub("management_server_host = \"" + management.base_url() + "///\"\n");
  auto requests = management.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/telemetry");
  EXPECT_EQ(requests[0].body, R"({"extra":{"event":"startup"},"instance_id":"my-id","version":"0.1.0"})");

  const std::string err = hub_.stderr_text();
  std::vector<std::string> order = {"Database connected", "Applying all pending migrations",
                                    "Migration 'm20260328_000002_qarno_area' has been applied",
                                    "Migration 'm20260208_000001_create_home_info' has been applied",
                                    "Migration 'm20260317_000002_create_mapping_rule' has been applied",
                                    "INFO qarno_server::http - binding HTTP listener on 127.0.0.1:0\n",
                                    "INFO qarno_server::http - HTTP listener bound to 127.0.0.1:" +
                                        std::to_string(port_) + "\n"};
  std::size_t at = 0;
  for (const auto& line : order) {
    auto found = err.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << err;
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ(err.find("telemetry:"), std::string::npos) << err;
}

TEST_F(HubApi, WithoutAnInstanceIdNothingIsReported) {
  HttpTestServer management([](const RecordedRequest&) { return CannedResponse{204, {}, ""}; });
  // The configuration file sits below a regular file, so application.toml
  // cannot be written and no instance id exists.
  write_file(dir() / "plain", "x");
  write_file(dir() / "dist" / "index.html", "x");
  hub_.options().env = {{"PATH", "/usr/bin:/bin"},
                        {"CFG_FILE", (dir() / "plain" / "config.toml").string()},
                        {"APP__SERVER__LISTEN", "127.0.0.1:0"},
                        {"APP__SERVER__DATA_PATH", (dir() / "data").string()},
                        {"APP__SERVER__MANAGEMENT_SERVER_HOST", management.base_url()}};
  const std::string failed = hub_.start();
  ASSERT_TRUE(failed.empty()) << failed;
  EXPECT_NE(hub_.stderr_text().find(
                " INFO qarno_server - 未配置 instance_id（自动生成 application.toml 失败或未写入），跳过埋点\n"),
            std::string::npos)
      << hub_.stderr_text();
  EXPECT_TRUE(management.requests().empty());
}

TEST_F(HubApi, AnUnreachableManagementServerOnlyWarns) {
  start_hub();
  EXPECT_NE(hub_.stderr_text().find(" WARN qarno_server::telemetry - telemetry: 请求失败: "), std::string::npos)
      << hub_.stderr_text();
  EXPECT_EQ(call("GET", "/api/currentUser").status, 200u);
}

TEST_F(HubApi, AListenAddressInUseStopsTheProcessAfterTheMigrations) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const int taken = ntohs(addr.sin_port);

  hub_.write_config("[server]\nlisten = \"127.0.0.1:" + std::to_string(taken) +
                    "\"\ndata_path = \"./data\"\nmanagement_server_host = \"http://127.0.0.1:9\"\n");
  hub_.start_and_settle();
  ::close(holder);
  ASSERT_EQ(hub_.exit_code(), 1) << hub_.output();
  const std::string err = hub_.stderr_text();
  EXPECT_NE(err.find("QarnoServer::start failed: Address already in use\n"), std::string::npos) << err;
  EXPECT_NE(err.find("has been applied"), std::string::npos) << "the migrations ran first";
  EXPECT_EQ(err.find("binding HTTP listener on"), std::string::npos);

  hub_.write_config("[server]\nlisten = \"127.0.0.1\"\ndata_path = \"./data\"\n");
  hub_.start_and_settle();
  EXPECT_EQ(hub_.exit_code(), 1);
  EXPECT_NE(hub_.stderr_text().find("QarnoServer::start failed: invalid socket address"), std::string::npos)
      << hub_.stderr_text();
}

}  // namespace
}  // namespace qarno::testing
