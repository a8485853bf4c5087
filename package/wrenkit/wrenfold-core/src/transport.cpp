/*
 * Helpers a transport uses to sort failures: whether an error is an orderly disconnect by the
 * peer, and the reply owed for text that is not JSON at all.
 */
#include "package/wrenkit/wrenfold-core/src/transport.hpp"

namespace wrenfold::core::transport {

bool is_orderly_disconnect(const MCPError& error) {
  return error.kind() == error::MCPErrorKind::TransportError &&
         error.message().find("EOF") != std::string::npos;
}

JsonRpcResponse parse_error_response(const JsonError& error) {
  return JsonRpcResponse::from_error(protocol::RequestId::null(), MCPError::parse_error(error.text));
}

// Only Syntax and EndOfInput count, so JSON of the wrong shape is dropped rather than answered.
bool is_unparsable_text(const JsonError& error) {
  return error.error_class == error::JsonErrorClass::Syntax ||
         error.error_class == error::JsonErrorClass::EndOfInput;
}

}  // namespace wrenfold::core::transport
