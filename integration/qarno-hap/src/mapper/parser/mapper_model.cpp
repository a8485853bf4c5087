#include "integration/qarno-hap/src/mapper/parser/mapper_model.hpp"

#include "integration/qarno-hap/src/mapper/parser/toml_record.hpp"

#include <fmt/format.h>

#include <limits>

namespace qarno::hap::mapper::parser::mapper_model {
namespace {

Read<nlohmann::json> read_any(const toml::node& n) { return to_json(n); }

Read<std::array<nlohmann::json, 2>> read_pair(const toml::node& n) {
  auto arr = read_array(n);
  if (!arr) return tl::unexpected(arr.error());
  if ((*arr)->size() != 2)
    return tl::unexpected(error_at(n, fmt::format("invalid length {}, expected a tuple of size 2", (*arr)->size())));
  return std::array<nlohmann::json, 2>{to_json(*(*arr)->get(0)), to_json(*(*arr)->get(1))};
}

template <class Int>
Read<std::uint64_t> read_uint(const toml::node& n) {
  constexpr std::string_view name = sizeof(Int) == 2 ? "u16" : sizeof(Int) == 4 ? "u32" : "u64";
  return read_unsigned(n, std::numeric_limits<Int>::max(), name);
}

// Reads the optional fields of one record, keeping the first error.
class Fields {
 public:
  explicit Fields(const Record& r) : r_(r) {}

  template <class T, class F>
  void optional(std::size_t index, std::optional<T>& out, F&& read) {
    if (error_) return;
    const toml::node* n = r_.get(index);
    if (!n) return;
    auto v = read(*n);
    if (!v) {
      error_ = v.error();
      return;
    }
    out = static_cast<T>(std::move(*v));
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  const Record& r_;
  std::optional<std::string> error_;
};

Read<MapperCharacteristicModel> read_characteristic(const toml::node& node) {
  auto r = Record::open(node, "MapperCharacteristicModel",
                        {"hap_type", "format", "perms", "default_value", "max_len", "attr_id", "max_value",
                         "min_value", "step_value", "unit", "valid_values", "valid_values_range", "max_data_len",
                         "ttl", "pid"},
                        2);
  if (!r) return tl::unexpected(r.error());
  MapperCharacteristicModel c;

  auto hap_type = r->require(0).and_then([](const toml::node* n) { return read_string(*n); });
  if (!hap_type) return tl::unexpected(hap_type.error());
  c.hap_type = std::move(*hap_type);
  auto format = r->require(1).and_then([](const toml::node* n) { return read_format(*n); });
  if (!format) return tl::unexpected(format.error());
  c.format = *format;
  if (const toml::node* n = r->get(2)) {
    auto perms = read_list<types::Perm>(*n, read_perm);
    if (!perms) return tl::unexpected(perms.error());
    c.perms = std::move(*perms);
  }
  if (const toml::node* n = r->get(3)) c.default_value = to_json(*n);

  Fields f(*r);
  f.optional(4, c.max_len, read_uint<std::uint16_t>);
  f.optional(5, c.attr_id, read_string);
  f.optional(6, c.max_value, read_any);
  f.optional(7, c.min_value, read_any);
  f.optional(8, c.step_value, read_any);
  f.optional(9, c.unit, read_unit);
  f.optional(10, c.valid_values, [](const toml::node& n) { return read_list<nlohmann::json>(n, read_any); });
  f.optional(11, c.valid_values_range, read_pair);
  f.optional(12, c.max_data_len, read_uint<std::uint32_t>);
  f.optional(13, c.ttl, read_uint<std::uint64_t>);
  f.optional(14, c.pid, read_uint<std::uint64_t>);
  if (f.error()) return tl::unexpected(*f.error());
  return c;
}

Read<MapperServiceModel> read_service(const toml::node& node) {
  auto r = Record::open(node, "MapperServiceModel", {"primary", "service_type", "required", "optional"}, 2);
  if (!r) return tl::unexpected(r.error());
  MapperServiceModel s;
  auto primary = r->require(0).and_then([](const toml::node* n) { return read_bool(*n); });
  if (!primary) return tl::unexpected(primary.error());
  s.primary = *primary;
  auto service_type = r->require(1).and_then([](const toml::node* n) { return read_string(*n); });
  if (!service_type) return tl::unexpected(service_type.error());
  s.service_type = std::move(*service_type);
  for (std::size_t i : {2u, 3u}) {
    const toml::node* n = r->get(i);
    if (!n) continue;
    auto list = read_list<MapperCharacteristicModel>(*n, read_characteristic);
    if (!list) return tl::unexpected(list.error());
    (i == 2 ? s.required : s.optional) = std::move(*list);
  }
  return s;
}

}  // namespace

tl::expected<MapperModel, std::string> read_mapper_model(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return tl::unexpected(doc.error());
  auto r = Record::open(*doc, "MapperModel", {"service"}, 1);
  if (!r) return tl::unexpected(r.error());
  auto services = r->require(0).and_then(
      [](const toml::node* n) { return read_list<MapperServiceModel>(*n, read_service); });
  if (!services) return tl::unexpected(services.error());
  return MapperModel{std::move(*services)};
}

}  // namespace qarno::hap::mapper::parser::mapper_model
