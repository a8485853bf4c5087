#include "integration/qarno-hap/src/mapper/mapping.hpp"

#include "integration/qarno-hap/src/mapper/parser/toml_record.hpp"
#include "qarno-core/src/model/toml_read.hpp"

namespace qarno::hap::mapper::mapping {
namespace {

using parser::error_at;
using parser::Read;

Read<const toml::table*> read_table(const toml::node& node) {
  if (const auto* t = node.as_table()) return t;
  return tl::unexpected(error_at(node, "invalid type: expected a map"));
}

// Reads a table whose values are each read with `read_value`.
template <class V, class F>
Read<std::map<std::string, V>> read_map(const toml::node& node, F&& read_value) {
  auto table = read_table(node);
  if (!table) return tl::unexpected(table.error());
  std::map<std::string, V> out;
  for (const auto& [key, value] : **table) {
    auto v = read_value(std::string_view(key.str()), value);
    if (!v) return tl::unexpected(v.error());
    out.emplace(std::string(key.str()), std::move(*v));
  }
  return out;
}

template <class T>
Read<T> core_name(const toml::node& node, tl::expected<T, std::string> (*from_toml)(const toml::node&)) {
  auto v = from_toml(node);
  if (!v) return tl::unexpected(error_at(node, v.error()));
  return *v;
}

}  // namespace

tl::expected<HapMapping, std::string> read_hap_mapping(std::string_view text) {
  auto doc = parser::parse_document(text);
  if (!doc) return tl::unexpected(doc.error());
  auto r = parser::Record::open(*doc, "HapMapping", {"device_type", "attr_type", "service_attr_type", "service_type"},
                                4);
  if (!r) return tl::unexpected(r.error());
  HapMapping m;

  auto device_type = r->require(0).and_then([](const toml::node* n) {
    return read_map<std::string>(*n, [](std::string_view key, const toml::node& value) -> Read<std::string> {
      // A key names a core device type; check it as the type's text form.
      toml::value<std::string> name{std::string(key)};
      auto type = core::model::device_type_from_toml(name);
      if (!type) return tl::unexpected(error_at(value, type.error()));
      return parser::read_string(value);
    });
  });
  if (!device_type) return tl::unexpected(device_type.error());
  m.device_type = std::move(*device_type);

  auto attr_type = r->require(1).and_then([](const toml::node* n) {
    using core::model::attribute::AttributeType;
    return read_map<std::vector<AttributeType>>(*n, [](std::string_view, const toml::node& value) {
      return parser::read_list<AttributeType>(
          value, [](const toml::node& item) { return core_name(item, &core::model::attribute_type_from_toml); });
    });
  });
  if (!attr_type) return tl::unexpected(attr_type.error());
  m.attr_type = std::move(*attr_type);

  auto service_attr_type = r->require(2).and_then([](const toml::node* n) {
    using Inner = std::map<std::string, std::vector<std::string>>;
    return read_map<Inner>(*n, [](std::string_view, const toml::node& value) {
      return read_map<std::vector<std::string>>(value, [](std::string_view, const toml::node& list) {
        return parser::read_list<std::string>(list, parser::read_string);
      });
    });
  });
  if (!service_attr_type) return tl::unexpected(service_attr_type.error());
  m.service_attr_type = std::move(*service_attr_type);

  auto service_type = r->require(3).and_then([](const toml::node* n) {
    using core::model::service::ServiceType;
    return read_map<std::vector<ServiceType>>(*n, [](std::string_view, const toml::node& value) {
      return parser::read_list<ServiceType>(
          value, [](const toml::node& item) { return core_name(item, &core::model::service_type_from_toml); });
    });
  });
  if (!service_type) return tl::unexpected(service_type.error());
  m.service_type = std::move(*service_type);
  return m;
}

}  // namespace qarno::hap::mapper::mapping
