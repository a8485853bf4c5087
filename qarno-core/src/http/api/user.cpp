#include "qarno-core/src/http/api/user.hpp"

#include "qarno-core/src/http/extract.hpp"
#include "qarno-core/src/http/output.hpp"

namespace qarno::core::http::api::user {
namespace {

Response signed_in() { return output::into_response(output::success(output::EmptyRecord{})); }

Response login(const RequestContext& ctx) {
  auto body = json_object_body(ctx.request);
  if (!body) return body.error().into_response();
  JsonFields fields(*body);
  // Read only so that a malformed body is refused; the values are not used.
  if (auto username = fields.required_string("username"); !username) return username.error().into_response();
  if (auto password = fields.required_string("password"); !password) return password.error().into_response();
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
