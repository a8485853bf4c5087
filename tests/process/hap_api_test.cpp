// The HomeKit management routes (/api/hap) of build/bin/qarno over real
// HTTP: bridges, accessories and their model files, as the web front end
// uses them, with the store and the data directory checked from outside.

#include "tests/process/hub_api.hpp"
#include "tests/support/process.hpp"
#include "tests/support/silent_listener.hpp"
#include "tests/support/waiting.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>

namespace qarno::testing {
namespace {

namespace fs = std::filesystem;

// Matches the whole timestamp the list routes write for create_at and update_at: day name,
// two-digit day, month name, four-digit year, time, and a fixed +0000 offset. Callers use
// regex_match, so nothing may come before or after it.
const std::regex kRfc2822(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d \+0000)");

// Builds the exact success envelope, with null data and null total, so tests can compare whole
// bodies. msg is inserted into the JSON text as given.
std::string ok(const std::string& msg) { return R"({"code":200,"data":null,"total":null,"msg":")" + msg + "\"}"; }

// True when something accepts a TCP connection on 127.0.0.1:port now.
bool accepts(int port) {
  // SOCK_CLOEXEC keeps this probe socket out of any client process a test launches while it is
  // open.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // If socket() failed, the short-circuit skips connect and the answer is false. A blocking
  // connect to loopback succeeds once the kernel completes the handshake for a listening socket,
  // even before the listener calls accept.
  const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // Closed at once, whether or not connect worked, so repeated probes leave no descriptor behind.
  if (fd >= 0) ::close(fd);
  return connected;
}

// A port for a bridge row: above 21064, as the API asks, and below the
// ephemeral range, so that nothing takes it between the bridge's starts.
int bridge_port() {
  // Retries free_loopback_port up to 200 times until it returns a port strictly above 21064. A
  // return of 21064 itself is skipped, because add_bridge refuses it.
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = free_loopback_port();
    if (port > 21064) return port;
  }
  // After 200 ports at or below 21064, the test fails by exception instead of looping on.
  throw std::runtime_error("no free port above 21064");
}

// Each test starts its own hub with this configuration. Helpers re-read the hub's state through
// the API or its SQLite file on every call, so no state is cached between steps.
class HapApi : public HubApi {
 protected:
  void SetUp() override {
    start_hub("management_server_host = \"http://127.0.0.1:9\"\n\n[hap]\nhost = \"127.0.0.1\"\n");
  }

  // Both return only the body, so tests compare whole envelopes built by ok() or failure().
  std::string post(const std::string& target, const std::string& body) { return call("POST", target, body).body; }
  std::string put(const std::string& target, const std::string& body) { return call("PUT", target, body).body; }

  // Issues a fresh GET each time and returns the envelope's data array. Lookups after an update or
  // delete therefore see the hub's current rows.
  OJson bridges() { return envelope(call("GET", "/api/hap/list_bridge"))["data"]; }
  // The id of the bridge named `name`, as the list writes it.
  std::string bridge_id(const std::string& name) {
    // Returns the first bridge whose name matches. The id is taken as the JSON string the list
    // writes.
    for (const auto& b : bridges())
      if (b["name"] == name) return b["bridge_id"];
    // A missing name is a non-fatal failure. Returning "0" lets the test go on, so later requests
    // fail visibly instead of crashing.
    ADD_FAILURE() << "no bridge " << name;
    return "0";
  }
  // Yields JSON null when no listed bridge has that id; tests compare that with nullptr after a
  // delete.
  OJson bridge(const std::string& id) {
    for (const auto& b : bridges())
      if (b["bridge_id"] == id) return b;
    return nullptr;
  }
  OJson accessories(const std::string& query = "") {
    // query is appended as given, e.g. "?bridge_id=7".
    return envelope(call("GET", "/api/hap/list_accessory" + query))["data"];
  }

  // The hub's store, opened beside the running hub.
  SQLite::Database store() {
    // Opens the same database file the running hub uses, read-write, on a new connection per call.
    // Tests use it to set columns the API cannot set (setup_id) and to read ones it hides (the
    // private key half).
    return SQLite::Database((dir() / "data" / "db" / "data.db").string(), SQLite::OPEN_READWRITE);
  }
  fs::path model_file(const std::string& aid) {
    // One file per accessory, e.g. aid 3 gives data/hap/accessory/model_3.toml.
    return dir() / "data" / "hap" / "accessory" / ("model_" + aid + ".toml");
  }

  // A bridge named `name` on `port` with a virtual light, started; its id.
  std::string lit_bridge(const std::string& name, int port) {
    // The order is needed. The accessory must exist before the restart, since a bridge without
    // accessories fails to start.
    EXPECT_EQ(post("/api/hap/add_bridge", OJson{{"name", name}, {"port", port}, {"category", "Bridge"}}.dump()),
              ok("添加成功"));
    const std::string id = bridge_id(name);
    // The id is spliced in unquoted because bridge_id must be a JSON integer; a quoted id is
    // refused with 422, as the table below checks.
    EXPECT_EQ(post("/api/hap/add_accessory", R"({"did":"0","bridge_id":)" + id + R"(,"virtual_device_type":"Lightbulb"})"),
              ok(""));
    // The restart answers once the listener is bound, so the bridge is accepting connections when
    // this returns.
    EXPECT_EQ(call("GET", "/api/hap/bridge/restart/" + id).body, ok("重启成功"));
    return id;
  }
};

TEST_F(HapApi, BridgesAreAddedListedUpdatedAndDeleted) {
  // An empty list still reports total 0, while the single-object envelopes carry a null total.
  EXPECT_EQ(call("GET", "/api/hap/list_bridge").body, R"({"code":200,"data":[],"total":0,"msg":"success"})");

  const std::string add = "/api/hap/add_bridge";
  // 21064 itself is refused, since the port must be greater; port 0 is taken by the adds below.
  EXPECT_EQ(post(add, R"({"name":"x","port":21064,"category":"Bridge"})"), failure("端口必须大于 21064"));
  // PIN checks: seven digits fail on length; eight characters with a letter fail on format;
  // 12345678 also fails on format despite being eight digits.
  EXPECT_EQ(post(add, R"({"name":"x","pin":"1234567","port":0,"category":"Bridge"})"),
            failure("pin_code length must be 8"));
  EXPECT_EQ(post(add, R"({"name":"x","pin":"1234567a","port":0,"category":"Bridge"})"), failure("pin code 格式错误"));
  EXPECT_EQ(post(add, R"({"name":"x","pin":"12345678","port":0,"category":"Bridge"})"), failure("pin code 格式错误"));
  // None of the refused adds left a row behind.
  EXPECT_EQ(bridges().size(), 0u);

  EXPECT_EQ(post(add, R"({"name":"客厅桥","pin":"12344321","port":0,"category":"Bridge"})"), ok("添加成功"));
  EXPECT_EQ(post(add, R"({"name":"书房桥","max_peers":4,"port":21070,"category":"Lightbulb"})"), ok("添加成功"));
  // 21070 is already stored for the study bridge, which is not running, so the check goes by
  // stored ports.
  EXPECT_EQ(post(add, R"({"name":"y","port":21070,"category":"Fan"})"), failure("端口已被占用"));

  const std::string living = bridge_id("客厅桥");
  const std::string study = bridge_id("书房桥");
  // The setup URI of a known payload: category Bridge (2), setup code
  // 12344321, setup id ABCD, reached over IP.
  store().exec("UPDATE hap_bridge SET setup_id = 'ABCD' WHERE bridge_id = " + living);
  // total counts both bridges here, unlike the area list, whose total is null.
  auto listed = envelope(call("GET", "/api/hap/list_bridge"));
  EXPECT_EQ(listed["total"], 2);
  OJson item = bridge(living);
  std::vector<std::string> keys;
  for (auto it = item.begin(); it != item.end(); ++it) keys.push_back(it.key());
  // The key order is compared too, so the hub writes the bridge fields in this fixed order.
  EXPECT_EQ(keys, (std::vector<std::string>{"bridge_id", "pin_code", "port", "listen_port", "server_running",
                                            "category", "name", "mac", "setup_id", "setup_uri", "disabled",
                                            "pairings", "accessory_count", "device_ed25519_keypair",
                                            "configuration_number", "status_flag", "max_peers", "create_at",
                                            "update_at"}));
  EXPECT_EQ(item["setup_uri"], "X-HM://0023OA51DABCD");
  EXPECT_TRUE(std::regex_match(living, std::regex("[1-9][0-9]*")));
  EXPECT_EQ(item["pin_code"], "12344321");
  // The stored port stays 0 as given; listen_port is 0 while the server is not running.
  EXPECT_EQ(item["port"], 0);
  EXPECT_EQ(item["listen_port"], 0);
  EXPECT_EQ(item["server_running"], false);
  EXPECT_EQ(item["category"], "Bridge");
  EXPECT_TRUE(std::regex_match(item["mac"].get<std::string>(), std::regex("([0-9A-F]{2}:){5}[0-9A-F]{2}")));
  EXPECT_EQ(item["disabled"], false);
  // pairings is the JSON text "[]", a string, not an array.
  EXPECT_EQ(item["pairings"], "[]");
  EXPECT_EQ(item["accessory_count"], 0);
  EXPECT_EQ(item["configuration_number"], 0);
  EXPECT_EQ(item["status_flag"], 1);
  // max_peers left out of the add stays null, whereas the study bridge keeps its 4.
  EXPECT_TRUE(item["max_peers"].is_null());
  EXPECT_TRUE(std::regex_match(item["create_at"].get<std::string>(), kRfc2822)) << item["create_at"];
  EXPECT_TRUE(std::regex_match(item["update_at"].get<std::string>(), kRfc2822)) << item["update_at"];
  // Only the public half of the stored key pair leaves the hub.
  const std::string stored_key =
      store().execAndGet("SELECT device_ed25519_keypair FROM hap_bridge WHERE bridge_id = " + living).getString();
  // The stored pair is 128 lowercase hex characters. The second 64 are what the API returns as
  // device_ed25519_keypair.
  ASSERT_TRUE(std::regex_match(stored_key, std::regex("[0-9a-f]{128}")));
  EXPECT_EQ(item["device_ed25519_keypair"], stored_key.substr(64));
  // The first 64 hex characters must appear nowhere in the raw list body.
  EXPECT_EQ(call("GET", "/api/hap/list_bridge").body.find(stored_key.substr(0, 64)), std::string::npos);
  const OJson other = bridge(study);
  // Without a pin the hub generates one: eight digits with a nonzero first. setup_id is four
  // uppercase letters or digits.
  EXPECT_TRUE(std::regex_match(other["pin_code"].get<std::string>(), std::regex("[1-9][0-9]{7}")));
  EXPECT_TRUE(std::regex_match(other["setup_id"].get<std::string>(), std::regex("[0-9A-Z]{4}")));
  EXPECT_EQ(other["max_peers"], 4);
  EXPECT_EQ(other["category"], "Lightbulb");

  // Updates.
  EXPECT_EQ(put("/api/hap/bridge/12345", R"({"name":"z"})"), failure("bridge not found"));
  // Each refused update leaves the bridge untouched, as the name check on the next lines confirms.
  EXPECT_EQ(put("/api/hap/bridge/" + living, R"({"port":21070})"), failure("端口已被占用"));
  EXPECT_EQ(put("/api/hap/bridge/" + living, R"({"port":100})"), failure("端口必须大于 21064"));
  EXPECT_EQ(put("/api/hap/bridge/" + living, R"({"pin":"1"})"), failure("pin_code length must be 8"));
  EXPECT_EQ(bridge(living)["name"], "客厅桥");
  // Several fields change in one PUT. disabled true keeps the bridge stopped, so server_running
  // stays false.
  EXPECT_EQ(put("/api/hap/bridge/" + study, R"({"port":21070,"name":"书房","disabled":true,"status_flag":1})"),
            ok("更新成功"));
  EXPECT_EQ(bridge(study)["name"], "书房");
  EXPECT_EQ(bridge(study)["disabled"], true);
  EXPECT_EQ(bridge(study)["server_running"], false);
  // Without accessories a bridge cannot start: the change stays saved.
  EXPECT_EQ(put("/api/hap/bridge/" + study, R"({"disabled":false})"),
            failure("更新已保存，但启动失败: 通用异常 No accessories found"));
  // The failed start did not roll back the saved disabled flag.
  EXPECT_EQ(bridge(study)["disabled"], false);

  // Deletions.
  EXPECT_EQ(call("DELETE", "/api/hap/bridge/12345").body, failure("bridge not found"));
  // Deleted bridges vanish from the list; the living bridge remains, so one is left.
  EXPECT_EQ(call("DELETE", "/api/hap/bridge/" + study).body, ok("删除成功"));
  EXPECT_EQ(bridge(study), nullptr);
  EXPECT_EQ(bridges().size(), 1u);
}

TEST_F(HapApi, AccessoriesAndTheirModelFiles) {
  ASSERT_EQ(post("/api/hap/add_bridge", R"({"name":"桥","port":0,"category":"Bridge"})"), ok("添加成功"));
  const std::string b = bridge_id("桥");
  const std::string add = "/api/hap/add_accessory";
  // Spaces around the type are trimmed, so "  Fan  " is taken. Matching is case-sensitive after
  // trimming: " fan" is refused, and the message echoes the trimmed "fan".
  EXPECT_EQ(post(add, R"({"did":"0","bridge_id":)" + b + R"(,"virtual_device_type":"  Fan  "})"), ok(""));
  EXPECT_EQ(post(add, R"({"did":"0","bridge_id":)" + b + "}"), failure("添加虚拟配件时需提供 virtual_device_type"));
  EXPECT_EQ(post(add, R"({"did":"0","bridge_id":)" + b + R"(,"virtual_device_type":" fan"})"),
            failure("不支持的虚拟设备类型: fan"));
  // A did that is not "0" must name a registered device; none are registered, so the generic
  // server error comes back.
  EXPECT_EQ(post(add, R"({"did":"mijia.none","bridge_id":)" + b + "}"), failure("服务器异常"));
  EXPECT_EQ(post(add, R"({"did":"0","bridge_id":42,"virtual_device_type":"Outlet"})"), failure("bridge not found"));

  auto listed = envelope(call("GET", "/api/hap/list_accessory"));
  EXPECT_EQ(listed["total"], 1);
  ASSERT_EQ(listed["data"].size(), 1u);
  const OJson fan = listed["data"][0];
  // aid is listed as a string; std::stoll turns it into the integer that update_config requires.
  const std::string aid = fan["aid"];
  EXPECT_EQ(fan["device_id"], "0");
  EXPECT_EQ(fan["bridge_id"], b);
  EXPECT_EQ(fan["memo"], "虚拟 Fan");
  EXPECT_EQ(fan["disabled"], false);
  EXPECT_TRUE(std::regex_match(fan["create_at"].get<std::string>(), kRfc2822));
  EXPECT_EQ(fan["config"]["value_mode"], "State");
  EXPECT_EQ(fan["config"]["services"][1]["hap_type"], "FanV2");
  // The bridge_id filter uses the id text; bridge 7 has no accessories.
  EXPECT_EQ(accessories("?bridge_id=" + b).size(), 1u);
  EXPECT_EQ(accessories("?bridge_id=7").size(), 0u);
  EXPECT_EQ(bridge(b)["accessory_count"], 1);
  // configuration_number goes up by one per change traced here. Adding gives 1, the restart 2, the
  // refresh 3, and deleting the accessory 4.
  EXPECT_EQ(bridge(b)["configuration_number"], 1) << "adding raised the number";

  // The model file: owner-only, readable through the API as stored.
  struct stat st {};
  ASSERT_EQ(::stat(model_file(aid).c_str(), &st), 0);
  // Only owner read and write bits may be set, i.e. mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto config = envelope(call("GET", "/api/hap/accessory_config/" + aid));
  EXPECT_EQ(config["data"]["aid"], aid);
  EXPECT_EQ(config["data"]["device_id"], "0");
  const std::string stored = read_file(model_file(aid));
  // The API returns the file's text exactly as stored.
  EXPECT_EQ(config["data"]["config"], stored);

  // Checks and replacements of the text.
  auto empty = envelope(call("POST", "/api/hap/check_config", R"({"config":""})"));
  // An empty config fails to parse; the answer has code -1 and a message starting with the
  // parse-failure prefix.
  EXPECT_EQ(empty["code"], -1);
  EXPECT_TRUE(empty["msg"].get<std::string>().starts_with("配置解析失败: ")) << empty["msg"];
  EXPECT_EQ(post("/api/hap/check_config", OJson{{"config", stored}}.dump()), ok("配置合法"));
  // Adds a CRLF line and comments. The file must then equal this text byte for byte, so the hub
  // stores what it was sent rather than re-serializing it.
  const std::string edited = "# 手改的风扇\r\n" + stored + "\n# 结尾";
  EXPECT_EQ(put("/api/hap/update_config", OJson{{"aid", std::stoll(aid)}, {"config", edited}}.dump()), ok("更新成功"));
  EXPECT_EQ(read_file(model_file(aid)), edited);
  EXPECT_EQ(envelope(call("GET", "/api/hap/accessory_config/" + aid))["data"]["config"], edited);
  // Unparseable TOML is refused before writing, so the file still holds the edited text
  // afterwards.
  auto refused = envelope(call("PUT", "/api/hap/update_config", OJson{{"aid", std::stoll(aid)}, {"config", "x = ["}}.dump()));
  EXPECT_EQ(refused["code"], -1);
  EXPECT_TRUE(refused["msg"].get<std::string>().starts_with("配置解析失败: ")) << refused["msg"];
  EXPECT_EQ(read_file(model_file(aid)), edited);
  EXPECT_EQ(put("/api/hap/update_config", R"({"aid":1,"config":"x"})"), failure("服务器异常"));
  // Virtual accessories, did "0", cannot refresh a mapping from a device.
  EXPECT_EQ(post("/api/hap/refresh_accessory_mapping", R"({"aid":)" + aid + "}"),
            failure("虚拟配件不支持从设备刷新映射"));
  EXPECT_EQ(post("/api/hap/refresh_accessory_mapping", R"({"aid":1})"), failure("服务器异常"));
  EXPECT_EQ(call("GET", "/api/hap/accessory_config/1").body, failure("服务器异常"));

  // Memo, the no-op update, the links and the virtual kinds.
  EXPECT_EQ(put("/api/hap/update_accessory_memo", R"({"aid":)" + aid + R"(,"memo":"  卧室风扇 "})"), ok(""));
  // The memo is trimmed; a memo of only spaces is stored as null.
  EXPECT_EQ(accessories()[0]["memo"], "卧室风扇");
  EXPECT_EQ(put("/api/hap/update_accessory_memo", R"({"aid":)" + aid + R"(,"memo":"   "})"), ok(""));
  EXPECT_TRUE(accessories()[0]["memo"].is_null());
  EXPECT_EQ(put("/api/hap/update_accessory", R"({"aid":)" + aid + "}"), ok(""));
  EXPECT_EQ(put("/api/hap/update_accessory", R"({"aid":1})"), failure("服务器异常"));
  // Each linked did lists its bridges, with bridge_id written as a quoted string here.
  EXPECT_EQ(call("GET", "/api/hap/qarno_accessory_links").body,
            R"({"code":200,"data":[{"did":"0","bridges":[{"bridge_id":")" + b +
                R"(","bridge_name":"桥"}]}],"total":null,"msg":"success"})");
  EXPECT_EQ(call("GET", "/api/hap/virtual_accessory_types").body,
            R"({"code":200,"data":["Lightbulb","Outlet","Fan","WindowCovering","AirPurifier","AirConditioner",)"
            R"("TemperatureHumiditySensor"],"total":null,"msg":"success"})");

  // A preview needs a registered device; a failure answers as JSON.
  auto preview = call("GET", "/api/hap/try_convert?did=mijia.none");
  // Failures of this GET are still JSON envelopes, not plain text.
  EXPECT_EQ(preview.header("content-type"), kJson);
  EXPECT_EQ(preview.body, failure("服务器异常"));

  // The bridge runs its accessory after a restart, and stops with its last
  // accessory gone.
  EXPECT_EQ(call("GET", "/api/hap/bridge/restart/" + b).body, ok("重启成功"));
  // The restart answers once the listener is bound.
  const OJson running = bridge(b);
  EXPECT_EQ(running["server_running"], true) << running.dump();
  // The bridge was added with port 0, so the hub picked a listening port of at least 21064.
  EXPECT_GE(running["listen_port"].get<int>(), 21064);
  EXPECT_EQ(running["configuration_number"], 2);
  EXPECT_EQ(call("POST", "/api/hap/bridge/refresh_configuration/" + b).body, ok("已刷新配置号并广播 mDNS"));
  EXPECT_EQ(bridge(b)["configuration_number"], 3);
  EXPECT_EQ(call("DELETE", "/api/hap/accessory/" + aid).body, ok("删除成功"));
  EXPECT_FALSE(fs::exists(model_file(aid)));
  EXPECT_EQ(accessories().size(), 0u);
  // Removing the last accessory stops the bridge: not running, listen_port back to 0.
  OJson stopped = bridge(b);
  EXPECT_EQ(stopped["server_running"], false);
  EXPECT_EQ(stopped["listen_port"], 0);
  EXPECT_EQ(stopped["configuration_number"], 4);
  // A second delete of the same aid finds nothing and answers the generic server error.
  EXPECT_EQ(call("DELETE", "/api/hap/accessory/" + aid).body, failure("服务器异常"));

  // Deleting the bridge takes its accessories and their files along.
  ASSERT_EQ(post(add, R"({"did":"0","bridge_id":)" + b + R"(,"virtual_device_type":"Outlet"})"), ok(""));
  const std::string outlet = accessories()[0]["aid"];
  ASSERT_TRUE(fs::exists(model_file(outlet)));
  // Deleting a bridge also removes its accessories' rows and model files.
  EXPECT_EQ(call("DELETE", "/api/hap/bridge/" + b).body, ok("删除成功"));
  EXPECT_FALSE(fs::exists(model_file(outlet)));
  EXPECT_EQ(accessories().size(), 0u);
}

// A start whose port another program holds is a failed start, and the
// answers say so: the restart, the update that restarts and the reset. The
// bridge is then listed as not running. Once the port is free a restart
// answers with the listener bound.
TEST_F(HapApi, AStartThatCannotBindItsPortAnswersTheFailure) {
  const int port = bridge_port();
  const std::string b = lit_bridge("灯桥", port);
  // Disabling stops the bridge and frees its port, so the holder below can bind it.
  ASSERT_EQ(put("/api/hap/bridge/" + b, R"({"disabled":true})"), ok("更新成功"));
  const std::string busy = "IO Error: Address already in use";
  {
    // The holder keeps the port bound until the block ends; restart, update and reset each report
    // the bind failure while it lives.
    SilentListener holder(SilentListener::Queue::Open, port);
    EXPECT_EQ(call("GET", "/api/hap/bridge/restart/" + b).body, failure("启动失败: " + busy));
    OJson listed = bridge(b);
    EXPECT_EQ(listed["server_running"], false) << listed.dump();
    EXPECT_EQ(listed["listen_port"], 0);
    EXPECT_EQ(put("/api/hap/bridge/" + b, R"({"disabled":false,"name":"新灯桥"})"),
              failure("更新已保存，但启动失败: " + busy));
    listed = bridge(b);
    EXPECT_EQ(listed["name"], "新灯桥");
    EXPECT_EQ(listed["disabled"], false);
    EXPECT_EQ(listed["server_running"], false) << listed.dump();
    EXPECT_EQ(call("POST", "/api/hap/bridge/reset/" + b).body, failure("启动失败: " + busy));
    EXPECT_EQ(bridge(b)["server_running"], false);
    // The hub also logs each failed start with the bridge id and the error.
    EXPECT_NE(hub_.output().find("Failed to start bridge :" + b + ": " + busy), std::string::npos) << hub_.output();
  }
  // The holder is gone, so the restart binds and the port accepts.
  EXPECT_EQ(call("GET", "/api/hap/bridge/restart/" + b).body, ok("重启成功"));
  EXPECT_TRUE(accepts(port));
  EXPECT_EQ(bridge(b)["server_running"], true);
}

// A controller that connects as soon as a restart has answered finds the
// bridge listening, every time.
TEST_F(HapApi, EveryRestartAnswersOnceTheBridgeAccepts) {
  const int port = bridge_port();
  const std::string b = lit_bridge("灯桥", port);
  constexpr int kRestarts = 2000;
  // Only ends a hang; 2,000 restarts take some 20 s on a busy machine.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  int restarts = 0;
  int refused = 0;
  for (; restarts < kRestarts && std::chrono::steady_clock::now() < limit; ++restarts) {
    const auto answer = call("GET", "/api/hap/bridge/restart/" + b).body;
    // ASSERT stops at the first bad answer and names its round.
    ASSERT_EQ(answer, ok("重启成功")) << "restart " << restarts;
    // Probes right after each answer; any refusal means a restart answered before its listener
    // accepted.
    if (!accepts(port)) ++refused;
  }
  EXPECT_EQ(restarts, kRestarts);
  EXPECT_EQ(refused, 0) << "of " << restarts;
}

// A restart and an update of one bridge at once: both succeed, and the one
// that comes second leaves the bridge listening.
TEST_F(HapApi, ARestartAndAnUpdateAtOnceLeaveTheBridgeListening) {
  const int port = bridge_port();
  const std::string b = lit_bridge("灯桥", port);
  // 200 rounds, each running a restart and a rename at once on two threads. Both lambdas capture b
  // by reference, and i is copied for the name.
  for (int i = 0; i < 200; ++i) {
    auto restarted = std::async(std::launch::async, [&] { return call("GET", "/api/hap/bridge/restart/" + b).body; });
    auto updated = std::async(std::launch::async, [&, i] {
      return call("PUT", "/api/hap/bridge/" + b, OJson{{"name", "灯桥 " + std::to_string(i)}}.dump()).body;
    });
    // Both results are taken before probing, so the port is checked only after both calls have
    // finished.
    ASSERT_EQ(restarted.get(), ok("重启成功")) << "pair " << i;
    ASSERT_EQ(updated.get(), ok("更新成功")) << "pair " << i;
    ASSERT_TRUE(accepts(port)) << "pair " << i;
  }
  EXPECT_EQ(bridge(b)["server_running"], true);
  // No start in any round failed, whichever call came second.
  EXPECT_EQ(hub_.output().find("Failed to start bridge"), std::string::npos);
}

TEST_F(HapApi, UnreadableRequestsAreRefusedBeforeTheHandler) {
  // type is the Content-Type sent; empty for bodiless GET and DELETE cases.
  struct Case {
    std::string method, target, body, type;
    unsigned status;
    std::string says;  // a part of the plain-text refusal
  };
  const std::string j = kJson;
  const std::vector<Case> cases = {
      {"POST", "/api/hap/add_bridge", R"({"port":0,"category":"Bridge"})", j, 422, "missing field `name`"},
      {"POST", "/api/hap/add_bridge", R"({"name":"a","category":"Bridge"})", j, 422, "missing field `port`"},
      {"POST", "/api/hap/add_bridge", R"({"name":"a","port":0,"category":"bridge"})", j, 422,
       "unknown variant `bridge`"},
      {"POST", "/api/hap/add_bridge", R"({"name":"a","port":70000,"category":"Bridge"})", j, 422, "expected u16"},
      {"POST", "/api/hap/add_bridge", R"(["a",null,null,0])", j, 422,
       "invalid length 4, expected struct AddBridgeRequest with 5 elements"},
      {"POST", "/api/hap/add_bridge", R"({"name":"a","name":"b","port":0,"category":"Bridge"})", j, 400,
       "duplicate key"},
      {"POST", "/api/hap/add_bridge", R"({"name":"a","port":0,"category":"Bridge"})", "text/plain", 415, "Content-Type"},
      {"POST", "/api/hap/add_accessory", R"({"did":"0","bridge_id":"1","virtual_device_type":"Fan"})", j, 422,
       "expected i64 at `bridge_id`"},
      {"PUT", "/api/hap/update_accessory_memo", R"({"aid":"1","memo":"x"})", j, 422, "expected i64 at `aid`"},
      {"PUT", "/api/hap/update_accessory", R"([])", j, 422, "struct UpdateAccessoryRequest with 1 element"},
      {"PUT", "/api/hap/update_config", R"({"config":"x"})", j, 422, "missing field `aid`"},
      {"POST", "/api/hap/check_config", R"({"config":5})", j, 422, "expected a string at `config`"},
      {"POST", "/api/hap/refresh_accessory_mapping", R"({})", j, 422, "missing field `aid`"},
      {"PUT", "/api/hap/bridge/abc", R"({"name":"x"})", j, 400, "Cannot parse `bridge_id`"},
      {"PUT", "/api/hap/bridge/1", R"({"category":"Nope"})", j, 422, "unknown variant `Nope`"},
      {"DELETE", "/api/hap/bridge/1.5", "", "", 400, "Cannot parse `bridge_id`"},
      {"DELETE", "/api/hap/accessory/x", "", "", 400, "Cannot parse `aid`"},
      {"GET", "/api/hap/accessory_config/99999999999999999999", "", "", 400, "Cannot parse `aid`"},
      {"GET", "/api/hap/bridge/restart/x", "", "", 400, "Cannot parse `bridge_id`"},
      {"GET", "/api/hap/list_accessory?bridge_id=one", "", "", 400, "bridge_id"},
      {"GET", "/api/hap/try_convert", "", "", 400, "missing field `did`"},
      {"GET", "/api/hap/try_convert?did=a&did=b", "", "", 400, "duplicate field `did`"},
  };
  // Each case must be refused with its status, a plain-text body and the given fragment, before
  // any handler runs.
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << "\n" << r.body;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.target;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << c.target << ": " << r.body;
  }
  // No refused add_bridge created a bridge.
  EXPECT_EQ(bridges().size(), 0u) << "nothing was created";

  struct Wrong {
    std::string method, target, allow;
  };
  // allow lists the accepted methods comma-separated, with HEAD beside GET.
  const std::vector<Wrong> wrong = {
      {"GET", "/api/hap/add_bridge", "POST"},
      {"PATCH", "/api/hap/bridge/1", "PUT,DELETE"},
      {"POST", "/api/hap/bridge/restart/1", "GET,HEAD"},
      {"GET", "/api/hap/bridge/reset/1", "POST"},
      {"DELETE", "/api/hap/list_bridge", "GET,HEAD"},
      {"POST", "/api/hap/try_convert", "GET,HEAD"},
      {"GET", "/api/hap/update_config", "PUT"},
  };
  for (const auto& w : wrong) {
    // Only POST and PUT carry a body, "{}", so the 405 depends on the method alone.
    auto r = call(w.method, w.target, w.method == "POST" || w.method == "PUT" ? "{}" : "");
    EXPECT_EQ(r.status, 405u) << w.method << " " << w.target;
    EXPECT_EQ(r.header("allow"), w.allow) << w.target;
  }
}

}  // namespace
}  // namespace qarno::testing
