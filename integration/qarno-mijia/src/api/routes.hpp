#pragma once
// The factory of the routes under /api/mijia, handed to the server by the
// integration's `register_routes`.

#include "qarno-core/src/http/router.hpp"

namespace qarno::mijia::api {

// Null while the Mi Home management routes are not built.
qarno::core::http::RouteFactory register_mijia_routes();

}  // namespace qarno::mijia::api
