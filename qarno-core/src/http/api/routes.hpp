#pragma once
// The core route table of the management API, with the static front end
// ("dist" in the working directory) for every path no route matches.

#include "qarno-core/src/http/router.hpp"

namespace qarno::core::http::api {

Router routes();

}  // namespace qarno::core::http::api
