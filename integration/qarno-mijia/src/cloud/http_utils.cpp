/*
 * Shared helpers for Xiaomi cloud HTTP traffic. get_data reduces a reply to its JSON payload,
 * response_text decodes a body to UTF-8 through ICU, and form_urlencode builds query and form
 * strings. Any body that reaches a log or an error passes through the redaction helpers first.
 */
#include "integration/qarno-mijia/src/cloud/http_utils.hpp"

#include "integration/qarno-mijia/src/cloud/types.hpp"
#include "qarno-common/src/json_read.hpp"
#include "integration/qarno-mijia/src/utils/json_redact.hpp"
#include "qarno-common/src/log.hpp"
#include "qarno-common/src/utils/text.hpp"

#include <unicode/ucnv.h>

#include <memory>

namespace qarno::mijia::cloud::http_utils {
namespace {

constexpr std::string_view kLogTarget = "qarno_mijia::cloud::http_utils";
namespace jr = qarno::common::json_read;

// Encodes byte by byte, so a multi-byte UTF-8 character becomes one %XX per byte. For example, "é"
// (C3 A9) gives "%C3%A9", and "a b" gives "a+b".
void append_encoded(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    // Unsigned, so byte 0xC3 gives u >> 4 = 12 ('C') and u & 0xF = 3. A plain char would shift a
    // negative value.
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
}

// ASCII only, so matching the parameter name does not depend on the locale.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

// The charset parameter of a Content-Type value, unquoted; empty when none.
std::string charset_of(std::string_view content_type) {
  // Visits each ';'-separated parameter in order and returns the first one named charset. For
  // example, 'text/html; Charset="GBK"' gives GBK; the name is matched case-insensitively and the
  // value keeps its case.
  std::size_t pos = 0;
  while ((pos = content_type.find(';', pos)) != std::string_view::npos) {
    ++pos;
    auto param = content_type.substr(pos);
    param = param.substr(0, param.find(';'));
    while (!param.empty() && (param.front() == ' ' || param.front() == '\t')) param.remove_prefix(1);
    const auto eq = param.find('=');
    // Parameters without '=' and parameters with any other name are skipped.
    if (eq == std::string_view::npos || lower(param.substr(0, eq)) != "charset") continue;
    auto value = param.substr(eq + 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Quotes are removed only as a matching pair; a lone quote is kept.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return {};
}

// The body as UTF-8 text: malformed input becomes U+FFFD, and a charset
// that is unknown is read as UTF-8 (as browsers and HTTP clients do).
std::string body_text(const std::string& body, std::string_view content_type) {
  // Lowered so that "UTF-8" and "utf-8" both take the direct path.
  const std::string charset = lower(charset_of(content_type));
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return qarno::common::utils::lossy_utf8(body);
  UErrorCode status = U_ZERO_ERROR;
  // unique_ptr with ucnv_close, so both converters are closed on every return path.
  std::unique_ptr<UConverter, void (*)(UConverter*)> conv(ucnv_open(charset.c_str(), &status), ucnv_close);
  if (U_FAILURE(status) || !conv) return qarno::common::utils::lossy_utf8(body);
  std::unique_ptr<UConverter, void (*)(UConverter*)> utf8(ucnv_open("UTF-8", &status), ucnv_close);
  if (U_FAILURE(status) || !utf8) return qarno::common::utils::lossy_utf8(body);
  // Room for four output bytes per input byte plus 16, e.g. 56 bytes for a 10-byte body. If the
  // conversion still runs out of room, U_FAILURE sends the body to the lossy fallback.
  std::string out(body.size() * 4 + 16, '\0');
  char* target = out.data();
  const char* source = body.data();
  // Null pivot pointers let ICU use its own pivot buffer. The two true flags make this a single
  // complete conversion that flushes at the end of input.
  ucnv_convertEx(utf8.get(), conv.get(), &target, out.data() + out.size(), &source, body.data() + body.size(), nullptr,
                 nullptr, nullptr, nullptr, true, true, &status);
  if (U_FAILURE(status)) return qarno::common::utils::lossy_utf8(body);
  // Trims the buffer to the bytes actually written.
  out.resize(static_cast<std::size_t>(target - out.data()));
  return out;
}

}  // namespace

std::string response_text(const core::http::client::Response& response) {
  // A missing Content-Type is treated as no charset, which means UTF-8.
  return body_text(response.body, response.header("Content-Type").value_or(""));
}

tl::expected<qarno::common::Json, MIoTError> get_data(const core::http::client::Response& response) {
  const std::string& body = response.body;
  // Only exactly 200 counts as success; a 201 or 204 takes the error path.
  if (response.status != 200) {
    QLOG_ERROR(kLogTarget, "get error: {}", utils::json_redact::body_for_log(body));
    // A JSON body keeps no token-bearing member even in the error, which is
    // shown to users and logged again by the management API.
    auto parsed = jr::parse(body, jr::kLastKeyWins);
    return tl::unexpected(MIoTError::http_client_error(
        parsed && (parsed->is_object() || parsed->is_array()) ? qarno::common::dump_compact(utils::json_redact::without_secrets(*parsed))
                                                              : body));
  }
  auto value = jr::parse(body, jr::kLastKeyWins);
  if (!value) {
    QLOG_ERROR(kLogTarget, "响应非json {} error: {}", utils::json_redact::body_for_log(body), value.error().message);
    return tl::unexpected(MIoTError::http_client_error(value.error().message));
  }
  if (value->is_object()) {
    // A top-level "data" key wins before the envelope is looked at, even when its value is null or
    // the body also carries a non-zero code.
    if (auto it = value->find("data"); it != value->end()) return std::move(*it);
  }
  auto envelope = types::HttpResult::decode(*value);
  if (!envelope) {
    QLOG_ERROR(kLogTarget, "parse resp {} error: {}", utils::json_redact::body_for_log(body), envelope.error().to_string());
    return tl::unexpected(MIoTError::http_client_error(envelope.error().to_string()));
  }
  if (envelope->code != 0) {
    QLOG_ERROR(kLogTarget, "响应错误: {}", utils::json_redact::truncate_for_log(envelope->debug_string()));
    // An envelope without a message gives an error with empty text.
    return tl::unexpected(MIoTError::http_client_error(envelope->message.value_or("")));
  }
  return std::move(envelope->result);
}

// Pairs are joined in the given order with '&', and names and values are both encoded. An empty
// list gives an empty string.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    append_encoded(out, name);
    out += '=';
    append_encoded(out, value);
  }
  return out;
}

}  // namespace qarno::mijia::cloud::http_utils
