/*
 * Builds accessories for the management API and writes their model files. build_addition resolves
 * a request into a model, a device id and a memo, either from a core device through the mapper or
 * from a named virtual kind. add_accessory then checks the bridge, writes the file, inserts the
 * row and raises the configuration number. Each step returns the first failure as a HapError.
 */
#include "integration/qarno-hap/src/api/accessory.hpp"

#include "integration/qarno-hap/src/cons/file.hpp"
#include "integration/qarno-hap/src/db/entity/hap_accessory.hpp"
#include "qarno-common/src/utils/text.hpp"

#include <array>
#include <string>

namespace qarno::hap::api::accessory {
namespace {

using core::model::device::DeviceType;
using mapper::parser::model::AccessoryModel;
namespace hap_accessory = db::entity::hap_accessory;

// The model of what is to be added, and the row's device id and memo.
struct Addition {
  AccessoryModel model;
  std::string device_id;
  std::string memo;
};

tl::expected<Addition, HapError> build_addition(const AccessoryApiContext& ctx,
                                                const request::AddAccessoryRequest& req, std::int64_t aid) {
  // Any did other than the virtual id must name a known core device, and that device's name
  // becomes the memo.
  if (req.did != hap_accessory::kVirtualDeviceId) {
    auto device = ctx.get_dev(req.did);
    if (!device) return tl::unexpected(HapError::device_not_found());
    auto model = ctx.mapper->convert(*device);
    if (!model) return tl::unexpected(model.error());
    return Addition{std::move(*model), req.did, device->info().name};
  }
  // An absent type and a type of only white space both count as missing.
  std::string_view kind =
      req.virtual_device_type ? common::utils::trim_white_space(*req.virtual_device_type) : std::string_view{};
  if (kind.empty()) return tl::unexpected(HapError::anyhow("添加虚拟配件时需提供 virtual_device_type"));
  auto type = parse_virtual_device_type(kind);
  if (!type) return tl::unexpected(type.error());
  // The virtual model is built with the aid already chosen, which is why add_accessory takes the
  // id before building.
  auto model = ctx.mapper->build_virtual_accessory_model(*type, aid);
  if (!model) return tl::unexpected(model.error());
  // The memo carries the trimmed kind, not the raw request text.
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
  // Each of the seven kinds is tried in turn and matched exactly against its type's text, so case
  // must agree.
  for (DeviceType::Kind kind : kKinds) {
    DeviceType type(kind);
    if (type.as_ref() == name) return type;
  }
  return tl::unexpected(HapError::anyhow("不支持的虚拟设备类型: " + std::string(text)));
}

tl::expected<void, HapError> save_accessory_toml(const AccessoryApiContext& ctx, const AccessoryModel& model,
                                                 std::int64_t aid) {
  auto text = mapper::parser::model::to_toml_string(model);
  // A serialization failure becomes a general error carrying the serializer's message; a write
  // failure keeps the storage's error as a core error.
  if (!text) return tl::unexpected(HapError::anyhow("mapper model to string error: " + text.error()));
  auto written = ctx.file_storage.write_file(cons::file::format_accessory_model_filename(aid), *text);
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
  // The id is taken before any check because a virtual model is built with it.
  const std::int64_t aid = ctx->next_id();
  auto addition = build_addition(*ctx, req, aid);
  if (!addition) return tl::unexpected(addition.error());

  // A bridge that does not exist gets nothing written for it.
  auto bridge = ctx->repository->bridge_repository.get_by_bridge_id(req.bridge_id);
  // A failed query is a database error, while a query that finds no row gives the general "bridge
  // not found" error.
  if (!bridge) return tl::unexpected(HapError::database(bridge.error()));
  if (!*bridge) return tl::unexpected(HapError::anyhow("bridge not found"));

  // The file goes in before the row, so a row is never inserted without its model file.
  auto saved = save_accessory_toml(*ctx, addition->model, aid);
  if (!saved) return tl::unexpected(saved.error());

  const auto now = ctx->now();
  hap_accessory::Model row{aid, addition->device_id, req.bridge_id, false, addition->memo, now, now};
  if (auto inserted = ctx->repository->accessory_repository.save(row); !inserted)
    return tl::unexpected(HapError::database(inserted.error()));

  // The number is raised last, once the file and the row exist, so it changes only for an
  // accessory that was stored.
  if (auto bumped = ctx->bump_configuration_number(req.bridge_id); !bumped) return tl::unexpected(bumped.error());
  return core::http::output::with_msg("");
}

}  // namespace qarno::hap::api::accessory
