#include "integration/qarno-hap/src/integration/init_accessories.hpp"

#include "integration/qarno-hap/src/cons/file.hpp"
#include "integration/qarno-hap/src/db/entity/hap_accessory.hpp"
#include "integration/qarno-hap/src/device/virtual_accessory.hpp"
#include "integration/qarno-hap/src/mapper/iid_counter.hpp"
#include "integration/qarno-hap/src/mapper/service/information.hpp"
#include "qarno-common/src/log.hpp"

#include <map>
#include <optional>

namespace qarno::hap::integration {
namespace {

constexpr std::string_view kInitLogTarget = "qarno_hap::qarno";

using accessory::Accessories;
using accessory::Accessory;
using mapper::parser::model::ServiceModel;

// The general error of a characteristic type name that is no HapType.
std::optional<HapError> unknown_characteristic_type(const std::string& name) {
  auto type = types::HapType::from_str(name);
  if (type) return std::nullopt;
  return HapError::anyhow("parse hap_type error " + std::string(type.error().to_string()) + "," + name);
}

// Characteristics first (their type names give the general error), then the
// service's own type (`EnumParseError`).
tl::expected<accessory::objects::ServiceObject, HapError> service_model_to_object(ServiceModel model) {
  for (const auto& c : model.characteristics)
    if (auto e = unknown_characteristic_type(c.hap_type)) return tl::unexpected(std::move(*e));
  return accessory::accessory::to_service_object(std::move(model));
}

// The served accessory of one model file, under HAP id `aid`.
tl::expected<Accessory, HapError> accessory_from_file(const core::component::FileStorage& files,
                                                      std::int64_t row_aid, std::int64_t aid) {
  auto text = files.read_file(cons::file::format_accessory_model_filename(row_aid));
  if (!text) return tl::unexpected(HapError::core(text.error()));
  auto model = mapper::parser::model::read_accessory_model(*text);
  if (!model) return tl::unexpected(model.error());
  accessory::objects::AccessoryObject object;
  object.aid = aid;
  object.services.reserve(model->services.size());
  for (auto& service : model->services) {
    auto converted = service_model_to_object(std::move(service));
    if (!converted) return tl::unexpected(converted.error());
    object.services.push_back(std::move(*converted));
  }
  return Accessory::create(aid, std::move(object), model->value_mode);
}

}  // namespace

tl::expected<accessory::objects::CharacteristicsObject, HapError> characteristic_model_to_object(
    mapper::parser::model::CharacteristicModel model) {
  if (auto e = unknown_characteristic_type(model.hap_type)) return tl::unexpected(std::move(*e));
  return accessory::accessory::to_characteristic_object(std::move(model));
}

tl::expected<Accessory, HapError> build_gateway_bridge(std::int64_t aid, std::int64_t bridge_id, std::string name) {
  core::model::device::DeviceInfo info;
  info.name = std::move(name);
  info.manufacturer = "Qarno";
  info.model = "qarno.bridge";
  info.serial_number = std::to_string(bridge_id);
  info.firmware_revision = "v1.0.0";
  info.hardware_revision = "v1.0.0";
  mapper::IidCounter counter;
  auto service = service_model_to_object(mapper::service::information::to_information_service_model(info, counter, false));
  if (!service) return tl::unexpected(service.error());
  accessory::objects::AccessoryObject object;
  object.aid = aid;
  object.services.push_back(std::move(*service));
  return Accessory::create(aid, std::move(object), types::value_mode::ValueMode::State);
}

boost::asio::awaitable<tl::expected<Accessories, HapError>> init_accessories(db::entity::hap_bridge::Model row,
                                                                            core::context::CoreContext ctx,
                                                                            const HapContext& hap_ctx) {
  auto rows = hap_ctx.repository->accessory_repository.get_enabled_by_bridge_id(row.bridge_id);
  if (!rows) co_return tl::unexpected(HapError::database(rows.error()));
  if (rows->empty()) co_return tl::unexpected(HapError::anyhow("No accessories found"));
  // Creation order (the rows come by ascending aid): the HAP ids a
  // controller has seen stay put while rows are only added.

  auto map = std::make_shared<Accessories::AccessoryMap>();
  std::int64_t counter = 0;
  if (row.category == db::types::BridgeCategory::Bridge) {
    counter = 1;
    auto gateway = build_gateway_bridge(1, row.bridge_id, row.name);
    if (!gateway) co_return tl::unexpected(gateway.error());
    map->emplace(1, std::move(*gateway));
  }

  for (const auto& answer : *rows) {
    const std::int64_t aid = ++counter;
    // A row the store cannot read (logged there) uses up its number like a
    // row whose model fails, so the accessories after it keep their ids.
    if (!answer) continue;
    const auto& accessory_row = *answer;
    auto built = accessory_from_file(hap_ctx.file_storage, accessory_row.aid, aid);
    if (!built) {
      QLOG_ERROR(kInitLogTarget, "Failed to mapper accessor: {}", built.error().to_string());
      continue;
    }
    map->emplace(aid, *built);
    if (accessory_row.device_id != db::entity::hap_accessory::kVirtualDeviceId) continue;

    auto device = device::virtual_accessory::build_hap_virtual_device(*built, accessory_row.aid);
    if (!device) {
      QLOG_ERROR(kInitLogTarget, "virtual device build aid {}: {}", accessory_row.aid, device.error().to_string());
      continue;
    }
    // Nobody answers reads for a virtual device: a value never stored
    // starts from the model's default instead of a read that times out.
    co_await ctx.device_manager().register_form_entity(std::move(*device),
                                                       core::state::MissingValue::DefaultValue);
  }
  co_return Accessories::create(std::move(map));
}

}  // namespace qarno::hap::integration
