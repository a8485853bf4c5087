/*
 * Assembles the core router: the metrics endpoint first, then the area, device and user tables
 * merged in, with files under "dist" served for any path that no route matches.
 */
#include "qarno-core/src/http/api/routes.hpp"

#include "qarno-core/src/http/api/area.hpp"
#include "qarno-core/src/http/api/device.hpp"
#include "qarno-core/src/http/api/user.hpp"
#include "qarno-core/src/http/static_files.hpp"
#include "qarno-core/src/metrics/metrics.hpp"

namespace qarno::core::http::api {

namespace {

// Copies the metrics handler's status, its optional content type and its body into a plain
// response.
Response metrics(const RequestContext&) {
  auto m = qarno::core::metrics::metrics_handler();
  Response r = Response::empty(m.status);
  if (m.content_type) r.set_header("content-type", *m.content_type);
  r.body = std::move(m.body);
  return r;
}

}  // namespace

Router routes() {
  Router r;
  r.route(Method::Get, "/metrics", sync_handler(metrics));
  r.merge(area::routes());
  r.merge(device::routes());
  r.merge(user::routes());
  r.fallback(serve_dir("dist"));
  return r;
}

}  // namespace qarno::core::http::api
