/*
 * Maps Mi Home device rows between the miot_device table and device::Model using fixed SQL texts
 * built from one shared column list. Each public method borrows a connection through
 * sql::with_connection, takes the lease's prepared statement for its text, holds a StatementUse
 * for the rest of the call, binds, and then reads rows with the shared readers or executes the
 * statement. read_device finds columns by name, but bind_device fills placeholders by position, so
 * the column list and the binder must change together. set_enabled_by_did is the one method that
 * uses the connection twice: it looks the row up by did, then updates it by id.
 */
#include "integration/qarno-mijia/src/db/repository/miot_device_repository.hpp"

#include "integration/qarno-mijia/src/db/sql_support.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace qarno::mijia::db::repository {
namespace {

namespace device = entity::miot_device;
using sql::RowReader;
using sql::StatementUse;

// The position of each column here is the position bind_device binds it at: id is 1, enabled is 26
// and update_time is 32. Inserting or reordering a column shifts every placeholder after it.
#define DEVICE_COLUMNS                                                                                         \
  "\"id\", \"did\", \"uid\", \"token\", \"name\", \"pid\", \"room_id\", \"home_id\", \"localip\", \"mac\", "   \
  "\"ssid\", \"bssid\", \"rssi\", \"longitude\", \"latitude\", \"city_id\", \"show_mode\", \"model\", "        \
  "\"permit_level\", \"is_online\", \"spec_type\", \"extra\", \"order_time\", \"freq_flag\", \"hide_mode\", " \
  "\"enabled\", \"gateway_id\", \"cnt\", \"com_flag\", \"car_pic_info\", \"create_time\", \"update_time\""
#define DEVICE_VALUES "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?"
// Builds one SET item that takes the value the rejected insert carried: EX("uid") becomes "uid" =
// "excluded"."uid".
#define EX(c) "\"" c "\" = \"excluded\".\"" c "\""

// LIMIT 1 keeps the statement to a single row whatever the table's indexes are.
constexpr std::string_view kByDid = "SELECT " DEVICE_COLUMNS " FROM \"miot_device\" WHERE \"did\" = ? LIMIT 1";
constexpr std::string_view kSelect = "SELECT " DEVICE_COLUMNS " FROM \"miot_device\"";
constexpr std::string_view kByGateway = "SELECT " DEVICE_COLUMNS " FROM \"miot_device\" WHERE \"gateway_id\" = ?";
// "= 1" leaves out rows whose flag is false or NULL.
constexpr std::string_view kEnabled = "SELECT " DEVICE_COLUMNS " FROM \"miot_device\" WHERE \"enabled\" = 1";
constexpr std::string_view kInsert = "INSERT INTO \"miot_device\" (" DEVICE_COLUMNS ") VALUES (" DEVICE_VALUES ")";
// id, did and create_time are left out of the SET list, so on a did conflict the bound id and
// create_time are dropped and the stored ones stay.
constexpr std::string_view kUpsert =
    "INSERT INTO \"miot_device\" (" DEVICE_COLUMNS ") VALUES (" DEVICE_VALUES ") ON CONFLICT (\"did\") DO UPDATE SET " EX(
        "uid") ", " EX("token") ", " EX("name") ", " EX("pid") ", " EX("room_id") ", " EX("home_id") ", " EX(
        "localip") ", " EX("mac") ", " EX("ssid") ", " EX("bssid") ", " EX("rssi") ", " EX("longitude") ", " EX("latitude") ", " EX("city_id") ", " EX("show_mode") ", " EX("model") ", " EX("permit_level") ", " EX("is_online") ", " EX("spec_type") ", " EX("extra") ", " EX("order_time") ", " EX("freq_flag") ", " EX("hide_mode") ", " EX("enabled") ", " EX("gateway_id") ", " EX("cnt") ", " EX("com_flag") ", " EX("car_pic_info") ", " EX("update_time");
constexpr std::string_view kDeleteByGateway = "DELETE FROM \"miot_device\" WHERE \"gateway_id\" = ?";
// Keyed by id, which set_enabled_by_did gets from its lookup by did.
constexpr std::string_view kSetEnabled = "UPDATE \"miot_device\" SET \"enabled\" = ? WHERE \"id\" = ?";

#undef DEVICE_COLUMNS
#undef DEVICE_VALUES
#undef EX

// Handed to the shared readers along with each statement.
constexpr sql::Table kTable{.name = "miot_device", .key = "id"};

// Columns are read by name, so their order here does not matter. The opt_ readers are used for the
// columns the model holds as optional.
device::Model read_device(RowReader& r) {
  device::Model m;
  m.id = r.i64("id");
  m.did = r.text("did");
  m.uid = r.i64("uid");
  m.token = r.text("token");
  m.name = r.text("name");
  m.pid = r.i64("pid");
  m.room_id = r.i64("room_id");
  m.home_id = r.i64("home_id");
  m.gateway_id = r.text("gateway_id");
  m.localip = r.opt_text("localip");
  m.mac = r.opt_text("mac");
  m.ssid = r.opt_text("ssid");
  m.bssid = r.opt_text("bssid");
  m.rssi = r.opt_i64("rssi");
  m.longitude = r.opt_text("longitude");
  m.latitude = r.opt_text("latitude");
  m.city_id = r.opt_i64("city_id");
  m.show_mode = r.i64("show_mode");
  // NULL (a row written before the flag existed) reads as not enabled.
  m.enabled = r.opt_boolean("enabled").value_or(false);
  m.model = r.text("model");
  m.permit_level = r.i64("permit_level");
  m.is_online = r.i64("is_online");
  m.spec_type = r.opt_text("spec_type");
  // A NULL extra leaves m.extra as it was default-constructed. Text that does not parse as
  // DeviceExtra is passed to r.fail under "extra", and the remaining columns are still read.
  if (auto extra = r.opt_text("extra")) {
    auto parsed = device::DeviceExtra::from_json_text(*extra);
    if (!parsed) r.fail("extra", parsed.error().to_string());
    else m.extra = std::move(*parsed);
  }
  m.order_time = r.opt_i64("order_time");
  m.freq_flag = r.i64("freq_flag");
  m.hide_mode = r.i64("hide_mode");
  m.cnt = r.i64("cnt");
  m.com_flag = r.i64("com_flag");
  m.car_pic_info = r.opt_text("car_pic_info");
  m.create_time = r.time("create_time");
  m.update_time = r.time("update_time");
  return m;
}

// Binds by position from 1, the first SQLite parameter index, in DEVICE_COLUMNS order. Both
// kInsert and kUpsert rely on this order.
void bind_device(SQLite::Statement& stmt, const device::Model& m) {
  int i = 1;
  stmt.bind(i++, static_cast<std::int64_t>(m.id));
  stmt.bind(i++, m.did);
  stmt.bind(i++, static_cast<std::int64_t>(m.uid));
  stmt.bind(i++, m.token);
  stmt.bind(i++, m.name);
  stmt.bind(i++, static_cast<std::int64_t>(m.pid));
  stmt.bind(i++, static_cast<std::int64_t>(m.room_id));
  stmt.bind(i++, static_cast<std::int64_t>(m.home_id));
  sql::bind_text(stmt, i++, m.localip);
  sql::bind_text(stmt, i++, m.mac);
  sql::bind_text(stmt, i++, m.ssid);
  sql::bind_text(stmt, i++, m.bssid);
  sql::bind_i64(stmt, i++, m.rssi);
  sql::bind_text(stmt, i++, m.longitude);
  sql::bind_text(stmt, i++, m.latitude);
  sql::bind_i64(stmt, i++, m.city_id);
  stmt.bind(i++, static_cast<std::int64_t>(m.show_mode));
  stmt.bind(i++, m.model);
  stmt.bind(i++, static_cast<std::int64_t>(m.permit_level));
  stmt.bind(i++, static_cast<std::int64_t>(m.is_online));
  sql::bind_text(stmt, i++, m.spec_type);
  // extra is serialized to JSON text, which read_device parses back. An absent extra passes
  // nullopt, the same as the other optional text columns.
  sql::bind_text(stmt, i++, m.extra ? std::optional<std::string>(m.extra->to_json_text()) : std::nullopt);
  sql::bind_i64(stmt, i++, m.order_time);
  stmt.bind(i++, static_cast<std::int64_t>(m.freq_flag));
  stmt.bind(i++, static_cast<std::int64_t>(m.hide_mode));
  // Stored as 1 or 0, the value that kEnabled's "= 1" and the enabled filter compare against.
  stmt.bind(i++, m.enabled ? 1 : 0);
  stmt.bind(i++, m.gateway_id);
  stmt.bind(i++, static_cast<std::int64_t>(m.cnt));
  stmt.bind(i++, static_cast<std::int64_t>(m.com_flag));
  sql::bind_text(stmt, i++, m.car_pic_info);
  // Both times go in as text through sql::time_text. read_device reads them back with r.time.
  stmt.bind(i++, sql::time_text(m.create_time));
  stmt.bind(i++, sql::time_text(m.update_time));
}

}  // namespace

// The view is copied into a std::string for the bind. A row that cannot be read makes this call
// fail.
tl::expected<std::optional<device::Model>, RepositoryError> MiotDeviceRepository::find_by_did(
    std::string_view did) const {
  return sql::with_connection(conn_, [&](auto& lease) {
    auto& stmt = lease.prepared(kByDid);
    StatementUse use(stmt);
    stmt.bind(1, std::string(did));
    return sql::read_one(stmt, kTable, read_device);
  });
}

tl::expected<std::vector<device::Model>, RepositoryError> MiotDeviceRepository::find_by_gateway_id(
    std::string_view gateway_id) const {
  return sql::with_connection(conn_, [&](auto& lease) {
    auto& stmt = lease.prepared(kByGateway);
    StatementUse use(stmt);
    stmt.bind(1, std::string(gateway_id));
    return sql::read_all(stmt, kTable, read_device);
  });
}

tl::expected<std::vector<device::Model>, RepositoryError> MiotDeviceRepository::find_enabled() const {
  return sql::with_connection(conn_, [&](auto& lease) {
    auto& stmt = lease.prepared(kEnabled);
    StatementUse use(stmt);
    return sql::read_all(stmt, kTable, read_device);
  });
}

// The change count from exec is ignored, so an insert and an update of an existing did both return
// success.
tl::expected<void, RepositoryError> MiotDeviceRepository::save(const device::Model& row) const {
  return sql::with_connection(conn_, [&](auto& lease) -> tl::expected<void, RepositoryError> {
    auto& stmt = lease.prepared(kUpsert);
    StatementUse use(stmt);
    bind_device(stmt, row);
    stmt.exec();
    return {};
  });
}

tl::expected<void, RepositoryError> MiotDeviceRepository::insert(const device::Model& row) const {
  return sql::with_connection(conn_, [&](auto& lease) -> tl::expected<void, RepositoryError> {
    auto& stmt = lease.prepared(kInsert);
    StatementUse use(stmt);
    bind_device(stmt, row);
    stmt.exec();
    return {};
  });
}

// exec returns the number of rows the DELETE removed, so a gateway with no rows yields 0 and not
// an error.
tl::expected<std::uint64_t, RepositoryError> MiotDeviceRepository::delete_by_gateway_id(
    std::string_view gateway_id) const {
  return sql::with_connection(conn_, [&](auto& lease) -> tl::expected<std::uint64_t, RepositoryError> {
    auto& stmt = lease.prepared(kDeleteByGateway);
    StatementUse use(stmt);
    stmt.bind(1, std::string(gateway_id));
    return static_cast<std::uint64_t>(stmt.exec());
  });
}

// The lookup and the update are two separate with_connection uses. A lookup error, including a row
// whose extra fails to parse, is returned as is. If the row is gone by the time of the update,
// exec changes 0 rows and the call returns record_not_updated. SQLite counts a row as changed even
// when enabled already held the bound value, so 0 means only that no row had that id.
tl::expected<bool, RepositoryError> MiotDeviceRepository::set_enabled_by_did(std::string_view did,
                                                                               bool enabled) const {
  auto row = find_by_did(did);
  if (!row) return tl::unexpected(std::move(row.error()));
  if (!*row) return false;
  const std::int64_t id = (*row)->id;
  return sql::with_connection(conn_, [&](auto& lease) -> tl::expected<bool, RepositoryError> {
    auto& stmt = lease.prepared(kSetEnabled);
    StatementUse use(stmt);
    stmt.bind(1, enabled ? 1 : 0);
    stmt.bind(2, static_cast<std::int64_t>(id));
    if (stmt.exec() == 0) return tl::unexpected(RepositoryError(sql::record_not_updated()));
    return true;
  });
}

// Conditions are added and values are bound in the same fixed order, which keeps each placeholder
// paired with its value. For example, room_id 3 and name "lamp" give two conditions, with 3 bound
// at 1 and "%lamp%" bound at 2.
tl::expected<std::vector<device::Model>, RepositoryError> MiotDeviceRepository::find_with_filters(
    const MiotDeviceFilters& f) const {
  const bool name = f.name && !f.name->empty();
  const bool gateway = f.gateway_id && !f.gateway_id->empty();
  sql::Conditions where;
  if (f.room_id) where.add("\"room_id\" = ?");
  if (f.home_id) where.add("\"home_id\" = ?");
  if (name) where.add("\"name\" LIKE ?");
  if (f.enabled) where.add("\"enabled\" = ?");
  if (gateway) where.add("\"gateway_id\" = ?");
  // The SQL text depends on which filters are set, so each combination of filters is prepared as
  // its own text.
  const std::string text = std::string(kSelect) + where.where();
  return sql::with_connection(conn_, [&](auto& lease) {
    auto& stmt = lease.prepared(text);
    StatementUse use(stmt);
    int i = 1;
    if (f.room_id) stmt.bind(i++, static_cast<std::int64_t>(*f.room_id));
    if (f.home_id) stmt.bind(i++, static_cast<std::int64_t>(*f.home_id));
    if (name) stmt.bind(i++, "%" + *f.name + "%");
    // A filter of false binds 0. Rows whose enabled is NULL match neither false nor true.
    if (f.enabled) stmt.bind(i++, *f.enabled ? 1 : 0);
    if (gateway) stmt.bind(i++, *f.gateway_id);
    return sql::read_all(stmt, kTable, read_device);
  });
}

}  // namespace qarno::mijia::db::repository
