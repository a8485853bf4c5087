#include "integration/qarno-mijia/src/cloud/http_utils.hpp"

#include "integration/qarno-mijia/src/cloud/types.hpp"
#include "integration/qarno-mijia/src/utils/json_decode.hpp"
#include "qarno-common/src/log.hpp"

namespace qarno::mijia::cloud::http_utils {
namespace {

constexpr std::string_view kLogTarget = "qarno_mijia::cloud::http_utils";
namespace jd = utils::json_decode;

void append_encoded(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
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

}  // namespace

tl::expected<qarno::common::Json, MIoTError> get_data(const core::http::client::Response& response) {
  const std::string& body = response.body;
  if (response.status != 200) {
    QLOG_ERROR(kLogTarget, "get error: {}", jd::body_for_log(body));
    // A JSON body keeps no token-bearing member even in the error, which is
    // shown to users and logged again by the management API.
    auto parsed = jd::parse_lenient(body);
    return tl::unexpected(MIoTError::http_client_error(
        parsed && (parsed->is_object() || parsed->is_array()) ? qarno::common::dump_compact(jd::without_secrets(*parsed))
                                                              : body));
  }
  auto value = jd::parse_lenient(body);
  if (!value) {
    QLOG_ERROR(kLogTarget, "响应非json {} error: {}", jd::body_for_log(body), value.error());
    return tl::unexpected(MIoTError::http_client_error(value.error()));
  }
  if (value->is_object()) {
    if (auto it = value->find("data"); it != value->end()) return std::move(*it);
  }
  auto envelope = types::HttpResult::decode(*value);
  if (!envelope) {
    QLOG_ERROR(kLogTarget, "parse resp {} error: {}", jd::body_for_log(body), envelope.error().to_string());
    return tl::unexpected(MIoTError::http_client_error(envelope.error().to_string()));
  }
  if (envelope->code != 0) {
    QLOG_ERROR(kLogTarget, "响应错误: {}", jd::truncate_for_log(envelope->debug_string()));
    return tl::unexpected(MIoTError::http_client_error(envelope->message.value_or("")));
  }
  return std::move(envelope->result);
}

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
