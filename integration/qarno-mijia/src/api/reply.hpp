#pragma once
// The answers of the /api/mijia handlers: always HTTP 200 with the envelope
// {"code","data","total","msg"}.

#include "integration/qarno-mijia/src/types/error.hpp"
#include "qarno-core/src/http/output.hpp"
#include "qarno-core/src/http/request.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace qarno::mijia::api {

// code 200, the record or list as "data", msg "success"; "total" null unless
// the route gives it.
template <class T>
core::http::Response data_reply(T data, std::optional<std::uint64_t> total = std::nullopt) {
  return core::http::output::into_response(core::http::output::success(std::move(data), total));
}

// code 200, no data, the route's own message.
inline core::http::Response message_reply(std::string_view msg) {
  return core::http::output::into_response(core::http::output::with_msg(msg));
}

// code -1, no data, the message.
inline core::http::Response failure_reply(std::string_view msg) {
  return core::http::output::into_response(core::http::output::with_err(msg));
}

// code -1 with the message of the error's kind (logged per kind).
inline core::http::Response error_reply(MIoTError e) {
  auto answer = std::move(e).into_response();
  core::http::Response r;
  r.status = answer.status;
  r.set_header("content-type", answer.content_type);
  r.body = std::move(answer.body);
  return r;
}

}  // namespace qarno::mijia::api
