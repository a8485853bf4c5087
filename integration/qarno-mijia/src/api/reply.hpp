#pragma once
// The answers of the /api/mijia handlers: every one is HTTP 200 with the
// envelope {"code","data","total","msg"}; a failure of the Mi Home side
// answers through `MIoTError`'s own message and log line.

#include "integration/qarno-mijia/src/error.hpp"
#include "qarno-core/src/http/output.hpp"
#include "qarno-core/src/http/request.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace qarno::mijia::api {

// Code 200, msg "success", `data` the payload.
template <class T>
core::http::Response data_reply(T data, std::optional<std::uint64_t> total = std::nullopt) {
  return core::http::output::into_response(core::http::output::success(std::move(data), total));
}

// Code 200, no data, the route's own message.
core::http::Response message_reply(std::string_view msg);

// Code -1 with the message the error's kind gives (logged per kind).
core::http::Response error_reply(MIoTError error);

}  // namespace qarno::mijia::api
