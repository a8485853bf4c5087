// The mapping-rule endpoints' work on the rule table and their request
// records.

#include "integration/qarno-mijia/src/api/request.hpp"
#include "integration/qarno-mijia/src/api/mapping_rule_endpoints.hpp"
#include "integration/qarno-mijia/tests/api_support.hpp"
#include "integration/qarno-mijia/tests/test_support.hpp"
#include "tests/support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qarno::mijia::api::mijia_mapping_rules {
namespace {

using qarno::common::Json;
using testing::at;
using testing::json_text;

class MappingRuleEndpoints : public ::testing::Test {
 protected:
  // conn_ is declared before repo_, so the connection exists when the repository is built, and the
  // repository gets tick() as its clock. Every timestamp in an answer is therefore a whole number
  // of 1.5 s steps past the base.
  MappingRuleEndpoints() : conn_(testing::migrated_memory_store()), repo_(conn_, [this] { return tick(); }) {}
  // Each reading of the clock is 1.5 seconds after the one before.
  qarno::common::time::UtcTime tick() {
    // ticks_ is pre-incremented, so the first reading is base + 1.5 s and the second is base + 3
    // s. In the first test an add shows create_time at .500 and update_time at :03, so each add
    // takes two readings.
    return at("2026-03-01T00:00:00Z") + std::chrono::milliseconds(1500) * (++ticks_);
  }
  // Decodes the body the way the add endpoint would and runs add_rule. Failures are recorded as
  // non-fatal expectations, and a default item is returned so the test can go on.
  MijiaMappingRuleListItem add(std::string_view body) {
    auto request = AddMappingRuleRequest::decode(Json::parse(body));
    EXPECT_TRUE(request.has_value()) << body;
    auto item = add_rule(repo_, *request);
    EXPECT_TRUE(item.has_value());
    return item.value_or(MijiaMappingRuleListItem{});
  }
  // Parses a raw query string as the list endpoint would. Returns the rule ids in the order
  // list_rules yields them, so callers can check both the filtering and the ordering.
  std::vector<std::int64_t> listed(std::string_view query) {
    auto request = MappingRuleListRequest::from_query(query);
    EXPECT_TRUE(request.has_value()) << query;
    std::vector<std::int64_t> ids;
    auto items = list_rules(repo_, *request);
    EXPECT_TRUE(items.has_value());
    for (const auto& item : items.value()) ids.push_back(item.rule_id);
    return ids;
  }

  qarno::repository::db::DbConnection conn_;
  db::repository::MijiaMappingRuleRepository repo_;
  int ticks_ = 0;
};

// memo, version and disabled are absent from the body, and the answer shows their defaults "", 1
// and false. rule_context is stored as given even though it does not parse as anything.
TEST_F(MappingRuleEndpoints, AddAppliesTheDefaultsAndAnswersTheStoredRow) {
  auto item = add(R"({"temp_id":9,"rule_context":"not = [valid","mapping_method":"device","mapping_type":"light"})");
  EXPECT_EQ(json_text(item),
            R"({"rule_id":1,"temp_id":9,"rule_context":"not = [valid","memo":"","version":1,)"
            R"("mapping_method":"device","mapping_type":"light","disabled":false,)"
            R"("create_time":"2026-03-01T00:00:01.500+00:00","update_time":"2026-03-01T00:00:03+00:00"})");
  // The same temp_id again is taken.
  auto again = add(R"({"temp_id":9,"rule_context":"","memo":"m","version":-2,"mapping_method":"x",)"
                   R"("mapping_type":"","disabled":true,"extra":1})");
  // The repeated temp_id gets a new row, id 2. A negative version, an empty mapping_type and the
  // unknown "extra" key are all accepted.
  EXPECT_EQ(again.rule_id, 2);
  EXPECT_EQ(again.version, -2);
  EXPECT_TRUE(again.disabled);
  EXPECT_EQ(again.memo, "m");
}

// Clock trace: a reads ticks 1–2 (update 3 s), b ticks 3–4 (6 s), c ticks 5–6 (9 s). The empty
// update of a reads tick 7 (10.5 s), so sorting by update_time descending gives a, c, b.
TEST_F(MappingRuleEndpoints, ListFiltersCombineAndNewestChangeComesFirst) {
  auto a = add(R"({"temp_id":1,"rule_context":"","mapping_method":"device","mapping_type":"light"})");
  auto b = add(R"({"temp_id":2,"rule_context":"","mapping_method":"model","mapping_type":"m1","disabled":true})");
  auto c = add(R"({"temp_id":1,"rule_context":"","mapping_method":"model","mapping_type":"light","disabled":true})");
  // Touching the oldest makes it the newest.
  ASSERT_TRUE(update_rule(repo_, {.rule_id = a.rule_id, .changes = {}}).has_value());

  EXPECT_EQ(listed(""), (std::vector<std::int64_t>{a.rule_id, c.rule_id, b.rule_id}));
  EXPECT_EQ(listed("temp_id=1"), (std::vector<std::int64_t>{a.rule_id, c.rule_id}));
  EXPECT_EQ(listed("temp_id=1&disabled=true"), (std::vector<std::int64_t>{c.rule_id}));
  // Empty values for mapping_method and mapping_type act as no filter. They do not match rows
  // whose text is empty.
  EXPECT_EQ(listed("mapping_method=&mapping_type="), (std::vector<std::int64_t>{a.rule_id, c.rule_id, b.rule_id}));
  EXPECT_EQ(listed("mapping_method=model"), (std::vector<std::int64_t>{c.rule_id, b.rule_id}));
  EXPECT_EQ(listed("mapping_type=light&disabled=false"), (std::vector<std::int64_t>{a.rule_id}));
  // A negative id is a valid query value; it simply matches no row.
  EXPECT_EQ(listed("temp_id=-5"), (std::vector<std::int64_t>{}));
}

// memo:null and version:null behave like absent fields, so only disabled changes. The update reads
// one tick: the third, 4.5 s, becomes update_time while create_time stays.
TEST_F(MappingRuleEndpoints, UpdateChangesOnlyWhatIsGiven) {
  auto rule = add(R"({"temp_id":1,"rule_context":"ctx","memo":"note","mapping_method":"device","mapping_type":"fan"})");
  auto updated = update_rule(repo_, *UpdateMappingRuleRequest::decode(Json::parse(
                                        R"({"rule_id":1,"memo":null,"disabled":true,"version":null})")));
  ASSERT_TRUE(updated.has_value());
  auto expect = rule;
  expect.disabled = true;
  expect.update_time = "2026-03-01T00:00:04.500+00:00";
  EXPECT_EQ(json_text(*updated), json_text(expect));

  // Unlike null, an explicit empty memo does overwrite the stored note. Other fields and
  // create_time stay as they were.
  auto emptied = update_rule(repo_, *UpdateMappingRuleRequest::decode(Json::parse(R"({"rule_id":1,"memo":""})")));
  ASSERT_TRUE(emptied.has_value());
  EXPECT_EQ(emptied->memo, "");
  EXPECT_EQ(emptied->rule_context, "ctx");
  EXPECT_EQ(emptied->create_time, rule.create_time);
  // Updates never insert: the table still holds exactly one row.
  EXPECT_EQ(listed("").size(), 1u);
}

// An update of an unknown id answers "设备不存在" and logs one ERROR line naming DeviceNotFound. A
// second delete answers its own rule-specific message with kind ApiError.
TEST_F(MappingRuleEndpoints, UnknownRulesAnswerTheirOwnMessages) {
  qarno::testing::LogCapture logs;
  auto missing = update_rule(repo_, {.rule_id = 77, .changes = {.memo = "x"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().response_message(), "设备不存在");
  EXPECT_THAT(logs.lines_of("qarno_mijia::api::mijia_mapping_rules"),
              ::testing::ElementsAre("ERROR 更新映射规则失败: DeviceNotFound"));

  auto rule = add(R"({"temp_id":1,"rule_context":"","mapping_method":"device","mapping_type":"fan"})");
  ASSERT_TRUE(remove_rule(repo_, {.rule_id = rule.rule_id}).has_value());
  auto twice = remove_rule(repo_, {.rule_id = rule.rule_id});
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().kind(), MIoTError::Kind::ApiError);
  EXPECT_EQ(twice.error().response_message(), "映射规则不存在");
  EXPECT_TRUE(listed("").empty());
}

TEST_F(MappingRuleEndpoints, StoreFailuresAreLoggedAndReported) {
  // With the table gone, every repository call fails with the store's error.
  testing::exec_sql(conn_, "DROP TABLE mijia_mapping_rule");
  qarno::testing::LogCapture logs;
  // A default request has no filters. Its failure message embeds the store's own error text after
  // "database error ".
  auto listed = list_rules(repo_, {});
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().response_message(), "database error no such table: mijia_mapping_rule");
  auto added = add_rule(repo_, {});
  ASSERT_FALSE(added.has_value());
  auto removed = remove_rule(repo_, {.rule_id = 1});
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().kind(), MIoTError::Kind::RepositoryError);
  auto lines = logs.lines_of("qarno_mijia::api::mijia_mapping_rules");
  ASSERT_EQ(lines.size(), 2u);  // the delete's look-up has no line of its own
  EXPECT_THAT(lines[0], ::testing::StartsWith("ERROR 查询映射规则列表失败: RepositoryError("));
  EXPECT_THAT(lines[1], ::testing::StartsWith("ERROR 新增映射规则失败: RepositoryError("));
}

// Each body goes through json_body exactly as an HTTP body would. Refusals carry status 422 and
// the deserializer's message after a fixed prefix. Unknown keys are accepted, but a duplicate key,
// a wrong type, an out-of-range i32 or a null string field is refused.
TEST(MappingRuleRequests, BodiesThatDoNotFitTheRecordAreRefused) {
  struct Case {
    const char* body;
    const char* message;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"temp_id":1,"rule_context":"","mapping_method":"d"})", "missing field `mapping_type`"},
      {R"({"temp_id":"1","rule_context":"","mapping_method":"d","mapping_type":"t"})",
       "temp_id: invalid type: string \"1\", expected i64"},
      {R"({"temp_id":1.0,"rule_context":"","mapping_method":"d","mapping_type":"t"})",
       "temp_id: invalid type: floating point `1.0`, expected i64"},
      {R"({"temp_id":1,"rule_context":"","mapping_method":"d","mapping_type":"t","version":2147483648})",
       "version: invalid value: integer `2147483648`, expected i32"},
      {R"({"temp_id":1,"rule_context":"","mapping_method":"d","mapping_type":"t","memo":null})",
       "memo: invalid type: null, expected a string"},
      {R"({"temp_id":1,"temp_id":2,"rule_context":"","mapping_method":"d","mapping_type":"t"})",
       "duplicate key \"temp_id\""},
      {R"({"temp_id":1,"rule_context":"","mapping_method":"d","mapping_type":"t","unknown":[]})", ""},
  };
  for (const auto& c : cases) {
    auto r = request::json_body<AddMappingRuleRequest>(testing::json_request(c.body));
    // An empty message marks a case that must be accepted.
    if (*c.message == '\0') {
      EXPECT_TRUE(r.has_value()) << c.body;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().status, 422u);
    EXPECT_EQ(r.error().message, std::string("Failed to deserialize the JSON body into the target type: ") + c.message)
        << c.body;
  }
  // rule_id is required for an update and must not be null for a delete; both are refused at
  // decode time.
  EXPECT_FALSE(UpdateMappingRuleRequest::decode(Json::parse(R"({"memo":"x"})")).has_value());
  EXPECT_FALSE(DeleteMappingRuleRequest::decode(Json::parse(R"({"rule_id":null})")).has_value());
}

TEST(MappingRuleRequests, ListQueryTakesOnlyDecimalIdsAndTheTwoWords) {
  // disabled takes only the words true and false. Ids must be non-empty decimal numbers, and a
  // repeated key is refused; every case answers 400.
  for (const char* bad : {"disabled=1", "disabled=", "temp_id=abc", "temp_id=", "temp_id=1&temp_id=2"}) {
    auto r = MappingRuleListRequest::from_query(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().status, 400u);
  }
  // %2B decodes to '+', which is taken as the sign of 12. In mapping_type '+' decodes to a space,
  // and the unknown key x is ignored.
  auto ok = MappingRuleListRequest::from_query("temp_id=%2B12&mapping_type=a+b&x=y");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->temp_id, 12);
  EXPECT_EQ(ok->mapping_type, "a b");
  EXPECT_FALSE(ok->disabled.has_value());
}

}  // namespace
}  // namespace qarno::mijia::api::mijia_mapping_rules
