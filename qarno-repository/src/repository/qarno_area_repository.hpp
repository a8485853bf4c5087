#pragma once
// Areas (table qarno_area) and device-to-area assignments (table
// qarno_device_config). Stateless besides the connection handle: every
// operation goes to the database, and no lock is taken here. Each statement
// commits by itself, so an operation of several statements is not atomic
// (a failing reorder leaves the positions before the failure written).
//
// Operations are synchronous: short statements on a pooled connection, run on
// the calling worker thread.

#include "qarno-repository/src/db.hpp"
#include "qarno-repository/src/entity/qarno_area.hpp"
#include "qarno-repository/src/errors.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qarno::repository::repository {

// One area as stored, in the table's column order.
using AreaRow = entity::qarno_area::Model;

// A column of `update_area` that may be left, cleared or set.
template <class T>
struct FieldUpdate {
  enum class Kind { Keep, Clear, Set };
  Kind kind = Kind::Keep;
  T value{};

  static FieldUpdate keep() { return {}; }
  static FieldUpdate clear() { return {Kind::Clear, T{}}; }
  static FieldUpdate set(T v) { return {Kind::Set, std::move(v)}; }
};

// Area names are compared in this form: every White_Space code point removed
// (the 25 of Unicode, nothing else: U+200B and U+FEFF stay), then each code
// point replaced by its full lower-case mapping, one at a time, with no
// context or language rules (U+0130 gives U+0069 U+0307, U+03A3 always gives
// U+03C3). Malformed UTF-8 bytes are kept as they are.
std::string normalize_area_name(std::string_view name);

// 0 for no rows, else the largest sort_order plus 1 (saturating).
std::int32_t next_sort_order(const std::vector<AreaRow>& rows);

// The stored alias text: elements trimmed of White_Space, empty ones dropped,
// then the compact JSON array (raw UTF-8); none for no list or nothing left.
std::optional<std::string> aliases_vec_to_json(const std::optional<std::vector<std::string>>& aliases);

// The current UTC time as RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction
// digits.
std::string ts_now();

class QarnoAreaRepository {
 public:
  using Error = errors::RepositoryError;
  template <class T>
  using Result = tl::expected<T, Error>;

  explicit QarnoAreaRepository(db::DbConnection conn) : conn_(std::move(conn)) {}

  // Every area, by sort_order and then name (byte order).
  Result<std::vector<AreaRow>> list_areas() const;

  // Device id to area id, for the rows whose area is set.
  Result<std::unordered_map<std::string, std::int64_t>> device_area_map() const;

  // Fails with BadRequest "区域名称不能为空" or
  // "已存在同名区域，已跳过（仅支持新增，不会更新已有区域）".
  Result<AreaRow> create_area(std::string_view name, std::optional<std::string> picture,
                              const std::optional<std::vector<std::string>>& aliases,
                              std::optional<std::string> floor_id) const;

  // None when no area has `id`. A name, when given, is checked like
  // `create_area` ("区域名称不能为空", "已存在同名区域"); updated_at is always
  // renewed.
  Result<std::optional<AreaRow>> update_area(std::int64_t id, std::optional<std::string_view> name,
                                             FieldUpdate<std::string> picture,
                                             FieldUpdate<std::vector<std::string>> aliases,
                                             FieldUpdate<std::string> floor_id) const;

  // False when no area has `id`; the area's assignments go with it.
  Result<bool> delete_area(std::int64_t id) const;

  // Gives ids[p] the sort_order p, in order; an unknown id stops with
  // BadRequest "区域不存在: <id>" after the earlier positions were written.
  Result<void> reorder_areas(const std::vector<std::int64_t>& ids) const;

  // Assigns the device (id trimmed of White_Space) to `area`, or clears its
  // assignment. BadRequest "did 无效" or "区域不存在".
  Result<void> set_device_area(std::string_view did, std::optional<std::int64_t> area) const;

 private:
  db::DbConnection conn_;
};

}  // namespace qarno::repository::repository
