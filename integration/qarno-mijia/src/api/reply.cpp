/*
 * Out-of-line forms of two answers: message_reply wraps the message envelope, and error_reply
 * copies the status, content type and body from the error's own response.
 */
#include "integration/qarno-mijia/src/api/reply.hpp"

namespace qarno::mijia::api {

core::http::Response message_reply(std::string_view msg) {
  return core::http::output::into_response(core::http::output::with_msg(msg));
}

core::http::Response error_reply(MIoTError error) {
  auto answer = std::move(error).into_response();
  core::http::Response r;
  r.status = answer.status;
  r.set_header("content-type", answer.content_type);
  r.body = std::move(answer.body);
  return r;
}

}  // namespace qarno::mijia::api
