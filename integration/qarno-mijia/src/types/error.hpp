#pragma once
// MIoTError: the one error type of the Mi Home side (cloud client,
// onboarding and import, transport, integration runtime, management API).
// A closed set of kinds, each with a fixed display text; kinds that wrap
// another component's error hold that value unchanged.

#include "qarno-core/src/error.hpp"
#include "qarno-core/src/http/client/error.hpp"
#include "integration/qarno-mijia/src/types/error_payloads.hpp"
#include "qarno-common/src/json_read.hpp"
#include "qarno-repository/src/errors.hpp"

#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace qarno::mijia::types::error {

using DecodeError = qarno::common::json_read::DecodeError;
using RepositoryError = qarno::repository::errors::RepositoryError;
using CoreError = core::CoreError;
using HttpError = core::http::client::HttpError;

// The HTTP answer of a failed management API call: status 200 and the
// envelope {"code":-1,"data":null,"total":null,"msg":...} as JSON text.
struct ErrorResponse {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  // The envelope's message.
  std::string msg;
};

class MIoTError {
 public:
  // In declaration order; the numbers are part of the contract.
  enum class Kind {
    StorageError = 0,
    IoError = 1,
    CaError = 2,
    CertError = 3,
    IntDidFormatError = 4,
    KeyGenError = 5,
    Utf8Error = 6,
    HttpError = 7,
    HttpClientError = 8,
    CacheExpired = 9,
    JsonParseError = 10,
    DecodeError = 11,
    RepositoryError = 12,
    TokenNotInit = 13,
    MqttError = 14,
    MqttNotConnected = 15,
    MqttTimeout = 16,
    LanRpcTimeout = 17,
    GeneralError = 18,
    InvalidToken = 19,
    DeviceNotFound = 20,
    DeviceNotInit = 21,
    UnknownServiceType = 22,
    UnknownAttributeType = 23,
    UnknownDeviceType = 24,
    NotInit = 25,
    ApiError = 26,
    CryptoError = 27,
    NotInitError = 28,
    CoreError = 29,
  };
  static constexpr int kKindCount = 30;

  // Kinds without a payload.
  static MIoTError ca_error() { return MIoTError(Kind::CaError); }
  static MIoTError cert_error() { return MIoTError(Kind::CertError); }
  static MIoTError int_did_format_error() { return MIoTError(Kind::IntDidFormatError); }
  static MIoTError key_gen_error() { return MIoTError(Kind::KeyGenError); }
  static MIoTError cache_expired() { return MIoTError(Kind::CacheExpired); }
  static MIoTError token_not_init() { return MIoTError(Kind::TokenNotInit); }
  static MIoTError mqtt_not_connected() { return MIoTError(Kind::MqttNotConnected); }
  static MIoTError mqtt_timeout() { return MIoTError(Kind::MqttTimeout); }
  static MIoTError lan_rpc_timeout() { return MIoTError(Kind::LanRpcTimeout); }
  static MIoTError invalid_token() { return MIoTError(Kind::InvalidToken); }
  static MIoTError device_not_found() { return MIoTError(Kind::DeviceNotFound); }
  static MIoTError device_not_init() { return MIoTError(Kind::DeviceNotInit); }
  static MIoTError not_init() { return MIoTError(Kind::NotInit); }
  static MIoTError not_init_error() { return MIoTError(Kind::NotInitError); }

  // Kinds with a text.
  static MIoTError storage_error(std::string text) { return MIoTError(Kind::StorageError, std::move(text)); }
  static MIoTError http_client_error(std::string text) { return MIoTError(Kind::HttpClientError, std::move(text)); }
  static MIoTError json_parse_error(std::string text) { return MIoTError(Kind::JsonParseError, std::move(text)); }
  static MIoTError unknown_service_type(std::string text) { return MIoTError(Kind::UnknownServiceType, std::move(text)); }
  static MIoTError unknown_attribute_type(std::string text) {
    return MIoTError(Kind::UnknownAttributeType, std::move(text));
  }
  static MIoTError unknown_device_type(std::string text) { return MIoTError(Kind::UnknownDeviceType, std::move(text)); }
  static MIoTError api_error(std::string message) { return MIoTError(Kind::ApiError, std::move(message)); }
  static MIoTError crypto_error(std::string text) { return MIoTError(Kind::CryptoError, std::move(text)); }
  static MIoTError general(std::string message) { return MIoTError(GeneralError(std::move(message))); }

  // Kinds that wrap another component's error, made from it unchanged.
  MIoTError(std::error_code e) : kind_(Kind::IoError), payload_(e) {}                       // NOLINT
  MIoTError(Utf8Error e) : kind_(Kind::Utf8Error), payload_(std::move(e)) {}                // NOLINT
  MIoTError(HttpError e) : kind_(Kind::HttpError), payload_(std::move(e)) {}                // NOLINT
  MIoTError(DecodeError e) : kind_(Kind::DecodeError), payload_(std::move(e)) {}            // NOLINT
  MIoTError(RepositoryError e) : kind_(Kind::RepositoryError), payload_(std::move(e)) {}    // NOLINT
  MIoTError(MqttError e) : kind_(Kind::MqttError), payload_(std::move(e)) {}                // NOLINT
  MIoTError(GeneralError e) : kind_(Kind::GeneralError), payload_(std::move(e)) {}          // NOLINT
  MIoTError(CoreError e) : kind_(Kind::CoreError), payload_(std::move(e)) {}                // NOLINT

  Kind kind() const { return kind_; }
  // The kind's name as written in debug forms ("HttpClientError").
  static std::string_view kind_name(Kind kind);

  // The text payload of the text kinds; empty otherwise.
  const std::string& text() const;
  template <class T>
  const T* get() const {
    return std::get_if<T>(&payload_);
  }

  // The fixed display text of the kind (e.g. "Token not init",
  // "HttpClientError <text>").
  std::string to_string() const;
  // The kind's name, and a payload's debug form in parentheses.
  std::string debug_string() const;

  // The wrapped cause: `IoError`, `Utf8Error`, `HttpError`, `DecodeError`,
  // `RepositoryError`, `MqttError`, `CoreError` give their wrapped error,
  // `GeneralError` the one inside it; every other kind none.
  using Source = std::variant<const std::error_code*, const Utf8Error*, const HttpError*, const DecodeError*,
                              const RepositoryError*, const MqttError*, const GeneralError*, const CoreError*>;
  std::optional<Source> source() const;

  // The envelope message a failed management API call answers with.
  std::string response_message() const;
  // Logs the kind's line (target "qarno_mijia::error", level error; some
  // kinds log nothing) and builds the HTTP answer: status 200, code -1.
  ErrorResponse into_response() &&;


 private:
  explicit MIoTError(Kind kind) : kind_(kind) {}
  MIoTError(Kind kind, std::string text) : kind_(kind), payload_(std::move(text)) {}

  Kind kind_;
  std::variant<std::monostate, std::string, std::error_code, Utf8Error, HttpError, DecodeError, RepositoryError,
               MqttError, GeneralError, CoreError>
      payload_;
};

// The envelope {"code":-1,"data":null,"total":null,"msg":<msg>} as compact
// JSON text, keys in this order.
std::string error_envelope_json(std::string_view msg);

}  // namespace qarno::mijia::types::error

namespace qarno::mijia {
using mijia::types::error::MIoTError;
}  // namespace qarno::mijia
