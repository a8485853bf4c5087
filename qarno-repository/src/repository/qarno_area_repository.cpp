/*
 * Implements the area repository over SQLite. Each public operation leases a pooled connection
 * through with_connection, which turns a failed lease or an engine exception into RepositoryError,
 * then runs prepared statements built from the fixed SQL texts below. Rows of qarno_area are
 * decoded by read_row, which checks each column's storage type before reading it, so a row of the
 * wrong shape becomes a decode error instead of being converted. Names are compared in the form
 * normalize_area_name gives; it is stored in normalized_name and queried by name_taken, and both
 * create_area and update_area check it before writing. Device assignments live in
 * qarno_device_config, and delete_area removes an area's assignments before the area itself.
 */
#include "qarno-repository/src/repository/qarno_area_repository.hpp"

#include "qarno-common/src/json.hpp"
#include "qarno-common/src/time.hpp"
#include "qarno-common/src/utils/text.hpp"
#include "qarno-repository/src/snowflake.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <limits>

namespace qarno::repository::repository {
namespace {

using db::StatementUse;
using errors::RepositoryError;
using qarno::common::utils::decode_utf8;
using qarno::common::utils::is_white_space;

// The column order shared by the SELECTs and the INSERT: read_row's indexes 0 to 8 and the
// INSERT's bind positions 1 to 9 follow it (id, name, normalized_name, picture, aliases, floor_id,
// sort_order, created_at, updated_at), so a change here must be made in both.
constexpr std::string_view kColumns =
    "\"id\", \"name\", \"normalized_name\", \"picture\", \"aliases\", \"floor_id\", \"sort_order\", "
    "\"created_at\", \"updated_at\"";

// Areas with the same sort_order fall back to name order; equal orders can occur because
// next_sort_order and create_area saturate at the int32 maximum.
const std::string kList = std::string("SELECT ").append(kColumns).append(
    " FROM \"qarno_area\" ORDER BY \"sort_order\" ASC, \"name\" ASC");
const std::string kById = std::string("SELECT ").append(kColumns).append(" FROM \"qarno_area\" WHERE \"id\" = ?");
// The `id <> ?` form lets a renamed area keep a name equal to its own without clashing with
// itself; kNameTakenAny serves creation, where no row is excepted.
constexpr std::string_view kNameTaken =
    "SELECT 1 FROM \"qarno_area\" WHERE \"normalized_name\" = ? AND \"id\" <> ? LIMIT 1";
constexpr std::string_view kNameTakenAny = "SELECT 1 FROM \"qarno_area\" WHERE \"normalized_name\" = ? LIMIT 1";
// Over an empty table MAX gives one row holding NULL, which create_area reads as "start at 0".
constexpr std::string_view kMaxSortOrder = "SELECT MAX(\"sort_order\") FROM \"qarno_area\"";
const std::string kInsert = std::string("INSERT INTO \"qarno_area\" (")
                                .append(kColumns)
                                .append(") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
constexpr std::string_view kAreaExists = "SELECT 1 FROM \"qarno_area\" WHERE \"id\" = ?";
// Run by delete_area before kDeleteArea so no assignment is left pointing at a removed area.
constexpr std::string_view kDeleteAssignmentsOfArea = "DELETE FROM \"qarno_device_config\" WHERE \"area\" = ?";
constexpr std::string_view kDeleteArea = "DELETE FROM \"qarno_area\" WHERE \"id\" = ?";
constexpr std::string_view kReorder =
    "UPDATE \"qarno_area\" SET \"sort_order\" = ?, \"updated_at\" = ? WHERE \"id\" = ?";
// Rows with a NULL area are skipped, so the map holds only devices that have an area.
constexpr std::string_view kDeviceAreas =
    "SELECT \"did\", \"area\" FROM \"qarno_device_config\" WHERE \"area\" IS NOT NULL";
// One statement, so two first assignments of one device at once do not race
// between a read and an insert.
constexpr std::string_view kAssign =
    "INSERT INTO \"qarno_device_config\" (\"did\", \"area\") VALUES (?, ?) "
    "ON CONFLICT (\"did\") DO UPDATE SET \"area\" = \"excluded\".\"area\"";
// Clearing removes the device's whole row rather than nulling its area.
constexpr std::string_view kUnassign = "DELETE FROM \"qarno_device_config\" WHERE \"did\" = ?";

// Decode errors name the table and column, e.g. "qarno_area.sort_order is out of range".
RepositoryError decode_error(const std::string& what) {
  return RepositoryError(db::DbError::decode("qarno_area." + what));
}

// Reads the current row of a statement over kColumns.
tl::expected<AreaRow, RepositoryError> read_row(SQLite::Statement& stmt) {
  // Every column's storage type is checked before it is read, because the getters would otherwise
  // convert a value of the wrong type instead of failing.
  const auto type = [&](int i) { return stmt.getColumn(i).getType(); };
  const auto text = [&](int i) { return stmt.getColumn(i).getString(); };
  const auto optional_text = [&](int i) -> tl::expected<std::optional<std::string>, RepositoryError> {
    if (type(i) == SQLite::Null) return std::optional<std::string>{};
    if (type(i) != SQLite::TEXT) return tl::unexpected(decode_error(std::string(stmt.getColumnName(i)) + " is not text"));
    return std::optional<std::string>(text(i));
  };
  AreaRow row;
  if (type(0) != SQLite::INTEGER) return tl::unexpected(decode_error("id is not an integer"));
  row.id = stmt.getColumn(0).getInt64();
  // name, normalized_name, created_at and updated_at must all be text and are checked together
  // before any is copied; picture, aliases and floor_id accept NULL or text.
  for (int i : {1, 2, 7, 8}) {
    if (type(i) != SQLite::TEXT) return tl::unexpected(decode_error(std::string(stmt.getColumnName(i)) + " is not text"));
  }
  row.name = text(1);
  row.normalized_name = text(2);
  auto picture = optional_text(3);
  if (!picture) return tl::unexpected(picture.error());
  row.picture = std::move(*picture);
  auto aliases = optional_text(4);
  if (!aliases) return tl::unexpected(aliases.error());
  row.aliases = std::move(*aliases);
  auto floor = optional_text(5);
  if (!floor) return tl::unexpected(floor.error());
  row.floor_id = std::move(*floor);
  // sort_order is stored as a 64-bit integer but held as int32; e.g. 2147483648 fails here instead
  // of wrapping to a negative order.
  if (type(6) != SQLite::INTEGER) return tl::unexpected(decode_error("sort_order is not an integer"));
  const std::int64_t order = stmt.getColumn(6).getInt64();
  if (order < std::numeric_limits<std::int32_t>::min() || order > std::numeric_limits<std::int32_t>::max()) {
    return tl::unexpected(decode_error("sort_order is out of range"));
  }
  row.sort_order = static_cast<std::int32_t>(order);
  row.created_at = text(7);
  row.updated_at = text(8);
  return row;
}

// bindNoCopy makes SQLite read the string's own buffer, so `value` must stay alive and unchanged
// until the statement has run; the callers here bind fields of a row that outlives exec.
void bind_optional(SQLite::Statement& stmt, int index, const std::optional<std::string>& value) {
  if (value) {
    stmt.bindNoCopy(index, *value);
  } else {
    stmt.bind(index);
  }
}

// An empty optional means no row has `id`; a row that exists but does not decode is an error, not
// absence.
tl::expected<std::optional<AreaRow>, RepositoryError> load_by_id(db::PooledConnection& conn, std::int64_t id) {
  auto& stmt = conn.prepared(kById);
  StatementUse use(stmt);
  stmt.bind(1, static_cast<std::int64_t>(id));
  if (!stmt.executeStep()) return std::optional<AreaRow>{};
  auto row = read_row(stmt);
  if (!row) return tl::unexpected(row.error());
  return std::optional<AreaRow>(std::move(*row));
}

// With `except`, the area with that id is ignored, so renaming "Living Room" to "livingroom",
// which normalizes the same, is allowed for that area.
bool name_taken(db::PooledConnection& conn, const std::string& normalized, std::optional<std::int64_t> except) {
  auto& stmt = conn.prepared(except ? kNameTaken : kNameTakenAny);
  StatementUse use(stmt);
  stmt.bindNoCopy(1, normalized);
  if (except) stmt.bind(2, static_cast<std::int64_t>(*except));
  return stmt.executeStep();
}

bool area_exists(db::PooledConnection& conn, std::int64_t id) {
  auto& stmt = conn.prepared(kAreaExists);
  StatementUse use(stmt);
  stmt.bind(1, static_cast<std::int64_t>(id));
  return stmt.executeStep();
}

// Runs `body` with a leased connection, turning the engine's exceptions into
// `DatabaseError`.
template <class F>
auto with_connection(const db::DbConnection& pool, F&& body) -> decltype(body(std::declval<db::PooledConnection&>())) {
  // The lease is taken outside the try, so a failed acquisition arrives as the pool's own error;
  // only SQLite exceptions thrown by the body are caught, and other exception types reach the
  // caller.
  auto conn = pool.acquire();
  if (!conn) return tl::unexpected(RepositoryError(std::move(conn.error())));
  try {
    // The body's return type fixes this function's, so each body returns a Result and builds its
    // own failures with tl::unexpected.
    return body(*conn);
  } catch (const SQLite::Exception& e) {
    return tl::unexpected(RepositoryError(db::DbError::from_exception(e)));
  }
}

void append_lower(std::string& out, char32_t cp) {
  // ASCII is lowered inline: only A to Z change, e.g. 'Q' (0x51) becomes 'q' (0x71), and every
  // other value below 0x80 is copied.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp));
    return;
  }
  // One code point at a time under the root locale: the full mapping
  // (SpecialCasing's unconditional entries) without context, so no final
  // sigma and no Turkish or Lithuanian rules.
  UChar src[2];
  int32_t src_len = 0;
  // A code point above U+FFFF needs two UTF-16 units, which src has room for.
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(cp));
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale string selects the root locale; full lowercasing can turn one code point into
  // several units, e.g. U+0130 into U+0069 U+0307, so dst leaves room for up to 8.
  const int32_t n = u_strToLower(dst, 8, src, src_len, "", &status);
  // On a reported failure, such as a result longer than dst, the one-to-one mapping of u_tolower
  // is used so the code point is still lowered.
  if (U_FAILURE(status) || n > 8) {
    qarno::common::utils::append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
    return;
  }
  // The UTF-16 result is decoded back to code points and each is appended as UTF-8.
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U16_NEXT_UNSAFE(dst, i, c);
    qarno::common::utils::append_utf8(out, static_cast<char32_t>(c));
  }
}

}  // namespace

// The output may outgrow the reserved size, since one code point can lower to several. On a
// malformed sequence this loop copies one byte and steps past it itself, so the scan always moves
// forward.
std::string normalize_area_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t pos = 0;
  while (pos < name.size()) {
    auto cp = decode_utf8(name, pos);
    if (!cp) {
      out.push_back(name[pos++]);  // a malformed byte stays as it is
      continue;
    }
    // White space is removed everywhere, not only at the ends, so " Living  Room " and
    // "livingroom" are the same name.
    if (is_white_space(*cp)) continue;
    append_lower(out, *cp);
  }
  return out;
}

// Starting from the int32 minimum lets any row's order win; e.g. orders {3, -1, 7} give 8, and a
// largest order of 2147483647 gives 2147483647 again.
std::int32_t next_sort_order(const std::vector<AreaRow>& rows) {
  if (rows.empty()) return 0;
  std::int32_t max = std::numeric_limits<std::int32_t>::min();
  for (const auto& r : rows) max = std::max(max, r.sort_order);
  return max == std::numeric_limits<std::int32_t>::max() ? max : max + 1;
}

// No list, an empty list and a list of only blank strings all give none, so the column holds NULL
// rather than an empty array; e.g. {" a ", "", "b"} stores a two-element array of "a" and "b".
std::optional<std::string> aliases_vec_to_json(const std::optional<std::vector<std::string>>& aliases) {
  if (!aliases || aliases->empty()) return std::nullopt;
  qarno::common::OrderedJson array = qarno::common::OrderedJson::array();
  for (const auto& a : *aliases) {
    auto trimmed = qarno::common::utils::trim_white_space(a);
    if (!trimmed.empty()) array.push_back(std::string(trimmed));
  }
  if (array.empty()) return std::nullopt;
  return qarno::common::dump_compact(array);
}

std::string ts_now() { return qarno::common::time::to_rfc3339(qarno::common::time::now_utc()); }

// Rows are decoded as they are stepped; the first row that fails to decode ends the listing with
// its error, and no partial list is returned.
auto QarnoAreaRepository::list_areas() const -> Result<std::vector<AreaRow>> {
  return with_connection(conn_, [](db::PooledConnection& conn) -> Result<std::vector<AreaRow>> {
    auto& stmt = conn.prepared(kList);
    StatementUse use(stmt);
    std::vector<AreaRow> rows;
    while (stmt.executeStep()) {
      auto row = read_row(stmt);
      if (!row) return tl::unexpected(row.error());
      rows.push_back(std::move(*row));
    }
    return rows;
  });
}

// A row with a non-text did or a non-integer area fails the whole map rather than being skipped.
auto QarnoAreaRepository::device_area_map() const -> Result<std::unordered_map<std::string, std::int64_t>> {
  return with_connection(
      conn_, [](db::PooledConnection& conn) -> Result<std::unordered_map<std::string, std::int64_t>> {
        auto& stmt = conn.prepared(kDeviceAreas);
        StatementUse use(stmt);
        std::unordered_map<std::string, std::int64_t> map;
        while (stmt.executeStep()) {
          if (stmt.getColumn(0).getType() != SQLite::TEXT || stmt.getColumn(1).getType() != SQLite::INTEGER) {
            return tl::unexpected(
                RepositoryError(db::DbError::decode("qarno_device_config row does not fit the record")));
          }
          map.insert_or_assign(stmt.getColumn(0).getString(), stmt.getColumn(1).getInt64());
        }
        return map;
      });
}

auto QarnoAreaRepository::create_area(std::string_view name, std::optional<std::string> picture,
                                      const std::optional<std::vector<std::string>>& aliases,
                                      std::optional<std::string> floor_id) const -> Result<AreaRow> {
  // Normalizing before the lease lets an empty name fail without touching the database; e.g. " \t
  // " normalizes to an empty string.
  std::string normalized = normalize_area_name(name);
  if (normalized.empty()) return tl::unexpected(RepositoryError::bad_request("区域名称不能为空"));
  return with_connection(conn_, [&](db::PooledConnection& conn) -> Result<AreaRow> {
    // Creation never updates an existing area: a clash on the normalized name rejects the request.
    if (name_taken(conn, normalized, std::nullopt)) {
      return tl::unexpected(
          RepositoryError::bad_request("已存在同名区域，已跳过（仅支持新增，不会更新已有区域）"));
    }
    std::int32_t order = 0;
    {
      // The largest sort_order of all areas, as next_sort_order over every
      // row would give it, without reading every row.
      auto& stmt = conn.prepared(kMaxSortOrder);
      StatementUse use(stmt);
      // e.g. a largest order of 4 gives 5, one at or past 2147483647 stays 2147483647, and one
      // below the int32 range is lifted to its minimum.
      if (stmt.executeStep() && !stmt.getColumn(0).isNull()) {
        const std::int64_t max = stmt.getColumn(0).getInt64();
        order = max >= std::numeric_limits<std::int32_t>::max()
                    ? std::numeric_limits<std::int32_t>::max()
                    : static_cast<std::int32_t>(std::max<std::int64_t>(max + 1, std::numeric_limits<std::int32_t>::min()));
      }
    }
    AreaRow row;
    // The id is made here, not by the database, so the returned row carries it without a
    // read-back.
    row.id = snowflake::next_id();
    row.name = std::string(name);
    row.normalized_name = std::move(normalized);
    row.picture = std::move(picture);
    row.aliases = aliases_vec_to_json(aliases);
    row.floor_id = std::move(floor_id);
    row.sort_order = order;
    // created_at and updated_at share one stamp on creation.
    row.created_at = ts_now();
    row.updated_at = row.created_at;
    auto& stmt = conn.prepared(kInsert);
    StatementUse use(stmt);
    stmt.bind(1, static_cast<std::int64_t>(row.id));
    stmt.bindNoCopy(2, row.name);
    stmt.bindNoCopy(3, row.normalized_name);
    bind_optional(stmt, 4, row.picture);
    bind_optional(stmt, 5, row.aliases);
    bind_optional(stmt, 6, row.floor_id);
    stmt.bind(7, row.sort_order);
    stmt.bindNoCopy(8, row.created_at);
    stmt.bindNoCopy(9, row.updated_at);
    // The returned row is the one built and bound here, not reread from the table.
    stmt.exec();
    return row;
  });
}

auto QarnoAreaRepository::update_area(std::int64_t id, std::optional<std::string_view> name,
                                      FieldUpdate<std::string> picture,
                                      FieldUpdate<std::vector<std::string>> aliases,
                                      FieldUpdate<std::string> floor_id) const -> Result<std::optional<AreaRow>> {
  // The current row is loaded first so the returned row carries the unchanged columns as well as
  // the new ones without a second read.
  return with_connection(conn_, [&](db::PooledConnection& conn) -> Result<std::optional<AreaRow>> {
    auto loaded = load_by_id(conn, id);
    if (!loaded) return tl::unexpected(loaded.error());
    if (!*loaded) return std::optional<AreaRow>{};
    AreaRow row = std::move(**loaded);

    // Only the columns that change are written; the statement text is made
    // of fixed fragments, every value is bound.
    std::string sql = "UPDATE \"qarno_area\" SET \"updated_at\" = ?";
    // A new name goes through the same normalization and clash check as create_area, excluding
    // this area itself.
    if (name) {
      std::string normalized = normalize_area_name(*name);
      if (normalized.empty()) return tl::unexpected(RepositoryError::bad_request("区域名称不能为空"));
      if (name_taken(conn, normalized, id)) return tl::unexpected(RepositoryError::bad_request("已存在同名区域"));
      row.name = std::string(*name);
      row.normalized_name = std::move(normalized);
      sql += ", \"name\" = ?, \"normalized_name\" = ?";
    }
    // Keep leaves both the row and the SQL untouched; Clear sets the field to none and Set moves
    // the value in, and either one appends the column's placeholder.
    const auto apply_text = [&](FieldUpdate<std::string>& update, std::optional<std::string>& field,
                                std::string_view column) {
      if (update.kind == FieldUpdate<std::string>::Kind::Keep) return;
      field = update.kind == FieldUpdate<std::string>::Kind::Set ? std::optional<std::string>(std::move(update.value))
                                                                 : std::nullopt;
      sql.append(", \"").append(column).append("\" = ?");
    };
    apply_text(picture, row.picture, "picture");
    // Set with an empty or all-blank list stores NULL, the same as Clear, through
    // aliases_vec_to_json.
    if (aliases.kind != FieldUpdate<std::vector<std::string>>::Kind::Keep) {
      row.aliases = aliases.kind == FieldUpdate<std::vector<std::string>>::Kind::Set
                        ? aliases_vec_to_json(std::optional<std::vector<std::string>>(std::move(aliases.value)))
                        : std::nullopt;
      sql += ", \"aliases\" = ?";
    }
    apply_text(floor_id, row.floor_id, "floor_id");
    sql += " WHERE \"id\" = ?";
    row.updated_at = ts_now();

    // Values are bound below in the order their placeholders were appended above (updated_at, name
    // and normalized_name, picture, aliases, floor_id, then id); a change to one sequence must be
    // mirrored in the other.
    auto& stmt = conn.prepared(sql);
    StatementUse use(stmt);
    int index = 1;
    stmt.bindNoCopy(index++, row.updated_at);
    if (name) {
      stmt.bindNoCopy(index++, row.name);
      stmt.bindNoCopy(index++, row.normalized_name);
    }
    if (picture.kind != FieldUpdate<std::string>::Kind::Keep) bind_optional(stmt, index++, row.picture);
    if (aliases.kind != FieldUpdate<std::vector<std::string>>::Kind::Keep) bind_optional(stmt, index++, row.aliases);
    if (floor_id.kind != FieldUpdate<std::string>::Kind::Keep) bind_optional(stmt, index++, row.floor_id);
    // id is always the last placeholder, so `index` here is 2 when only updated_at is written and
    // 7 when every column changes.
    stmt.bind(index, static_cast<std::int64_t>(id));
    stmt.exec();
    return std::optional<AreaRow>(std::move(row));
  });
}

auto QarnoAreaRepository::delete_area(std::int64_t id) const -> Result<bool> {
  return with_connection(conn_, [&](db::PooledConnection& conn) -> Result<bool> {
    // An unknown id gives false before any delete runs.
    if (!area_exists(conn, id)) return false;
    {
      // Assignments go first; each statement commits by itself, so a failure between the two
      // leaves the area in place with its assignments already removed.
      auto& stmt = conn.prepared(kDeleteAssignmentsOfArea);
      StatementUse use(stmt);
      stmt.bind(1, static_cast<std::int64_t>(id));
      stmt.exec();
    }
    auto& stmt = conn.prepared(kDeleteArea);
    StatementUse use(stmt);
    stmt.bind(1, static_cast<std::int64_t>(id));
    // True when the area row was actually removed.
    return stmt.exec() > 0;
  });
}

auto QarnoAreaRepository::reorder_areas(const std::vector<std::int64_t>& ids) const -> Result<void> {
  // An empty list succeeds without leasing a connection.
  if (ids.empty()) return {};
  return with_connection(conn_, [&](db::PooledConnection& conn) -> Result<void> {
    for (std::size_t p = 0; p < ids.size(); ++p) {
      // Each position gets its own stamp, so updated_at can differ slightly between the reordered
      // areas.
      const std::string stamp = ts_now();
      auto& stmt = conn.prepared(kReorder);
      StatementUse use(stmt);
      // Positions past the signed 32-bit range keep the largest value.
      stmt.bind(1, static_cast<std::int32_t>(std::min<std::size_t>(p, std::numeric_limits<std::int32_t>::max())));
      stmt.bindNoCopy(2, stamp);
      stmt.bind(3, static_cast<std::int64_t>(ids[p]));
      // No changed row means no area has ids[p].
      if (stmt.exec() == 0) {
        return tl::unexpected(RepositoryError::bad_request("区域不存在: " + std::to_string(ids[p])));
      }
    }
    return {};
  });
}

auto QarnoAreaRepository::set_device_area(std::string_view did, std::optional<std::int64_t> area) const
    -> Result<void> {
  // Trimming comes before the empty check, so a did of only white space is rejected and " dev1 "
  // is stored as "dev1".
  const std::string key(qarno::common::utils::trim_white_space(did));
  if (key.empty()) return tl::unexpected(RepositoryError::bad_request("did 无效"));
  return with_connection(conn_, [&](db::PooledConnection& conn) -> Result<void> {
    // Assigning checks that the area exists first; clearing needs no check and succeeds even for a
    // device that has no assignment.
    if (area) {
      if (!area_exists(conn, *area)) return tl::unexpected(RepositoryError::bad_request("区域不存在"));
      auto& stmt = conn.prepared(kAssign);
      StatementUse use(stmt);
      stmt.bindNoCopy(1, key);
      stmt.bind(2, static_cast<std::int64_t>(*area));
      stmt.exec();
    } else {
      auto& stmt = conn.prepared(kUnassign);
      StatementUse use(stmt);
      stmt.bindNoCopy(1, key);
      stmt.exec();
    }
    return {};
  });
}

}  // namespace qarno::repository::repository
