/*
 * Tests for MIoTError, its response envelope and Utf8Error. They check that each error kind
 * renders fixed display and debug texts, and that source() is set only for kinds that wrap another
 * error. They also check that into_response turns an error into a status-200 envelope with a
 * user-facing message, logging some kinds and not others, and that Utf8Error::check finds the
 * first bad byte sequence. every_kind supplies one sample per kind in kind order and feeds the
 * first two tests. Captured log lines are compared as "target|level|message" strings.
 */
#include "integration/qarno-mijia/src/types/error.hpp"
#include "tests/support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qarno::mijia::types::error {
namespace {

using repository::db::DbError;

// One sample error with the text its to_string() must give and the text its debug_string() must
// give.
struct DisplayCase {
  MIoTError error;
  std::string display;
  std::string debug;
};

// Entries must stay in MIoTError::Kind order, because the first test requires entry i to have kind
// i. A new kind needs its case inserted at the matching position. Each call builds fresh errors,
// so tests do not share instances.
std::vector<DisplayCase> every_kind() {
  return {
      {MIoTError::storage_error("disk"), "StorageError disk", "StorageError(\"disk\")"},
      {MIoTError(std::make_error_code(std::errc::no_such_file_or_directory)), "IoError No such file or directory",
       "IoError(Os { code: 2, message: \"No such file or directory\" })"},
      {MIoTError::ca_error(), "CaError", "CaError"},
      {MIoTError::cert_error(), "CertError", "CertError"},
      {MIoTError::int_did_format_error(), "IntDidFormatError", "IntDidFormatError"},
      {MIoTError::key_gen_error(), "KeyGenError", "KeyGenError"},
      {MIoTError(Utf8Error(3, 1)), "FromUtf8Error invalid utf-8 sequence of 1 bytes from index 3",
       "Utf8Error(Utf8Error { valid_up_to: 3, error_len: Some(1) })"},
      {MIoTError(HttpError(HttpError::Kind::Connect, "connect: Connection refused")),
       "HttpError connect: Connection refused", "HttpError(Connect(\"connect: Connection refused\"))"},
      {MIoTError::http_client_error("bad"), "HttpClientError bad", "HttpClientError(\"bad\")"},
      {MIoTError::cache_expired(), "CacheExpired", "CacheExpired"},
      {MIoTError::json_parse_error("eof"), "JsonParseError eof", "JsonParseError(\"eof\")"},
      {MIoTError(DecodeError("missing field `a`")), "DecodeError missing field `a`",
       "DecodeError(Error(\"missing field `a`\"))"},
      {MIoTError(RepositoryError::record_not_found("gateway: x")), "RepositoryError record not found: gateway: x",
       "RepositoryError(RecordNotFound(\"gateway: x\"))"},
      {MIoTError::token_not_init(), "Token not init", "TokenNotInit"},
      {MIoTError(MqttError(MqttError::Kind::QueueClosed, "request queue closed")), "MqttError request queue closed",
       "MqttError(QueueClosed(\"request queue closed\"))"},
      {MIoTError::mqtt_not_connected(), "MqttNotConnected", "MqttNotConnected"},
      {MIoTError::mqtt_timeout(), "MqttTimeout", "MqttTimeout"},
      {MIoTError::lan_rpc_timeout(), "LanRpcTimeout", "LanRpcTimeout"},
      {MIoTError(GeneralError("boom")), "通用异常 boom", "GeneralError(\"boom\")"},
      {MIoTError::invalid_token(), "InvalidToken", "InvalidToken"},
      {MIoTError::device_not_found(), "DeviceNotFound", "DeviceNotFound"},
      {MIoTError::device_not_init(), "DeviceNotInit", "DeviceNotInit"},
      {MIoTError::unknown_service_type("s"), "UnknownServiceType s", "UnknownServiceType(\"s\")"},
      {MIoTError::unknown_attribute_type("a"), "UnknownAttributeType a", "UnknownAttributeType(\"a\")"},
      {MIoTError::unknown_device_type("d"), "UnknownDeviceType d", "UnknownDeviceType(\"d\")"},
      {MIoTError::not_init(), "NotInit", "NotInit"},
      {MIoTError::api_error("家庭列表为空"), "ApiError 家庭列表为空", "ApiError(\"家庭列表为空\")"},
      {MIoTError::crypto_error("rng"), "CryptoError rng", "CryptoError(\"rng\")"},
      {MIoTError::not_init_error(), "NotInitError", "NotInitError"},
      {MIoTError(core::CoreError::unit_conversion("Invalid value")), "CoreError Unit conversion error: Invalid value",
       "CoreError(UnitConversionError(\"Invalid value\"))"},
  };
}

TEST(MIoTError, EveryKindHasItsDisplayAndDebugText) {
  const auto cases = every_kind();
  // The table holds 30 entries, so kKindCount must be 30. ASSERT stops the test on a mismatch,
  // since every later index-to-kind check would then be off.
  ASSERT_EQ(cases.size(), static_cast<std::size_t>(MIoTError::kKindCount));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Streaming the display text names the failing case in the failure message.
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i) << c.display;
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(MIoTError, SourceIsTheWrappedErrorForWrappingKindsOnly) {
  for (const auto& c : every_kind()) {
    const auto k = c.error.kind();
    using K = MIoTError::Kind;
    // These eight kinds carry a wrapped error; every other kind must report an empty source.
    const bool wraps = k == K::IoError || k == K::Utf8Error || k == K::HttpError || k == K::DecodeError ||
                       k == K::RepositoryError || k == K::MqttError || k == K::GeneralError || k == K::CoreError;
    EXPECT_EQ(c.error.source().has_value(), wraps) << c.display;
  }
  MIoTError wrapped(RepositoryError(DbError::custom("x")));
  auto src = wrapped.source();
  ASSERT_TRUE(src.has_value());
  // source() yields an optional variant of pointers to the wrapped error, and for a
  // RepositoryError the held alternative must be that pointer type.
  ASSERT_TRUE(std::holds_alternative<const RepositoryError*>(*src));
  // This compares the pointed-to error with a freshly built equal one, so it checks content rather
  // than identity.
  EXPECT_EQ(*std::get<const RepositoryError*>(*src), RepositoryError(DbError::custom("x")));
}

// msg is the expected response message and body text; log is the one expected captured line.
struct ResponseCase {
  MIoTError error;
  std::string msg;
  std::string log;  // "" when nothing is logged
};

TEST(MIoTError, IntoResponseAnswersTheEnvelopeAndLogsPerKind) {
  const ResponseCase cases[] = {
      {MIoTError(HttpError(HttpError::Kind::Timeout, "timed out")), "timed out", "qarno_mijia::error|error|HTTP 异常: timed out"},
      {MIoTError::http_client_error("refused"), "refused", "qarno_mijia::error|error|HTTP 客户端异常: refused"},
      {MIoTError::json_parse_error("eof"), "数据解析失败: JsonParseError eof",
       "qarno_mijia::error|error|解析异常: JsonParseError eof"},
      {MIoTError(DecodeError("missing field `cert`")), "数据解析失败: DecodeError missing field `cert`",
       "qarno_mijia::error|error|解析异常: DecodeError missing field `cert`"},
      {MIoTError(RepositoryError::record_not_found("gateway: g1")), "record not found: gateway: g1",
       "qarno_mijia::error|error|仓库异常: record not found: gateway: g1"},
      {MIoTError::token_not_init(), "Token 未初始化", ""},
      {MIoTError::device_not_found(), "设备不存在", ""},
      {MIoTError::not_init(), "插件未初始化", ""},
      {MIoTError::api_error("家庭列表为空"), "家庭列表为空", ""},
      {MIoTError::storage_error("full"), "StorageError full", "qarno_mijia::error|error|服务器异常: StorageError full"},
      {MIoTError::mqtt_timeout(), "MqttTimeout", "qarno_mijia::error|error|服务器异常: MqttTimeout"},
  };
  for (const auto& c : cases) {
    // A new capture per case means each case sees only its own lines. The debug level lets
    // lower-level messages show up as unexpected lines too.
    qarno::testing::LogCapture logs{spdlog::level::debug};
    // into_response consumes an rvalue, so it works on a copy and leaves the const table entry
    // intact.
    MIoTError copy = c.error;
    auto r = std::move(copy).into_response();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.msg, c.msg);
    // The body must be exactly the envelope built from the same message, so msg and body cannot
    // drift apart.
    EXPECT_EQ(r.body, error_envelope_json(c.msg));
    // Token-not-init, device-not-found, not-init and api errors answer with a Chinese message and
    // log nothing.
    if (c.log.empty()) {
      EXPECT_TRUE(logs.lines().empty()) << c.msg;
    } else {
      // ElementsAre requires exactly one captured line, so a duplicate log would fail.
      EXPECT_THAT(logs.lines(), ::testing::ElementsAre(c.log));
    }
  }
}

TEST(MIoTError, EnvelopeKeysComeInOrderWithNulls) {
  // Key order is fixed as code, data, total, msg; code is -1, and data and total are written as
  // null.
  EXPECT_EQ(error_envelope_json("设备不存在"), R"({"code":-1,"data":null,"total":null,"msg":"设备不存在"})");
  // A quote inside the message comes out escaped as \" so the JSON stays valid.
  EXPECT_EQ(error_envelope_json("a\"b"), R"({"code":-1,"data":null,"total":null,"msg":"a\"b"})");
}

TEST(Utf8Error, FindsTheFirstBadSequence) {
  auto check = [](std::string_view s) {
    return Utf8Error::check(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size()));
  };
  EXPECT_FALSE(check("ok 中文").has_value());
  // 0xff can never start a sequence, so the error reports two valid bytes and a bad sequence of
  // length 1.
  EXPECT_EQ(check("ab\xff"), Utf8Error(2, 1));
  // A three-byte lead cut off after two bytes reaches the end of input, so error_len is nullopt,
  // which renders as "incomplete".
  EXPECT_EQ(check("ab\xe4\xb8"), Utf8Error(2, std::nullopt));
  EXPECT_EQ(check("\xed\xa0\x80"), Utf8Error(0, 1));  // a surrogate
  EXPECT_EQ(check("\xc0\xaf"), Utf8Error(0, 1));      // an overlong form
  EXPECT_EQ(Utf8Error(2, std::nullopt).to_string(), "incomplete utf-8 byte sequence from index 2");
}

}  // namespace
}  // namespace qarno::mijia::types::error
