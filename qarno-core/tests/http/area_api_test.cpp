/*
 * Checks three helpers of the area API: decoding the stored aliases column, mapping repository
 * errors to response bodies, and rendering an area row as JSON, both streamed inside a full
 * response and as a standalone tree.
 */
#include "qarno-core/src/http/api/area.hpp"

#include <gtest/gtest.h>

namespace qarno::core::http::api::area {
namespace {

using Strings = std::vector<std::string>;
using qarno::repository::errors::RepositoryError;

TEST(AliasesDbToVec, ReadsOnlyArraysOfStringsAndDropsBlanks) {
  // Each stored column value is paired with its expected result. Blank entries are trimmed and
  // dropped, duplicates are kept, and anything but an array of strings with a non-blank entry
  // gives nullopt.
  const std::vector<std::pair<std::optional<std::string>, std::optional<Strings>>> cases = {
      {std::nullopt, std::nullopt},
      {R"(["a","b","a"])", Strings{"a", "b", "a"}},
      {R"([" a ","\u3000",""])", Strings{"a"}},
      {R"(["",""])", std::nullopt},
      {R"([])", std::nullopt},
      {R"(["a",1])", std::nullopt},
      {R"({"a":"b"})", std::nullopt},
      {R"("a")", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [stored, expected] : cases) EXPECT_EQ(aliases_db_to_vec(stored), expected) << stored.value_or("none");
}

TEST(MapRepoErr, ShowsTheDatabaseLayersOwnText) {
  using qarno::repository::db::DbError;
  // A database error surfaces its own message text unchanged.
  EXPECT_EQ(map_repo_err(RepositoryError(DbError::sqlite(1, 1, "no such table: qarno_area"))).msg,
            "no such table: qarno_area");
  EXPECT_EQ(map_repo_err(RepositoryError::record_not_found("x")).msg, "record not found: x");
  // A bad-request error keeps its text, uses code -1 and leaves data and total empty.
  auto bad = map_repo_err(RepositoryError::bad_request("区域不存在"));
  EXPECT_EQ(bad.code, -1);
  EXPECT_EQ(bad.msg, "区域不存在");
  EXPECT_FALSE(bad.data.has_value());
  EXPECT_FALSE(bad.total.has_value());
}

TEST(QarnoAreaItem, WritesIdsAsTextAndEveryKeyInOrder) {
  qarno::repository::repository::AreaRow row;
  // Written as minus one because the literal 9223372036854775808 does not fit a signed 64-bit
  // type. The extreme value shows the id is emitted as a quoted string without loss.
  row.id = -9223372036854775807 - 1;
  row.name = "客厅";
  row.normalized_name = "客厅";
  row.aliases = R"(["a"])";
  row.sort_order = -3;
  row.created_at = "c";
  row.updated_at = "u";
  auto r = output::into_response(output::success(std::vector<QarnoAreaItem>{to_item(row)}));
  EXPECT_EQ(r.body,
            R"({"code":200,"data":[{"id":"-9223372036854775808","name":"客厅","normalized_name":"客厅","picture":null,)"
            R"("aliases":["a"],"floor_id":null,"sort_order":-3,"created_at":"c","updated_at":"u"}],"total":null,"msg":"success"})");
  qarno::common::OrderedJson tree;
  to_json(tree, to_item(row));
  // The substring strips the envelope's fixed prefix and suffix, leaving the single item, which
  // must equal the tree serialised on its own.
  EXPECT_EQ(json::to_json_string(tree).value(),
            r.body.substr(std::string(R"({"code":200,"data":[)").size(),
                          r.body.size() - std::string(R"({"code":200,"data":[)").size() -
                              std::string(R"(],"total":null,"msg":"success"})").size()))
      << "the tree and the streamed forms agree";
}

}  // namespace
}  // namespace qarno::core::http::api::area
