#pragma once
// Takes the OAuth code and state out of the address to which Xiaomi's
// authorisation page sent the browser. No input or output.

#include "integration/qarno-mijia/src/types/error.hpp"

#include <tl/expected.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qarno::mijia::service {

struct OAuthRedirect {
  std::string code;
  std::string state;
  friend bool operator==(const OAuthRedirect&, const OAuthRedirect&) = default;
};

// The text must be an absolute URL (WHATWG rules: scheme, and for the
// special schemes a valid host and port). Query pairs are read as
// application/x-www-form-urlencoded; the last "code" and the last "state"
// win; other pairs and the fragment are ignored. Failures are `ApiError`:
// "URL 解析失败: <fault>", "URL 中未找到 code 参数", "URL 中未找到 state 参数".
tl::expected<OAuthRedirect, MIoTError> parse_oauth_redirect_url(std::string_view text);

// The name/value pairs of an application/x-www-form-urlencoded text: "+" is
// a blank, valid percent escapes are decoded (others kept as they are), and
// bytes that are not UTF-8 become U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text);

}  // namespace qarno::mijia::service
