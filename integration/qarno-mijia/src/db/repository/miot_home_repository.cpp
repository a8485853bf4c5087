/*
 * Reads and upserts rows of miot_home and miot_room for the two repository classes, with the same
 * pattern in every method: borrow a connection through sql::with_connection, take the prepared
 * statement, hold a StatementUse, bind by position, then read through the shared readers or
 * execute. Both upserts use id as the conflict key and leave create_time out of their SET lists,
 * so an update never moves a row's creation time. Home times are bound through sql::time_text and
 * read with r.time. Room times are stored and read back as optional text exactly as the model
 * holds them.
 */
#include "integration/qarno-mijia/src/db/repository/miot_home_repository.hpp"

#include "integration/qarno-mijia/src/db/sql_support.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace qarno::mijia::db::repository {
namespace {

namespace home = entity::miot_home;
namespace room = entity::miot_room;
using sql::RowReader;
using sql::StatementUse;

// Placeholder positions in kHomeUpsert and in MiotHomeRepository::save follow this order, from id
// at 1 to update_time at 9.
#define HOME_COLUMNS \
  "\"id\", \"name\", \"uid\", \"address\", \"longitude\", \"latitude\", \"city_id\", \"create_time\", \"update_time\""
// Placeholder positions in kRoomUpsert and in MiotRoomRepository::save follow this order, from id
// at 1 to update_time at 5.
#define ROOM_COLUMNS "\"id\", \"name\", \"home_id\", \"create_time\", \"update_time\""

constexpr std::string_view kHomeById = "SELECT " HOME_COLUMNS " FROM \"miot_home\" WHERE \"id\" = ? LIMIT 1";
constexpr std::string_view kHomeAll = "SELECT " HOME_COLUMNS " FROM \"miot_home\"";
// On an id conflict the bound create_time is dropped, so only the first insert sets it.
constexpr std::string_view kHomeUpsert =
    "INSERT INTO \"miot_home\" (" HOME_COLUMNS ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (\"id\") DO UPDATE SET \"name\" = \"excluded\".\"name\", \"uid\" = \"excluded\".\"uid\", "
    "\"address\" = \"excluded\".\"address\", \"longitude\" = \"excluded\".\"longitude\", "
    "\"latitude\" = \"excluded\".\"latitude\", \"city_id\" = \"excluded\".\"city_id\", "
    "\"update_time\" = \"excluded\".\"update_time\"";

constexpr std::string_view kRoomById = "SELECT " ROOM_COLUMNS " FROM \"miot_room\" WHERE \"id\" = ? LIMIT 1";
constexpr std::string_view kRoomByHome = "SELECT " ROOM_COLUMNS " FROM \"miot_room\" WHERE \"home_id\" = ?";
constexpr std::string_view kRoomAll = "SELECT " ROOM_COLUMNS " FROM \"miot_room\"";
// Only name, home_id and update_time follow the new row on a conflict.
constexpr std::string_view kRoomUpsert =
    "INSERT INTO \"miot_room\" (" ROOM_COLUMNS ") VALUES (?, ?, ?, ?, ?) "
    "ON CONFLICT (\"id\") DO UPDATE SET \"name\" = \"excluded\".\"name\", \"home_id\" = \"excluded\".\"home_id\", "
    "\"update_time\" = \"excluded\".\"update_time\"";

#undef HOME_COLUMNS
#undef ROOM_COLUMNS

constexpr sql::Table kHomeTable{.name = "miot_home", .key = "id"};
constexpr sql::Table kRoomTable{.name = "miot_room", .key = "id"};

// Columns are read by name. address, longitude, latitude and city_id may be NULL and come back
// empty.
home::Model read_home(RowReader& r) {
  home::Model m;
  m.id = r.i64("id");
  m.name = r.text("name");
  m.uid = r.i64("uid");
  m.address = r.opt_text("address");
  m.longitude = r.opt_text("longitude");
  m.latitude = r.opt_text("latitude");
  m.city_id = r.opt_i64("city_id");
  m.create_time = r.time("create_time");
  m.update_time = r.time("update_time");
  return m;
}

// Times are read as raw optional text with no conversion, unlike homes, so a NULL time gives an
// empty optional.
room::Model read_room(RowReader& r) {
  room::Model m;
  m.id = r.i64("id");
  m.name = r.text("name");
  m.home_id = r.i64("home_id");
  m.create_time = r.opt_text("create_time");
  m.update_time = r.opt_text("update_time");
  return m;
}

}  // namespace

tl::expected<std::optional<home::Model>, RepositoryError> MiotHomeRepository::find_by_id(std::int64_t id) const {
  return sql::with_connection(conn_, [&](auto& lease) {
    auto& stmt = lease.prepared(kHomeById);
    StatementUse use(stmt);
    stmt.bind(1, static_cast<std::int64_t>(id));
    return sql::read_one(stmt, kHomeTable, read_home);
  });
}

tl::expected<std::vector<home::Model>, RepositoryError> MiotHomeRepository::find_all() const {
  return sql::with_connection(conn_, [&](auto& lease) {
    auto& stmt = lease.prepared(kHomeAll);
    StatementUse use(stmt);
    return sql::read_all(stmt, kHomeTable, read_home);
  });
}

// create_time is bound even when the row exists, and the upsert then ignores it. The change count
// from exec is not checked.
tl::expected<void, RepositoryError> MiotHomeRepository::save(const home::Model& row) const {
  return sql::with_connection(conn_, [&](auto& lease) -> tl::expected<void, RepositoryError> {
    auto& stmt = lease.prepared(kHomeUpsert);
    StatementUse use(stmt);
    stmt.bind(1, static_cast<std::int64_t>(row.id));
    stmt.bind(2, row.name);
    stmt.bind(3, static_cast<std::int64_t>(row.uid));
    sql::bind_text(stmt, 4, row.address);
    sql::bind_text(stmt, 5, row.longitude);
    sql::bind_text(stmt, 6, row.latitude);
    sql::bind_i64(stmt, 7, row.city_id);
    stmt.bind(8, sql::time_text(row.create_time));
    stmt.bind(9, sql::time_text(row.update_time));
    stmt.exec();
    return {};
  });
}

tl::expected<std::optional<room::Model>, RepositoryError> MiotRoomRepository::find_by_id(std::int64_t id) const {
  return sql::with_connection(conn_, [&](auto& lease) {
    auto& stmt = lease.prepared(kRoomById);
    StatementUse use(stmt);
    stmt.bind(1, static_cast<std::int64_t>(id));
    return sql::read_one(stmt, kRoomTable, read_room);
  });
}

// Rows come back in the database's order. An id with no rooms gives an empty vector.
tl::expected<std::vector<room::Model>, RepositoryError> MiotRoomRepository::find_by_home_id(
    std::int64_t home_id) const {
  return sql::with_connection(conn_, [&](auto& lease) {
    auto& stmt = lease.prepared(kRoomByHome);
    StatementUse use(stmt);
    stmt.bind(1, static_cast<std::int64_t>(home_id));
    return sql::read_all(stmt, kRoomTable, read_room);
  });
}

tl::expected<std::vector<room::Model>, RepositoryError> MiotRoomRepository::find_all() const {
  return sql::with_connection(conn_, [&](auto& lease) {
    auto& stmt = lease.prepared(kRoomAll);
    StatementUse use(stmt);
    return sql::read_all(stmt, kRoomTable, read_room);
  });
}

tl::expected<void, RepositoryError> MiotRoomRepository::save(const room::Model& row) const {
  return sql::with_connection(conn_, [&](auto& lease) -> tl::expected<void, RepositoryError> {
    auto& stmt = lease.prepared(kRoomUpsert);
    StatementUse use(stmt);
    stmt.bind(1, static_cast<std::int64_t>(row.id));
    stmt.bind(2, row.name);
    stmt.bind(3, static_cast<std::int64_t>(row.home_id));
    // The room's times pass through unchanged as optional text, which matches how read_room reads
    // them.
    sql::bind_text(stmt, 4, row.create_time);
    sql::bind_text(stmt, 5, row.update_time);
    stmt.exec();
    return {};
  });
}

}  // namespace qarno::mijia::db::repository
