#pragma once
// MCPError, the one error type of the MCP server framework, and JsonError,
// the failure of a JSON reader or writer before it becomes an MCPError.

#include "qarno-common/src/json_read.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wrenfold::core::error {

using Json = nlohmann::json;

// Kinds in their fixed order; the order is part of the contract (tools and
// peers match on kinds, the wire on the codes below).
enum class MCPErrorKind : std::uint8_t {
  ParseError,            // -32700
  InvalidRequest,        // -32600
  MethodNotFound,        // -32601
  InvalidParams,         // -32602
  InternalError,         // -32603
  ServerError,           // own code, optional data
  ToolExecutionError,    // -32001
  ResourceNotFound,      // -32002
  ResourceAccessError,   // -32003
  PromptNotFound,        // -32004
  PromptError,           // -32005
  TransportError,        // -32006
  SerializationError,    // -32007
  DeserializationError,  // -32008
  TimeoutError,          // -32009
  CustomError,           // own code, optional data
};

class MCPError {
 public:
  // Every kind but ServerError and CustomError carries only a message.
  MCPError(MCPErrorKind kind, std::string message);

  static MCPError parse_error(std::string message) { return {MCPErrorKind::ParseError, std::move(message)}; }
  static MCPError invalid_request(std::string message) {
    return {MCPErrorKind::InvalidRequest, std::move(message)};
  }
  static MCPError method_not_found(std::string message) {
    return {MCPErrorKind::MethodNotFound, std::move(message)};
  }
  static MCPError invalid_params(std::string message) {
    return {MCPErrorKind::InvalidParams, std::move(message)};
  }
  static MCPError internal_error(std::string message) {
    return {MCPErrorKind::InternalError, std::move(message)};
  }
  static MCPError tool_execution_error(std::string message) {
    return {MCPErrorKind::ToolExecutionError, std::move(message)};
  }
  static MCPError resource_not_found(std::string message) {
    return {MCPErrorKind::ResourceNotFound, std::move(message)};
  }
  static MCPError resource_access_error(std::string message) {
    return {MCPErrorKind::ResourceAccessError, std::move(message)};
  }
  static MCPError prompt_not_found(std::string message) {
    return {MCPErrorKind::PromptNotFound, std::move(message)};
  }
  static MCPError prompt_error(std::string message) {
    return {MCPErrorKind::PromptError, std::move(message)};
  }
  static MCPError transport_error(std::string message) {
    return {MCPErrorKind::TransportError, std::move(message)};
  }
  static MCPError serialization_error(std::string message) {
    return {MCPErrorKind::SerializationError, std::move(message)};
  }
  static MCPError deserialization_error(std::string message) {
    return {MCPErrorKind::DeserializationError, std::move(message)};
  }
  static MCPError timeout_error(std::string message) {
    return {MCPErrorKind::TimeoutError, std::move(message)};
  }
  static MCPError server_error(std::int32_t code, std::string message,
                               std::optional<Json> data = std::nullopt);
  static MCPError custom_error(std::int32_t code, std::string message,
                               std::optional<Json> data = std::nullopt);

  MCPErrorKind kind() const { return kind_; }
  // The error's own text, without the kind's prefix.
  const std::string& message() const { return message_; }
  // The JSON-RPC code sent for this error.
  std::int32_t code() const;
  // Data of ServerError and CustomError; always empty for the other kinds.
  const std::optional<Json>& data() const { return data_; }

  // Display text: the kind's fixed prefix followed by the message, e.g.
  // "Method not found: Method 'x' not found" or
  // "Server error (code -32002): Server not initialized".
  std::string display() const;

  friend bool operator==(const MCPError&, const MCPError&);

 private:
  MCPError(MCPErrorKind kind, std::int32_t code, std::string message, std::optional<Json> data);

  MCPErrorKind kind_;
  std::int32_t own_code_ = 0;  // ServerError and CustomError only
  std::string message_;
  std::optional<Json> data_;
};

template <typename T>
using Result = tl::expected<T, MCPError>;

// The class a JSON reader or writer gives its failures. IO: the underlying
// reader or writer failed; EndOfInput: the text ended inside a value;
// Syntax: malformed text; Data: well-formed JSON of the wrong shape.
enum class JsonErrorClass : std::uint8_t { IO, EndOfInput, Syntax, Data };

struct JsonError {
  JsonErrorClass error_class;
  // The full text; errors found while reading a text end in
  // " at line L column C".
  std::string text;

  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// IO and end-of-input failures become SerializationError, syntax and data
// failures ParseError; the message is the JSON error's text.
MCPError from_json_error(JsonError error);

// A text the shared JSON reader refused: the class, and the text in the
// framework's wording ("... at line L column C", "duplicate key `a`").
JsonError json_error_of(const qarno::common::json_read::ParseError& error);

// A well-formed value of the wrong shape (class Data) with the given text.
JsonError data_error(std::string text);

// A record the shared reader read, or its refusal as a data error with the
// reader's text (without the path: the framework's texts name no path).
template <typename T>
tl::expected<T, JsonError> data_result(qarno::common::json_read::Decoded<T> read) {
  if (!read) return tl::unexpected(data_error(read.error().detail()));
  return std::move(*read);
}

}  // namespace wrenfold::core::error
