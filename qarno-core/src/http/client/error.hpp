#pragma once
// The HTTP client's error (qarno-core/src/http/client/client.hpp), on its own
// so that error types that wrap it need not include the client.

#include <string>
#include <utility>

namespace qarno::core::http::client {

class HttpError {
 public:
  enum class Kind { Build, InvalidUrl, InvalidHeader, Resolve, Connect, Tls, Timeout, Io, BodyTooLarge };
  HttpError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // Display text, e.g. "timed out after 15000 ms" or
  // "connect 127.0.0.1:8443: Connection refused".
  std::string to_string() const { return message_; }

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace qarno::core::http::client
