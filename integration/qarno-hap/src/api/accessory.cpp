#include "integration/qarno-hap/src/api/accessory.hpp"

#include "integration/qarno-hap/src/cons/file.hpp"
#include "integration/qarno-hap/src/db/entity/hap_accessory.hpp"
#include "qarno-common/src/utils/text.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string>

namespace qarno::hap::api::accessory {
namespace {

using core::model::device::DeviceType;
using core::http::output::with_err;
using core::http::output::with_msg;
using mapper::parser::model::AccessoryModel;
namespace hap_accessory = db::entity::hap_accessory;

// The row of `aid`: `DatabaseError`, or `AccessoryNotFound` without one.
tl::expected<hap_accessory::Model, HapError> find_row(const AccessoryApiContext& ctx, std::int64_t aid) {
  auto row = ctx.repository->accessory_repository.find_by_id(aid);
  if (!row) return tl::unexpected(HapError::database(row.error()));
  if (!*row) return tl::unexpected(HapError::accessory_not_found());
  return std::move(**row);
}

// The model file's text; a missing or unreadable file is the empty text.
std::string read_model_text(const AccessoryApiContext& ctx, std::int64_t aid) {
  auto text = ctx.file_storage.read_file(cons::file::format_accessory_model_filename(aid));
  return text ? std::move(*text) : std::string{};
}

tl::expected<void, HapError> check_model_text(std::string_view text) {
  auto model = mapper::parser::model::parse_accessory_model(text);
  if (!model) return tl::unexpected(HapError::anyhow("配置解析失败: " + model.error()));
  return {};
}

// The model of what is to be added, and the row's device id and memo.
struct Addition {
  AccessoryModel model;
  std::string device_id;
  std::string memo;
};

tl::expected<Addition, HapError> build_addition(const AccessoryApiContext& ctx,
                                                const request::AddAccessoryRequest& req, std::int64_t aid) {
  if (req.did != hap_accessory::kVirtualDeviceId) {
    auto device = ctx.get_dev(req.did);
    if (!device) return tl::unexpected(HapError::device_not_found());
    auto model = ctx.mapper->convert(*device);
    if (!model) return tl::unexpected(model.error());
    return Addition{std::move(*model), req.did, device->info().name};
  }
  std::string_view kind =
      req.virtual_device_type ? common::utils::trim_white_space(*req.virtual_device_type) : std::string_view{};
  if (kind.empty()) return tl::unexpected(HapError::anyhow("添加虚拟配件时需提供 virtual_device_type"));
  auto type = parse_virtual_device_type(kind);
  if (!type) return tl::unexpected(type.error());
  auto model = ctx.mapper->build_virtual_accessory_model(*type, aid);
  if (!model) return tl::unexpected(model.error());
  return Addition{std::move(*model), std::string(hap_accessory::kVirtualDeviceId), "虚拟 " + std::string(kind)};
}

}  // namespace

tl::expected<core::model::device::DeviceType, HapError> parse_virtual_device_type(std::string_view text) {
  static constexpr std::array<DeviceType::Kind, 7> kKinds = {
      DeviceType::Kind::Lightbulb,      DeviceType::Kind::TemperatureHumiditySensor,
      DeviceType::Kind::Outlet,         DeviceType::Kind::WindowCovering,
      DeviceType::Kind::Fan,            DeviceType::Kind::AirPurifier,
      DeviceType::Kind::AirConditioner,
  };
  std::string_view name = common::utils::trim_white_space(text);
  for (DeviceType::Kind kind : kKinds) {
    DeviceType type(kind);
    if (type.as_ref() == name) return type;
  }
  return tl::unexpected(HapError::anyhow("不支持的虚拟设备类型: " + std::string(text)));
}

tl::expected<void, HapError> save_accessory_toml(const AccessoryApiContext& ctx, const AccessoryModel& model,
                                                 std::int64_t aid) {
  auto text = mapper::parser::model::to_toml_string(model);
  if (!text) return tl::unexpected(HapError::anyhow("mapper model to string error: " + text.error()));
  auto written = ctx.file_storage.write_private_file(cons::file::format_accessory_model_filename(aid), *text);
  if (!written) return tl::unexpected(HapError::core(written.error()));
  return {};
}

tl::expected<void, HapError> save_model_file(const AccessoryApiContext& ctx,
                                             const core::model::device::Device& device, std::int64_t aid) {
  auto model = ctx.mapper->convert(device);
  if (!model) return tl::unexpected(model.error());
  return save_accessory_toml(ctx, *model, aid);
}

tl::expected<ApiResp<Unit>, HapError> add_accessory(const AccessoryApiContext* ctx,
                                                    const request::AddAccessoryRequest& req) {
  if (!ctx) return tl::unexpected(HapError::not_init());
  const std::int64_t aid = ctx->next_id();
  auto addition = build_addition(*ctx, req, aid);
  if (!addition) return tl::unexpected(addition.error());

  // A bridge that does not exist gets nothing written for it.
  auto bridge = ctx->repository->bridge_repository.get_by_bridge_id(req.bridge_id);
  if (!bridge) return tl::unexpected(HapError::database(bridge.error()));
  if (!*bridge) return tl::unexpected(HapError::anyhow("bridge not found"));

  auto saved = save_accessory_toml(*ctx, addition->model, aid);
  if (!saved) return tl::unexpected(saved.error());

  const auto now = ctx->now();
  hap_accessory::Model row{aid, addition->device_id, req.bridge_id, false, addition->memo, now, now};
  if (auto inserted = ctx->repository->accessory_repository.save(row); !inserted)
    return tl::unexpected(HapError::database(inserted.error()));

  if (auto bumped = ctx->bump_configuration_number(req.bridge_id); !bumped) return tl::unexpected(bumped.error());
  return core::http::output::with_msg("");
}

tl::expected<ApiResp<Unit>, HapError> update_accessory_memo(const AccessoryApiContext* ctx,
                                                            const request::UpdateAccessoryMemoRequest& req) {
  if (!ctx) return tl::unexpected(HapError::not_init());
  auto row = find_row(*ctx, req.aid);
  if (!row) return tl::unexpected(row.error());
  std::string_view memo = common::utils::trim_white_space(req.memo);
  auto applied = ctx->repository->accessory_repository.apply_memo(
      *row, memo.empty() ? std::nullopt : std::optional<std::string>(memo));
  if (!applied) return tl::unexpected(HapError::database(applied.error()));
  return with_msg("");
}

tl::expected<ApiResp<Unit>, HapError> update_accessory(const AccessoryApiContext* ctx,
                                                       const request::UpdateAccessoryRequest& req) {
  if (!ctx) return tl::unexpected(HapError::not_init());
  auto row = find_row(*ctx, req.aid);
  if (!row) return tl::unexpected(row.error());
  return with_msg("");
}

boost::asio::awaitable<tl::expected<ApiResp<Unit>, HapError>> delete_accessory(const AccessoryApiContext* ctx,
                                                                              std::int64_t aid) {
  if (!ctx) co_return tl::unexpected(HapError::not_init());
  auto row = find_row(*ctx, aid);
  if (!row) co_return tl::unexpected(row.error());
  const std::int64_t bridge_id = row->bridge_id;
  // The restart below must not interleave with another start or stop of
  // the same bridge.
  auto guard = co_await ctx->bridges.lock(bridge_id);

  const auto& accessories = ctx->repository->accessory_repository;
  if (auto deleted = accessories.delete_by_aid(aid); !deleted)
    co_return tl::unexpected(HapError::database(deleted.error()));
  auto removed = ctx->file_storage.remove_file(cons::file::format_accessory_model_filename(aid));
  if (!removed && removed.error().io_error() != std::errc::no_such_file_or_directory)
    co_return tl::unexpected(HapError::core(removed.error()));

  auto remaining = accessories.count_by_bridge_id(bridge_id);
  if (!remaining) co_return tl::unexpected(HapError::database(remaining.error()));
  if (*remaining != 0) {
    auto restarted = co_await ctx->bridges.restart(guard);
    if (!restarted) co_return tl::unexpected(restarted.error());
    if (restarted->code != 200) co_return with_err("配件已删除，但桥重启失败：" + restarted->msg);
    co_return with_msg("删除成功");
  }
  // A bridge without accessories cannot start again, and must not go on
  // serving the one just deleted: it stops until accessories are added and
  // it is restarted.
  co_await ctx->bridges.stop(guard);
  if (auto bumped = ctx->bump_configuration_number(bridge_id); !bumped) co_return tl::unexpected(bumped.error());
  co_return with_msg("删除成功");
}

tl::expected<ApiResp<std::vector<response::AccessoryListItem>>, HapError> list_accessory(
    const AccessoryApiContext* ctx, const request::ListAccessoryQuery& query) {
  if (!ctx) return tl::unexpected(HapError::not_init());
  const auto& accessories = ctx->repository->accessory_repository;
  auto rows = query.bridge_id ? accessories.get_by_bridge_id(*query.bridge_id) : accessories.list();
  if (!rows) return tl::unexpected(HapError::database(rows.error()));
  std::vector<response::AccessoryListItem> items;
  items.reserve(rows->size());
  for (auto& row : *rows) {
    response::AccessoryListItem item{row.aid, std::move(row.device_id), row.bridge_id, row.disabled,
                                     std::move(row.memo), row.create_at, row.update_at, std::nullopt};
    auto model = mapper::parser::model::parse_accessory_model(read_model_text(*ctx, row.aid));
    if (model) item.config = mapper::parser::model::to_json(*model);
    items.push_back(std::move(item));
  }
  const auto total = items.size();
  return core::http::output::success(std::move(items), total);
}

tl::expected<ApiResp<std::vector<response::QarnoDeviceAccessoryLinkItem>>, HapError> list_qarno_accessory_links(
    const AccessoryApiContext* ctx) {
  if (!ctx) return tl::unexpected(HapError::not_init());
  auto accessories = ctx->repository->accessory_repository.list();
  if (!accessories) return tl::unexpected(HapError::database(accessories.error()));
  auto bridges = ctx->repository->bridge_repository.list();
  if (!bridges) return tl::unexpected(HapError::database(bridges.error()));

  std::map<std::int64_t, std::string> names;
  for (const auto& bridge : *bridges) names.emplace(bridge.bridge_id, bridge.name);
  // std::string orders its texts byte by byte, a prefix first.
  std::map<std::string, std::vector<response::QarnoAccessoryBridgeRef>> by_device;
  for (const auto& row : *accessories) {
    auto& refs = by_device[row.device_id];
    const bool listed = std::any_of(refs.begin(), refs.end(), [&](const auto& r) { return r.bridge_id == row.bridge_id; });
    if (listed) continue;
    auto name = names.find(row.bridge_id);
    refs.push_back({row.bridge_id, name != names.end() ? name->second : "桥 " + std::to_string(row.bridge_id)});
  }
  std::vector<response::QarnoDeviceAccessoryLinkItem> items;
  items.reserve(by_device.size());
  for (auto& [did, refs] : by_device) items.push_back({did, std::move(refs)});
  return core::http::output::success(std::move(items));
}

ApiResp<std::vector<std::string>> list_virtual_accessory_types() {
  return core::http::output::success(std::vector<std::string>{"Lightbulb", "Outlet", "Fan", "WindowCovering",
                                                              "AirPurifier", "AirConditioner",
                                                              "TemperatureHumiditySensor"});
}

tl::expected<ApiResp<response::AccessoryConfigItem>, HapError> get_accessory_config(const AccessoryApiContext* ctx,
                                                                                    std::int64_t aid) {
  if (!ctx) return tl::unexpected(HapError::not_init());
  auto row = find_row(*ctx, aid);
  if (!row) return tl::unexpected(row.error());
  return core::http::output::success(
      response::AccessoryConfigItem{row->aid, std::move(row->device_id), read_model_text(*ctx, aid)});
}

tl::expected<ApiResp<Unit>, HapError> check_config(const request::CheckConfigRequest& req) {
  if (auto checked = check_model_text(req.config); !checked) return tl::unexpected(checked.error());
  return with_msg("配置合法");
}

tl::expected<ApiResp<Unit>, HapError> update_config(const AccessoryApiContext* ctx,
                                                    const request::UpdateAccessoryConfigRequest& req) {
  if (!ctx) return tl::unexpected(HapError::not_init());
  auto row = find_row(*ctx, req.aid);
  if (!row) return tl::unexpected(row.error());
  if (auto checked = check_model_text(req.config); !checked) return tl::unexpected(checked.error());
  // The text as given, comments and layout included: the parse was only
  // the check.
  auto written = ctx->file_storage.write_private_file(cons::file::format_accessory_model_filename(req.aid), req.config);
  if (!written) return tl::unexpected(HapError::core(written.error()));
  return with_msg("更新成功");
}

tl::expected<ApiResp<Unit>, HapError> refresh_accessory_mapping(const AccessoryApiContext* ctx,
                                                                const request::RefreshAccessoryMappingRequest& req) {
  if (!ctx) return tl::unexpected(HapError::not_init());
  auto row = find_row(*ctx, req.aid);
  if (!row) return tl::unexpected(row.error());
  if (row->device_id == hap_accessory::kVirtualDeviceId)
    return tl::unexpected(HapError::anyhow("虚拟配件不支持从设备刷新映射"));
  auto device = ctx->get_dev(row->device_id);
  if (!device) return tl::unexpected(HapError::device_not_found());
  if (auto saved = save_model_file(*ctx, *device, req.aid); !saved) return tl::unexpected(saved.error());
  if (auto bumped = ctx->bump_configuration_number(row->bridge_id); !bumped) return tl::unexpected(bumped.error());
  return with_msg("已从模板更新映射");
}

}  // namespace qarno::hap::api::accessory
