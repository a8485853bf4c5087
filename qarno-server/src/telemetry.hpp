#pragma once
// The start-up report to the makers' management server: one JSON POST to
// "<management_server_host>/api/v1/telemetry", best effort. Every failure is
// a warn line of target qarno_server::telemetry; the start goes on.

#include "qarno-common/src/utils/text.hpp"
#include "qarno-core/src/http/client/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace qarno::server::telemetry {

inline constexpr std::string_view kVersion = "0.1.0";

// The host trimmed of White_Space, every trailing "/" removed, then
// "/api/v1/telemetry".
std::string telemetry_url(std::string_view management_server_host);

// {"extra":{"event":"startup"},"instance_id":"<id>","version":"0.1.0"}:
// compact, keys in ascending order.
std::string telemetry_body(std::string_view instance_id);

using qarno::common::utils::first_chars;

// Sends the report for `instance_id` (already trimmed, not empty) to the
// configured management server, with a 15-second time-out for the whole
// request. Never fails its caller.
boost::asio::awaitable<void> report_startup_telemetry(std::string instance_id);

// The same against `management_server_host` with `options` (tests).
boost::asio::awaitable<void> report_startup_telemetry(std::string instance_id, std::string management_server_host,
                                                      qarno::core::http::client::ClientOptions options);

}  // namespace qarno::server::telemetry
