#pragma once
// The account stub: the system keeps no user accounts, so signing in and
// asking who is signed in always succeed. Nothing is read, stored or handed
// out (no token, no cookie); the management API has no authentication.

#include "qarno-core/src/http/router.hpp"

namespace qarno::core::http::api::user {

// POST "/api/login/account" (body {"username": text, "password": text}, both
// required, values discarded) and GET "/api/currentUser".
Router routes();

}  // namespace qarno::core::http::api::user
