#pragma once
// Mapping rules (table mijia_mapping_rule) and the in-memory index of which
// device keys and model keys have a rule. Failures are MIoTError values: a
// store failure as `RepositoryError`, an update of a missing rule as
// `DeviceNotFound`.

#include "integration/qarno-mijia/src/db/entity/mijia_mapping_rule.hpp"
#include "integration/qarno-mijia/src/types/error.hpp"
#include "qarno-repository/src/db.hpp"

#include <tl/expected.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qarno::mijia::db::repository {

namespace rule = entity::mijia_mapping_rule;

struct MappingRuleFilters {
  std::optional<std::int64_t> temp_id{};
  std::optional<std::string> mapping_method{};  // an empty text is no filter
  std::optional<std::string> mapping_type{};    // an empty text is no filter
  std::optional<bool> disabled{};
};

struct NewMappingRule {
  std::int64_t temp_id = 0;
  std::string rule_context;
  std::string memo;
  std::string mapping_method;
  std::string mapping_type;
  std::int32_t version = 0;
  bool disabled = false;
};

// Each given member is written, even when equal to the stored value.
struct MappingRuleChanges {
  std::optional<std::int64_t> temp_id{};
  std::optional<std::string> rule_context{};
  std::optional<std::string> memo{};
  std::optional<std::int32_t> version{};
  std::optional<std::string> mapping_method{};
  std::optional<std::string> mapping_type{};
  std::optional<bool> disabled{};
};

class MijiaMappingRuleRepository {
 public:
  using Clock = std::function<rule::UtcTime()>;

  // `clock` stamps the save hook (the system clock when empty).
  explicit MijiaMappingRuleRepository(qarno::repository::db::DbConnection conn, Clock clock = {});

  // The matching rules, most recently updated first. A rule that cannot be
  // read is logged and left out (so also of the two reads built on this one).
  tl::expected<std::vector<rule::Model>, MIoTError> find_with_filters(const MappingRuleFilters& filters) const;
  // `find_with_filters` with only `disabled` = false.
  tl::expected<std::vector<rule::Model>, MIoTError> find_all_enabled_rules() const;
  tl::expected<std::optional<rule::Model>, MIoTError> find_by_rule_id(std::int64_t rule_id) const;
  // Highest version first; a rule that cannot be read fails the whole read.
  tl::expected<std::vector<rule::Model>, MIoTError> find_by_temp_id(std::int64_t temp_id) const;
  // The stored record, with its new `rule_id` and both times.
  tl::expected<rule::Model, MIoTError> insert_new(const NewMappingRule& rule) const;
  // Writes the given columns and `update_time`; the stored record.
  tl::expected<rule::Model, MIoTError> update_by_rule_id(std::int64_t rule_id, const MappingRuleChanges& changes) const;
  // A key without a row also succeeds.
  tl::expected<void, MIoTError> delete_by_rule_id(std::int64_t rule_id) const;
  // Of the enabled rules of that method and type, the one with the highest
  // version; among equals the last in most-recently-updated-first order.
  tl::expected<std::optional<rule::Model>, MIoTError> find_latest_device_mapping(std::string_view mapping_method,
                                                                                 std::string_view mapping_type) const;

 private:
  rule::UtcTime now() const;
  qarno::repository::db::DbConnection conn_;
  Clock clock_;
};

// Which keys have a rule: a snapshot built per request.
class EnabledMappingRuleIndex {
 public:
  // Rules with an empty `mapping_type` or a method other than exactly
  // "device" or "model" are skipped; `disabled` is not looked at.
  static EnabledMappingRuleIndex build(std::vector<rule::Model> rules);

  // True when `model_key` is given, not empty and a model key, or when
  // `type_key` is a device key.
  bool supports(std::string_view type_key, std::optional<std::string_view> model_key) const;

  const std::unordered_set<std::string>& model_keys() const { return model_keys_; }
  const std::unordered_set<std::string>& device_keys() const { return device_keys_; }

 private:
  std::unordered_set<std::string> model_keys_;
  std::unordered_set<std::string> device_keys_;
};

}  // namespace qarno::mijia::db::repository
