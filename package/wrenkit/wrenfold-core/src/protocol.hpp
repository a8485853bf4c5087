#pragma once
// JSON-RPC 2.0 messages: the records the MCP framework reads and writes, the
// message reader (one JSON text to one message) and the message writer.
// Batches are not supported.

#include "package/wrenkit/wrenfold-core/src/error.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace wrenfold::core::protocol {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using error::JsonError;
using error::MCPError;

// A request identifier: a string, a signed 64-bit number or null.
struct RequestId {
  std::variant<std::string, std::int64_t, std::nullptr_t> value = nullptr;

  static RequestId string(std::string s) { return RequestId{std::move(s)}; }
  static RequestId number(std::int64_t n) { return RequestId{n}; }
  static RequestId null() { return RequestId{nullptr}; }

  bool is_string() const { return std::holds_alternative<std::string>(value); }
  bool is_number() const { return std::holds_alternative<std::int64_t>(value); }
  bool is_null() const { return std::holds_alternative<std::nullptr_t>(value); }

  friend bool operator==(const RequestId&, const RequestId&) = default;
};

// Text form for log lines: "1", "\"abc\"", "null".
std::string to_string(const RequestId& id);

struct JsonRpcRequest {
  std::string jsonrpc;
  RequestId id;
  std::string method;
  std::optional<Json> params;

  friend bool operator==(const JsonRpcRequest&, const JsonRpcRequest&);
};

struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<Json> data;

  // code, the complete display text of the error, and data for the two kinds
  // that carry some (ServerError, CustomError).
  static JsonRpcError from(MCPError error);

  friend bool operator==(const JsonRpcError&, const JsonRpcError&);
};

// A response may carry a result, an error, both or neither; nothing
// enforces exactly one.
struct JsonRpcResponse {
  std::string jsonrpc;
  RequestId id;
  std::optional<Json> result;
  std::optional<JsonRpcError> error;

  // jsonrpc "2.0", the result present (a JSON null result included).
  static JsonRpcResponse success(RequestId id, Json result);
  // jsonrpc "2.0", no result, the error converted with JsonRpcError::from.
  static JsonRpcResponse from_error(RequestId id, MCPError error);

  friend bool operator==(const JsonRpcResponse&, const JsonRpcResponse&);
};

struct JsonRpcNotification {
  std::string jsonrpc;
  std::string method;
  std::optional<Json> params;

  // jsonrpc "2.0", the params present.
  static JsonRpcNotification with_params(std::string method, Json params);

  friend bool operator==(const JsonRpcNotification&, const JsonRpcNotification&);
};

// Exactly one of the three; written as the record it holds, read by which
// record shape the text fits.
using JsonRpcMessage = std::variant<JsonRpcRequest, JsonRpcResponse, JsonRpcNotification>;

// Envelope values with the members in their fixed order (optional members
// left out when absent); params, result and data keep ascending key order.
OrderedJson to_ordered_json(const JsonRpcRequest& request);
OrderedJson to_ordered_json(const JsonRpcResponse& response);
OrderedJson to_ordered_json(const JsonRpcNotification& notification);
OrderedJson to_ordered_json(const JsonRpcError& error);
OrderedJson to_ordered_json(const JsonRpcMessage& message);

// Compact JSON text of a record. Strings keep their UTF-8 bytes; only '"',
// '\\' and control characters are escaped. Cannot fail (invalid UTF-8 that a
// tool put into a string is replaced by U+FFFD).
std::string write_message(const JsonRpcMessage& message);
std::string write_message(const JsonRpcRequest& request);
std::string write_message(const JsonRpcResponse& response);
std::string write_message(const JsonRpcNotification& notification);

// Reads one JSON text as a message: a request if it reads as one, else a
// notification, else a response. A text that is not JSON fails with the
// parser's text (class Syntax or EndOfInput); JSON of no message shape fails
// with "data did not match any variant of untagged enum JsonRpcMessage"
// (class Data).
tl::expected<JsonRpcMessage, JsonError> read_message(std::string_view text);

// The record readers behind read_message, for a JSON value. Their errors are
// data errors with texts such as "missing field `method`".
tl::expected<JsonRpcRequest, JsonError> read_request(const Json& value);
tl::expected<JsonRpcNotification, JsonError> read_notification(const Json& value);
tl::expected<JsonRpcResponse, JsonError> read_response(const Json& value);
tl::expected<JsonRpcError, JsonError> read_error(const Json& value);

}  // namespace wrenfold::core::protocol
