#pragma once
// What a miIO device answers to a request.

#include "qarno-common/src/json.hpp"
#include "qarno-common/src/json_read.hpp"

#include <cstdint>

namespace qarno::mijia::lan::types {

// A reply: "id" and "result" required, other keys ignored.
struct IotResult {
  std::uint64_t id = 0;
  qarno::common::Json result;

  static qarno::common::json_read::Decoded<IotResult> from_json(const qarno::common::Json& v);
};

}  // namespace qarno::mijia::lan::types
