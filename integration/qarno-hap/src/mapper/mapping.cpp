/*
 * Turns the text of the mapping file into a HapMapping, checking every core type name with the
 * core model's readers while HomeKit names stay plain strings. read_hap_mapping parses the
 * document, requires all four top-level tables, and fills each field through a lambda built on
 * read_map, which walks a table and hands each entry to a per-value reader. Errors carry the
 * dotted path of the failing entry, and the first failure ends the whole read.
 */
#include "integration/qarno-hap/src/mapper/mapping.hpp"

#include "integration/qarno-hap/src/mapper/parser/toml_record.hpp"
#include "qarno-core/src/model/toml_read.hpp"

namespace qarno::hap::mapper::mapping {
namespace {

using parser::at;
using parser::Read;

// A table whose values are each read with `read_value(key, node, path)`.
template <class V, class F>
Read<std::map<std::string, V>> read_map(const toml::node& node, const std::string& path, F read_value) {
  const auto* table = node.as_table();
  // Anything but a table, an array included, is rejected with the path of the map itself.
  if (!table) return parser::invalid_type(node, "a map", path);
  std::map<std::string, V> out;
  for (const auto& [key, value] : *table) {
    std::string name(key.str());
    // The entry's path is the map's path plus its key, e.g. map `attr_type` and key `K` give
    // `attr_type.K`.
    auto v = read_value(name, value, path + "." + name);
    // The first failing entry ends the read; entries already read are dropped with `out`.
    if (!v) return tl::unexpected(std::move(v.error()));
    out.emplace(std::move(name), std::move(*v));
  }
  return out;
}

// A list of core type names, each checked by `from_toml`.
template <class T>
Read<std::vector<T>> read_core_names(const toml::node& node, const std::string& path,
                                     tl::expected<T, std::string> (*from_toml)(const toml::node&)) {
  return parser::read_array<T>(node, path, [from_toml](const toml::node& item, const std::string& p) -> Read<T> {
    auto v = from_toml(item);
    // The item's path is appended to the core converter's message so the error names the failing
    // item.
    if (!v) return tl::unexpected(v.error() + at(p));
    return *v;
  });
}

Read<std::string> device_type_entry(const std::string& key, const toml::node& value, const std::string& path) {
  // A key names a core device type; it is checked as that type's text.
  toml::value<std::string> name{key};
  // A key that is not a known device type fails with the entry's path before its value is looked
  // at.
  if (auto type = core::model::device_type_from_toml(name); !type) return tl::unexpected(type.error() + at(path));
  // The value, the HomeKit service type name, only has to be a string.
  return parser::read_string(value, path);
}

}  // namespace

tl::expected<HapMapping, std::string> read_hap_mapping(std::string_view text) {
  using core::model::attribute::AttributeType;
  using core::model::service::ServiceType;
  using ServiceAttrs = std::map<std::string, std::vector<std::string>>;

  auto doc = parser::parse_document(text);
  if (!doc) return tl::unexpected(std::move(doc.error()));
  // All four fields are required (4 of 4); the empty path makes at() add nothing to errors about
  // the root.
  auto fields = parser::Fields::of(*doc, "HapMapping", 4, 4, "");
  if (!fields) return tl::unexpected(std::move(fields.error()));
  const parser::Fields& f = *fields;

  const auto device_types = [](const toml::node& n, const std::string& p) {
    return read_map<std::string>(n, p, device_type_entry);
  };
  const auto attr_types = [](const toml::node& n, const std::string& p) {
    return read_map<std::vector<AttributeType>>(n, p, [](const std::string&, const toml::node& v, const std::string& vp) {
      return read_core_names<AttributeType>(v, vp, &core::model::attribute_type_from_toml);
    });
  };
  const auto service_attr_types = [](const toml::node& n, const std::string& p) {
    return read_map<ServiceAttrs>(n, p, [](const std::string&, const toml::node& v, const std::string& vp) {
      // Two levels of maps over string lists, with no core name check at any level.
      return read_map<std::vector<std::string>>(v, vp, [](const std::string&, const toml::node& l, const std::string& lp) {
        return parser::read_array<std::string>(l, lp, parser::read_string);
      });
    });
  };
  const auto service_types = [](const toml::node& n, const std::string& p) {
    return read_map<std::vector<ServiceType>>(n, p, [](const std::string&, const toml::node& v, const std::string& vp) {
      return read_core_names<ServiceType>(v, vp, &core::model::service_type_from_toml);
    });
  };

  HapMapping m;
  using parser::assign;
  // Fields are read in index order, so with several faults only the one in the earliest field is
  // reported.
  if (auto e = assign(m.device_type, f.required<std::map<std::string, std::string>>(0, "device_type", device_types)))
    return tl::unexpected(std::move(*e));
  if (auto e = assign(m.attr_type, f.required<decltype(m.attr_type)>(1, "attr_type", attr_types)))
    return tl::unexpected(std::move(*e));
  if (auto e = assign(m.service_attr_type,
                      f.required<decltype(m.service_attr_type)>(2, "service_attr_type", service_attr_types)))
    return tl::unexpected(std::move(*e));
  if (auto e = assign(m.service_type, f.required<decltype(m.service_type)>(3, "service_type", service_types)))
    return tl::unexpected(std::move(*e));
  return m;
}

}  // namespace qarno::hap::mapper::mapping
