/*
 * Converts a MiotProperty to and from JSON and gives its debug text and equality. from_json makes
 * all three member reads before calling finish, which turns the reader's state into either the
 * record or an error.
 */
#include "integration/qarno-mijia/src/types/property.hpp"

namespace qarno::mijia::types {

namespace jr = qarno::common::json_read;

Json MiotProperty::to_json() const { return Json{{"siid", siid}, {"piid", piid}, {"value", value}}; }

jr::Decoded<MiotProperty> MiotProperty::from_json(const Json& v) {
  auto r = jr::RecordReader::open(v, "MiotProperty");
  // A value the reader refuses to open returns that error at once, before any member is read.
  if (!r) return tl::unexpected(std::move(r.error()));
  MiotProperty p;
  p.siid = r->required("siid", jr::as_i64);
  p.piid = r->required("piid", jr::as_i64);
  p.value = r->required("value", jr::as_any);  // null is a value here
  return r->finish(std::move(p));
}

std::string MiotProperty::debug_string() const {
  return "MiotProperty { siid: " + std::to_string(siid) + ", piid: " + std::to_string(piid) +
         ", value: " + qarno::common::dump_compact(value) + " }";
}

bool operator==(const MiotProperty& a, const MiotProperty& b) {
  // The ids compare as plain integers; the value goes through json_equal rather than Json's own
  // ==.
  return a.siid == b.siid && a.piid == b.piid && qarno::common::json_equal(a.value, b.value);
}

}  // namespace qarno::mijia::types
