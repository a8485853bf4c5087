#pragma once
// Previewing the accessory model a core device would get.

#include "integration/qarno-hap/src/api/context.hpp"
#include "integration/qarno-hap/src/api/request.hpp"
#include "integration/qarno-hap/src/error.hpp"

#include <tl/expected.hpp>

#include <string>

namespace qarno::hap::api::bridge {

// The model of the device as multi-line TOML text (the route answers it as
// "text/plain; charset=utf-8"). Writes nothing. `ctx` is null until the
// integration has started.
tl::expected<std::string, HapError> try_convert(const AccessoryApiContext* ctx, const request::TryConvertQuery& query);

}  // namespace qarno::hap::api::bridge
