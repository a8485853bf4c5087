/*
 * Reads a device mapping model from TOML text: a required device table with spec_type and
 * device_type, plus an optional array of service tables, each holding an optional array of
 * attribute tables. Parsing stops at the first fault, and each error names the dotted, indexed
 * path where it occurred. The enum fields are read by the core model's TOML readers passed to
 * enum_at, which wraps their error text with that path.
 */
#include "integration/qarno-mijia/src/spec/mapping_model.hpp"

#include "qarno-common/src/utils/text.hpp"
#include "qarno-core/src/model/toml_read.hpp"

#include <toml++/toml.h>

#include <optional>

namespace qarno::mijia::spec {
namespace {

using Error = tl::unexpected<MappingParseError>;

// Produces messages such as "invalid type: <kind>, expected a string for key `device.spec_type`".
Error fail(const std::string& path, const std::string& what) {
  return tl::unexpected(MappingParseError(what + " for key `" + path + "`"));
}

Error wrong_kind(const std::string& path, const toml::node& node, std::string_view expected) {
  return fail(path, "invalid type: " + std::string(core::model::toml_kind_name(node)) + ", expected " + std::string(expected));
}

// The path is appended only when it is non-empty, so a missing top-level table reads "missing
// field `device`" while a missing service field adds " at `services[0]`".
Error missing(const std::string& path, std::string_view key) {
  return tl::unexpected(
      MappingParseError("missing field `" + std::string(key) + "`" + (path.empty() ? "" : " at `" + path + "`")));
}

// Joins with a dot unless the path is empty: ("services[0]", "service_type") gives
// "services[0].service_type", and ("", "services") gives "services".
std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

tl::expected<std::string, MappingParseError> text_at(const toml::table& t, const std::string& path,
                                                     std::string_view key) {
  const toml::node* n = t.get(key);
  // A missing key and a non-string value are separate errors; only the second names the full key
  // path.
  if (n == nullptr) return missing(path, key);
  const auto* s = n->as_string();
  if (s == nullptr) return wrong_kind(join(path, key), *n, "a string");
  return s->get();
}

template <class T, class Read>
tl::expected<T, MappingParseError> enum_at(const toml::table& t, const std::string& path, std::string_view key,
                                           Read read) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return missing(path, key);
  // The reader decides which values are valid, and its error text becomes the message for the
  // joined key path.
  auto v = read(*n);
  if (!v) return fail(join(path, key), v.error());
  return std::move(*v);
}

// The tables of an array of tables; a missing key is an empty list.
tl::expected<std::vector<const toml::table*>, MappingParseError> tables_at(const toml::table& t,
                                                                          const std::string& path,
                                                                          std::string_view key) {
  std::vector<const toml::table*> out;
  const toml::node* n = t.get(key);
  if (n == nullptr) return out;
  const auto* a = n->as_array();
  // A key holding anything other than an array fails. Each element must be a table, and a bad
  // element is named with its index, as in "services[2]".
  if (a == nullptr) return wrong_kind(join(path, key), *n, "a sequence");
  for (std::size_t i = 0; i < a->size(); ++i) {
    const auto* item = (*a)[i].as_table();
    if (item == nullptr)
      return wrong_kind(join(path, key) + "[" + std::to_string(i) + "]", (*a)[i], "a map");
    out.push_back(item);
  }
  return out;
}

}  // namespace

std::string MappingParseError::debug_string() const {
  // The message is shown quoted inside a fixed wrapper.
  return "TOML parse error { message: " + qarno::common::utils::debug_quoted(message_) + " }";
}

tl::expected<DeviceMappingModel, MappingParseError> DeviceMappingModel::from_toml(std::string_view text) {
  toml::table doc;
  try {
    // Syntax errors are caught and turned into a message giving the line and column where the bad
    // source starts.
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return tl::unexpected(MappingParseError(std::string(e.description()) + " at line " + std::to_string(at.line) +
                                            " column " + std::to_string(at.column)));
  }
  DeviceMappingModel model;

  // At the top level only the device table is required; an absent services key gives an empty
  // list.
  const toml::node* device = doc.get("device");
  if (device == nullptr) return missing("", "device");
  const auto* device_table = device->as_table();
  if (device_table == nullptr)
    return wrong_kind("device", *device, "a map");
  auto spec_type = text_at(*device_table, "device", "spec_type");
  if (!spec_type) return tl::unexpected(std::move(spec_type.error()));
  auto device_type = enum_at<DeviceType>(*device_table, "device", "device_type", core::model::device_type_from_toml);
  if (!device_type) return tl::unexpected(std::move(device_type.error()));
  model.device = {.spec_type = std::move(*spec_type), .device_type = std::move(*device_type)};

  auto services = tables_at(doc, "", "services");
  if (!services) return tl::unexpected(std::move(services.error()));
  for (std::size_t i = 0; i < services->size(); ++i) {
    const toml::table& s = *(*services)[i];
    // Paths are indexed per service, so an error in the second attribute of the first service
    // names "services[0].attributes[1]".
    const std::string path = "services[" + std::to_string(i) + "]";
    auto mi_type = text_at(s, path, "mi_service_spec_type");
    if (!mi_type) return tl::unexpected(std::move(mi_type.error()));
    auto service_type = enum_at<ServiceType>(s, path, "service_type", core::model::service_type_from_toml);
    if (!service_type) return tl::unexpected(std::move(service_type.error()));
    // The attributes are filled in below before the mapping is appended, so the services keep the
    // order they have in the file.
    DeviceServiceMapping mapping{.mi_service_spec_type = std::move(*mi_type), .service_type = *service_type,
                                 .attributes = {}};
    auto attributes = tables_at(s, path, "attributes");
    if (!attributes) return tl::unexpected(std::move(attributes.error()));
    for (std::size_t j = 0; j < attributes->size(); ++j) {
      const toml::table& a = *(*attributes)[j];
      const std::string apath = path + ".attributes[" + std::to_string(j) + "]";
      auto property = text_at(a, apath, "mi_property_spec_type");
      if (!property) return tl::unexpected(std::move(property.error()));
      auto attribute_type = enum_at<AttributeType>(a, apath, "attribute_type", core::model::attribute_type_from_toml);
      if (!attribute_type) return tl::unexpected(std::move(attribute_type.error()));
      mapping.attributes.push_back({.mi_property_spec_type = std::move(*property), .attribute_type = *attribute_type});
    }
    model.services.push_back(std::move(mapping));
  }
  return model;
}

}  // namespace qarno::mijia::spec
