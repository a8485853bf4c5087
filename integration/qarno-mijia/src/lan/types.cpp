#include "integration/qarno-mijia/src/lan/types.hpp"

namespace qarno::mijia::lan::types {

namespace jd = qarno::mijia::utils::json_decode;

jd::Decoded<IotResult> IotResult::from_json(const qarno::common::Json& v) {
  auto r = jd::ObjectReader::open(v, "IotResult");
  if (!r) return tl::unexpected(std::move(r.error()));
  IotResult out;
  out.id = r->required("id", jd::as_u64);
  out.result = r->required("result", jd::as_any);
  return r->finish(std::move(out));
}

}  // namespace qarno::mijia::lan::types
