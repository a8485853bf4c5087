/*
 * Decodes a reply object through `RecordReader`: "id" as an unsigned 64-bit number and "result" as
 * any JSON value, with `finish` giving either the record or the reader's error.
 */
#include "integration/qarno-mijia/src/lan/types.hpp"

namespace qarno::mijia::lan::types {

namespace jr = qarno::common::json_read;

jr::Decoded<IotResult> IotResult::from_json(const qarno::common::Json& v) {
  auto r = jr::RecordReader::open(v, "IotResult");
  if (!r) return tl::unexpected(std::move(r.error()));
  IotResult out;
  out.id = r->required("id", jr::as_u64);
  out.result = r->required("result", jr::as_any);
  return r->finish(std::move(out));
}

}  // namespace qarno::mijia::lan::types
