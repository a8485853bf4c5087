/*
 * Gives HapError its factories, display text, debug text, cause and API message. Each factory
 * pairs a Kind with one payload alternative, and to_string, debug_string and cause read that
 * payload with std::get chosen by the kind, so a kind must only carry the payload its factory
 * gives it, or std::get throws bad_variant_access. into_api_message logs the full debug text and
 * hands the caller only a short message.
 */
#include "integration/qarno-hap/src/types/error.hpp"

#include "qarno-common/src/log.hpp"
#include "qarno-common/src/utils/text.hpp"
#include "qarno-repository/src/errors.hpp"

#include <fmt/format.h>

namespace qarno::hap {
namespace {

constexpr std::string_view kLogTarget = "qarno_hap::error";

// Names as they appear in debug text; a value outside the enumeration falls through to "HapError".
const char* kind_name(HapError::Kind kind) {
  using K = HapError::Kind;
  switch (kind) {
    case K::PinTooEasy: return "PinTooEasy";
    case K::InvalidPin: return "InvalidPin";
    case K::InvalidPairingPermission: return "InvalidPairingPermission";
    case K::ValueBelowMinValue: return "ValueBelowMinValue";
    case K::ValueAboveMaxValue: return "ValueAboveMaxValue";
    case K::AccessoryNotFound: return "AccessoryNotFound";
    case K::DuplicateAccessory: return "DuplicateAccessory";
    case K::InvalidValue: return "InvalidValue";
    case K::InvalidHapTypeString: return "InvalidHapTypeString";
    case K::ValueOnRead: return "ValueOnRead";
    case K::ValueOnUpdate: return "ValueOnUpdate";
    case K::Storage: return "Storage";
    case K::PairingNotFound: return "PairingNotFound";
    case K::Io: return "Io";
    case K::Json: return "Json";
    case K::HttpStatus: return "HttpStatus";
    case K::HttpUrl: return "HttpUrl";
    case K::TaskJoin: return "TaskJoin";
    case K::Aead: return "Aead";
    case K::HkdfInvalidLength: return "HkdfInvalidLength";
    case K::Utf8: return "Utf8";
    case K::ParseEui48: return "ParseEui48";
    case K::ParseInt: return "ParseInt";
    case K::MpscSend: return "MpscSend";
    case K::MdnsExit: return "MdnsExit";
    case K::Unknown: return "Unknown";
    case K::MsgErr: return "MsgErr";
    case K::SendError: return "SendError";
    case K::DatabaseError: return "DatabaseError";
    case K::ConfigError: return "ConfigError";
    case K::NoDevice: return "NoDevice";
    case K::CoreError: return "CoreError";
    case K::TomlParseError: return "TomlParseError";
    case K::ParseError: return "ParseError";
    case K::AttributeNotFound: return "AttributeNotFound";
    case K::AnyhowError: return "AnyhowError";
    case K::EnumParseError: return "EnumParseError";
    case K::NotInit: return "NotInit";
    case K::DeviceNotFound: return "DeviceNotFound";
    case K::MissMustAttr: return "MissMustAttr";
  }
  return "HapError";
}

constexpr const char* kSendOnClosed = "sending on a closed channel";

}  // namespace

// Example: message "load" with causes "a" and "b" gives "load\n\nCaused by:\n    0: a\n    1: b";
// with no causes the message stands alone.
std::string GeneralError::debug_string() const {
  std::string out = message;
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    for (std::size_t i = 0; i < causes.size(); ++i) {
      out += fmt::format("\n    {}: {}", i, causes[i]);
    }
  }
  return out;
}

// Each factory fixes the payload type its kind's readers expect: a byte here, then a Format, a
// string, a WrappedError or an error_code.
HapError HapError::invalid_pairing_permission(std::uint8_t byte) { return {Kind::InvalidPairingPermission, byte}; }
HapError HapError::invalid_value(types::Format format) { return {Kind::InvalidValue, format}; }
HapError HapError::invalid_hap_type_string(std::string text) { return {Kind::InvalidHapTypeString, std::move(text)}; }
HapError HapError::value_on_read(WrappedError e) { return {Kind::ValueOnRead, std::move(e)}; }
HapError HapError::value_on_update(WrappedError e) { return {Kind::ValueOnUpdate, std::move(e)}; }
HapError HapError::io(std::error_code ec) { return {Kind::Io, ec}; }
HapError HapError::json(WrappedError e) { return {Kind::Json, std::move(e)}; }
HapError HapError::http_status(HttpStatusCode status) { return {Kind::HttpStatus, status}; }
HapError HapError::http_url(WrappedError e) { return {Kind::HttpUrl, std::move(e)}; }
HapError HapError::task_join(WrappedError e) { return {Kind::TaskJoin, std::move(e)}; }
HapError HapError::utf8(WrappedError e) { return {Kind::Utf8, std::move(e)}; }
HapError HapError::parse_eui48(WrappedError e) { return {Kind::ParseEui48, std::move(e)}; }
HapError HapError::parse_int(WrappedError e) { return {Kind::ParseInt, std::move(e)}; }
HapError HapError::unknown(WrappedError e) { return {Kind::Unknown, std::move(e)}; }
HapError HapError::msg(std::string text) { return {Kind::MsgErr, std::move(text)}; }
// Keeps both the display and the debug text of the repository error, so debug_string can show the
// fuller form.
HapError HapError::database(const qarno::repository::errors::RepositoryError& e) {
  return {Kind::DatabaseError, WrappedError{e.to_string(), e.debug_string()}};
}
HapError HapError::core(qarno::core::CoreError e) { return {Kind::CoreError, std::move(e)}; }
HapError HapError::toml_parse(WrappedError e) { return {Kind::TomlParseError, std::move(e)}; }
HapError HapError::parse_error(std::string type_name) { return {Kind::ParseError, std::move(type_name)}; }
HapError HapError::anyhow(GeneralError e) { return {Kind::AnyhowError, std::move(e)}; }
HapError HapError::miss_must_attr(std::string text) { return {Kind::MissMustAttr, std::move(text)}; }

std::string HapError::to_string() const {
  // The lambdas defer std::get until the chosen case needs it; calling them for a kind whose
  // payload is not of that type would throw.
  auto text = [&] { return std::get<std::string>(payload_); };
  auto wrapped = [&] { return std::get<WrappedError>(payload_).display; };
  switch (kind_) {
    case Kind::PinTooEasy: return "The PIN is too easy. The following PINs are not allowed: []";
    case Kind::InvalidPin: return "The PIN contains invalid digits. You may only use numbers from 0 to 9.";
    case Kind::InvalidPairingPermission:
      // The byte is printed as a number: 2 reads "Byte: 2."
      return fmt::format(
          "Invalid pairing permission Byte: {}. Only `Permissions::User = 0x00` and `Permissions::Admin = 0x01` are "
          "allowed.",
          std::get<std::uint8_t>(payload_));
    case Kind::ValueBelowMinValue: return "The value is below the `min_value` of the characteristic.";
    case Kind::ValueAboveMaxValue: return "The value is above the `max_value` of the characteristic.";
    case Kind::AccessoryNotFound: return "The selected accessory is not present on the server.";
    case Kind::DuplicateAccessory: return "The provided accessory was already added to the server.";
    case Kind::InvalidValue:
      // Uses the debug name, so Format::UInt8 reads "UInt8" rather than its HAP text "uint8".
      return "The provided value has an invalid data type for the characteristic. The characteristic's format is " +
             std::string(types::debug_name(std::get<types::Format>(payload_))) + ".";
    case Kind::InvalidHapTypeString: return "Invalid HapType string value: `" + text() + "`.";
    case Kind::ValueOnRead: return "Error on value read: " + wrapped();
    case Kind::ValueOnUpdate: return "Error on value update: " + wrapped();
    case Kind::Storage: return "Error interacting with the cert.";
    case Kind::PairingNotFound: return "The specified pairing was not found.";
    case Kind::Io: return "IO Error: " + std::get<std::error_code>(payload_).message();
    case Kind::Json: return std::string(kJsonLayerName) + " JSON Error: " + wrapped();
    case Kind::HttpStatus:
      return "HTTP Status Code: " + std::string(types::http_status::to_string(std::get<HttpStatusCode>(payload_)));
    case Kind::HttpUrl: return "HTTP Url Error: " + wrapped();
    case Kind::TaskJoin: return "Task Join Error: " + wrapped();
    case Kind::Aead: return "AEAD Error";
    case Kind::HkdfInvalidLength: return "HKDF Invalid Length Error";
    case Kind::Utf8: return "UTF-8 Error: " + wrapped();
    case Kind::ParseEui48: return "Parse EUI-48 Error: " + wrapped();
    case Kind::ParseInt: return "Parse Int Error: " + wrapped();
    case Kind::MpscSend: return std::string("MPSC Send Error: ") + kSendOnClosed;
    case Kind::MdnsExit: return "MdnsExit";
    case Kind::Unknown: return "Unknown Error: " + wrapped();
    case Kind::MsgErr: return text();
    case Kind::SendError: return "Send Error";
    case Kind::DatabaseError: return "Database Error " + wrapped();
    case Kind::ConfigError: return "Config Error";
    case Kind::NoDevice: return "no device";
    case Kind::CoreError: return "CoreError " + std::get<qarno::core::CoreError>(payload_).to_string();
    case Kind::TomlParseError: return "TomlParseError " + wrapped();
    case Kind::ParseError: return "ParseError Invalid `" + text() + "` string representation";
    case Kind::AttributeNotFound: return "AttributeNotFound";
    case Kind::AnyhowError: return "通用异常 " + std::get<GeneralError>(payload_).message;
    case Kind::EnumParseError: return "EnumParseError Matching variant not found";
    case Kind::NotInit: return "NotInit";
    case Kind::DeviceNotFound: return "DeviceNotFound";
    case Kind::MissMustAttr: return "MissMustAttr " + text();
  }
  // Reached only for a value outside the enumeration, which then shows kind_name's fallback.
  return kind_name(kind_);
}

// Example: a ParseInt error reads "ParseInt(" plus the wrapped debug text plus ")"; a string
// payload is quoted, an error_code shows its code and message, and a kind with no payload is just
// its name.
std::string HapError::debug_string() const {
  std::string name = kind_name(kind_);
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(std::uint8_t b) const { return std::to_string(b); }
    std::string operator()(const std::string& s) const { return qarno::common::utils::debug_quoted(s); }
    std::string operator()(const WrappedError& w) const { return w.debug; }
    std::string operator()(const std::error_code& ec) const {
      return fmt::format("Os {{ code: {}, message: {} }}", ec.value(), qarno::common::utils::debug_quoted(ec.message()));
    }
    std::string operator()(HttpStatusCode s) const { return std::string(types::http_status::debug_name(s)); }
    std::string operator()(types::Format f) const { return std::string(types::debug_name(f)); }
    std::string operator()(const qarno::core::CoreError& e) const { return e.debug_string(); }
    std::string operator()(const GeneralError& e) const { return e.debug_string(); }
  };
  // MpscSend is given a fixed body whatever its payload, before the monostate check could print
  // the bare name.
  if (kind_ == Kind::MpscSend) return name + "(SendError { .. })";
  if (std::holds_alternative<std::monostate>(payload_)) return name;
  return name + "(" + std::visit(Visitor{}, payload_) + ")";
}

// Matches the part of to_string after its prefix for kinds that wrap another error; kinds whose
// text is fixed or complete in itself have no cause.
std::optional<std::string> HapError::cause() const {
  switch (kind_) {
    case Kind::Io:
    case Kind::Json:
    case Kind::HttpUrl:
    case Kind::TaskJoin:
    case Kind::Utf8:
    case Kind::ParseEui48:
    case Kind::ParseInt:
    case Kind::Unknown:
    case Kind::DatabaseError:
    case Kind::TomlParseError:
      // Io is the one kind in this group whose payload is an error_code rather than a
      // WrappedError.
      if (kind_ == Kind::Io) return std::get<std::error_code>(payload_).message();
      return std::get<WrappedError>(payload_).display;
    case Kind::MpscSend: return kSendOnClosed;
    case Kind::CoreError: return std::get<qarno::core::CoreError>(payload_).to_string();
    case Kind::ParseError: return "Invalid `" + std::get<std::string>(payload_) + "` string representation";
    case Kind::AnyhowError: return std::get<GeneralError>(payload_).message;
    case Kind::EnumParseError: return "Matching variant not found";
    default: return std::nullopt;
  }
}

// Only AnyhowError passes its own message to the API caller; every other kind returns one fixed
// generic text, and the detail stays in the log.
std::string HapError::into_api_message() const {
  if (kind_ == Kind::AnyhowError) {
    const auto& general = std::get<GeneralError>(payload_);
    QLOG_ERROR(kLogTarget, "服务器异常:{}", general.debug_string());
    return general.message;
  }
  QLOG_ERROR(kLogTarget, "服务器异常:{}", debug_string());
  return "服务器异常";
}

}  // namespace qarno::hap
