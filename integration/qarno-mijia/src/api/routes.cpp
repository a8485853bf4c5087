#include "integration/qarno-mijia/src/api/routes.hpp"

namespace qarno::mijia::api {

qarno::core::http::RouteFactory register_mijia_routes() { return nullptr; }

}  // namespace qarno::mijia::api
