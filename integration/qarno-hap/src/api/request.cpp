#include "integration/qarno-hap/src/api/request.hpp"

#include <vector>

namespace qarno::hap::api::request {
namespace {

using core::http::JsonRecord;
using core::http::Rejection;
using db::types::BridgeCategory;

// Collects the fields of one record: each `take` stores a read value, or
// keeps the first refusal, after which the rest are skipped.
class Reader {
 public:
  template <class T, class U>
  Reader& take(Extracted<T> value, U& out) {
    if (error_) return *this;
    if (!value) {
      error_ = std::move(value.error());
    } else {
      out = std::move(*value);
    }
    return *this;
  }

  template <class T>
  Extracted<T> finish(T record) {
    if (error_) return tl::unexpected(std::move(*error_));
    return record;
  }

 private:
  std::optional<Rejection> error_;
};

const std::vector<std::string_view>& category_names() {
  static const std::vector<std::string_view> names(db::types::bridge_category::kBridgeCategoryNames.begin(),
                                                   db::types::bridge_category::kBridgeCategoryNames.end());
  return names;
}

Extracted<BridgeCategory> required_category(const JsonRecord& rec) {
  return rec.required_variant("category", category_names()).map([](std::size_t i) {
    return static_cast<BridgeCategory>(i);
  });
}

Extracted<std::optional<BridgeCategory>> optional_category(const JsonRecord& rec) {
  return rec.optional_variant("category", category_names()).map([](std::optional<std::size_t> i) {
    return i ? std::optional<BridgeCategory>(static_cast<BridgeCategory>(*i)) : std::nullopt;
  });
}

Rejection query_rejection(std::string_view what) {
  return Rejection{400, "Failed to deserialize query string: " + std::string(what)};
}

}  // namespace

Extracted<AddBridgeRequest> read_add_bridge_request(const Request& request) {
  auto rec = JsonRecord::from_body(request, "AddBridgeRequest", {"name", "pin", "max_peers", "port", "category"});
  if (!rec) return tl::unexpected(std::move(rec.error()));
  AddBridgeRequest out;
  return Reader{}
      .take(rec->required_string("name"), out.name)
      .take(rec->optional_string("pin"), out.pin)
      .take(rec->optional_i32("max_peers"), out.max_peers)
      .take(rec->required_u16("port"), out.port)
      .take(required_category(*rec), out.category)
      .finish(std::move(out));
}

Extracted<UpdateBridgeRequest> read_update_bridge_request(const Request& request) {
  auto rec = JsonRecord::from_body(
      request, "UpdateBridgeRequest",
      {"name", "pin", "max_peers", "port", "single_accessory", "category", "disabled", "status_flag"});
  if (!rec) return tl::unexpected(std::move(rec.error()));
  UpdateBridgeRequest out;
  return Reader{}
      .take(rec->optional_string("name"), out.name)
      .take(rec->optional_string("pin"), out.pin)
      .take(rec->optional_i32("max_peers"), out.max_peers)
      .take(rec->optional_u16("port"), out.port)
      .take(rec->optional_bool("single_accessory"), out.single_accessory)
      .take(optional_category(*rec), out.category)
      .take(rec->optional_bool("disabled"), out.disabled)
      .take(rec->optional_i32("status_flag"), out.status_flag)
      .finish(std::move(out));
}

Extracted<AddAccessoryRequest> read_add_accessory_request(const Request& request) {
  auto rec = JsonRecord::from_body(request, "AddAccessoryRequest", {"did", "bridge_id", "virtual_device_type"});
  if (!rec) return tl::unexpected(std::move(rec.error()));
  AddAccessoryRequest out;
  return Reader{}
      .take(rec->required_string("did"), out.did)
      .take(rec->required_i64("bridge_id"), out.bridge_id)
      .take(rec->optional_string("virtual_device_type"), out.virtual_device_type)
      .finish(std::move(out));
}

Extracted<UpdateAccessoryMemoRequest> read_update_accessory_memo_request(const Request& request) {
  auto rec = JsonRecord::from_body(request, "UpdateAccessoryMemoRequest", {"aid", "memo"});
  if (!rec) return tl::unexpected(std::move(rec.error()));
  UpdateAccessoryMemoRequest out;
  return Reader{}
      .take(rec->required_i64("aid"), out.aid)
      .take(rec->required_string("memo"), out.memo)
      .finish(std::move(out));
}

Extracted<UpdateAccessoryRequest> read_update_accessory_request(const Request& request) {
  auto rec = JsonRecord::from_body(request, "UpdateAccessoryRequest", {"aid"});
  if (!rec) return tl::unexpected(std::move(rec.error()));
  UpdateAccessoryRequest out;
  return Reader{}.take(rec->required_i64("aid"), out.aid).finish(std::move(out));
}

Extracted<CheckConfigRequest> read_check_config_request(const Request& request) {
  auto rec = JsonRecord::from_body(request, "CheckConfigRequest", {"config"});
  if (!rec) return tl::unexpected(std::move(rec.error()));
  CheckConfigRequest out;
  return Reader{}.take(rec->required_string("config"), out.config).finish(std::move(out));
}

Extracted<UpdateAccessoryConfigRequest> read_update_accessory_config_request(const Request& request) {
  auto rec = JsonRecord::from_body(request, "UpdateAccessoryConfigRequest", {"aid", "config"});
  if (!rec) return tl::unexpected(std::move(rec.error()));
  UpdateAccessoryConfigRequest out;
  return Reader{}
      .take(rec->required_i64("aid"), out.aid)
      .take(rec->required_string("config"), out.config)
      .finish(std::move(out));
}

Extracted<RefreshAccessoryMappingRequest> read_refresh_accessory_mapping_request(const Request& request) {
  auto rec = JsonRecord::from_body(request, "RefreshAccessoryMappingRequest", {"aid"});
  if (!rec) return tl::unexpected(std::move(rec.error()));
  RefreshAccessoryMappingRequest out;
  return Reader{}.take(rec->required_i64("aid"), out.aid).finish(std::move(out));
}

Extracted<ListAccessoryQuery> read_list_accessory_query(const Request& request) {
  auto values = core::http::query_values(request.query(), {"bridge_id"});
  if (!values) return tl::unexpected(std::move(values.error()));
  ListAccessoryQuery out;
  if (const auto& text = (*values)[0]) {
    out.bridge_id = core::http::parse_i64_decimal(*text);
    if (!out.bridge_id) return tl::unexpected(query_rejection("bridge_id: `" + *text + "` is no i64"));
  }
  return out;
}

Extracted<TryConvertQuery> read_try_convert_query(const Request& request) {
  auto values = core::http::query_values(request.query(), {"did"});
  if (!values) return tl::unexpected(std::move(values.error()));
  if (!(*values)[0]) return tl::unexpected(query_rejection("missing field `did`"));
  return TryConvertQuery{std::move(*(*values)[0])};
}

}  // namespace qarno::hap::api::request
