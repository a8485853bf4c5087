#pragma once
// The editing surface of the mapping-rule table for the front end: list,
// add, update and delete. Rules are stored as given (the rule text is not
// read here) and nothing is notified: the device list and the device start
// read the table when they run.

#include "integration/qarno-mijia/src/db/entity/mijia_mapping_rule.hpp"
#include "integration/qarno-mijia/src/db/repository/mijia_mapping_rule_repository.hpp"
#include "integration/qarno-mijia/src/types/error.hpp"
#include "qarno-common/src/json_read.hpp"
#include "qarno-common/src/json.hpp"
#include "qarno-core/src/http/extract.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::mijia::api::response {

// One stored rule as every mapping-rule answer shows it; times in RFC 3339
// with "+00:00".
struct MijiaMappingRuleListItem {
  std::int64_t rule_id = 0;
  std::int64_t temp_id = 0;
  std::string rule_context;
  std::string memo;
  std::int32_t version = 0;
  std::string mapping_method;
  std::string mapping_type;
  bool disabled = false;
  std::string create_time;
  std::string update_time;

  static MijiaMappingRuleListItem from_model(const db::entity::mijia_mapping_rule::Model& row);
};
void to_json(qarno::common::OrderedJson& j, const MijiaMappingRuleListItem& v);

}  // namespace qarno::mijia::api::response

namespace qarno::mijia::api::mijia_mapping_rules {

using response::MijiaMappingRuleListItem;
using qarno::common::json_read::Decoded;

// Query of the list: every key optional; an empty method or type is no
// filter.
struct MappingRuleListRequest {
  std::optional<std::int64_t> temp_id{};
  std::optional<std::string> mapping_method{};
  std::optional<std::string> mapping_type{};
  std::optional<bool> disabled{};

  static core::http::Extracted<MappingRuleListRequest> from_query(std::string_view query);
};

// Body of add: the seven values of the new rule, `memo` "", `version` 1 and
// `disabled` false when absent.
struct AddMappingRuleRequest {
  db::repository::NewMappingRule rule{.temp_id = 0, .rule_context = {}, .memo = {}, .mapping_method = {},
                                      .mapping_type = {}, .version = 1, .disabled = false};

  static Decoded<AddMappingRuleRequest> decode(const qarno::common::Json& v);
};

// Body of update: a key absent or null leaves its column unchanged.
struct UpdateMappingRuleRequest {
  std::int64_t rule_id = 0;
  db::repository::MappingRuleChanges changes{};

  static Decoded<UpdateMappingRuleRequest> decode(const qarno::common::Json& v);
};

struct DeleteMappingRuleRequest {
  std::int64_t rule_id = 0;

  static Decoded<DeleteMappingRuleRequest> decode(const qarno::common::Json& v);
};

using db::repository::MijiaMappingRuleRepository;

// The work of each endpoint on the rule table. Failures are logged here with
// the endpoint's own line (target qarno_mijia::api::mijia_mapping_rules)
// where it has one; the caller answers with the error.

// Matching rules, most recently updated first.
tl::expected<std::vector<MijiaMappingRuleListItem>, MIoTError> list_rules(const MijiaMappingRuleRepository& repo,
                                                                         const MappingRuleListRequest& request);
// The stored rule with its new id and times.
tl::expected<MijiaMappingRuleListItem, MIoTError> add_rule(const MijiaMappingRuleRepository& repo,
                                                           const AddMappingRuleRequest& request);
// The whole rule after the change; an unknown id is `DeviceNotFound`.
tl::expected<MijiaMappingRuleListItem, MIoTError> update_rule(const MijiaMappingRuleRepository& repo,
                                                              const UpdateMappingRuleRequest& request);
// An unknown id is `ApiError` "映射规则不存在".
tl::expected<void, MIoTError> remove_rule(const MijiaMappingRuleRepository& repo,
                                          const DeleteMappingRuleRequest& request);

}  // namespace qarno::mijia::api::mijia_mapping_rules
