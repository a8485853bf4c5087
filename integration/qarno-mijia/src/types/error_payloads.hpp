#pragma once
// Errors of other layers that MIoTError wraps and that have no home of their
// own yet: the UTF-8 conversion error, the general error with a message, and
// the MQTT client's refusal of a request.

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace qarno::mijia::types::error {

// Bytes that are not UTF-8: where the valid prefix ends and, when known, how
// many bytes the bad sequence has (none: the input ends inside a sequence).
class Utf8Error {
 public:
  Utf8Error(std::size_t valid_up_to, std::optional<std::size_t> error_len)
      : valid_up_to_(valid_up_to), error_len_(error_len) {}

  // None when `bytes` is valid UTF-8 (no overlong forms, no surrogates, at
  // most U+10FFFF).
  static std::optional<Utf8Error> check(std::span<const unsigned char> bytes);

  std::size_t valid_up_to() const { return valid_up_to_; }
  std::optional<std::size_t> error_len() const { return error_len_; }

  // "invalid utf-8 sequence of 1 bytes from index 3", or
  // "incomplete utf-8 byte sequence from index 3".
  std::string to_string() const;
  std::string debug_string() const;

  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;

 private:
  std::size_t valid_up_to_;
  std::optional<std::size_t> error_len_;
};

// A general error carrying a message (what integration boundaries pass on).
class GeneralError {
 public:
  explicit GeneralError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  std::string to_string() const { return message_; }
  std::string debug_string() const;
  friend bool operator==(const GeneralError&, const GeneralError&) = default;

 private:
  std::string message_;
};

// The MQTT client's refusal of a request (client/mqtt/mqtt_client.hpp):
// a topic or filter it cannot send, a payload beyond the protocol's limit,
// or a request queue it can no longer take from (its event loop is gone, or
// the connection broke while the request waited for room).
class MqttError {
 public:
  enum class Kind { InvalidTopic, InvalidFilter, PayloadTooLarge, QueueClosed, ConnectionLost };

  MqttError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::string to_string() const { return message_; }
  // The kind and the message: InvalidTopic("...").
  std::string debug_string() const;
  friend bool operator==(const MqttError&, const MqttError&) = default;

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace qarno::mijia::types::error
