#pragma once
// The one error type of the HomeKit side: the HAP server, pairing, the
// accessory database, the bridge store, the mapper and the HomeKit management
// API all fail with a `HapError`. Kinds, display texts and debug forms are
// fixed; errors of other layers are carried as their own display and debug
// texts (`WrappedError`) so that this header stays free of those layers.

#include "integration/qarno-hap/src/types/characteristic.hpp"
#include "integration/qarno-hap/src/types/http_status.hpp"
#include "qarno-core/src/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace qarno::repository::errors {
class RepositoryError;
}  // namespace qarno::repository::errors

namespace qarno::hap {

using types::http_status::HttpStatusCode;

// The texts of an error of another layer, kept when a `HapError` wraps it.
struct WrappedError {
  std::string display;  // the wrapped error's own display text
  std::string debug;    // its debug form (defaults to the display text)

  static WrappedError of(std::string display) {
    WrappedError w{std::move(display), {}};
    w.debug = w.display;
    return w;
  }
  friend bool operator==(const WrappedError&, const WrappedError&) = default;
};

// A general error: an outermost message and the chain of its causes
// (outermost first).
struct GeneralError {
  std::string message;
  std::vector<std::string> causes;

  // The message followed by its causes, one per line.
  std::string debug_string() const;
  friend bool operator==(const GeneralError&, const GeneralError&) = default;
};

class HapError {
 public:
  enum class Kind : std::uint8_t {
    PinTooEasy,
    InvalidPin,
    InvalidPairingPermission,
    ValueBelowMinValue,
    ValueAboveMaxValue,
    AccessoryNotFound,
    DuplicateAccessory,
    InvalidValue,
    InvalidHapTypeString,
    ValueOnRead,
    ValueOnUpdate,
    Storage,
    PairingNotFound,
    Io,
    Json,
    HttpStatus,
    HttpUrl,
    TaskJoin,
    Aead,
    HkdfInvalidLength,
    Utf8,
    ParseEui48,
    ParseInt,
    MpscSend,
    MdnsExit,
    Unknown,
    MsgErr,
    SendError,
    DatabaseError,
    ConfigError,
    NoDevice,
    CoreError,
    TomlParseError,
    ParseError,
    AttributeNotFound,
    AnyhowError,
    EnumParseError,
    NotInit,
    DeviceNotFound,
    MissMustAttr,
  };

  // Kinds without a payload.
  static HapError pin_too_easy() { return HapError(Kind::PinTooEasy); }
  static HapError invalid_pin() { return HapError(Kind::InvalidPin); }
  static HapError value_below_min_value() { return HapError(Kind::ValueBelowMinValue); }
  static HapError value_above_max_value() { return HapError(Kind::ValueAboveMaxValue); }
  static HapError accessory_not_found() { return HapError(Kind::AccessoryNotFound); }
  static HapError duplicate_accessory() { return HapError(Kind::DuplicateAccessory); }
  static HapError storage() { return HapError(Kind::Storage); }
  static HapError pairing_not_found() { return HapError(Kind::PairingNotFound); }
  static HapError aead() { return HapError(Kind::Aead); }
  static HapError hkdf_invalid_length() { return HapError(Kind::HkdfInvalidLength); }
  static HapError mpsc_send() { return HapError(Kind::MpscSend); }
  static HapError mdns_exit() { return HapError(Kind::MdnsExit); }
  static HapError send_error() { return HapError(Kind::SendError); }
  static HapError config_error() { return HapError(Kind::ConfigError); }
  static HapError no_device() { return HapError(Kind::NoDevice); }
  static HapError attribute_not_found() { return HapError(Kind::AttributeNotFound); }
  static HapError enum_parse_error() { return HapError(Kind::EnumParseError); }
  static HapError not_init() { return HapError(Kind::NotInit); }
  static HapError device_not_found() { return HapError(Kind::DeviceNotFound); }

  // Kinds with a payload.
  static HapError invalid_pairing_permission(std::uint8_t byte);
  static HapError invalid_value(types::Format format);
  static HapError invalid_hap_type_string(std::string text);
  static HapError value_on_read(WrappedError e);
  static HapError value_on_update(WrappedError e);
  static HapError io(std::error_code ec);
  static HapError json(WrappedError e);
  static HapError http_status(HttpStatusCode status);
  static HapError http_url(WrappedError e);
  static HapError task_join(WrappedError e);
  static HapError utf8(WrappedError e);
  static HapError parse_eui48(WrappedError e);
  static HapError parse_int(WrappedError e);
  static HapError unknown(WrappedError e);
  static HapError msg(std::string text);
  // Keeps the store error's display text and debug form.
  static HapError database(const qarno::repository::errors::RepositoryError& e);
  static HapError core(qarno::core::CoreError e);
  static HapError toml_parse(WrappedError e);
  // `type_name` is the name of the type whose text form failed to parse.
  static HapError parse_error(std::string type_name);
  static HapError anyhow(GeneralError e);
  // A general error with only a message.
  static HapError anyhow(std::string message) { return anyhow(GeneralError{std::move(message), {}}); }
  static HapError miss_must_attr(std::string text);

  Kind kind() const { return kind_; }

  // The fixed display text of the kind with its payload.
  std::string to_string() const;
  // The kind's name, followed by the payload's debug form in parentheses.
  std::string debug_string() const;
  // The display text of the underlying cause, for the kinds that report one.
  std::optional<std::string> cause() const;

  // The message of the management API's failure envelope for this error,
  // after logging the error at error level: the general error's own text for
  // `AnyhowError`, the fixed "服务器异常" for every other kind (which is then
  // visible only in the log).
  std::string into_api_message() const;

  friend bool operator==(const HapError&, const HapError&) = default;

 private:
  explicit HapError(Kind kind) : kind_(kind) {}
  template <class P>
  HapError(Kind kind, P payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::variant<std::monostate, std::uint8_t, std::string, WrappedError, std::error_code, HttpStatusCode, types::Format,
               qarno::core::CoreError, GeneralError>
      payload_;
};

// The display text of `Json`: the JSON layer's name, a blank, then this.
inline constexpr const char* kJsonLayerName = "Nlohmann";

}  // namespace qarno::hap
