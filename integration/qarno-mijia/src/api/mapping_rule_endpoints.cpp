/*
 * Turns stored mapping rules into answer items and reads the list query and the three JSON bodies
 * into request records. list_rules, add_rule, update_rule and remove_rule each call the repository
 * once or twice and map the rows back through from_model. Reading is all or nothing: the readers
 * hold any failure from their getters, and finish decides whether the record or the refusal comes
 * back.
 */
#include "integration/qarno-mijia/src/api/mapping_rule_endpoints.hpp"

#include "integration/qarno-mijia/src/api/request.hpp"
#include "qarno-common/src/log.hpp"
#include "qarno-common/src/time.hpp"

namespace qarno::mijia::api {

namespace response {

// Fields are copied one for one; only the two times are converted, into RFC 3339 text.
MijiaMappingRuleListItem MijiaMappingRuleListItem::from_model(const db::entity::mijia_mapping_rule::Model& row) {
  return {.rule_id = row.rule_id,
          .temp_id = row.temp_id,
          .rule_context = row.rule_context,
          .memo = row.memo,
          .version = row.version,
          .mapping_method = row.mapping_method,
          .mapping_type = row.mapping_type,
          .disabled = row.disabled,
          .create_time = qarno::common::time::to_rfc3339(row.create_time),
          .update_time = qarno::common::time::to_rfc3339(row.update_time)};
}

void to_json(qarno::common::OrderedJson& j, const MijiaMappingRuleListItem& v) {
  // OrderedJson keeps insertion order, so the keys appear in the answer in exactly this sequence;
  // reordering these lines reorders the JSON.
  j = qarno::common::OrderedJson::object();
  j["rule_id"] = v.rule_id;
  j["temp_id"] = v.temp_id;
  j["rule_context"] = v.rule_context;
  j["memo"] = v.memo;
  j["version"] = v.version;
  j["mapping_method"] = v.mapping_method;
  j["mapping_type"] = v.mapping_type;
  j["disabled"] = v.disabled;
  j["create_time"] = v.create_time;
  j["update_time"] = v.update_time;
}

}  // namespace response

namespace mijia_mapping_rules {
namespace {

constexpr std::string_view kLogTarget = "qarno_mijia::api::mijia_mapping_rules";
namespace jr = qarno::common::json_read;

// reserve sizes the vector once for the known row count.
std::vector<MijiaMappingRuleListItem> items_of(const std::vector<db::entity::mijia_mapping_rule::Model>& rows) {
  std::vector<MijiaMappingRuleListItem> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(MijiaMappingRuleListItem::from_model(row));
  return out;
}

}  // namespace

core::http::Extracted<MappingRuleListRequest> MappingRuleListRequest::from_query(std::string_view query) {
  // Every getter below is optional, so an empty query gives a request with all filters unset.
  auto q = request::QueryFields::read(query, {"temp_id", "mapping_method", "mapping_type", "disabled"});
  if (!q) return tl::unexpected(std::move(q.error()));
  MappingRuleListRequest out;
  out.temp_id = q->optional_i64("temp_id");
  out.mapping_method = q->optional_string("mapping_method");
  out.mapping_type = q->optional_string("mapping_type");
  out.disabled = q->optional_bool("disabled");
  // finish returns out only when no getter recorded a failure; otherwise it returns the first one,
  // for example the 400 for disabled=yes.
  return q->finish(std::move(out));
}

Decoded<AddMappingRuleRequest> AddMappingRuleRequest::decode(const qarno::common::Json& v) {
  auto r = jr::RecordReader::open(v, "AddMappingRuleRequest");
  if (!r) return tl::unexpected(std::move(r.error()));
  AddMappingRuleRequest out;
  auto& rule = out.rule;
  // temp_id, rule_context, mapping_method and mapping_type are required. The other three fall back
  // to "", 1 and false, the same values rule starts with.
  rule.temp_id = r->required("temp_id", jr::as_i64);
  rule.rule_context = r->required("rule_context", jr::as_string);
  rule.memo = r->with_default("memo", jr::as_string, std::string());
  rule.version = r->with_default("version", jr::as_i32, std::int32_t{1});
  rule.mapping_method = r->required("mapping_method", jr::as_string);
  rule.mapping_type = r->required("mapping_type", jr::as_string);
  rule.disabled = r->with_default("disabled", jr::as_bool, false);
  return r->finish(std::move(out));
}

Decoded<UpdateMappingRuleRequest> UpdateMappingRuleRequest::decode(const qarno::common::Json& v) {
  auto r = jr::RecordReader::open(v, "UpdateMappingRuleRequest");
  if (!r) return tl::unexpected(std::move(r.error()));
  UpdateMappingRuleRequest out;
  // rule_id is the only required key; each change stays nullopt when its key is absent.
  out.rule_id = r->required("rule_id", jr::as_i64);
  auto& c = out.changes;
  c.temp_id = r->optional("temp_id", jr::as_i64);
  c.rule_context = r->optional("rule_context", jr::as_string);
  c.memo = r->optional("memo", jr::as_string);
  c.version = r->optional("version", jr::as_i32);
  c.mapping_method = r->optional("mapping_method", jr::as_string);
  c.mapping_type = r->optional("mapping_type", jr::as_string);
  c.disabled = r->optional("disabled", jr::as_bool);
  return r->finish(std::move(out));
}

Decoded<DeleteMappingRuleRequest> DeleteMappingRuleRequest::decode(const qarno::common::Json& v) {
  auto r = jr::RecordReader::open(v, "DeleteMappingRuleRequest");
  if (!r) return tl::unexpected(std::move(r.error()));
  DeleteMappingRuleRequest out;
  out.rule_id = r->required("rule_id", jr::as_i64);
  return r->finish(out);
}

tl::expected<std::vector<MijiaMappingRuleListItem>, MIoTError> list_rules(const MijiaMappingRuleRepository& repo,
                                                                         const MappingRuleListRequest& request) {
  // The filters are passed through unchanged; the ordering and how unset filters behave are left
  // to find_with_filters.
  auto rows = repo.find_with_filters({.temp_id = request.temp_id,
                                      .mapping_method = request.mapping_method,
                                      .mapping_type = request.mapping_type,
                                      .disabled = request.disabled});
  if (!rows) {
    // The repository error is logged with its debug text and then returned unchanged for the
    // caller to answer.
    QLOG_ERROR(kLogTarget, "查询映射规则列表失败: {}", rows.error().debug_string());
    return tl::unexpected(std::move(rows.error()));
  }
  return items_of(*rows);
}

tl::expected<MijiaMappingRuleListItem, MIoTError> add_rule(const MijiaMappingRuleRepository& repo,
                                                           const AddMappingRuleRequest& request) {
  // insert_new returns the stored row, so the answer carries the id and times the database
  // assigned.
  auto row = repo.insert_new(request.rule);
  if (!row) {
    QLOG_ERROR(kLogTarget, "新增映射规则失败: {}", row.error().debug_string());
    return tl::unexpected(std::move(row.error()));
  }
  return MijiaMappingRuleListItem::from_model(*row);
}

tl::expected<MijiaMappingRuleListItem, MIoTError> update_rule(const MijiaMappingRuleRepository& repo,
                                                              const UpdateMappingRuleRequest& request) {
  // The returned row is the whole rule after the change, not just the changed columns.
  auto row = repo.update_by_rule_id(request.rule_id, request.changes);
  if (!row) {
    QLOG_ERROR(kLogTarget, "更新映射规则失败: {}", row.error().debug_string());
    return tl::unexpected(std::move(row.error()));
  }
  return MijiaMappingRuleListItem::from_model(*row);
}

tl::expected<void, MIoTError> remove_rule(const MijiaMappingRuleRepository& repo,
                                          const DeleteMappingRuleRequest& request) {
  // The rule is looked up first so that an unknown id gives the ApiError below rather than
  // whatever the delete would report. A failed lookup is returned without a log line.
  auto found = repo.find_by_rule_id(request.rule_id);
  if (!found) return tl::unexpected(std::move(found.error()));
  if (!*found) return tl::unexpected(MIoTError::api_error("映射规则不存在"));
  auto deleted = repo.delete_by_rule_id(request.rule_id);
  if (!deleted) {
    QLOG_ERROR(kLogTarget, "删除映射规则失败: {}", deleted.error().debug_string());
    return tl::unexpected(std::move(deleted.error()));
  }
  // Success carries no value; the caller chooses the message.
  return {};
}

}  // namespace mijia_mapping_rules
}  // namespace qarno::mijia::api
