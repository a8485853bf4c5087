/*
 * Formats MIoTError, the integration's error value, as text in several forms and turns it into a
 * JSON error reply. An error is a Kind plus a payload variant holding a string, a nested error or
 * nothing. kind_name, to_string, debug_string, source and response_message each switch on the kind
 * or visit the payload. into_response builds the reply text from response_message, logs it for all
 * but four kinds, and wraps it with error_envelope_json. Utf8Error::check validates bytes as UTF-8
 * and records where the first bad sequence starts.
 */
#include "integration/qarno-mijia/src/types/error.hpp"

#include "qarno-common/src/utils/text.hpp"
#include "qarno-common/src/json.hpp"
#include "qarno-common/src/log.hpp"
#include "qarno-repository/src/db.hpp"

#include <array>

namespace qarno::mijia::types::error {
namespace {

constexpr std::string_view kLogTarget = "qarno_mijia::error";

using qarno::common::utils::debug_quoted;

// The array is indexed by the numeric value of Kind, so its order must match Kind's declaration
// exactly; kKindCount fixes its size.
constexpr std::array<std::string_view, MIoTError::kKindCount> kNames = {
    "StorageError",   "IoError",        "CaError",          "CertError",          "IntDidFormatError",
    "KeyGenError",    "Utf8Error",      "HttpError",        "HttpClientError",    "CacheExpired",
    "JsonParseError", "DecodeError",    "RepositoryError",  "TokenNotInit",       "MqttError",
    "MqttNotConnected", "MqttTimeout",  "LanRpcTimeout",    "GeneralError",       "InvalidToken",
    "DeviceNotFound", "DeviceNotInit",  "UnknownServiceType", "UnknownAttributeType", "UnknownDeviceType",
    "NotInit",        "ApiError",       "CryptoError",      "NotInitError",       "CoreError",
};

// text() returns a reference, so a payload that is not a string needs a long-lived empty string to
// refer to.
const std::string kEmpty;

std::string http_debug(const HttpError& e) {
  // The array is indexed by HttpError's kind, so its order must follow that enum; a timeout, for
  // example, prints as Timeout("...").
  static constexpr const char* kKinds[] = {"Build", "InvalidUrl", "InvalidHeader", "Resolve", "Connect",
                                           "Tls",   "Timeout",    "Io",            "BodyTooLarge"};
  return std::string(kKinds[static_cast<int>(e.kind())]) + "(" + debug_quoted(e.message()) + ")";
}

std::string io_display(const std::error_code& e) { return e.message(); }
// An error code of 2 prints as Os { code: 2, message: "..." }, with the message quoted by
// debug_quoted.
std::string io_debug(const std::error_code& e) {
  return "Os { code: " + std::to_string(e.value()) + ", message: " + debug_quoted(e.message()) + " }";
}

}  // namespace

// Walks the bytes as UTF-8 and returns the first bad sequence, or none when every byte is valid;
// an empty span is valid.
std::optional<Utf8Error> Utf8Error::check(std::span<const unsigned char> b) {
  std::size_t i = 0;
  const std::size_t n = b.size();
  while (i < n) {
    const unsigned char c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // lo and hi narrow the second byte after certain lead bytes. E0 needs A0..BF, which rules out
    // overlong three-byte forms, and ED needs 80..9F, which rules out surrogates. F0 needs 90..BF,
    // which rules out overlong four-byte forms, and F4 needs 80..8F, which rules out anything
    // above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Lead bytes 80..C1 and F5..FF never start a sequence and are reported as one bad byte.
      return Utf8Error(i, 1);
    }
    for (std::size_t k = 1; k < len; ++k) {
      // Running out of bytes in the middle of a sequence gives an error with no length, the
      // "incomplete" case: E2 82 at the end returns (i, none).
      if (i + k >= n) return Utf8Error(i, std::nullopt);
      const unsigned char d = b[i + k];
      const bool ok = k == 1 ? (d >= lo && d <= hi) : (d >= 0x80 && d <= 0xBF);
      // A bad continuation byte reports the k bytes read before it: E2 28 gives length 1, and E2
      // 82 28 gives length 2.
      if (!ok) return Utf8Error(i, k);
    }
    i += len;
  }
  return std::nullopt;
}

// valid_up_to 3 with error_len 1 gives "invalid utf-8 sequence of 1 bytes from index 3".
std::string Utf8Error::to_string() const {
  if (error_len_)
    return "invalid utf-8 sequence of " + std::to_string(*error_len_) + " bytes from index " +
           std::to_string(valid_up_to_);
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to_);
}

std::string Utf8Error::debug_string() const {
  return "Utf8Error { valid_up_to: " + std::to_string(valid_up_to_) + ", error_len: " +
         (error_len_ ? "Some(" + std::to_string(*error_len_) + ")" : std::string("None")) + " }";
}

std::string GeneralError::debug_string() const { return debug_quoted(message_); }
std::string MqttError::debug_string() const {
  // MqttError's kind indexes this list, so its order must follow that enum.
  static constexpr const char* kKinds[] = {"InvalidTopic", "InvalidFilter", "PayloadTooLarge", "QueueClosed",
                                           "ConnectionLost"};
  return std::string(kKinds[static_cast<int>(kind_)]) + "(" + debug_quoted(message_) + ")";
}

std::string_view MIoTError::kind_name(Kind kind) { return kNames[static_cast<std::size_t>(kind)]; }

const std::string& MIoTError::text() const {
  // Kinds whose payload is not a string give the shared empty string.
  const auto* s = std::get_if<std::string>(&payload_);
  return s != nullptr ? *s : kEmpty;
}

std::string MIoTError::to_string() const {
  const std::string name(kind_name(kind_));
  // Kinds with a nested error print a prefix and that error's text. The listed string kinds print
  // the name, a space and the text, and every other kind prints only its name.
  switch (kind_) {
    case Kind::IoError: return "IoError " + io_display(*get<std::error_code>());
    case Kind::Utf8Error: return "FromUtf8Error " + get<Utf8Error>()->to_string();
    case Kind::HttpError: return "HttpError " + get<HttpError>()->to_string();
    case Kind::DecodeError: return "DecodeError " + get<DecodeError>()->to_string();
    case Kind::RepositoryError: return "RepositoryError " + get<RepositoryError>()->to_string();
    case Kind::MqttError: return "MqttError " + get<MqttError>()->to_string();
    case Kind::GeneralError: return "通用异常 " + get<GeneralError>()->to_string();
    case Kind::CoreError: return "CoreError " + get<CoreError>()->to_string();
    case Kind::TokenNotInit: return "Token not init";
    case Kind::StorageError:
    case Kind::HttpClientError:
    case Kind::JsonParseError:
    case Kind::UnknownServiceType:
    case Kind::UnknownAttributeType:
    case Kind::UnknownDeviceType:
    case Kind::ApiError:
    // ApiError with text "x", for example, gives "ApiError x".
    case Kind::CryptoError: return name + " " + text();
    default: return name;
  }
}

std::string MIoTError::debug_string() const {
  std::string out(kind_name(kind_));
  // The payload type, not the kind, chooses the form. No payload gives just the name, a string
  // gives Name("text") with quoting, an error code gives the Os {...} form, and any other nested
  // error uses its own debug_string.
  std::visit(
      [&out](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          // no payload
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += "(" + debug_quoted(p) + ")";
        } else if constexpr (std::is_same_v<T, std::error_code>) {
          out += "(" + io_debug(p) + ")";
        } else if constexpr (std::is_same_v<T, HttpError>) {
          out += "(" + http_debug(p) + ")";
        } else {
          out += "(" + p.debug_string() + ")";
        }
      },
      payload_);
  return out;
}

std::optional<MIoTError::Source> MIoTError::source() const {
  // Only the kinds that carry a nested error expose it; kinds with a string payload or no payload
  // give none.
  switch (kind_) {
    case Kind::IoError: return Source(get<std::error_code>());
    case Kind::Utf8Error: return Source(get<Utf8Error>());
    case Kind::HttpError: return Source(get<HttpError>());
    case Kind::DecodeError: return Source(get<DecodeError>());
    case Kind::RepositoryError: return Source(get<RepositoryError>());
    case Kind::MqttError: return Source(get<MqttError>());
    case Kind::GeneralError: return Source(get<GeneralError>());
    case Kind::CoreError: return Source(get<CoreError>());
    default: return std::nullopt;
  }
}

std::string MIoTError::response_message() const {
  // HttpClientError and ApiError return their bare text without the kind name, and both parse
  // kinds put a "data parse failed" label before to_string. A few kinds use fixed messages, and
  // all others fall back to to_string.
  switch (kind_) {
    case Kind::HttpError: return get<HttpError>()->to_string();
    case Kind::HttpClientError: return text();
    case Kind::JsonParseError:
    case Kind::DecodeError: return "数据解析失败: " + to_string();
    case Kind::RepositoryError: return get<RepositoryError>()->to_string();
    case Kind::TokenNotInit: return "Token 未初始化";
    case Kind::DeviceNotFound: return "设备不存在";
    case Kind::NotInit: return "插件未初始化";
    case Kind::ApiError: return text();
    default: return to_string();
  }
}

ErrorResponse MIoTError::into_response() && {
  // msg is computed once and used for the body before it is moved into r.msg; swapping the last
  // two assignments would build the body from a moved-from string.
  std::string msg = response_message();
  switch (kind_) {
    case Kind::HttpError: QLOG_ERROR(kLogTarget, "HTTP 异常: {}", msg); break;
    case Kind::HttpClientError: QLOG_ERROR(kLogTarget, "HTTP 客户端异常: {}", msg); break;
    case Kind::JsonParseError:
    // The parse kinds log to_string rather than msg, so the log line has no user-facing label.
    case Kind::DecodeError: QLOG_ERROR(kLogTarget, "解析异常: {}", to_string()); break;
    case Kind::RepositoryError: QLOG_ERROR(kLogTarget, "仓库异常: {}", msg); break;
    case Kind::TokenNotInit:
    case Kind::DeviceNotFound:
    case Kind::NotInit:
    // These four kinds produce a reply but no log line.
    case Kind::ApiError: break;
    default: QLOG_ERROR(kLogTarget, "服务器异常: {}", msg); break;
  }
  ErrorResponse r;
  r.body = error_envelope_json(msg);
  r.msg = std::move(msg);
  return r;
}

std::string error_envelope_json(std::string_view msg) {
  // OrderedJson keeps insertion order, so msg "x" gives
  // {"code":-1,"data":null,"total":null,"msg":"x"}.
  qarno::common::OrderedJson j;
  j["code"] = -1;
  j["data"] = nullptr;
  j["total"] = nullptr;
  j["msg"] = std::string(msg);
  return qarno::common::dump_compact(j);
}

}  // namespace qarno::mijia::types::error
