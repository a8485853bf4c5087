/*
 * Maps each HttpStatusCode to three forms: the full status line text, the enumerator's name, and
 * the bare number. Each function is a switch over the six enumerators. A value outside them falls
 * through to the Ok form of that function.
 */
#include "integration/qarno-hap/src/types/http_status.hpp"

namespace qarno::hap::types::http_status {

std::string_view to_string(HttpStatusCode status) {
  switch (status) {
    case HttpStatusCode::Ok: return "200 OK";
    case HttpStatusCode::NoContent: return "204 No Content";
    case HttpStatusCode::MultiStatus: return "207 Multi-Status";
    case HttpStatusCode::BadRequest: return "400 Bad Request";
    case HttpStatusCode::NotFound: return "404 Not Found";
    case HttpStatusCode::ConnectionAuthorizationRequired: return "470 Connection Authorization Required";
  }
  // Reached only for a value that matches no case, such as a cast integer. It answers as Ok rather
  // than failing.
  return "200 OK";
}

std::string_view debug_name(HttpStatusCode status) {
  switch (status) {
    case HttpStatusCode::Ok: return "Ok";
    case HttpStatusCode::NoContent: return "NoContent";
    case HttpStatusCode::MultiStatus: return "MultiStatus";
    case HttpStatusCode::BadRequest: return "BadRequest";
    case HttpStatusCode::NotFound: return "NotFound";
    case HttpStatusCode::ConnectionAuthorizationRequired: return "ConnectionAuthorizationRequired";
  }
  return "Ok";
}

// For example, ConnectionAuthorizationRequired gives 470, which agrees with the digits that lead
// its to_string text.
int numeric_code(HttpStatusCode status) {
  switch (status) {
    case HttpStatusCode::Ok: return 200;
    case HttpStatusCode::NoContent: return 204;
    case HttpStatusCode::MultiStatus: return 207;
    case HttpStatusCode::BadRequest: return 400;
    case HttpStatusCode::NotFound: return 404;
    case HttpStatusCode::ConnectionAuthorizationRequired: return 470;
  }
  return 200;
}

}  // namespace qarno::hap::types::http_status
