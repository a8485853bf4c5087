#pragma once
// What a miIO device answers to a request.

#include "integration/qarno-mijia/src/utils/json_decode.hpp"

#include <cstdint>

namespace qarno::mijia::lan::types {

// A reply: "id" and "result" required, other keys ignored.
struct IotResult {
  std::uint64_t id = 0;
  qarno::common::Json result;

  static utils::json_decode::Decoded<IotResult> from_json(const qarno::common::Json& v);
};

}  // namespace qarno::mijia::lan::types
