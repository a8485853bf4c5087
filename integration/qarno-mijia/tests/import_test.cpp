// The import of an account's homes, rooms and devices, against the fake
// cloud and a real store.

#include "integration/qarno-mijia/src/service/load_device.hpp"
#include "integration/qarno-mijia/tests/cloud_account.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qarno::mijia::service {
namespace {

using qarno::common::time::parse_rfc3339;
using qarno::testing::run_sync;
using testing::device_json;
using testing::device_page_reply;
using testing::home_json;
using testing::homes_reply;
using testing::room_json;
using ::testing::Contains;
using ::testing::HasSubstr;

// Each route path is registered with a canned reply, and requests_to counts the calls made to it.
constexpr std::string_view kPages = "/app/v2/home/device_list_page";
constexpr std::string_view kHomes = "/app/v2/homeroom/gethome";
// These are the logger names that logs_.lines_of filters on: the import service and the cloud HTTP
// client.
constexpr std::string_view kService = "qarno_mijia::service";
constexpr std::string_view kCloud = "qarno_mijia::cloud::miot_http_client";

// Rooms are appended in the order given, and that order matters: when two room names match equally
// well, inference keeps the first. Every field other than the id and the room list keeps its
// default.
cloud::types::HomeInfo home(std::int64_t id, std::vector<std::pair<std::int64_t, std::string>> rooms) {
  cloud::types::HomeInfo h;
  h.id = id;
  for (auto& [room_id, name] : rooms) {
    cloud::types::RoomInfo r;
    r.id = room_id;
    r.name = name;
    h.roomlist.push_back(std::move(r));
  }
  return h;
}

// Values are written in plain notation and never with an exponent, with no trailing zeros, and a
// whole number has no decimal point. So 1e21 is spelled out in 22 digits, and 1e-7 becomes seven
// decimal places.
TEST(ImportConversions, DecimalTextIsPlainAndShortest) {
  const std::vector<std::pair<double, std::string>> cases = {
      {116.0, "116"}, {116.25, "116.25"}, {0.1, "0.1"}, {-0.5, "-0.5"}, {0.0, "0"},
      {1e21, "1000000000000000000000"}, {1e-7, "0.0000001"}, {39.904211, "39.904211"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(decimal_text(value), text) << value;
}

TEST(ImportConversions, RowsFromCloudRecords) {
  // The instant carries milliseconds so that the room rows below can show that their
  // second-precision text drops the .123.
  const auto now = parse_rfc3339("2026-03-01T08:05:09.123Z").value();
  cloud::types::HomeInfo h = home(7, {});
  h.name = "家";
  h.uid = 42;
  h.longitude = 116.0;
  h.latitude = 39.25;
  h.city_id = 3;
  auto home_row = home_to_model(h, now);
  EXPECT_EQ(home_row.address, std::nullopt);  // empty text is NULL
  // A longitude of 116.0 is stored as text through decimal_text, so it reads "116" and not
  // "116.0".
  EXPECT_EQ(home_row.longitude, "116");
  EXPECT_EQ(home_row.latitude, "39.25");
  EXPECT_EQ(home_row.create_time, now);
  h.address = "北京";
  EXPECT_EQ(home_to_model(h, now).address, "北京");

  cloud::types::RoomInfo r;
  r.id = 70;
  r.name = "客厅";
  // Room rows store their timestamps as text cut to whole seconds, and both create and update time
  // come from the same instant.
  auto room_row = room_to_model(r, 7, now);
  EXPECT_EQ(room_row.home_id, 7);
  EXPECT_EQ(room_row.create_time, "2026-03-01 08:05:09");
  EXPECT_EQ(room_row.update_time, "2026-03-01 08:05:09");

  cloud::types::DeviceDetail d;
  d.did = "d1";
  d.name = "灯";
  d.is_online = true;
  d.freq_flag = true;
  // The row takes the id 99 and the room 0 passed in, not values from the cloud record. The token
  // is empty because this detail sets none, the two flags become the integer 1, and a new device
  // row starts disabled.
  auto device_row = device_detail_to_model(d, 7, 0, "g1", 99, now);
  EXPECT_EQ(device_row.id, 99);
  EXPECT_EQ(device_row.token, "");
  EXPECT_EQ(device_row.is_online, 1);
  EXPECT_EQ(device_row.freq_flag, 1);
  EXPECT_EQ(device_row.room_id, 0);
  EXPECT_EQ(device_row.gateway_id, "g1");
  EXPECT_FALSE(device_row.enabled);
  EXPECT_EQ(device_row.localip, std::nullopt);
}

// Each case puts its rooms in home 9 and asks which room a device name belongs to. The longest
// room name (by bytes) that the name contains wins; names of one byte never match; the comparison
// is case-sensitive; names are trimmed, and a tie keeps the earlier room. A home with a single
// room gets that room even without a match, and no match otherwise gives 0.
TEST(ImportConversions, RoomInferenceFromTheDeviceName) {
  struct Case {
    std::vector<std::pair<std::int64_t, std::string>> rooms;
    std::string device;
    std::int64_t room;
  };
  const std::vector<Case> cases = {
      {{{1, "客厅"}, {2, "主卧"}}, "客厅吸顶灯", 1},
      {{{1, "灯"}, {2, "卧室"}}, "卧室灯", 2},  // six bytes beat three
      {{{1, "A"}, {2, "AB"}}, "AB lamp", 2},    // a one-byte name never matches
      {{{1, "Bed"}, {2, "bed"}}, "bed lamp", 2},  // case counts
      {{{1, "Hall"}, {2, "Hall "}}, "Hall light", 1},  // equal after trimming: the first
      {{{1, "Kitchen"}, {2, "Study"}}, "Kitchen", 1},  // equal length: the same bytes
      {{{1, "Kitchen"}, {2, "Study"}}, "Lamp", 0},
      {{{1, "Kitchen"}, {2, "Study"}}, "  \t ", 0},
      {{{5, "Anything"}}, "unrelated name", 5},  // the home's only room
      {{{5, "Anything"}}, "   ", 5},
      {{}, "Kitchen", 0},
  };
  for (const auto& c : cases) {
    // Home 1 has no rooms and sits before home 9, so the lookup has to pick the home by id and not
    // by position.
    const std::vector<cloud::types::HomeInfo> homes = {home(1, {}), home(9, c.rooms)};
    EXPECT_EQ(infer_room_id_from_home(9, c.device, homes), c.room) << c.device;
  }
  // If the home id is not in the list, the result is 0, even when another home has a room with a
  // matching name.
  EXPECT_EQ(infer_room_id_from_home(8, "客厅", {home(9, {{1, "客厅"}})}), 0);  // no such home
}

class ImportTest : public testing::CloudAccountTest {
 protected:
  // Home 1 lists d1 to d3, keeps d4 as a temporary device, and only room 11 lists a device (d1).
  // Home 2 has one room. No home lists d6, so d6 shows the drop path.
  ImportTest() {
    routes_.on(std::string(kHomes),
               homes_reply({home_json({.id = 1,
                                       .name = "家",
                                       .uid = 42,
                                       .dids = {"d1", "d2", "d3"},
                                       .rooms = {room_json(11, "客厅", {"d1"}), room_json(12, "主卧")},
                                       .temp_dids = std::vector<std::string>{"d4"},
                                       .longitude = 116.0}),
                            home_json({.id = 2, .name = "办公室", .uid = 42, .dids = {"d5"},
                                       .rooms = {room_json(21, "书房")}})}));
    // The first page says there is more and hands over start id p2. The second page, asked for
    // with that id, ends the paging. The six devices are split three per page.
    routes_.on(std::string(kPages), [](const testing::RecordedRequest& r, std::size_t) {
      // The two page requests are told apart by the start id in the request body; any request
      // without it gets the first page.
      const bool second = r.body.find("\"start_did\":\"p2\"") != std::string::npos;
      return testing::CannedReply{
          200, second ? device_page_reply({device_json("d3", "Lamp"), device_json("d4", "主卧台灯"),
                                           device_json("d5", "anything")},
                                          false)
                      : device_page_reply({device_json("d1", "灯"), device_json("d2", "客厅吸顶灯"),
                                           device_json("d6", "somewhere else")},
                                          true, "p2")};
    });
  }

  // Runs the import to completion on the calling thread, with a client for the fixture's gateway
  // and the real repositories.
  tl::expected<LoadDeviceResp, MIoTError> import(ImportOptions options = {}) {
    return run_sync(import_gateway_devices(client_for(gateway_), repos_, testing::kTestGateway, std::move(options)));
  }

  // Unwraps both the result of the query and the row it found, so a missing device stops the test
  // instead of yielding a default row.
  db::entity::miot_device::Model device(const std::string& did) {
    return repos_->device.find_by_did(did).value().value();
  }

  Model gateway_ = insert_gateway();
};

TEST_F(ImportTest, ImportsEveryHomeRoomAndListedDeviceWithItsRoom) {
  auto counts = import();
  ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
  // Two homes, three rooms (11, 12, 21) and five devices (d1 to d5; d6 is dropped). In each pair,
  // the second figure is the number written; it falls to 0 on a re-import of unchanged data.
  EXPECT_EQ(*counts, (LoadDeviceResp{2, 2, 3, 3, 5, 5}));

  const auto h1 = repos_->home.find_by_id(1).value().value();
  EXPECT_EQ(h1.name, "家");
  EXPECT_EQ(h1.longitude, "116");
  EXPECT_EQ(h1.address, std::nullopt);
  EXPECT_EQ(repos_->room.find_by_id(12).value().value().home_id, 1);

  struct Expected {
    std::string did;
    std::int64_t home, room;
  };
  for (const auto& e : std::vector<Expected>{{"d1", 1, 11},    // listed by its room
                                             {"d2", 1, 11},    // inferred from "客厅吸顶灯"
                                             {"d3", 1, 0},     // nothing matches "Lamp"
                                             {"d4", 1, 12},    // a temporary device, inferred
                                             {"d5", 2, 21}}) {  // the home's only room
    const auto row = device(e.did);
    EXPECT_EQ(row.home_id, e.home) << e.did;
    EXPECT_EQ(row.room_id, e.room) << e.did;
    EXPECT_EQ(row.gateway_id, "g1");
    EXPECT_FALSE(row.enabled);
    EXPECT_EQ(row.token, "tok-" + e.did);
  }
  // d6 came back from a page, but no home lists it, so it is logged as a warning and not stored.
  EXPECT_FALSE(repos_->device.find_by_did("d6").value().has_value());

  const auto service = logs_.lines_of(kService);
  EXPECT_THAT(service, Contains("WARN load_device: device d6 not found home"));
  EXPECT_THAT(service, Contains("INFO load_device: auto-matched room_id=11 for did=d2 (home_id=1)"));
  EXPECT_THAT(service, Contains("INFO load_device: auto-matched room_id=21 for did=d5 (home_id=2)"));
  const auto cloud = logs_.lines_of(kCloud);
  EXPECT_THAT(cloud, Contains("INFO get_device_list_page has_more startId:Some(\"p2\")"));
  // The cloud client logs the total across both pages, d6 included, before the service filters
  // devices by home.
  EXPECT_THAT(cloud, Contains("INFO get_device_list: 6"));
  EXPECT_EQ(requests_to(kPages), 2u);
  EXPECT_EQ(requests_to(kHomes), 1u);
}

TEST_F(ImportTest, ASecondImportUpdatesInPlaceAndKeepsTheUsersChoice) {
  const auto first_time = parse_rfc3339("2026-03-01T08:00:00Z").value();
  const auto second_time = parse_rfc3339("2026-03-02T08:00:00Z").value();
  // The clock option sets the timestamps of the rows, so the two imports can be told apart by
  // create and update time.
  ASSERT_TRUE(import({.clock = [&] { return first_time; }}).has_value());
  const auto before = device("d1");
  // The device is switched on between the imports; the second import must not reset the flag.
  ASSERT_TRUE(repos_->device.set_enabled_by_did("d1", true).value());

  auto again = import({.clock = [&] { return second_time; }});
  ASSERT_TRUE(again.has_value());
  // All counts are found again, but nothing is counted as written, because every row already
  // exists.
  EXPECT_EQ(*again, (LoadDeviceResp{2, 0, 3, 0, 5, 0}));
  const auto after = device("d1");
  // The update keeps the row in place: same id, original create time, and only the update time
  // moves forward.
  EXPECT_EQ(after.id, before.id);
  EXPECT_EQ(after.create_time, first_time);
  EXPECT_EQ(after.update_time, second_time);
  EXPECT_TRUE(after.enabled);        // switched on by the user, kept
  EXPECT_FALSE(device("d2").enabled);  // never switched on
  const auto home = repos_->home.find_by_id(1).value().value();
  EXPECT_EQ(home.create_time, first_time);
  EXPECT_EQ(home.update_time, second_time);
}

TEST_F(ImportTest, AnEmptyDeviceListStillSavesHomesAndRooms) {
  // The device-page route is replaced, so the device list comes back empty in a single page.
  routes_.on(std::string(kPages), device_page_reply({}, false));
  auto counts = import();
  ASSERT_TRUE(counts.has_value());
  // Homes and rooms are still written even though there are no devices.
  EXPECT_EQ(*counts, (LoadDeviceResp{2, 2, 3, 3, 0, 0}));
}

TEST_F(ImportTest, PagingEndsOnMissingOrRepeatedStartIdsAndAtTheCap) {
  struct Case {
    std::string name;
    // The start id that the page with this index hands over; the page always claims there is more.
    std::function<std::optional<std::string>(std::size_t)> next;  // of the page with this index
    std::size_t max_pages;
    std::size_t requests;
    std::string error_line;
  };
  // With no start id, paging stops after one page. With a repeated id, it stops on the second
  // page, the first time "same" comes back. With a fresh id each time, it stops at the cap: three
  // pages for max_pages 3.
  const std::vector<Case> cases = {
      {"no start id", [](std::size_t) { return std::nullopt; }, 1000, 1,
       "ERROR get_device_list_page has_more error"},
      {"repeated start id", [](std::size_t) { return std::string("same"); }, 1000, 2,
       "ERROR get_device_list_page has_more error: startId \"same\" 已请求过, 停止分页"},
      {"endless", [](std::size_t i) { return "p" + std::to_string(i); }, 3, 3,
       "ERROR get_device_list_page has_more error: 已达分页上限 3 页, 停止分页"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler runs on the client's side of the fake cloud and not on the test thread, so the
    // page counter is atomic.
    std::atomic<std::size_t> page{0};
    routes_.on(std::string(kPages), [&](const testing::RecordedRequest&, std::size_t) {
      const std::size_t i = page++;
      // i % 5 + 1 names d1 to d3 here, and the fixture's homes list all of them. So each page's
      // one device is stored, and device_success matches the page count.
      return testing::CannedReply{200, device_page_reply({device_json("d" + std::to_string(i % 5 + 1), "灯")}, true,
                                                         c.next(i))};
    });
    qarno::testing::LogCapture logs(spdlog::level::debug);
    auto counts = import({.max_pages = c.max_pages});
    ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
    EXPECT_EQ(page.load(), c.requests);
    // Stopping the paging is logged as an error but does not fail the import: the pages already
    // gathered are kept.
    EXPECT_EQ(counts->device_success, c.requests);  // every page gathered is imported
    EXPECT_THAT(logs.lines_of(kCloud), Contains(c.error_line));
  }
}

TEST_F(ImportTest, AFailedCloudCallWritesNothing) {
  // A successful response whose body is not a page fails with a decode error before any home is
  // written.
  routes_.on(std::string(kPages), testing::cloud_ok("not a page"));
  auto failed = import();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), MIoTError::Kind::DecodeError);
  EXPECT_FALSE(repos_->home.find_by_id(1).value().has_value());

  routes_.on(std::string(kPages), device_page_reply({device_json("d1", "灯")}, false));
  // Here the device pages succeed but the homes call fails with a 502. Neither homes nor devices
  // are stored, so nothing is written until both cloud calls have succeeded.
  routes_.on(std::string(kHomes), "{}", 502);
  failed = import();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), MIoTError::Kind::HttpClientError);
  EXPECT_FALSE(repos_->home.find_by_id(1).value().has_value());
  EXPECT_FALSE(repos_->device.find_by_did("d1").value().has_value());
}

}  // namespace
}  // namespace qarno::mijia::service
