/*
 * Stores and reads gateway rows in SQLite through the shared sql_support helpers. Fixed statement
 * texts share one column list, so the SELECT order, the INSERT placeholders and the positions in
 * bind_record all line up. read_row turns a row back into a model and records bad enums, JSON or
 * region values with the reader's fail, while bind_record writes a model out. Every method borrows
 * a lease through with_connection, takes the prepared statement, holds it in a StatementUse, binds
 * and runs it. Whole-record writes first pass through the model's save hook, stamped by now().
 */
#include "integration/qarno-mijia/src/db/repository/mijia_gateway_repository.hpp"

#include "integration/qarno-mijia/src/db/sql_support.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace qarno::mijia::db::repository {
namespace {

using qarno::repository::db::DbError;
using sql::RowReader;
using sql::StatementUse;

// The order here is binding order: position n is placeholder n in kInsert and in bind_record, and
// ?n in kUpdate.
#define GATEWAY_COLUMNS                                                                                       \
  "\"virtual_did\", \"created_at\", \"updated_at\", \"nickname\", \"uid\", \"token_info\", \"disabled\", " \
  "\"status\", \"memo\", \"connect_type\", \"uuid\", \"local_info\", \"cloud_server\", \"state\""

constexpr std::string_view kSelectAll = "SELECT " GATEWAY_COLUMNS " FROM \"mijia_gateway\"";
constexpr std::string_view kSelectByDisabled = "SELECT " GATEWAY_COLUMNS " FROM \"mijia_gateway\" WHERE \"disabled\" = ?";
constexpr std::string_view kCount = "SELECT COUNT(*) FROM \"mijia_gateway\"";
constexpr std::string_view kSelectByKey =
    "SELECT " GATEWAY_COLUMNS " FROM \"mijia_gateway\" WHERE \"virtual_did\" = ? LIMIT 1";
constexpr std::string_view kSelectByState =
    "SELECT " GATEWAY_COLUMNS " FROM \"mijia_gateway\" WHERE \"state\" = ? LIMIT 1";
constexpr std::string_view kInsert = "INSERT INTO \"mijia_gateway\" (" GATEWAY_COLUMNS
                                     ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The numbered placeholders reuse bind_record's positions, so the key stays ?1 in the WHERE clause
// and update binds all 14 values exactly as insert does.
constexpr std::string_view kUpdate =
    "UPDATE \"mijia_gateway\" SET \"created_at\" = ?2, \"updated_at\" = ?3, \"nickname\" = ?4, \"uid\" = ?5, "
    "\"token_info\" = ?6, \"disabled\" = ?7, \"status\" = ?8, \"memo\" = ?9, \"connect_type\" = ?10, "
    "\"uuid\" = ?11, \"local_info\" = ?12, \"cloud_server\" = ?13, \"state\" = ?14 WHERE \"virtual_did\" = ?1";
constexpr std::string_view kUpdateToken = "UPDATE \"mijia_gateway\" SET \"token_info\" = ? WHERE \"virtual_did\" = ?";
// Placeholder order is token, status, key, matching the running counter in update_token.
constexpr std::string_view kUpdateTokenStatus =
    "UPDATE \"mijia_gateway\" SET \"token_info\" = ?, \"status\" = ? WHERE \"virtual_did\" = ?";

constexpr std::string_view kUpdateConnect =
    "UPDATE \"mijia_gateway\" SET \"connect_type\" = ?, \"local_info\" = ? WHERE \"virtual_did\" = ?";
constexpr std::string_view kDelete = "DELETE FROM \"mijia_gateway\" WHERE \"virtual_did\" = ?";

#undef GATEWAY_COLUMNS

constexpr sql::Table kTable{.name = "mijia_gateway", .key = "virtual_did"};

// Columns are read by name. A failed field is recorded on the reader rather than thrown, and the
// half-filled model is still returned.
gateway::Model read_row(RowReader& r) {
  gateway::Model m;
  m.virtual_did = r.text("virtual_did");
  m.created_at = r.time("created_at");
  m.updated_at = r.time("updated_at");
  m.nickname = r.opt_text("nickname");
  m.uid = r.i64("uid");
  // A NULL token_info leaves the model's default; only present text is decoded.
  if (auto token = r.opt_text("token_info")) {
    auto parsed = gateway::TokenConfig::from_json_text(*token);
    // The decoder's text names what is wrong, never a token value.
    if (!parsed) r.fail("token_info", parsed.error().to_string());
    else m.token_info = std::move(*parsed);
  }
  m.disabled = r.boolean("disabled");
  // Parsing is skipped once the reader has failed on this or any earlier column, so the recorded
  // failure is the first one.
  if (auto status = r.text("status"); !r.failed()) {
    auto s = gateway::parse_gateway_status(status);
    if (!s) r.fail("status", s.error());
    else m.status = *s;
  }
  m.memo = r.opt_text("memo");
  if (auto ct = r.text("connect_type"); !r.failed()) {
    auto c = gateway::parse_connect_type(ct);
    if (!c) r.fail("connect_type", c.error());
    else m.connect_type = *c;
  }
  m.uuid = r.text("uuid");
  if (auto local = r.opt_text("local_info")) {
    auto parsed = gateway::LocalInfo::from_json_text(*local);
    if (!parsed) r.fail("local_info", parsed.error().to_string());
    else m.local_info = std::move(*parsed);
  }
  m.cloud_server = r.text("cloud_server");
  // It becomes part of file and host names: a stored value that is not a
  // region code fails the read rather than reach them.
  if (!r.failed())
    if (auto ok = gateway::validate_cloud_server(m.cloud_server); !ok) r.fail("cloud_server", ok.error());
  m.state = r.text("state");
  return m;
}

void bind_record(SQLite::Statement& stmt, const gateway::Model& m) {
  stmt.bind(1, m.virtual_did);
  stmt.bind(2, sql::time_text(m.created_at));
  stmt.bind(3, sql::time_text(m.updated_at));
  sql::bind_text(stmt, 4, m.nickname);
  stmt.bind(5, static_cast<std::int64_t>(m.uid));
  sql::bind_text(stmt, 6, m.token_info ? std::optional<std::string>(m.token_info->to_json_text()) : std::nullopt);
  // Booleans are stored as 1 or 0, the same encoding find_all binds for its filter.
  stmt.bind(7, m.disabled ? 1 : 0);
  stmt.bind(8, std::string(gateway::to_text(m.status)));
  sql::bind_text(stmt, 9, m.memo);
  stmt.bind(10, std::string(gateway::to_text(m.connect_type)));
  stmt.bind(11, m.uuid);
  sql::bind_text(stmt, 12, m.local_info ? std::optional<std::string>(m.local_info->to_json_text()) : std::nullopt);
  stmt.bind(13, m.cloud_server);
  stmt.bind(14, m.state);
}

}  // namespace

MijiaGatewayRepository::MijiaGatewayRepository(qarno::repository::db::DbConnection conn, Clock clock)
    : conn_(std::move(conn)), clock_(std::move(clock)) {}

gateway::UtcTime MijiaGatewayRepository::now() const {
  // An empty clock falls back to the system UTC time.
  return clock_ ? clock_() : qarno::common::time::now_utc();
}

tl::expected<std::vector<gateway::Model>, RepositoryError> MijiaGatewayRepository::find_all(
    std::optional<bool> disabled) const {
  return sql::with_connection(conn_, [&](auto& lease) {
    // The filtered text is chosen only when a flag is given, and only then is ?1 bound; kSelectAll
    // has no parameter.
    auto& stmt = lease.prepared(disabled ? kSelectByDisabled : kSelectAll);
    StatementUse use(stmt);
    if (disabled) stmt.bind(1, *disabled ? 1 : 0);
    return sql::read_all(stmt, kTable, read_row);
  });
}

tl::expected<std::uint64_t, RepositoryError> MijiaGatewayRepository::count_all() const {
  return sql::with_connection(conn_, [&](auto& lease) -> tl::expected<std::uint64_t, RepositoryError> {
    auto& stmt = lease.prepared(kCount);
    StatementUse use(stmt);
    // COUNT(*) yields exactly one row, and column 0 holds the count.
    stmt.executeStep();
    return static_cast<std::uint64_t>(stmt.getColumn(0).getInt64());
  });
}

tl::expected<std::optional<gateway::Model>, RepositoryError> MijiaGatewayRepository::find_by_virtual_did(
    std::string_view virtual_did) const {
  return sql::with_connection(conn_, [&](auto& lease) {
    auto& stmt = lease.prepared(kSelectByKey);
    StatementUse use(stmt);
    stmt.bind(1, std::string(virtual_did));
    return sql::read_one(stmt, kTable, read_row);
  });
}

tl::expected<std::optional<gateway::Model>, RepositoryError> MijiaGatewayRepository::find_by_state(
    std::string_view state) const {
  return sql::with_connection(conn_, [&](auto& lease) {
    auto& stmt = lease.prepared(kSelectByState);
    StatementUse use(stmt);
    stmt.bind(1, std::string(state));
    return sql::read_one(stmt, kTable, read_row);
  });
}

tl::expected<gateway::Model, RepositoryError> MijiaGatewayRepository::insert(gateway::Model row) const {
  // Validation runs before stamping and before a connection is taken, so a bad region is a
  // bad_request and nothing is written.
  if (auto ok = gateway::validate_cloud_server(row.cloud_server); !ok)
    return tl::unexpected(RepositoryError::bad_request(ok.error()));
  // The returned record is this stamped copy; the row is not read back.
  row = std::move(row).before_save(true, now());
  return sql::with_connection(conn_, [&](auto& lease) -> tl::expected<gateway::Model, RepositoryError> {
    auto& stmt = lease.prepared(kInsert);
    StatementUse use(stmt);
    bind_record(stmt, row);
    stmt.exec();
    return row;
  });
}

tl::expected<gateway::Model, RepositoryError> MijiaGatewayRepository::update(gateway::Model row) const {
  if (auto ok = gateway::validate_cloud_server(row.cloud_server); !ok)
    return tl::unexpected(RepositoryError::bad_request(ok.error()));
  row = std::move(row).before_save(false, now());
  return sql::with_connection(conn_, [&](auto& lease) -> tl::expected<gateway::Model, RepositoryError> {
    auto& stmt = lease.prepared(kUpdate);
    StatementUse use(stmt);
    bind_record(stmt, row);
    // exec returns the number of changed rows; zero means no row had that key.
    if (stmt.exec() == 0) return tl::unexpected(RepositoryError(sql::record_not_updated()));
    return row;
  });
}

tl::expected<void, RepositoryError> MijiaGatewayRepository::update_token(
    std::string_view virtual_did, const gateway::TokenConfig& token,
    std::optional<gateway::GatewayStatus> status) const {
  const std::string token_text = token.to_json_text();
  return sql::with_connection(conn_, [&](auto& lease) -> tl::expected<void, RepositoryError> {
    // The counter follows the chosen text: with a status, token is 1, status 2 and key 3; without
    // one, token is 1 and key 2.
    auto& stmt = lease.prepared(status ? kUpdateTokenStatus : kUpdateToken);
    StatementUse use(stmt);
    int i = 1;
    stmt.bind(i++, token_text);
    if (status) stmt.bind(i++, std::string(gateway::to_text(*status)));
    stmt.bind(i, std::string(virtual_did));
    if (stmt.exec() == 0) return tl::unexpected(RepositoryError(sql::record_not_updated()));
    return {};
  });
}

tl::expected<void, RepositoryError> MijiaGatewayRepository::update_connect(
    std::string_view virtual_did, gateway::ConnectType connect_type,
    const std::optional<gateway::LocalInfo>& local_info) const {
  return sql::with_connection(conn_, [&](auto& lease) -> tl::expected<void, RepositoryError> {
    auto& stmt = lease.prepared(kUpdateConnect);
    StatementUse use(stmt);
    stmt.bind(1, std::string(gateway::to_text(connect_type)));
    sql::bind_text(stmt, 2, local_info ? std::optional<std::string>(local_info->to_json_text()) : std::nullopt);
    stmt.bind(3, std::string(virtual_did));
    if (stmt.exec() == 0) return tl::unexpected(RepositoryError::record_not_found("gateway"));
    return {};
  });
}

tl::expected<std::uint64_t, RepositoryError> MijiaGatewayRepository::delete_by_virtual_did(
    std::string_view virtual_did) const {
  return sql::with_connection(conn_, [&](auto& lease) -> tl::expected<std::uint64_t, RepositoryError> {
    auto& stmt = lease.prepared(kDelete);
    StatementUse use(stmt);
    stmt.bind(1, std::string(virtual_did));
    // The changed-row count of a key match, so 0 when the key is absent.
    return static_cast<std::uint64_t>(stmt.exec());
  });
}

tl::expected<void, RepositoryError> MijiaGatewayRepository::update_user_info(
    std::string_view virtual_did, std::optional<std::int64_t> uid, std::optional<std::string> nickname,
    std::optional<gateway::GatewayStatus> status) const {
  // Returns success without touching the database, even when no row has that key, so an UPDATE
  // with an empty SET is never built.
  if (!uid && !nickname && !status) return {};
  // Built from fixed fragments only; every value is bound.
  std::string text = "UPDATE \"mijia_gateway\" SET ";
  bool first = true;
  // A comma goes before every column but the first. With uid and status given, the text is SET
  // "uid" = ?, "status" = ? WHERE "virtual_did" = ?.
  auto column = [&](std::string_view name) {
    if (!first) text += ", ";
    first = false;
    text += name;
    text += " = ?";
  };
  if (uid) column("\"uid\"");
  if (nickname) column("\"nickname\"");
  if (status) column("\"status\"");
  text += " WHERE \"virtual_did\" = ?";
  return sql::with_connection(conn_, [&](auto& lease) -> tl::expected<void, RepositoryError> {
    auto& stmt = lease.prepared(text);
    StatementUse use(stmt);
    // Values must be bound in the order their columns were appended above; in the uid and status
    // case uid is 1, status 2 and the key 3.
    int i = 1;
    if (uid) stmt.bind(i++, static_cast<std::int64_t>(*uid));
    if (nickname) stmt.bind(i++, *nickname);
    if (status) stmt.bind(i++, std::string(gateway::to_text(*status)));
    stmt.bind(i, std::string(virtual_did));
    if (stmt.exec() == 0) return tl::unexpected(RepositoryError(sql::record_not_updated()));
    return {};
  });
}

}  // namespace qarno::mijia::db::repository
