/*
 * Stub account routes; both handlers answer with a success envelope that wraps an empty record.
 */
#include "qarno-core/src/http/api/user.hpp"

#include "qarno-core/src/http/extract.hpp"
#include "qarno-core/src/http/output.hpp"

namespace qarno::core::http::api::user {
namespace {

Response signed_in() { return output::into_response(output::success(output::EmptyRecord{})); }

// The body must be a JSON object with string fields "username" and "password". Each stage that
// fails (the object parse, the record open, or the field reads checked by finish) returns its own
// rejection before the success answer.
Response login(const RequestContext& ctx) {
  namespace json_read = qarno::common::json_read;
  auto body = json_object_body(ctx.request);
  if (!body) return body.error().into_response();
  auto r = json_read::RecordReader::open(*body, "LoginRequest");
  if (!r) return body_shape_rejection(r.error()).into_response();
  // Read only so that a malformed body is refused; the values are not used.
  r->required("username", json_read::as_string);
  r->required("password", json_read::as_string);
  if (auto read = body_record(r->finish(0)); !read) return read.error().into_response();
  return signed_in();
}

Response current_user(const RequestContext&) { return signed_in(); }

}  // namespace

Router routes() {
  Router r;
  r.route(Method::Post, "/api/login/account", sync_handler(login));
  r.route(Method::Get, "/api/currentUser", sync_handler(current_user));
  return r;
}

}  // namespace qarno::core::http::api::user
