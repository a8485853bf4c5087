/*
 * Gives each MCPError kind its JSON-RPC code and display text, compares errors, and turns the
 * shared JSON reader's failures into JsonError and then MCPError. Fixed-code kinds ignore
 * own_code_; only ServerError and CustomError take a code and data, through their factories. JSON
 * failures pass two steps: json_error_of or data_error classify them, then from_json_error picks
 * the MCPError kind.
 */
#include "package/wrenkit/wrenfold-core/src/error.hpp"

#include "qarno-common/src/json.hpp"

#include <fmt/format.h>

namespace wrenfold::core::error {
namespace {

// The two kinds whose code comes from the caller; equality compares own_code_ only for these, as
// the other kinds leave it at 0.
bool carries_own_code(MCPErrorKind kind) {
  return kind == MCPErrorKind::ServerError || kind == MCPErrorKind::CustomError;
}

}  // namespace

MCPError::MCPError(MCPErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

// Private, reached only from server_error and custom_error.
MCPError::MCPError(MCPErrorKind kind, std::int32_t code, std::string message, std::optional<Json> data)
    : kind_(kind), own_code_(code), message_(std::move(message)), data_(std::move(data)) {}

MCPError MCPError::server_error(std::int32_t code, std::string message, std::optional<Json> data) {
  return MCPError(MCPErrorKind::ServerError, code, std::move(message), std::move(data));
}

MCPError MCPError::custom_error(std::int32_t code, std::string message, std::optional<Json> data) {
  return MCPError(MCPErrorKind::CustomError, code, std::move(message), std::move(data));
}

// Fixed kinds return their constant; the own-code kinds return the code they were built with, e.g.
// server_error(-32002, ...) gives -32002.
std::int32_t MCPError::code() const {
  switch (kind_) {
    case MCPErrorKind::ParseError:
      return -32700;
    case MCPErrorKind::InvalidRequest:
      return -32600;
    case MCPErrorKind::MethodNotFound:
      return -32601;
    case MCPErrorKind::InvalidParams:
      return -32602;
    case MCPErrorKind::InternalError:
      return -32603;
    case MCPErrorKind::ServerError:
    case MCPErrorKind::CustomError:
      return own_code_;
    case MCPErrorKind::ToolExecutionError:
      return -32001;
    case MCPErrorKind::ResourceNotFound:
      return -32002;
    case MCPErrorKind::ResourceAccessError:
      return -32003;
    case MCPErrorKind::PromptNotFound:
      return -32004;
    case MCPErrorKind::PromptError:
      return -32005;
    case MCPErrorKind::TransportError:
      return -32006;
    case MCPErrorKind::SerializationError:
      return -32007;
    case MCPErrorKind::DeserializationError:
      return -32008;
    case MCPErrorKind::TimeoutError:
      return -32009;
  }
  // Only reached when kind_ holds no enumerator; falls back to the InternalError code.
  return -32603;
}

// Own-code kinds return early with the code embedded, e.g. custom_error(42, "bad") shows "Error
// (code 42): bad"; the rest join prefix and message below.
std::string MCPError::display() const {
  std::string_view prefix;
  switch (kind_) {
    case MCPErrorKind::ParseError:
      prefix = "Parse error: ";
      break;
    case MCPErrorKind::InvalidRequest:
      prefix = "Invalid request: ";
      break;
    case MCPErrorKind::MethodNotFound:
      prefix = "Method not found: ";
      break;
    case MCPErrorKind::InvalidParams:
      prefix = "Invalid params: ";
      break;
    case MCPErrorKind::InternalError:
      prefix = "Internal error: ";
      break;
    case MCPErrorKind::ServerError:
      return fmt::format("Server error (code {}): {}", own_code_, message_);
    case MCPErrorKind::ToolExecutionError:
      prefix = "Tool execution error: ";
      break;
    case MCPErrorKind::ResourceNotFound:
      prefix = "Resource not found: ";
      break;
    case MCPErrorKind::ResourceAccessError:
      prefix = "Resource access error: ";
      break;
    case MCPErrorKind::PromptNotFound:
      prefix = "Prompt not found: ";
      break;
    case MCPErrorKind::PromptError:
      prefix = "Prompt error: ";
      break;
    case MCPErrorKind::TransportError:
      prefix = "Transport error: ";
      break;
    case MCPErrorKind::SerializationError:
      prefix = "Serialization error: ";
      break;
    case MCPErrorKind::DeserializationError:
      prefix = "Deserialization error: ";
      break;
    case MCPErrorKind::TimeoutError:
      prefix = "Operation timed out: ";
      break;
    case MCPErrorKind::CustomError:
      return fmt::format("Error (code {}): {}", own_code_, message_);
  }
  std::string text;
  text.reserve(prefix.size() + message_.size());
  text.append(prefix).append(message_);
  return text;
}

// Data must be absent on both sides, or present on both and equal under json_equal.
bool operator==(const MCPError& a, const MCPError& b) {
  if (a.kind_ != b.kind_ || a.message_ != b.message_) return false;
  if (carries_own_code(a.kind_) && a.own_code_ != b.own_code_) return false;
  if (a.data_.has_value() != b.data_.has_value()) return false;
  return !a.data_ || qarno::common::json_equal(*a.data_, *b.data_);
}

JsonError json_error_of(const qarno::common::json_read::ParseError& error) {
  using qarno::common::json_read::ParseFault;
  switch (error.fault) {
    case ParseFault::EndOfInput:
    case ParseFault::Syntax: {
      const auto error_class = error.fault == ParseFault::EndOfInput ? JsonErrorClass::EndOfInput : JsonErrorClass::Syntax;
      if (error.line == 0) return JsonError{error_class, error.detail};
      return JsonError{error_class, fmt::format("{} at line {} column {}", error.detail, error.line, error.column)};
    }
    case ParseFault::RepeatedKey:
      // Reported as a syntax error that names the key rather than a position.
      return JsonError{JsonErrorClass::Syntax, fmt::format("duplicate key `{}`", error.key)};
    case ParseFault::TooDeep:
    // Depth and value-count limits leave the switch and become a syntax error carrying the
    // reader's detail as is.
    case ParseFault::TooManyValues:
      break;
  }
  return JsonError{JsonErrorClass::Syntax, error.detail};
}

JsonError data_error(std::string text) { return JsonError{JsonErrorClass::Data, std::move(text)}; }

// A truncated or unwritable text becomes SerializationError (-32007), while malformed or wrongly
// shaped JSON becomes ParseError (-32700).
MCPError from_json_error(JsonError error) {
  switch (error.error_class) {
    case JsonErrorClass::IO:
    case JsonErrorClass::EndOfInput:
      return MCPError::serialization_error(std::move(error.text));
    case JsonErrorClass::Syntax:
    case JsonErrorClass::Data:
      break;
  }
  return MCPError::parse_error(std::move(error.text));
}

}  // namespace wrenfold::core::error
