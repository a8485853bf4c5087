/*
 * Tests the area helpers on their own and the area repository against a migrated store. `exec`
 * writes raw SQL to force states the repository would not produce itself, such as chosen sort
 * orders, old timestamps, a NULL assignment or a dropped table. Each test then checks results
 * through the repository's own reads, mostly `list_areas` and `device_area_map`.
 */
#include "qarno-repository/src/migration.hpp"
#include "qarno-repository/src/repository.hpp"
#include "qarno-repository/tests/store_fixture.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <regex>

namespace qarno::repository::repository {
namespace {

using Strings = std::vector<std::string>;
using errors::RepositoryError;

struct NormalizeCase {
  std::string input;
  std::string expected;
};

// Normalisation removes white-space code points and lower-cases each code point one by one, with
// no normalisation form and no locale rules; bytes that are not valid UTF-8 pass through
// unchanged.
TEST(NormalizeAreaName, RemovesWhiteSpaceAndLowerCasesEachCodePoint) {
  const std::vector<NormalizeCase> cases = {
      {" Living  Room\t", "livingroom"},
      {"LIVING ROOM", "livingroom"},
      {"Living\u3000Room", "livingroom"},
      {"客厅", "客厅"},
      {"客厅 A", "客厅a"},
      {"\u0391\u03A3", "\u03B1\u03C3"},             // no final sigma
      {"\u0130", "i\u0307"},                        // unconditional multi-character mapping
      {"I", "i"},                                   // no Turkish rule
      {" \t\u3000", ""},
      {"a\u200Bb", "a\u200Bb"},                     // ZERO WIDTH SPACE is not White_Space
      {"\uFEFFx\u180E", "\uFEFFx\u180E"},
      {"\u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u000B\u000C\r\nZ", "z"},
      {"\uFF21", "\uFF41"},                         // full-width stays full-width
      {"E\u0301", "e\u0301"},                       // no normalisation form
      {"\u00C9", "\u00E9"},
      {std::string("A\xFF" "B"), std::string("a\xFF" "b")},  // malformed byte kept
  };
  // The streamed input names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(normalize_area_name(c.input), c.expected) << c.input;
}

TEST(AliasesVecToJson, TrimsDropsAndKeepsOrderAndDuplicates) {
  // Each alias is trimmed, empty ones are dropped, and order and the repeated "a" are kept.
  EXPECT_EQ(aliases_vec_to_json(Strings{" a ", "", "b", "a"}), R"(["a","b","a"])");
  // When nothing is left after trimming, the answer is no value rather than an empty array.
  EXPECT_EQ(aliases_vec_to_json(Strings{"", "  "}), std::nullopt);
  EXPECT_EQ(aliases_vec_to_json(Strings{}), std::nullopt);
  EXPECT_EQ(aliases_vec_to_json(std::nullopt), std::nullopt);
  // Quote, backslash and newline are JSON-escaped, while non-ASCII text stays as raw UTF-8.
  EXPECT_EQ(aliases_vec_to_json(Strings{"客 厅", "q\"\\\nx"}), "[\"客 厅\",\"q\\\"\\\\\\nx\"]");
}

TEST(NextSortOrder, EmptyGivesZeroElseLargestPlusOne) {
  EXPECT_EQ(next_sort_order({}), 0);
  AreaRow a, b;
  a.sort_order = 0;
  b.sort_order = 5;
  // The largest order, 5, plus one gives 6.
  EXPECT_EQ(next_sort_order({a, b}), 6);
  b.sort_order = std::numeric_limits<std::int32_t>::max();
  // At the 32-bit maximum the answer stays at the maximum instead of overflowing.
  EXPECT_EQ(next_sort_order({a, b}), std::numeric_limits<std::int32_t>::max());
}

TEST(TsNow, IsRfc3339WithZeroOffset) {
  // The fraction is absent or has 3, 6 or 9 digits, and the offset is written "+00:00", never "Z".
  EXPECT_TRUE(std::regex_match(ts_now(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << ts_now();
}

class AreaRepositoryTest : public testing::MigratedStoreTest {
 protected:
  const QarnoAreaRepository& repo() { return repos_->qarno_area_repository; }

  AreaRow create(const std::string& name) {
    // A failed create is recorded as a test failure but still returns an empty row, so the test
    // can go on.
    auto row = repo().create_area(name, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().to_string());
    return row ? *row : AreaRow{};
  }

  std::vector<std::pair<std::string, std::int32_t>> names_and_orders() {
    std::vector<std::pair<std::string, std::int32_t>> out;
    auto rows = repo().list_areas();
    EXPECT_TRUE(rows.has_value());
    if (rows) {
      for (const auto& r : *rows) out.emplace_back(r.name, r.sort_order);
    }
    return out;
  }

  // Checks that the error is a bad request before its text is compared.
  static std::string bad_request_text(const RepositoryError& e) {
    EXPECT_EQ(e.kind(), RepositoryError::Kind::BadRequest);
    return e.text();
  }

};

TEST_F(AreaRepositoryTest, CreateStoresTheRowAsReceivedAndPlacesItLast) {
  // The name is kept exactly as given while its normalised form is stored apart; the aliases " a "
  // and "" reduce to ["a"]; the first area gets order 0.
  auto row = repo().create_area(" Living Room ", "pic", Strings{" a ", ""}, "f1");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->name, " Living Room ");
  EXPECT_EQ(row->normalized_name, "livingroom");
  EXPECT_EQ(row->picture, "pic");
  EXPECT_EQ(row->aliases, R"(["a"])");
  EXPECT_EQ(row->floor_id, "f1");
  EXPECT_EQ(row->sort_order, 0);
  // A new row gets a single timestamp for both creation and update.
  EXPECT_EQ(row->created_at, row->updated_at);
  EXPECT_GT(row->id, 0);

  auto listed = repo().list_areas();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  const auto& stored = listed->front();
  EXPECT_EQ(stored.id, row->id);
  EXPECT_EQ(stored.name, row->name);
  EXPECT_EQ(stored.aliases, row->aliases);
  EXPECT_EQ(stored.created_at, row->created_at);

  // With the stored order forced to 5, the next two areas get 6 and 7: new orders follow the
  // largest stored one, not the row count.
  exec("UPDATE qarno_area SET sort_order = 5");
  create("Second");
  EXPECT_EQ(create("Third").sort_order, 7);
}

TEST_F(AreaRepositoryTest, CreateRefusesEmptyAndTakenNames) {
  create("Kitchen");
  // " kitchen" normalises to the same name as "Kitchen", so it is refused.
  auto dup = repo().create_area(" kitchen", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(bad_request_text(dup.error()), "已存在同名区域，已跳过（仅支持新增，不会更新已有区域）");
  // A name made only of white space normalises to nothing and is refused as empty.
  auto empty = repo().create_area(" \t\u3000", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(bad_request_text(empty.error()), "区域名称不能为空");
  // Neither refused create wrote a row.
  EXPECT_EQ(names_and_orders(), (std::vector<std::pair<std::string, std::int32_t>>{{"Kitchen", 0}}));
}

TEST_F(AreaRepositoryTest, ListOrdersBySortOrderThenNameBytes) {
  create("a");
  create("B");
  create("c");
  // Rows tied on order 1 are sorted by name bytes, so "B" (0x42) comes before "a" (0x61).
  exec("UPDATE qarno_area SET sort_order = 1 WHERE name IN ('a', 'B')");
  exec("UPDATE qarno_area SET sort_order = 0 WHERE name = 'c'");
  EXPECT_EQ(names_and_orders(), (std::vector<std::pair<std::string, std::int32_t>>{{"c", 0}, {"B", 1}, {"a", 1}}));
}

TEST_F(AreaRepositoryTest, UpdateChangesOnlyWhatIsGiven) {
  auto area = repo().create_area("Kitchen", "pic", Strings{"k"}, "f1");
  ASSERT_TRUE(area.has_value());
  // Marks both timestamps so the test can tell which ones the update rewrites.
  exec("UPDATE qarno_area SET updated_at = 'old', created_at = 'created'");

  using Text = FieldUpdate<std::string>;
  using List = FieldUpdate<Strings>;
  // Keeping every field still rewrites `updated_at` but never `created_at`.
  auto same = repo().update_area(area->id, std::nullopt, Text::keep(), List::keep(), Text::keep());
  ASSERT_TRUE(same.has_value() && same->has_value());
  EXPECT_EQ((*same)->name, "Kitchen");
  EXPECT_EQ((*same)->picture, "pic");
  EXPECT_EQ((*same)->aliases, R"(["k"])");
  EXPECT_EQ((*same)->created_at, "created");
  EXPECT_NE((*same)->updated_at, "old");

  // An empty text is stored as given, an alias list that is all blank becomes NULL, and clearing
  // sets NULL; `sort_order` is never touched by an update.
  auto renamed = repo().update_area(area->id, " KITCHEN ", Text::set(""), List::set(Strings{" "}), Text::clear());
  ASSERT_TRUE(renamed.has_value() && renamed->has_value());
  auto rows = *repo().list_areas();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, " KITCHEN ");
  EXPECT_EQ(rows[0].normalized_name, "kitchen");
  EXPECT_EQ(rows[0].picture, "");  // an empty text is stored, not NULL
  EXPECT_EQ(rows[0].aliases, std::nullopt);
  EXPECT_EQ(rows[0].floor_id, std::nullopt);
  EXPECT_EQ(rows[0].sort_order, area->sort_order);
  EXPECT_EQ(rows[0].updated_at, (*renamed)->updated_at);
}

TEST_F(AreaRepositoryTest, UpdateRefusesAnotherAreasNameAndUnknownIdsGiveNone) {
  auto kitchen = create("Kitchen");
  create("Hall");
  using Text = FieldUpdate<std::string>;
  using List = FieldUpdate<Strings>;
  // "hall" collides with "Hall" after normalisation. The checks below show that nothing was
  // written, not even the picture or `updated_at`.
  auto taken = repo().update_area(kitchen.id, "hall", Text::set("changed"), List::keep(), Text::keep());
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(bad_request_text(taken.error()), "已存在同名区域");
  auto blank = repo().update_area(kitchen.id, "  ", Text::keep(), List::keep(), Text::keep());
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(bad_request_text(blank.error()), "区域名称不能为空");
  auto rows = *repo().list_areas();
  EXPECT_EQ(rows[0].name, "Kitchen");
  EXPECT_EQ(rows[0].picture, std::nullopt);
  EXPECT_EQ(rows[0].updated_at, kitchen.updated_at);

  // An unknown id is a success with no row, not an error.
  auto missing = repo().update_area(-1, "x", Text::keep(), List::keep(), Text::keep());
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(AreaRepositoryTest, ReorderWritesPositionsUpToTheFirstUnknownId) {
  auto a = create("A");
  auto b = create("B");
  auto c = create("C");
  // Listed ids take positions 0, 1 and so on in list order; the unlisted C keeps its order 2.
  ASSERT_TRUE(repo().reorder_areas({b.id, a.id}).has_value());
  EXPECT_EQ(names_and_orders(), (std::vector<std::pair<std::string, std::int32_t>>{{"B", 0}, {"A", 1}, {"C", 2}}));

  const std::int64_t unknown = -42;
  // C is written position 0 before the unknown id fails, and that write stays; A is never reached
  // and keeps 1. The result is B 0, C 0, A 1, with the tie broken by name.
  auto failed = repo().reorder_areas({c.id, unknown, a.id});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(bad_request_text(failed.error()), "区域不存在: -42");
  EXPECT_EQ(names_and_orders(), (std::vector<std::pair<std::string, std::int32_t>>{{"B", 0}, {"C", 0}, {"A", 1}}));
  // An empty list writes nothing and succeeds.
  EXPECT_TRUE(repo().reorder_areas({}).has_value());
}

TEST_F(AreaRepositoryTest, DeviceAssignmentsFollowTheirArea) {
  auto hall = create("Hall");
  auto kitchen = create("Kitchen");
  // The did is trimmed, and a second assignment of the same did replaces the first.
  ASSERT_TRUE(repo().set_device_area("  mijia.123 ", hall.id).has_value());
  ASSERT_TRUE(repo().set_device_area("mijia.123", kitchen.id).has_value());
  ASSERT_TRUE(repo().set_device_area("mijia.456", kitchen.id).has_value());
  ASSERT_TRUE(repo().set_device_area("mijia.789", hall.id).has_value());
  // A device row whose area is NULL is left out of the map.
  exec("INSERT INTO qarno_device_config (did, area) VALUES ('mijia.null', NULL)");
  auto map = repo().device_area_map();
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(*map, (std::unordered_map<std::string, std::int64_t>{
                      {"mijia.123", kitchen.id}, {"mijia.456", kitchen.id}, {"mijia.789", hall.id}}));

  // The sum of the two ids matches neither existing area.
  auto unknown = repo().set_device_area("mijia.789", kitchen.id + hall.id);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(bad_request_text(unknown.error()), "区域不存在");
  auto blank = repo().set_device_area(" \u3000", hall.id);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(bad_request_text(blank.error()), "did 无效");

  // Clearing succeeds whether or not the did was ever assigned.
  ASSERT_TRUE(repo().set_device_area("mijia.789", std::nullopt).has_value());
  ASSERT_TRUE(repo().set_device_area("never.assigned", std::nullopt).has_value());

  // Deleting Kitchen also removes its device assignments; with mijia.789 already cleared, the map
  // becomes empty.
  auto deleted = repo().delete_area(kitchen.id);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_TRUE(*deleted);
  EXPECT_TRUE(repo().device_area_map()->empty());
  // Deleting a missing area answers false rather than an error.
  auto again = repo().delete_area(kitchen.id);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  EXPECT_EQ(names_and_orders(), (std::vector<std::pair<std::string, std::int32_t>>{{"Hall", 0}}));
}

TEST_F(AreaRepositoryTest, DatabaseFailuresComeBackAsDatabaseError) {
  // Dropping the table makes the next read fail inside SQLite; the error must be a database error
  // whose cause keeps SQLite's message.
  exec("DROP TABLE qarno_area");
  auto listed = repo().list_areas();
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().kind(), RepositoryError::Kind::DatabaseError);
  ASSERT_NE(listed.error().cause(), nullptr);
  EXPECT_NE(listed.error().cause()->to_string().find("no such table: qarno_area"), std::string::npos);
}

}  // namespace
}  // namespace qarno::repository::repository
