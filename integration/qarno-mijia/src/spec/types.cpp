/*
 * Decodes a MIoT specification instance from JSON into SpecInfo, SpecService and SpecProperty,
 * nesting services and then properties. Each decoder opens a RecordReader, reads required and
 * optional members, and finishes with either the record or the decoding error.
 * SpecInfo::from_json_text parses the text first and turns either failure into a string. The URN
 * helpers split on ":" and pick one field by index.
 */
#include "integration/qarno-mijia/src/spec/types.hpp"

namespace qarno::mijia::spec {
namespace {

namespace jr = qarno::common::json_read;

// The `index`-th (0-based) ":"-separated field, when the text has at least
// `min_fields` fields.
std::optional<std::string> urn_field(std::string_view urn, std::size_t index, std::size_t min_fields) {
  // The text is split on every colon and empty fields are kept: "a::b:" gives four fields "a", "",
  // "b" and "". Text with no colon is one field, so "" yields one empty field.
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const auto colon = urn.find(':', start);
    fields.push_back(urn.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // Both callers pass min_fields = index + 1, so fields[index] stays in range.
  if (fields.size() < min_fields) return std::nullopt;
  return std::string(fields[index]);
}

Decoded<std::vector<Json>> as_json_list(const Json& v) {
  // Anything but a JSON array is refused with an invalid-type error that expects "a sequence"; the
  // elements are kept as raw JSON.
  if (!v.is_array()) return tl::unexpected(jr::DecodeError::invalid_type(v, "a sequence"));
  return v.get<std::vector<Json>>();
}

}  // namespace

Decoded<SpecProperty> SpecProperty::from_json(const Json& v) {
  auto r = jr::RecordReader::open(v, "SpecProperty");
  if (!r) return tl::unexpected(std::move(r.error()));
  SpecProperty p;
  p.iid = r->required("iid", jr::as_i64);
  p.type = r->required("type", jr::as_string);
  p.description = r->required("description", jr::as_string);
  p.access = r->required("access", jr::as_string_list);
  p.unit = r->optional("unit", jr::as_string);
  // The member is read under its hyphenated key "value-range"; when it is absent, value_range
  // stays empty.
  p.value_range = r->optional("value-range", as_json_list);
  return r->finish(std::move(p));
}

Decoded<SpecService> SpecService::from_json(const Json& v) {
  auto r = jr::RecordReader::open(v, "SpecService");
  if (!r) return tl::unexpected(std::move(r.error()));
  SpecService s;
  s.iid = r->required("iid", jr::as_i64);
  s.type = r->required("type", jr::as_string);
  s.description = r->required("description", jr::as_string);
  // Each element of the "properties" array is decoded by SpecProperty::from_json.
  s.properties = r->required("properties", [](const Json& j) { return jr::as_list(j, SpecProperty::from_json); });
  return r->finish(std::move(s));
}

Decoded<SpecInfo> SpecInfo::from_json(const Json& v) {
  auto r = jr::RecordReader::open(v, "SpecInfo");
  if (!r) return tl::unexpected(std::move(r.error()));
  SpecInfo i;
  i.type = r->required("type", jr::as_string);
  i.description = r->required("description", jr::as_string);
  i.services = r->required("services", [](const Json& j) { return jr::as_list(j, SpecService::from_json); });
  return r->finish(std::move(i));
}

tl::expected<SpecInfo, std::string> SpecInfo::from_json_text(std::string_view text) {
  auto json = jr::parse(text, jr::kLastKeyWins);
  if (!json) return tl::unexpected(std::move(json.error().message));
  auto info = from_json(*json);
  if (!info) return tl::unexpected(info.error().to_string());
  return std::move(*info);
}

// Field index 3 needs at least four fields: "a:b:c:d" gives "d", while "a:b:c:" gives an empty
// string rather than none.
std::optional<std::string> SpecType::parse(std::string_view urn) { return urn_field(urn, 3, 4); }

std::optional<std::string> spec_model_from_urn(std::string_view urn) {
  auto model = urn_field(urn, 5, 6);
  // Unlike SpecType::parse, an empty model counts as absent: "a:b:c:d:e:" has six fields but gives
  // none.
  if (!model || model->empty()) return std::nullopt;
  return model;
}

}  // namespace qarno::mijia::spec
