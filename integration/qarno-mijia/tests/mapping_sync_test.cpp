// The mapping-rule sync against a local HTTP server playing the management
// server, into a real store.

#include "integration/qarno-mijia/src/service/mijia_mapping_rules.hpp"
#include "integration/qarno-mijia/tests/test_support.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/run_sync.hpp"

#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

namespace qarno::mijia::service::mijia_mapping_rules {
namespace {

using qarno::common::Json;
using qarno::testing::CannedResponse;
using qarno::testing::HttpTestServer;
using qarno::testing::RecordedRequest;
using qarno::testing::run_sync;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace rule = db::entity::mijia_mapping_rule;

// Drives the mapping-rule sync against an in-process HTTP server and writes into a migrated
// in-memory store. The server returns whatever canned reply the fixture last set. Each test sets
// that reply with answer or answer_rules, seeds rows with stored, and calls sync. It then checks
// the result counts, the rows found by temp_id, the recorded requests and the captured log lines.
// The test thread and the server's handler both use reply_, so it is read and written only under
// mutex_. Together the tests pin URL building, the bearer header, merging against the highest
// stored version, refusal of bad answers, a store failure mid-run, transport errors and the
// plain-http warning.
Json remote(std::int64_t temp_id, const std::string& context, std::int32_t version, bool disabled = false) {
  return {{"temp_id", temp_id},          {"rule_context", context}, {"memo", "m"},    {"version", version},
          {"mapping_method", "device"}, {"mapping_type", "light"}, {"disabled", disabled}};
}

class MappingSyncTest : public ::testing::Test {
 protected:
  // The handler copies reply_ under the lock, so each request gets whatever answer was set most
  // recently. It captures this, and members are built in declaration order, so mutex_ and reply_
  // exist before server_ can serve.
  MappingSyncTest()
      : server_([this](const RecordedRequest&) {
          std::lock_guard lock(mutex_);
          return reply_;
        }) {}

  void answer(unsigned status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::lock_guard lock(mutex_);
    reply_ = CannedResponse{status, std::move(headers), std::move(body)};
  }
  // The extra top-level key rides along on every answer, so each passing test also shows that
  // unknown fields beside "rules" are accepted.
  void answer_rules(const Json& rules) { answer(200, Json({{"rules", rules}, {"extra", 1}}).dump()); }

  // An empty base means this fixture's server. A non-empty base is passed as given, blanks and
  // slashes included, so any trimming is left to the code under test. A nullopt token stays unset,
  // which the header checks tell apart from a blank one.
  tl::expected<SyncRemoteMappingResult, MIoTError> sync(std::optional<std::string> token = std::nullopt,
                                                        std::string base = {}) {
    MappingSyncSettings settings;
    settings.management_server_host = base.empty() ? server_.base_url() : base;
    settings.mapping_sync_token = std::move(token);
    settings.client_options.timeout = std::chrono::seconds(10);
    return run_sync(sync_remote_mapping_rules(repos_, settings));
  }

  // Seeds a row straight through the repository, bypassing the sync. The .value() call throws if
  // the insert fails, so a seeding problem stops the test where it happens.
  rule::Model stored(std::int64_t temp_id, const std::string& context, std::int32_t version, bool disabled = false) {
    return repos_->mapping_rule
        .insert_new({.temp_id = temp_id, .rule_context = context, .memo = "m", .mapping_method = "device",
                     .mapping_type = "light", .version = version, .disabled = disabled})
        .value();
  }
  std::vector<rule::Model> rules_of(std::int64_t temp_id) { return repos_->mapping_rule.find_by_temp_id(temp_id).value(); }
  // Empty filters match every row, so this is the size of the whole table.
  std::size_t rule_count() { return repos_->mapping_rule.find_with_filters({}).value().size(); }

  // Declared first and capturing at debug level, so lines from every level are kept. This lets the
  // token test show that the secret appears nowhere in the log.
  qarno::testing::LogCapture logs_{spdlog::level::debug};
  std::mutex mutex_;
  // The default is an empty rule list, so a sync with no answer set succeeds and writes nothing.
  CannedResponse reply_{200, {}, R"({"rules":[]})"};  // guarded by mutex_
  HttpTestServer server_;
  qarno::repository::db::DbConnection conn_ = testing::migrated_memory_store();
  // Built from conn_, which is declared just above and so already exists.
  db::MijiaRepository repos_ = db::make_mijia_repository(conn_);
};

TEST(MappingSyncUrl, BaseIsTrimmedOfBlanksAndTrailingSlashes) {
  EXPECT_EQ(mapping_sync_url("  https://m.example/  "), "https://m.example/api/v1/mapping-rules/sync");
  EXPECT_EQ(mapping_sync_url("https://m.example///"), "https://m.example/api/v1/mapping-rules/sync");
  EXPECT_EQ(mapping_sync_url("http://h:81/base// \n"), "http://h:81/base/api/v1/mapping-rules/sync");
}

TEST_F(MappingSyncTest, SendsOneGetWithTheTrimmedBearerTokenOnly) {
  // A padded base still reaches this server. A token made only of blanks sends no header at all.
  // The last token is trimmed at its ends but keeps its inner space.
  ASSERT_TRUE(sync(std::nullopt, " " + server_.base_url() + "/// ").has_value());
  ASSERT_TRUE(sync(std::string(" \t ")).has_value());
  ASSERT_TRUE(sync(std::string("  s3cret token ")).has_value());
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/api/v1/mapping-rules/sync");
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(seen[0].header("authorization"), std::nullopt);
  EXPECT_EQ(seen[1].header("authorization"), std::nullopt);
  EXPECT_EQ(seen[2].header("authorization"), "Bearer s3cret token");
  // The token must not reach any captured log line, at any level.
  EXPECT_THAT(logs_.all(), Not(HasSubstr("s3cret")));
}

// The expected {2, 3} matches the answer below: two new temp_ids (3 and 5) and three overwrites
// (temp_id 1, the second row for 3, and temp_id 4).
TEST_F(MappingSyncTest, MergesByTempIdAgainstTheHighestVersion) {
  const auto old_v3 = stored(1, "old", 3);
  // Two stored rows share temp_id 1. The remote row is compared with the one of highest version,
  // v5, and overwrites it in place, even though the remote version 2 is lower. The v3 row is left
  // alone.
  const auto old_v5 = stored(1, "old", 5);
  const auto same = stored(2, "same", 1);
  const auto switched_off = stored(4, "r4", 1, /*disabled=*/true);
  const auto untouched = stored(9, "local only", 1);

  // Remote rows are applied in order, so the second temp_id 3 row is compared with the row the
  // first one just inserted. The last entry is the positional array form, whose fifth element
  // lands in mapping_method.
  answer_rules(Json::array({
      remote(1, "new", 2),               // lower version, but it differs: overwrites v5
      remote(2, "same", 1),              // equal: not written
      remote(3, "first", 1),             // new: inserted ...
      remote(3, "second", 1),            // ... then compared with that new row: updated
      remote(4, "r4", 1),                // switched back on
      Json::array({5, "as array", "m", 1, "model", "xiaomi.x", false}),  // the array form
  }));
  auto result = sync();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(*result, (SyncRemoteMappingResult{2, 3}));

  const auto one = rules_of(1);
  ASSERT_EQ(one.size(), 2u);
  // The order in which find_by_temp_id returns rows is not relied on; each row is picked out by
  // its rule_id.
  const auto& v5 = one[0].rule_id == old_v5.rule_id ? one[0] : one[1];
  const auto& v3 = one[0].rule_id == old_v3.rule_id ? one[0] : one[1];
  EXPECT_EQ(v5.rule_context, "new");
  EXPECT_EQ(v5.version, 2);
  EXPECT_EQ(v3, old_v3);
  EXPECT_EQ(rules_of(2), std::vector<rule::Model>{same});
  ASSERT_EQ(rules_of(3).size(), 1u);
  EXPECT_EQ(rules_of(3)[0].rule_context, "second");
  EXPECT_FALSE(rules_of(4).at(0).disabled);
  // The rule_id is unchanged, so the disabled row was updated in place rather than replaced.
  EXPECT_EQ(rules_of(4).at(0).rule_id, switched_off.rule_id);
  EXPECT_EQ(rules_of(5).at(0).mapping_method, "model");
  // A stored temp_id missing from the answer is left as it was, so the sync does not delete rows.
  EXPECT_EQ(rules_of(9), std::vector<rule::Model>{untouched});

  // Rows that now match what is stored change nothing the next time.
  answer_rules(Json::array({remote(2, "same", 1), remote(4, "r4", 1),
                            Json::array({5, "as array", "m", 1, "model", "xiaomi.x", false})}));
  // Rows that equal what is stored are neither inserted nor updated, giving {0, 0}.
  EXPECT_EQ(sync().value(), (SyncRemoteMappingResult{0, 0}));
  EXPECT_EQ(rules_of(2), std::vector<rule::Model>{same});
}

TEST_F(MappingSyncTest, RefusedAnswersWriteNothing) {
  stored(1, "kept", 1);
  // The body crosses the 500-byte mark inside multibyte text: 499 ASCII bytes, then two three-byte
  // characters, then more ASCII. The expected prefix requires the first of those characters to
  // appear whole in the error text.
  const std::string long_body = std::string(499, 'x') + "汉字" + std::string(1500, 'y');
  struct Case {
    std::string name;
    unsigned status;
    std::string body;
    MIoTError::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"404", 404, "not here", MIoTError::Kind::ApiError, "管理端同步接口失败 HTTP 404: not here"},
      {"long error page", 500, long_body, MIoTError::Kind::ApiError,
       "管理端同步接口失败 HTTP 500: " + std::string(499, 'x') + "汉"},
      {"not JSON", 200, "<html>", MIoTError::Kind::JsonParseError, "解析管理端响应: "},
      {"no rules", 200, "{}", MIoTError::Kind::JsonParseError,
       "解析管理端响应: missing field `rules` — {}"},
      {"a rule without memo", 200, R"({"rules":[{"temp_id":1,"rule_context":"x","version":1,"mapping_method":"device","mapping_type":"t","disabled":false}]})",
       MIoTError::Kind::JsonParseError, "解析管理端响应: missing field `memo` at rules[0]"},
      {"a repeated key", 200, R"({"rules":[],"rules":[]})", MIoTError::Kind::JsonParseError, "解析管理端响应: "},
  };
  // Every case runs against the same seeded store. After each refusal there must still be exactly
  // one row, holding "kept", so a refused answer writes nothing at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.status, c.body);
    auto r = sync();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    // Only a prefix is checked, because the rest of a parse message comes from the JSON parser.
    // The "repeated key" case shows that a duplicated "rules" key is refused even when both values
    // are empty.
    EXPECT_THAT(r.error().text(), ::testing::StartsWith(c.text));
    EXPECT_EQ(rule_count(), 1u);
    EXPECT_EQ(rules_of(1).at(0).rule_context, "kept");
  }
  answer(200, "<html>");
  const auto not_json = sync().error();
  // The parse error text ends with " — " followed by the raw body, as in the "no rules" case.
  EXPECT_THAT(not_json.text(), ::testing::EndsWith(" — <html>"));
  EXPECT_EQ(not_json.response_message(), "数据解析失败: JsonParseError " + not_json.text());
}

// A row the store refuses (a trigger raising an error on that row only) ends
// the run there: the rows before it stay written, the rows after it are not
// looked at, and the failure is logged with the store's error.
TEST_F(MappingSyncTest, AStoreFailureEndsTheRunAtItsRowAndKeepsTheRowsBefore) {
  struct Case {
    std::string name;
    std::string trigger;
    std::string line_prefix;
  };
  // Each trigger aborts only writes of rows with temp_id 3, so rows 1 and 2 can be written before
  // the failure.
  const std::vector<Case> cases = {
      {"insert refused",
       "CREATE TRIGGER refuse BEFORE INSERT ON mijia_mapping_rule WHEN NEW.temp_id = 3 "
       "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END",
       "ERROR 同步新增映射失败 temp_id=3: RepositoryError("},
      {"update refused",
       "CREATE TRIGGER refuse BEFORE UPDATE ON mijia_mapping_rule WHEN NEW.temp_id = 3 "
       "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END",
       "ERROR 同步更新映射失败 rule_id="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Each case starts from an empty table with no trigger, so rows or a trigger from the
      // previous case cannot carry over.
      auto lease = conn_.acquire();
      ASSERT_TRUE(lease.has_value());
      (*lease)->exec("DROP TRIGGER IF EXISTS refuse");
      (*lease)->exec("DELETE FROM mijia_mapping_rule");
    }
    const auto changed = stored(2, "before", 1);
    std::optional<rule::Model> third;
    // With a temp_id 3 row in place, remote(3, "refused", 2) becomes an update; without it, it
    // becomes an insert. The matching trigger refuses either one.
    if (c.name == "update refused") third = stored(3, "kept", 1);
    {
      auto lease = conn_.acquire();
      ASSERT_TRUE(lease.has_value());
      (*lease)->exec(c.trigger);
    }
    // logs_ keeps every line across cases, so the count taken here lets the check below see only
    // this run's lines.
    const auto logged_before = logs_.lines_of("qarno_mijia::api::mijia_mapping_rules").size();
    // The answer runs in order: row 1 is inserted, row 2 updates the seeded row, row 3 is refused,
    // and row 4 must never be reached.
    answer_rules(Json::array({remote(1, "new", 1), remote(2, "after", 1), remote(3, "refused", 2),
                              remote(4, "never looked at", 1)}));
    auto result = sync();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), MIoTError::Kind::RepositoryError);
    EXPECT_THAT(result.error().to_string(), HasSubstr("refused by the test"));

    ASSERT_EQ(rules_of(1).size(), 1u);
    EXPECT_EQ(rules_of(1)[0].rule_context, "new");
    ASSERT_EQ(rules_of(2).size(), 1u);
    EXPECT_EQ(rules_of(2)[0].rule_context, "after");
    EXPECT_EQ(rules_of(2)[0].rule_id, changed.rule_id);
    if (third) {
      EXPECT_EQ(rules_of(3), std::vector<rule::Model>{*third});
    } else {
      EXPECT_THAT(rules_of(3), IsEmpty());
    }
    EXPECT_THAT(rules_of(4), IsEmpty());

    auto lines = logs_.lines_of("qarno_mijia::api::mijia_mapping_rules");
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(logged_before));
    // Exactly one new line on this logger, even at debug level, so the successful writes of rows 1
    // and 2 log nothing there.
    ASSERT_EQ(lines.size(), 1u) << logs_.all();
    EXPECT_THAT(lines[0], ::testing::StartsWith(c.line_prefix));
    if (third) {
      // In the update case, the line names the refused row's rule_id followed by ": ".
      EXPECT_THAT(lines[0], ::testing::StartsWith(c.line_prefix + std::to_string(third->rule_id) + ": "));
    }
    EXPECT_THAT(lines[0], HasSubstr("refused by the test"));
  }
}

TEST_F(MappingSyncTest, TransportFailuresAreHttpErrors) {
  // A token that cannot be a header value fails before anything is sent.
  auto bad_token = sync(std::string("a\nb"));
  ASSERT_FALSE(bad_token.has_value());
  EXPECT_EQ(bad_token.error().kind(), MIoTError::Kind::HttpError);
  EXPECT_THAT(server_.requests(), IsEmpty());

  // A port reported as free on the loopback has nothing listening, so the connection fails at the
  // transport level.
  const int closed = qarno::testing::free_loopback_port();
  auto refused = sync(std::nullopt, "http://127.0.0.1:" + std::to_string(closed));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), MIoTError::Kind::HttpError);
}

TEST_F(MappingSyncTest, APlainHttpServerElsewhereIsWarnedOfOnce) {
  // The refused token stops each run before anything leaves the machine.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(sync(std::string("x\r\n"), "http://192.0.2.7:8080/").has_value());
  // The same host over https adds no warning line.
  EXPECT_FALSE(sync(std::string("x\r\n"), "https://192.0.2.7/").has_value());
  const auto lines = logs_.lines_of("qarno_mijia::api::mijia_mapping_rules");
  // One line across three runs: the second plain-http run to the same host does not warn again.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("WARN 管理端地址为明文 http 且不是本机 (192.0.2.7)"));
  // The loopback in plain http is what tests and local set-ups use.
  ASSERT_TRUE(sync().has_value());
  // A plain-http run to the loopback adds no warning line.
  EXPECT_EQ(logs_.lines_of("qarno_mijia::api::mijia_mapping_rules").size(), 1u);
}

}  // namespace
}  // namespace qarno::mijia::service::mijia_mapping_rules
