#pragma once
// The status lines the HAP server answers with. Kept apart from the message
// types so that the error type can name and print a status.

#include <cstdint>
#include <string_view>

namespace qarno::hap::types::http_status {

// 470 answers every request but pair-setup and pair-verify on a connection
// that has not completed pair-verify.
enum class HttpStatusCode : std::uint8_t {
  Ok,
  NoContent,
  MultiStatus,
  BadRequest,
  NotFound,
  ConnectionAuthorizationRequired,
};

// "200 OK", "204 No Content", "207 Multi-Status", "400 Bad Request",
// "404 Not Found", "470 Connection Authorization Required".
std::string_view to_string(HttpStatusCode status);
std::string_view debug_name(HttpStatusCode status);
int numeric_code(HttpStatusCode status);

}  // namespace qarno::hap::types::http_status
