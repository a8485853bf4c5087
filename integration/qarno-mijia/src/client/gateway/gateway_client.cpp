/*
 * Serialises, decodes, prints and compares the property-with-value record that gateway reads
 * answer with and writes send.
 */
#include "integration/qarno-mijia/src/client/gateway/gateway_client.hpp"

namespace qarno::mijia::client::gateway {

namespace jd = utils::json_decode;

Json MiotProperty::to_json() const { return Json{{"siid", siid}, {"piid", piid}, {"value", value}}; }

jd::Decoded<MiotProperty> MiotProperty::from_json(const Json& v) {
  auto r = jd::ObjectReader::open(v, "MiotProperty");
  if (!r) return tl::unexpected(std::move(r.error()));
  MiotProperty p;
  p.siid = r->required("siid", jd::as_i64);
  p.piid = r->required("piid", jd::as_i64);
  // Null is a value here, so "value" is looked up directly.
  if (const Json* value = r->find("value")) p.value = *value;
  else if (!r->failed()) return tl::unexpected(jd::DecodeError("missing field `value`"));
  // A missing `value` is reported as its own error only when no earlier field already failed;
  // otherwise the outcome rests on `finish`, which gets the partly filled record.
  return r->finish(std::move(p));
}

std::string MiotProperty::debug_string() const {
  return "MiotProperty { siid: " + std::to_string(siid) + ", piid: " + std::to_string(piid) +
         ", value: " + qarno::common::dump_compact(value) + " }";
}

bool operator==(const MiotProperty& a, const MiotProperty& b) {
  // Values are compared through `json_equal` rather than plain equality of the JSON objects.
  return a.siid == b.siid && a.piid == b.piid && qarno::common::json_equal(a.value, b.value);
}

}  // namespace qarno::mijia::client::gateway
