/*
 * Builds the fixtures declared in api_support.hpp: a fully populated device row, a running device
 * entity, a JSON POST request and raw SQL run on a pooled store connection. device_row fills every
 * column with fixed values, so tests can compare whole rows after a round trip through a
 * repository. Its timestamps come from at, which turns an RFC 3339 literal into a UtcTime. None of
 * the helpers keep state between calls.
 */
#include "integration/qarno-mijia/tests/api_support.hpp"

#include <SQLiteCpp/Database.h>

namespace qarno::mijia::testing {

// value() turns a parse failure into an exception, so a mistyped literal fails the calling test at
// once instead of yielding a default time.
qarno::common::time::UtcTime at(const char* rfc3339) { return qarno::common::time::parse_rfc3339(rfc3339).value(); }

// enabled is not assigned and keeps the Model's default. Every other column gets a fixed value, so
// only did and id differ between rows made here.
db::entity::miot_device::Model device_row(std::string did, std::int64_t id) {
  db::entity::miot_device::Model d;
  d.id = id;
  d.did = std::move(did);
  d.uid = 42;
  d.token = "device-secret-token";
  d.name = "台灯";
  d.pid = 0;
  d.room_id = 7;
  d.home_id = 12;
  d.gateway_id = "g1";
  d.localip = "192.168.1.20";
  d.mac = "AA:BB:CC:DD:EE:FF";
  d.ssid = "home";
  d.bssid = "11:22:33:44:55:66";
  d.rssi = -40;
  d.longitude = "116.3";
  d.latitude = "39.9";
  d.city_id = 101;
  d.show_mode = 1;
  d.model = "yeelink.light.lamp1";
  d.permit_level = 16;
  d.is_online = 1;
  d.spec_type = "urn:miot-spec-v2:device:light:0000A001:yeelink-lamp1:1";
  d.extra = db::entity::miot_device::DeviceExtra{.is_set_pincode = 0, .fw_version = "2.1.0", .is_sub_group = false};
  d.order_time = 1700000000;
  d.freq_flag = 0;
  d.hide_mode = 0;
  d.cnt = 3;
  d.com_flag = 2;
  d.car_pic_info = "pic";
  d.create_time = at("2026-01-01T00:00:00Z");
  // Unlike create_time, this value has a fractional second.
  d.update_time = at("2026-01-02T03:04:05.5Z");
  return d;
}

std::shared_ptr<device::MiotDeviceEntity> running_device(const std::string& did, const std::string& gateway,
                                                         const std::string& name) {
  // serial_number takes the same "mijia." + did form that the core uses as the device id.
  core::model::device::DeviceInfo info{.name = name,
                                       .manufacturer = "Yeelight",
                                       .model = "yeelink.light.lamp1",
                                       .serial_number = "mijia." + did};
  // did and gateway are passed as shared const strings. The empty braces give the entity no
  // services.
  return device::MiotDeviceEntity::create(std::make_shared<const std::string>(did), "group",
                                          std::make_shared<const std::string>(gateway), std::move(info),
                                          core::model::device::DeviceType::Kind::Lightbulb, {}, 0);
}

core::http::Request json_request(std::string body) {
  core::http::Request r;
  r.method = core::http::Method::Post;
  r.target = "/";
  // Without this header the routes answer 415, as the first case of GatewayApi's
  // unreadable-request test shows.
  r.headers.push_back({"content-type", "application/json"});
  r.body = std::move(body);
  return r;
}

void exec_sql(const qarno::repository::db::DbConnection& conn, const std::string& sql) {
  // The lease holds one connection of the pool for the statement. SQLiteCpp's exec throws on
  // failing SQL, so a bad statement fails the test that issued it.
  auto lease = conn.acquire();
  lease->db().exec(sql);
}

}  // namespace qarno::mijia::testing
