/*
 * Checks RepositoryError's three kinds. A wrapped DbError displays with a "database error " prefix
 * and debugs as DatabaseError around the DbError's own debug form. record_not_found adds a prefix,
 * and bad_request shows its text unchanged. Only the database kind has a cause().
 */
#include "qarno-repository/src/errors.hpp"

#include <gtest/gtest.h>

namespace qarno::repository::errors {
namespace {

TEST(RepositoryError, DisplayDebugAndCause) {
  const auto db_error = db::DbError::sqlite(19, 2067, "UNIQUE constraint failed: qarno_area.normalized_name");
  struct Case {
    RepositoryError error;
    const char* display;
    const char* debug;
  } cases[] = {
      {db_error, "database error UNIQUE constraint failed: qarno_area.normalized_name",
       R"(DatabaseError(Sqlite { code: 19, extended_code: 2067, message: "UNIQUE constraint failed: qarno_area.normalized_name" }))"},
      {RepositoryError::record_not_found("area 42"), "record not found: area 42", R"(RecordNotFound("area 42"))"},
      {RepositoryError::bad_request("区域名称不能为空"), "区域名称不能为空", R"(BadRequest("区域名称不能为空"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
  ASSERT_NE(cases[0].error.cause(), nullptr);
  // cause() compares equal to the DbError the error was built from.
  EXPECT_EQ(*cases[0].error.cause(), db_error);
  EXPECT_EQ(cases[1].error.cause(), nullptr);
  EXPECT_EQ(cases[2].error.cause(), nullptr);
}

}  // namespace
}  // namespace qarno::repository::errors
