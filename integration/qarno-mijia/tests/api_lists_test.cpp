// The device, home and room lists of the management API, over a real store.

#include "integration/qarno-mijia/src/api/device_lists.hpp"
#include "integration/qarno-mijia/src/db/repository.hpp"
#include "integration/qarno-mijia/tests/api_support.hpp"
#include "integration/qarno-mijia/tests/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace qarno::mijia::api {
namespace {

using testing::at;
using testing::device_row;
using testing::json_text;
using testing::running_device;

// A migrated in-memory store with its repository; `running_` plays the running devices that the
// list attaches as `dev`.
class StoredDevices : public ::testing::Test {
 protected:
  // `conn_` is declared before `repo_`, so the store exists when the repository is made over it.
  StoredDevices() : conn_(testing::migrated_memory_store()), repo_(db::make_mijia_repository(conn_)) {}

  void save(const db::entity::miot_device::Model& row) { ASSERT_TRUE(repo_->device.save(row).has_value()); }
  // Every rule gets temp_id 1, and the tests below insert several such rows in one store; only the
  // method, type and disabled flag differ.
  void rule(const char* method, const char* type, bool disabled = false) {
    ASSERT_TRUE(repo_->mapping_rule
                    .insert_new({.temp_id = 1, .rule_context = "", .memo = "", .mapping_method = method, .mapping_type = type,
                                 .version = 1, .disabled = disabled})
                    .has_value());
  }
  // A did that is missing from `running_` yields nullptr, which leaves the item without `dev`.
  miot_devices::DeviceLookup lookup() {
    return [this](std::string_view did) -> mapping::DevicePtr {
      auto it = running_.find(std::string(did));
      return it == running_.end() ? nullptr : it->second;
    };
  }
  // Parses the query as the route would. A parse failure is recorded and a default request is used
  // instead; a store failure is recorded and gives an empty list. The test thus goes on with the
  // failure noted.
  std::vector<response::MiotDeviceListItem> list(std::string_view query) {
    auto request = request::MiotDeviceListRequest::from_query(query);
    EXPECT_TRUE(request.has_value()) << query;
    auto items = miot_devices::stored_items(*repo_, lookup(), request.value_or(request::MiotDeviceListRequest{}));
    EXPECT_TRUE(items.has_value()) << (items ? "" : items.error().to_string());
    return items.value_or(std::vector<response::MiotDeviceListItem>{});
  }
  // The dids of the listed items, in the order the list returns them.
  std::vector<std::string> dids(std::string_view query) {
    std::vector<std::string> out;
    for (const auto& item : list(query)) out.push_back(item.row.did);
    return out;
  }

  qarno::repository::db::DbConnection conn_;
  db::MijiaRepository repo_;
  std::map<std::string, mapping::DevicePtr> running_;
};

// An enabled row that has a running entity and a "device"/"light" rule. The token shows as "***".
// `device_type` "light" is the field after "device" in `spec_type`, and that type matching the
// rule makes `integration_supported` true. Times carry +00:00, with a millisecond fraction only
// when there is one (.500). `dev` mirrors the entity and its status flags.
TEST_F(StoredDevices, ItemCarriesThe34KeysInOrderWithTheTokenMasked) {
  auto row = device_row("1001", 1);
  row.enabled = true;
  save(row);
  rule("device", "light");
  auto entity = running_device("1001", "g1", "台灯");
  entity->update_status([](device::DeviceStatus& s) {
    s.online = true;
    s.local_subscribed = true;
  });
  running_["1001"] = entity;

  auto items = list("");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(json_text(items[0]),
            R"({"id":1,"did":"1001","uid":42,"token":"***","name":"台灯","pid":0,"room_id":7,"home_id":12,)"
            R"("localip":"192.168.1.20","mac":"AA:BB:CC:DD:EE:FF","ssid":"home","bssid":"11:22:33:44:55:66",)"
            R"("rssi":-40,"longitude":"116.3","latitude":"39.9","city_id":101,"show_mode":1,)"
            R"("model":"yeelink.light.lamp1","permit_level":16,"is_online":1,)"
            R"("spec_type":"urn:miot-spec-v2:device:light:0000A001:yeelink-lamp1:1","enabled":true,)"
            R"("extra":{"isSetPincode":0,"pincodeType":null,"fw_version":"2.1.0","mcu_version":null,)"
            R"("isSubGroup":false,"showGroupMember":null},"order_time":1700000000,"freq_flag":0,"hide_mode":0,)"
            R"("cnt":3,"com_flag":2,"car_pic_info":"pic","create_time":"2026-01-01T00:00:00+00:00",)"
            R"("update_time":"2026-01-02T03:04:05.500+00:00","device_type":"light","integration_supported":true,)"
            R"("dev":{"virtual_did":"g1","domain_did":"mijia.1001","name":"台灯","account_status":"Init",)"
            R"("connect_type":"Auto","status":{"online":true,"lan_subscribed":false,"local_subscribed":true,)"
            R"("cloud_subscribed":false},"info":{"name":"台灯","manufacturer":"Yeelight",)"
            R"("model":"yeelink.light.lamp1","serial_number":"mijia.1001","accessory_flags":null,)"
            R"("application_matching_identifier":null,"configured_name":null,"firmware_revision":null,)"
            R"("hardware_finish":null,"hardware_revision":null,"product_data":null,"software_revision":null}}})");
}

// A row saved with only the required fields still lists all 34 members: unset ones become null, an
// unwritten `enabled` reads as false, and with no rules `integration_supported` is false.
TEST_F(StoredDevices, SparseRowListsNullsAndAnUnsetFlagAsFalse) {
  db::entity::miot_device::Model row;
  row.id = 5;
  row.did = "2002";
  row.token = "t";
  row.gateway_id = "g1";
  row.model = "m";
  row.create_time = at("2026-01-01T00:00:00Z");
  row.update_time = at("2026-01-01T00:00:00Z");
  save(row);
  // A flag that was never written.
  testing::exec_sql(conn_, "UPDATE miot_device SET enabled = NULL");

  auto items = list("");
  ASSERT_EQ(items.size(), 1u);
  auto j = qarno::common::Json::parse(json_text(items[0]));
  EXPECT_EQ(j.size(), 34u);
  EXPECT_EQ(j["enabled"], false);
  EXPECT_EQ(j["token"], "***");
  for (const char* key : {"localip", "mac", "rssi", "city_id", "spec_type", "extra", "order_time", "car_pic_info",
                          "device_type", "dev"}) {
    EXPECT_TRUE(j[key].is_null()) << key;
  }
  EXPECT_EQ(j["integration_supported"], false);
}

// Empty `virtual_did` or `name` values do not filter, and unknown keys are ignored. `name` matches
// part of the name with `%` and `_` kept as wildcards: "Fan_1" matches "Fan21" because `_` stands
// for "2". "fan_" matches both fans regardless of case. The text with quotes matches nothing, so
// it is compared as text.
TEST_F(StoredDevices, FiltersNarrowTheRowsAsGiven) {
  auto add = [&](const char* did, std::int64_t room, std::int64_t home, const char* gateway, const char* name) {
    auto row = device_row(did, 0);
    // Ids are taken from the did, so the id of each row is known in advance.
    row.id = std::stoll(did);
    row.room_id = room;
    row.home_id = home;
    row.gateway_id = gateway;
    row.name = name;
    save(row);
  };
  add("1", 7, 12, "g1", "客厅灯");
  add("2", 8, 12, "g1", "卧室灯");
  add("3", 7, 13, "g2", "Fan_1");
  add("4", 9, 13, "g2", "Fan21");

  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {"1", "2", "3", "4"}},
      {"virtual_did=g2", {"3", "4"}},
      {"virtual_did=", {"1", "2", "3", "4"}},
      {"virtual_did=nobody", {}},
      {"room_id=7", {"1", "3"}},
      {"home_id=13", {"3", "4"}},
      {"room_id=7&home_id=12", {"1"}},
      {"name=%E7%81%AF", {"1", "2"}},  // 灯
      {"name=", {"1", "2", "3", "4"}},
      {"name=%25", {"1", "2", "3", "4"}},  // a lone % matches everything
      {"name=Fan_1", {"3", "4"}},  // _ stays a one-character wildcard
      {"name=fan%5F", {"3", "4"}},
      {"name=x%27%20OR%20%271%27%3D%271", {}},
      {"virtual_did=g1&name=%E5%8D%A7", {"2"}},
      {"unknown=1&room_id=9", {"4"}},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(dids(query), expected) << query;
}

// `integration_supported` is true when an enabled rule names the row's model with "model" or its
// device type with "device". Row 2 has no type but is supported by its model rule. Row 3 has type
// "fan", but its rule uses "Device", which counts for nothing. Row 4 has no spec, so no type and
// no support. Row 5 is matched only by disabled rules.
TEST_F(StoredDevices, SupportComesFromEnabledRulesByModelOrDeviceType) {
  auto add = [&](const char* did, std::optional<std::string> spec, const char* model) {
    auto row = device_row(did, std::stoll(did));
    row.spec_type = std::move(spec);
    row.model = model;
    save(row);
  };
  add("1", "urn:miot-spec-v2:device:light:0000A001:yeelink-lamp1:1", "yeelink.light.lamp1");
  add("2", "urn:miot-spec-v2:device", "lumi.sensor");    // three fields: no device type
  add("3", "urn:miot-spec-v2:device:fan:1", "dmaker.fan");  // four fields suffice
  add("4", std::nullopt, "chuangmi.plug");
  add("5", "urn:miot-spec-v2:device:outlet:0000A002:x:1", "cuco.plug");
  rule("device", "light");
  rule("model", "lumi.sensor");
  rule("device", "outlet", /*disabled=*/true);
  rule("model", "cuco.plug", /*disabled=*/true);
  rule("Device", "fan");  // not a method the index knows

  std::map<std::string, std::pair<std::optional<std::string>, bool>> got;
  for (const auto& item : list("")) got[item.row.did] = {item.device_type, item.integration_supported};
  EXPECT_EQ(got["1"], std::make_pair(std::optional<std::string>("light"), true));
  EXPECT_EQ(got["2"], std::make_pair(std::optional<std::string>(), true));
  EXPECT_EQ(got["3"], std::make_pair(std::optional<std::string>("fan"), false));
  EXPECT_EQ(got["4"], std::make_pair(std::optional<std::string>(), false));
  EXPECT_EQ(got["5"], std::make_pair(std::optional<std::string>("outlet"), false));

  // The support filter combines with the others: with room 99, no row remains.
  EXPECT_EQ(dids("integration_supported=true"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(dids("integration_supported=false"), (std::vector<std::string>{"3", "4", "5"}));
  EXPECT_EQ(dids("integration_supported=false&room_id=99"), (std::vector<std::string>{}));
}

// An enabled row with no running entity gets no `dev`. Once the rule table is dropped, the whole
// list fails with RepositoryError and the store's text, rather than returning rows without support
// data.
TEST_F(StoredDevices, EnabledButNotRunningHasNoDevAndAStoreFailureFailsTheList) {
  auto row = device_row("1001", 1);
  row.enabled = true;
  save(row);
  auto items = list("");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].row.enabled);
  EXPECT_FALSE(items[0].dev.has_value());

  testing::exec_sql(conn_, "DROP TABLE mijia_mapping_rule");
  // A default request, since the query plays no part in the failure.
  auto failed = miot_devices::stored_items(*repo_, lookup(), {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), MIoTError::Kind::RepositoryError);
  EXPECT_EQ(failed.error().response_message(), "database error no such table: mijia_mapping_rule");
}

// Each refusal is a 400 with the same prefix. Here a number that does not parse is refused, an
// empty integer, a repeated key, a flag other than lowercase `true`/`false`, and a 20-digit home
// id that overflows. Room `home_id` is signed, so -3 passes, while 1.5 is refused.
TEST(ListQueries, UnreadableQueriesAreRefusedWithA400) {
  const std::vector<std::string> bad = {"room_id=abc", "home_id=", "room_id=1&room_id=2", "integration_supported=1",
                                        "integration_supported=True", "home_id=99999999999999999999"};
  for (const auto& q : bad) {
    auto r = request::MiotDeviceListRequest::from_query(q);
    ASSERT_FALSE(r.has_value()) << q;
    EXPECT_EQ(r.error().status, 400u) << q;
    EXPECT_THAT(r.error().message, ::testing::StartsWith("Failed to deserialize query string: ")) << q;
  }
  EXPECT_FALSE(request::DeviceListRequest::from_query("disabled=yes").has_value());
  EXPECT_EQ(request::DeviceListRequest::from_query("disabled=true")->disabled, true);
  EXPECT_FALSE(request::RoomListRequest::from_query("home_id=1.5").has_value());
  EXPECT_EQ(request::RoomListRequest::from_query("home_id=-3")->home_id, -3);
}

// Items follow the given vector, b before a. `domain_did` is "mijia." plus the did, and both items
// show `account_status` "Init" and `connect_type` "Auto".
TEST(RunningDevices, ItemsKeepTheTableOrderWithFixedAccountAndConnectTexts) {
  auto a = running_device("1", "gA", "甲");
  auto b = running_device("2", "gB", "乙");
  b->update_status([](device::DeviceStatus& s) { s.cloud_subscribed = true; });
  auto items = devices::running_items({b, a});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].domain_did, "mijia.2");
  EXPECT_EQ(items[1].domain_did, "mijia.1");
  auto j = qarno::common::Json::parse(json_text(items[0]));
  EXPECT_EQ(j["virtual_did"], "gB");
  EXPECT_EQ(j["account_status"], "Init");
  EXPECT_EQ(j["connect_type"], "Auto");
  EXPECT_EQ(j["status"]["cloud_subscribed"], true);
}

// Home times come back in RFC 3339 with +00:00, and .25 s is shown as .250. A room's text
// `create_time` is returned unchanged, and a missing `update_time` is null. With no `home_id` all
// rooms are listed; an unknown home gives an empty list.
TEST(HomesAndRooms, ListAllOrFilteredWithTheirStoredTimes) {
  auto conn = testing::migrated_memory_store();
  auto repo = db::make_mijia_repository(conn);
  ASSERT_TRUE(repo->home
                  .save({.id = 12, .name = "家", .uid = 34, .address = std::nullopt, .longitude = "116.5",
                         .latitude = "40", .city_id = 101, .create_time = at("2026-01-01T00:00:00Z"),
                         .update_time = at("2026-01-01T00:00:00.25Z")})
                  .has_value());
  ASSERT_TRUE(repo->room.save({.id = 7, .name = "客厅", .home_id = 12, .create_time = "2026-01-01 08:00:00"}).has_value());
  // Room 8 names home 13, which has no row, and it still saves and lists.
  ASSERT_TRUE(repo->room.save({.id = 8, .name = "书房", .home_id = 13}).has_value());

  auto homes = miot_homes::home_items(*repo);
  ASSERT_TRUE(homes.has_value());
  ASSERT_EQ(homes->size(), 1u);
  EXPECT_EQ(json_text((*homes)[0]),
            R"({"id":12,"name":"家","uid":34,"address":null,"longitude":"116.5","latitude":"40","city_id":101,)"
            R"("create_time":"2026-01-01T00:00:00+00:00","update_time":"2026-01-01T00:00:00.250+00:00"})");

  auto all = miot_rooms::room_items(*repo, {});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 2u);
  auto of_home = miot_rooms::room_items(*repo, {.home_id = 12});
  ASSERT_TRUE(of_home.has_value());
  ASSERT_EQ(of_home->size(), 1u);
  EXPECT_EQ(json_text((*of_home)[0]),
            R"({"id":7,"name":"客厅","home_id":12,"create_time":"2026-01-01 08:00:00","update_time":null})");
  EXPECT_TRUE(miot_rooms::room_items(*repo, {.home_id = 99})->empty());
}

}  // namespace
}  // namespace qarno::mijia::api
