// Device enabling and property debugging against the running Mi Home side:
// the real core, mosquitto with the fake central gateway, and the client's
// caches prepared for the test light.

#include "integration/qarno-mijia/src/api/debug.hpp"
#include "integration/qarno-mijia/src/api/device_enabling.hpp"
#include "integration/qarno-mijia/src/cert/miot_storage.hpp"
#include "integration/qarno-mijia/tests/runtime_fixture.hpp"
#include "tests/support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace qarno::mijia::api {
namespace {

using miot_devices::batch_item;
using miot_devices::BatchSetEnabledItem;
using qarno::common::Json;
using testing::kDid;
using testing::Runtime;
using testing::RuntimeOptions;

// Fixture for enabling devices. No device row is stored up front, so each test inserts its own
// rows and chooses their enabled flags before calling batch.
class Enabling : public ::testing::Test {
 protected:
  // with_device = false keeps the runtime from storing its own test device, which is why start()
  // has to wait for the gateway itself.
  Enabling() : rt_(RuntimeOptions{.with_device = false}) {}

  // Started, with the central gateway connected (nothing waits for it when
  // no device is stored).
  void start() {
    rt_.start();
    // rt_.start() does not wait for the central gateway here, so the fixture polls
    // local_connected. Devices are then only started once their gateway is up.
    ASSERT_TRUE(qarno::testing::eventually([&] { return rt_.client()->get_gateway(testing::kVdid)->local_connected.load(); }));
  }

  void add_row(db::entity::miot_device::Model row) {
    // An ASSERT inside a void helper returns from add_row only. The calling test keeps running
    // after a failed insert, but it is already marked failed.
    ASSERT_TRUE(rt_.repository()->device.insert(row).has_value());
  }
  // std::nullopt means no row exists for the did, as for "9999". A stored false is a different
  // result. value() turns a repository error into an exception.
  std::optional<bool> flag(const std::string& did) {
    auto row = rt_.repository()->device.find_by_did(did).value();
    if (!row) return std::nullopt;
    return row->enabled;
  }
  // Runs set_enabled_batch with the client and the core device manager. The tests show one item
  // per requested did, in request order, with duplicates kept.
  tl::expected<std::vector<BatchSetEnabledItem>, MIoTError> batch(std::vector<std::string> dids, bool enabled) {
    return rt_.run(miot_devices::set_enabled_batch(rt_.client(), {.miot_dids = std::move(dids), .enabled = enabled},
                                                   rt_.ctx().device_manager()));
  }
  // The manufacturer table is then only reachable from its (closed) source.
  void drop_manufacturer_cache() {
    // The storage is built only to compute the cache file's path. Removing the file is what makes
    // enable requests fail later with HttpError.
    const cert::FileMiotStorage storage((rt_.settings().client.storage_dir));
    std::filesystem::remove(storage.gen_storage_path("manufacturer", ".json"));
  }

  // One runtime per test: core, broker with the fake central gateway and the client's caches.
  Runtime rt_;
};

// 2001 is disabled and startable, 2002 is disabled without a spec_type, and 2003 is enabled on
// gateway "gone". "9999" is never stored, and "2001" is requested twice.
TEST_F(Enabling, BatchStartsRegistersAndRollsBackPerDevice) {
  start();
  auto off = rt_.device_row("2001");
  off.enabled = false;
  add_row(off);
  auto no_spec = rt_.device_row("2002");
  no_spec.enabled = false;
  no_spec.spec_type = std::nullopt;
  add_row(no_spec);
  auto other_gateway = rt_.device_row("2003");
  other_gateway.gateway_id = "gone";
  other_gateway.enabled = true;
  add_row(other_gateway);

  // Presets siid 2, piid 3 on the fake central gateway before the batch, so registration has a
  // value to read.
  rt_.central().set_value("2001", 2, 3, 5000);

  qarno::testing::LogCapture logs;
  // The second "2001" is answered again with success rather than dropped or reported as a
  // duplicate.
  auto items = batch({"2001", "9999", "2002", "2003", "2001"}, true);
  ASSERT_TRUE(items.has_value()) << items.error().to_string();
  EXPECT_EQ(*items, (std::vector<BatchSetEnabledItem>{
                        batch_item("2001", true, ""),
                        batch_item("9999", false, "设备不存在"),
                        batch_item("2002", false, "启用失败: 通用异常 设备spec_type为空"),
                        batch_item("2003", false, "启用失败: 通用异常 设备网关不存在: gone"),
                        batch_item("2001", true, ""),
                    }));

  // Started, subscribed on the central gateway and a core device with states.
  auto running = rt_.client()->get_device("2001");
  // This is an ASSERT because the next line dereferences running.
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->status().local_subscribed);
  // The core knows the device under the did with a "mijia." prefix.
  EXPECT_TRUE(rt_.ctx().device_manager().get_dev("mijia.2001"));
  // Registration read the values the device had (5000 K is 200 mired).
  EXPECT_EQ(rt_.states().read_attr("mijia.2001.attr.2.3"), Json(200));
  EXPECT_EQ(flag("2001"), true);
  // A failed start leaves the flag false, whatever it held before.
  EXPECT_EQ(flag("2002"), false);
  EXPECT_EQ(flag("2003"), false);
  // The batch never created a row for the unknown did.
  EXPECT_FALSE(flag("9999").has_value());
  // A failed start leaves no device in the client.
  EXPECT_FALSE(rt_.client()->get_device("2002"));
  // Only the two failed starts write warnings under this target. The unknown did and the
  // successful starts add no line here.
  EXPECT_EQ(logs.lines_of("qarno_mijia::api::miot_devices"),
            (std::vector<std::string>{"WARN 设备启动失败 did=2002 err=通用异常 设备spec_type为空",
                                      "WARN 设备启动失败 did=2003 err=通用异常 设备网关不存在: gone"}));
}

TEST_F(Enabling, DisablingOnlyClearsTheFlagAndReEnablingTakesTheRunningDevice) {
  start();
  add_row(rt_.device_row("2001"));
  // The first enable starts and registers 2001. Everything after this runs against that device.
  ASSERT_EQ(batch({"2001"}, true)->front(), batch_item("2001", true, ""));

  auto items = batch({"2001", "9999"}, false);
  ASSERT_TRUE(items.has_value());
  // Disabling reports success for 2001 even though it only writes the flag.
  EXPECT_EQ(*items, (std::vector<BatchSetEnabledItem>{batch_item("2001", true, ""),
                                                      batch_item("9999", false, "设备不存在")}));
  EXPECT_EQ(flag("2001"), false);
  // Still running and registered until the process restarts.
  auto running = rt_.client()->get_device("2001");
  EXPECT_TRUE(running);
  EXPECT_TRUE(rt_.ctx().device_manager().get_dev("mijia.2001"));

  // Enabled again: the running device is taken as it is, not built anew.
  qarno::testing::LogCapture logs;
  EXPECT_EQ(batch({"2001"}, true)->front(), batch_item("2001", true, ""));
  EXPECT_EQ(flag("2001"), true);
  // This compares pointers: the entity is the one that was running before it was disabled.
  EXPECT_EQ(rt_.client()->get_device("2001"), running);
  // No start-success log line means the start path was not taken. The whole log is printed if this
  // fails.
  EXPECT_EQ(logs.count_prefix("启动设备成功"), 0u) << logs.all();

  // Disabling needs no manufacturer table, even when none can be had.
  drop_manufacturer_cache();
  // Disabling still succeeds without the cache file. Enabling under the same condition fails in
  // AnUnloadableManufacturerTableFailsTheRequestBeforeAnyFlag.
  EXPECT_EQ(batch({"2001"}, false)->front(), batch_item("2001", true, ""));
}

TEST_F(Enabling, AnEnabledDeviceLandsInTheAreaNamedLikeItsRoomUnlessItHasOne) {
  start();
  const auto& areas = rt_.ctx().repositories()->qarno_area_repository;
  auto study = areas.create_area("书房", std::nullopt, {}, std::nullopt).value();
  auto hall = areas.create_area("Hall", std::nullopt, {}, std::nullopt).value();
  // The room name carries surrounding spaces, yet 2001 lands in area "书房". The match therefore
  // ignores that whitespace.
  ASSERT_TRUE(rt_.repository()->room.save({.id = 31, .name = " 书房 ", .home_id = testing::kHomeId}).has_value());
  for (const char* did : {"2001", "2002"}) {
    auto row = rt_.device_row(did);
    row.enabled = false;
    row.room_id = 31;
    add_row(row);
  }
  // 2002 already has an area before it is enabled. The expectations below show that the room match
  // does not replace it.
  ASSERT_TRUE(areas.set_device_area("mijia.2002", hall.id).has_value());

  auto items = batch({"2001", "2002"}, true);
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(*items, (std::vector<BatchSetEnabledItem>{batch_item("2001", true, ""), batch_item("2002", true, "")}));
  auto placed = areas.device_area_map().value();
  EXPECT_EQ(placed["mijia.2001"], study.id);
  EXPECT_EQ(placed["mijia.2002"], hall.id);
}

TEST_F(Enabling, AnUnloadableManufacturerTableFailsTheRequestBeforeAnyFlag) {
  start();
  auto off = rt_.device_row("2001");
  off.enabled = false;
  add_row(off);
  drop_manufacturer_cache();
  // The second case is an empty did list. It fails too, so the table is loaded before any did is
  // looked at.
  for (auto dids : {std::vector<std::string>{"2001"}, std::vector<std::string>{}}) {
    auto items = batch(dids, true);
    ASSERT_FALSE(items.has_value());
    // The failure is the error of the whole request, not a per-item result.
    EXPECT_EQ(items.error().kind(), MIoTError::Kind::HttpError);
  }
  // No flag was written and no device was started.
  EXPECT_EQ(flag("2001"), false);
  EXPECT_FALSE(rt_.client()->get_device("2001"));
}

TEST_F(Enabling, WithoutATableOrADeviceManager) {
  start();
  auto off = rt_.device_row("2001");
  off.enabled = false;
  add_row(off);
  // A null table gives a per-item refusal, not an error, and leaves the flag false.
  auto refused = rt_.run(miot_devices::apply_set_enabled_for_did(rt_.client(), "2001", true, nullptr,
                                                                  rt_.ctx().device_manager()));
  EXPECT_EQ(refused, batch_item("2001", false, "内部错误：未加载制造商数据"));
  EXPECT_EQ(flag("2001"), false);

  auto table = std::make_shared<const Json>(Json::object());
  // An empty JSON object is enough as a table for this device. With std::nullopt for the manager,
  // the device runs in the client but is never registered in the core.
  auto started = rt_.run(miot_devices::apply_set_enabled_for_did(rt_.client(), "2001", true, table, std::nullopt));
  EXPECT_EQ(started, batch_item("2001", true, ""));
  EXPECT_TRUE(rt_.client()->get_device("2001"));
  EXPECT_FALSE(rt_.ctx().device_manager().get_dev("mijia.2001"));
}

// Fixture for property debugging. It starts the runtime with default options in its constructor,
// and the tests then read and write kDid through the client.
class Debugging : public ::testing::Test {
 protected:
  Debugging() { rt_.start(); }

  // Wraps debug::read_properties. Each key is a {siid, piid} pair.
  tl::expected<std::vector<response::DevicePropertyItem>, MIoTError> read(std::string did,
                                                                         std::vector<request::MiotPropertyKey> keys) {
    return rt_.run(debug::read_properties(rt_.client(), {.did = std::move(did), .properties = std::move(keys)}));
  }

  Runtime rt_;
};

TEST_F(Debugging, ReadAndWriteGoThroughTheDevicesGateway) {
  // The values come back in the order of the keys: {2,3} gives 4000 first, then {2,2} gives 50.
  auto values = read(kDid, {{2, 3}, {2, 2}});
  ASSERT_TRUE(values.has_value()) << values.error().to_string();
  ASSERT_EQ(values->size(), 2u);
  EXPECT_EQ((*values)[0].value, Json(4000));
  EXPECT_EQ((*values)[1].value, Json(50));
  EXPECT_EQ((*values)[1].siid, 2);
  EXPECT_EQ((*values)[1].piid, 2);

  auto written = rt_.run(debug::write_properties(
      rt_.client(), {.did = kDid, .properties = {{.siid = 2, .piid = 2, .value = Json(77)},
                                                  {.siid = 9, .piid = 9, .value = Json(nullptr)}}}));
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  EXPECT_TRUE(written->ok);
  // requests() holds the raw payloads the fake central gateway received. The last one is this
  // write.
  const auto last = Json::parse(rt_.central().requests().back());
  EXPECT_EQ(last["rpc"]["method"], "set_properties");
  EXPECT_EQ(last["rpc"]["params"], Json::parse(R"([{"did":"1001","piid":2,"siid":2,"value":77},)"
                                               R"({"did":"1001","piid":9,"siid":9,"value":null}])"));
  // Reading 77 back shows the fake central gateway applied the write.
  EXPECT_EQ(read(kDid, {{2, 2}})->front().value, Json(77));
}

TEST_F(Debugging, UnknownAndDoublyPrefixedDevices) {
  qarno::testing::LogCapture logs;
  // This is the baseline request count. It is unchanged at the end, which shows that failed
  // look-ups send nothing to the gateway.
  const auto asked = rt_.central().requests().size();
  auto unknown = read("404", {{2, 1}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().response_message(), "设备不存在");
  EXPECT_EQ(rt_.central().requests().size(), asked);

  // The look-up takes the prefixed id, the client is then asked for
  // "mijia.mijia.1001".
  auto doubled = read("mijia.1001", {{2, 1}});
  ASSERT_FALSE(doubled.has_value());
  EXPECT_EQ(doubled.error().kind(), MIoTError::Kind::DeviceNotFound);
  // An empty property list still fails, on the device look-up.
  auto write = rt_.run(debug::write_properties(rt_.client(), {.did = "mijia.1001", .properties = {}}));
  ASSERT_FALSE(write.has_value());
  // Both failures are logged at ERROR with the did exactly as it was given.
  EXPECT_EQ(logs.lines_of("qarno_mijia::api::debug"),
            (std::vector<std::string>{"ERROR 读取米家属性失败 did=mijia.1001 err=DeviceNotFound",
                                      "ERROR 写入米家属性失败 did=mijia.1001 err=DeviceNotFound"}));
  EXPECT_EQ(rt_.central().requests().size(), asked);
}

}  // namespace
}  // namespace qarno::mijia::api
