#include "qarno-core/src/http/api/routes.hpp"

#include "qarno-core/src/http/api/area.hpp"
#include "qarno-core/src/http/api/user.hpp"
#include "qarno-core/src/http/static_files.hpp"

namespace qarno::core::http::api {

Router routes() {
  Router r;
  r.merge(area::routes());
  r.merge(user::routes());
  r.fallback(serve_dir("dist"));
  return r;
}

}  // namespace qarno::core::http::api
