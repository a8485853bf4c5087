// Areas from Mi Home rooms, and the placement of an enabled device into the
// area named like its room, on a real store with the core tables.

#include "integration/qarno-mijia/src/service/qarno_area_match.hpp"
#include "integration/qarno-mijia/src/service/rooms_to_areas.hpp"
#include "integration/qarno-mijia/tests/test_support.hpp"
#include "qarno-repository/src/repository.hpp"
#include "tests/support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qarno::mijia {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class AreasTest : public ::testing::Test {
 protected:
  void room(std::int64_t id, std::int64_t home_id, const std::string& name) {
    ASSERT_TRUE(repos_->room.save({.id = id, .name = name, .home_id = home_id}).has_value());
  }
  void device(const std::string& did, std::int64_t home_id, std::int64_t room_id, const std::string& gateway = "g1") {
    db::entity::miot_device::Model m;
    m.id = next_id_++;
    m.did = did;
    m.name = did;
    m.home_id = home_id;
    m.room_id = room_id;
    m.gateway_id = gateway;
    ASSERT_TRUE(repos_->device.save(m).has_value());
  }
  std::int64_t area(const std::string& name) {
    auto row = areas().create_area(name, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(row.has_value());
    return row ? row->id : 0;
  }
  const qarno::repository::repository::QarnoAreaRepository& areas() { return core_->qarno_area_repository; }
  std::vector<std::string> area_names() {
    std::vector<std::string> out;
    const auto rows = areas().list_areas().value();
    for (const auto& a : rows) out.push_back(a.name);
    return out;
  }
  std::optional<std::int64_t> area_of(const std::string& qarno_did) {
    auto map = areas().device_area_map().value();
    auto it = map.find(qarno_did);
    return it == map.end() ? std::nullopt : std::optional<std::int64_t>(it->second);
  }

  qarno::testing::LogCapture logs_{spdlog::level::debug};
  qarno::repository::db::DbConnection conn_ = testing::migrated_hub_store();
  db::MijiaRepository repos_ = db::make_mijia_repository(conn_);
  qarno::repository::repository::Repositories core_ = qarno::repository::repository::make_repositories(conn_);
  std::int64_t next_id_ = 1;
};

TEST_F(AreasTest, RoomsOfTheGatewaysHomesBecomeAreasOnce) {
  area("Living Room");
  room(11, 1, "living room");  // the existing area in another spelling
  room(12, 1, "  主卧 ");        // stored trimmed
  room(13, 1, " \t ");          // blank: skipped
  room(14, 1, "Study");         // no device in it, but its home is the gateway's
  room(21, 2, "STUDY");         // same name as 14 in another home: one area
  room(31, 3, "Garage");        // a home without the gateway's devices
  device("d1", 1, 11);
  device("d2", 2, 21);
  device("d3", 0, 0);           // no home
  device("d4", 3, 31, "other-gateway");

  auto created = service::rooms_to_areas(repos_, areas(), "g1");
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  EXPECT_EQ(*created, 2u);
  EXPECT_THAT(area_names(), ElementsAre("Living Room", "主卧", "Study"));
  EXPECT_THAT(logs_.lines_of("qarno_mijia::service"),
              ElementsAre("INFO 米家授权后已新建 Qarno 区域 2 个（网关 g1，与米家房间同名）"));

  // Nothing new the second time, and then no line either.
  qarno::testing::LogCapture quiet(spdlog::level::debug);
  EXPECT_EQ(service::rooms_to_areas(repos_, areas(), "g1").value(), 0u);
  EXPECT_THAT(quiet.lines_of("qarno_mijia::service"), IsEmpty());
}

TEST_F(AreasTest, AGatewayWithoutDevicesMakesNoArea) {
  room(11, 1, "客厅");
  EXPECT_EQ(service::rooms_to_areas(repos_, areas(), "g1").value(), 0u);
  EXPECT_THAT(area_names(), IsEmpty());
  EXPECT_THAT(logs_.lines_of("qarno_mijia::service"), IsEmpty());
}

TEST_F(AreasTest, ADeviceLandsInTheAreaNamedLikeItsRoom) {
  room(11, 1, " Living Room ");
  room(12, 1, "卧室");
  room(13, 1, "   ");
  const auto living = area("livingroom");
  const auto other = area("Other");
  device("d1", 1, 11);
  device("d2", 1, 12);  // no area 卧室
  device("d3", 1, 0);   // no room known
  device("d4", 1, 13);  // blank room name
  device("d5", 1, 11);

  for (const char* did : {"d1", "d2", "d3", "d4", "missing"})
    service::qarno_area_match::auto_assign_area(repos_, areas(), did, std::string("mijia.") + did);
  EXPECT_EQ(area_of("mijia.d1"), living);
  for (const char* did : {"mijia.d2", "mijia.d3", "mijia.d4", "mijia.missing"}) EXPECT_EQ(area_of(did), std::nullopt);
  EXPECT_THAT(area_names(), ElementsAre("livingroom", "Other"));  // none created

  // A device that has an area keeps it, even one that differs from its room.
  ASSERT_TRUE(areas().set_device_area("mijia.d5", other).has_value());
  service::qarno_area_match::auto_assign_area(repos_, areas(), "d5", "mijia.d5");
  EXPECT_EQ(area_of("mijia.d5"), other);
  EXPECT_THAT(logs_.lines_of("qarno_mijia::qarno_area_match"), IsEmpty());
}

TEST_F(AreasTest, ARefusedAssignmentIsLogged) {
  room(11, 1, "Hall");
  area("Hall");
  device("d1", 1, 11);
  // A core device id that the area repository refuses.
  service::qarno_area_match::auto_assign_area(repos_, areas(), "d1", " \t");
  EXPECT_THAT(logs_.lines_of("qarno_mijia::qarno_area_match"),
              ElementsAre("WARN 自动关联 Qarno 区域失败 miot_did=d1 qarno_did= \t err=did 无效"));
}

}  // namespace
}  // namespace qarno::mijia
