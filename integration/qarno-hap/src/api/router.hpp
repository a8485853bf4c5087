#pragma once
// The /api/hap router of the HomeKit management API. Its handlers reach the
// integration only through the cell the integration publishes itself to
// (HAP_INTEGRATION in the process), so a request before the integration has
// started answers `NotInit`.

#include "integration/qarno-hap/src/api/context.hpp"
#include "integration/qarno-hap/src/types/error.hpp"
#include "qarno-core/src/http/output.hpp"
#include "qarno-core/src/http/router.hpp"

#include <tl/expected.hpp>

namespace qarno::hap::api {

// A new router with every /api/hap route, in the order of the route table.
core::http::Router hap_router(ContextSource context);

// The answer of a route: its envelope, or for a `HapError` the failure
// envelope with the error's API message (the general error's own text,
// "服务器异常" for any other kind, which is logged).
template <class T>
core::http::Response hap_response(const tl::expected<core::http::output::ApiResp<T>, HapError>& result) {
  if (result) return core::http::output::into_response(*result);
  return core::http::output::into_response(core::http::output::with_err(result.error().into_api_message()));
}

}  // namespace qarno::hap::api
