/*
 * Reads a service template into a MapperModel: the root's `service` array gives one
 * MapperServiceModel per entry, and each service's `required` and `optional` arrays give
 * MapperCharacteristicModels. Every record may be a table or a positional array, and the
 * characteristic fields shared with the accessory model are filled by read_characteristic_fields
 * starting at index 0.
 */
#include "integration/qarno-hap/src/mapper/parser/mapper_model.hpp"

#include "integration/qarno-hap/src/mapper/parser/toml_record.hpp"

namespace qarno::hap::mapper::parser::mapper_model {
namespace {

Read<MapperCharacteristicModel> read_characteristic(const toml::node& node, const std::string& path) {
  // As a positional array a characteristic needs 2 to 16 elements; index 15 is `unbound_value`.
  auto fields = Fields::of(node, "MapperCharacteristicModel", 16, 2, path);
  if (!fields) return tl::unexpected(std::move(fields.error()));
  MapperCharacteristicModel m;
  if (auto e = read_characteristic_fields(*fields, 0, false, m)) return tl::unexpected(std::move(*e));
  if (auto e = assign(m.unbound_value, fields->optional<nlohmann::json>(
                                           15, "unbound_value",
                                           [](const toml::node& n, const std::string& p) { return read_any(n, p); })))
    return tl::unexpected(std::move(*e));
  return m;
}

Read<std::vector<MapperCharacteristicModel>> read_characteristics(const toml::node& node, const std::string& path) {
  return read_array<MapperCharacteristicModel>(node, path, read_characteristic);
}

Read<MapperServiceModel> read_service(const toml::node& node, const std::string& path) {
  // Array form: `primary` and `service_type` first, then optionally the two lists, so 2 to 4
  // elements.
  auto fields = Fields::of(node, "MapperServiceModel", 4, 2, path);
  if (!fields) return tl::unexpected(std::move(fields.error()));
  const Fields& f = *fields;
  MapperServiceModel m;
  if (auto e = assign(m.primary, f.required<bool>(0, "primary", read_bool))) return tl::unexpected(std::move(*e));
  if (auto e = assign(m.service_type, f.required<std::string>(1, "service_type", read_string)))
    return tl::unexpected(std::move(*e));
  std::optional<std::vector<MapperCharacteristicModel>> required, optional;
  if (auto e = assign(required, f.optional<std::vector<MapperCharacteristicModel>>(2, "required", read_characteristics)))
    return tl::unexpected(std::move(*e));
  if (auto e = assign(optional, f.optional<std::vector<MapperCharacteristicModel>>(3, "optional", read_characteristics)))
    return tl::unexpected(std::move(*e));
  // An absent list reads as empty, so a service may name no characteristics at all.
  m.required = required ? std::move(*required) : std::vector<MapperCharacteristicModel>{};
  m.optional = optional ? std::move(*optional) : std::vector<MapperCharacteristicModel>{};
  return m;
}

}  // namespace

tl::expected<MapperModel, std::string> read_mapper_model(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return tl::unexpected(std::move(doc.error()));
  // The root has exactly one field, `service`, and it is required.
  auto fields = Fields::of(*doc, "MapperModel", 1, 1, "");
  if (!fields) return tl::unexpected(std::move(fields.error()));
  MapperModel m;
  if (auto e = assign(m.service, fields->required<std::vector<MapperServiceModel>>(
                                     0, "service", [](const toml::node& n, const std::string& p) {
                                       // An error in any service or characteristic fails the whole
                                       // template.
                                       return read_array<MapperServiceModel>(n, p, read_service);
                                     })))
    return tl::unexpected(std::move(*e));
  return m;
}

}  // namespace qarno::hap::mapper::parser::mapper_model
