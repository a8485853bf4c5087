/*
 * Checks that each listed HapError factory yields the expected display text, debug form and cause,
 * by running one table through to_string, debug_string and cause. Two further tests cover the IO
 * error built from a system error code, and the API-facing message. That message passes on only
 * the outer text of a GeneralError wrapped by anyhow, while the other two shown errors both map to
 * one fixed reply.
 */
#include "integration/qarno-hap/src/types/error.hpp"
#include "integration/qarno-hap/src/codec/http.hpp"
#include "qarno-repository/src/errors.hpp"

#include <gtest/gtest.h>

namespace qarno::hap {
namespace {

// One table row: the expected display text, the expected debug form (also streamed as the label of
// a failing check), and the expected cause.
struct Case {
  HapError error;
  const char* text;
  const char* debug;
  // Empty when the error reports no cause; otherwise the text the cause is expected to carry.
  std::optional<std::string> cause;
};

TEST(HapError, TextsDebugFormsAndCauses) {
  using codec::http::HttpStatusCode;
  // Wrapping alone does not decide the cause: value_on_read and value_on_update embed the wrapped
  // text in both forms yet report none, while http_url, task_join, utf8 and the others expose it.
  // A WrappedError built from two strings shows the first in the display text and the second in
  // the debug form. msg keeps quotes and newlines raw in its text but escapes them in its debug
  // form, and an empty message gives an empty text.
  const Case cases[] = {
      {HapError::pin_too_easy(), "The PIN is too easy. The following PINs are not allowed: []", "PinTooEasy", {}},
      {HapError::invalid_pin(), "The PIN contains invalid digits. You may only use numbers from 0 to 9.",
       "InvalidPin", {}},
      {HapError::invalid_pairing_permission(2),
       "Invalid pairing permission Byte: 2. Only `Permissions::User = 0x00` and `Permissions::Admin = 0x01` are "
       "allowed.",
       "InvalidPairingPermission(2)", {}},
      {HapError::invalid_pairing_permission(255),
       "Invalid pairing permission Byte: 255. Only `Permissions::User = 0x00` and `Permissions::Admin = 0x01` are "
       "allowed.",
       "InvalidPairingPermission(255)", {}},
      {HapError::value_below_min_value(), "The value is below the `min_value` of the characteristic.",
       "ValueBelowMinValue", {}},
      {HapError::value_above_max_value(), "The value is above the `max_value` of the characteristic.",
       "ValueAboveMaxValue", {}},
      {HapError::accessory_not_found(), "The selected accessory is not present on the server.", "AccessoryNotFound",
       {}},
      {HapError::duplicate_accessory(), "The provided accessory was already added to the server.",
       "DuplicateAccessory", {}},
      {HapError::invalid_value(types::Format::UInt8),
       "The provided value has an invalid data type for the characteristic. The characteristic's format is UInt8.",
       "InvalidValue(UInt8)", {}},
      {HapError::invalid_value(types::Format::Int32),
       "The provided value has an invalid data type for the characteristic. The characteristic's format is Int32.",
       "InvalidValue(Int32)", {}},
      {HapError::invalid_hap_type_string("00000025"), "Invalid HapType string value: `00000025`.",
       "InvalidHapTypeString(\"00000025\")", {}},
      {HapError::value_on_read(WrappedError::of("boom")), "Error on value read: boom", "ValueOnRead(boom)", {}},
      {HapError::value_on_update(WrappedError::of("boom")), "Error on value update: boom", "ValueOnUpdate(boom)",
       {}},
      {HapError::storage(), "Error interacting with the cert.", "Storage", {}},
      {HapError::pairing_not_found(), "The specified pairing was not found.", "PairingNotFound", {}},
      {HapError::json(WrappedError{"EOF while parsing", "Error(\"EOF\")"}), "Nlohmann JSON Error: EOF while parsing",
       "Json(Error(\"EOF\"))", "EOF while parsing"},
      {HapError::http_status(HttpStatusCode::NotFound), "HTTP Status Code: 404 Not Found", "HttpStatus(NotFound)",
       {}},
      {HapError::http_url(WrappedError::of("relative URL without a base")),
       "HTTP Url Error: relative URL without a base", "HttpUrl(relative URL without a base)",
       "relative URL without a base"},
      {HapError::task_join(WrappedError::of("task 7 panicked")), "Task Join Error: task 7 panicked",
       "TaskJoin(task 7 panicked)", "task 7 panicked"},
      {HapError::aead(), "AEAD Error", "Aead", {}},
      {HapError::hkdf_invalid_length(), "HKDF Invalid Length Error", "HkdfInvalidLength", {}},
      {HapError::utf8(WrappedError::of("invalid utf-8 sequence")), "UTF-8 Error: invalid utf-8 sequence",
       "Utf8(invalid utf-8 sequence)", "invalid utf-8 sequence"},
      {HapError::parse_eui48(WrappedError::of("bad")), "Parse EUI-48 Error: bad", "ParseEui48(bad)", "bad"},
      {HapError::parse_int(WrappedError::of("invalid digit")), "Parse Int Error: invalid digit",
       "ParseInt(invalid digit)", "invalid digit"},
      {HapError::mpsc_send(), "MPSC Send Error: sending on a closed channel", "MpscSend(SendError { .. })",
       "sending on a closed channel"},
      {HapError::mdns_exit(), "MdnsExit", "MdnsExit", {}},
      {HapError::unknown(WrappedError::of("odd")), "Unknown Error: odd", "Unknown(odd)", "odd"},
      {HapError::msg(""), "", "MsgErr(\"\")", {}},
      {HapError::msg("say \"hi\"\n"), "say \"hi\"\n", "MsgErr(\"say \\\"hi\\\"\\n\")", {}},
      {HapError::send_error(), "Send Error", "SendError", {}},
      {HapError::database(repository::errors::RepositoryError::record_not_found("hap_bridge 7")),
       "Database Error record not found: hap_bridge 7", "DatabaseError(RecordNotFound(\"hap_bridge 7\"))",
       "record not found: hap_bridge 7"},
      {HapError::config_error(), "Config Error", "ConfigError", {}},
      {HapError::no_device(), "no device", "NoDevice", {}},
      {HapError::core(qarno::core::CoreError::state_not_found("a.1")), "CoreError State not found a.1",
       "CoreError(StateNotFound(\"a.1\"))", "State not found a.1"},
      {HapError::toml_parse(WrappedError::of("expected `=`")), "TomlParseError expected `=`",
       "TomlParseError(expected `=`)", "expected `=`"},
      {HapError::parse_error("Format"), "ParseError Invalid `Format` string representation",
       "ParseError(\"Format\")", "Invalid `Format` string representation"},
      {HapError::attribute_not_found(), "AttributeNotFound", "AttributeNotFound", {}},
      {HapError::anyhow(GeneralError{"outer", {"inner"}}), "通用异常 outer",
       "AnyhowError(outer\n\nCaused by:\n    0: inner)", "outer"},
      {HapError::enum_parse_error(), "EnumParseError Matching variant not found", "EnumParseError",
       "Matching variant not found"},
      {HapError::not_init(), "NotInit", "NotInit", {}},
      {HapError::device_not_found(), "DeviceNotFound", "DeviceNotFound", {}},
      {HapError::miss_must_attr("on"), "MissMustAttr on", "MissMustAttr(\"on\")", {}},
  };
  // Each row checks all three views, so a factory whose text is right but whose debug form or
  // cause drifts still fails.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text) << c.debug;
    // No label is streamed here, because a failure already prints both debug forms.
    EXPECT_EQ(c.error.debug_string(), c.debug);
    EXPECT_EQ(c.error.cause(), c.cause) << c.debug;
  }
}

// The expected text is built from the same error_code's message(), since the system wording for
// address_in_use can differ between platforms; the cause is checked only for presence for the same
// reason.
TEST(HapError, IoCarriesTheSystemText) {
  auto e = HapError::io(std::make_error_code(std::errc::address_in_use));
  EXPECT_EQ(e.to_string(), "IO Error: " + std::make_error_code(std::errc::address_in_use).message());
  EXPECT_EQ(e.kind(), HapError::Kind::Io);
  EXPECT_TRUE(e.cause().has_value());
}

TEST(HapError, ApiMessageShowsOnlyGeneralErrorText) {
  // Only the outer message reaches the API; the inner chain text stays hidden.
  EXPECT_EQ(HapError::anyhow(GeneralError{"桥接器不存在", {"row missing"}}).into_api_message(), "桥接器不存在");
  EXPECT_EQ(HapError::accessory_not_found().into_api_message(), "服务器异常");
  // Even a msg error with its own text gets the fixed reply, so detail given to msg never reaches
  // an API caller.
  EXPECT_EQ(HapError::msg("secret detail").into_api_message(), "服务器异常");
}

}  // namespace
}  // namespace qarno::hap
