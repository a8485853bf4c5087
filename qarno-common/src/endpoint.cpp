/*
 * Turns an outgoing URL into an Endpoint in fixed steps: a raw scan for control bytes, parsing, a
 * scheme check against the caller's family, the host by its type with a second control check after
 * decoding, the port or its default, then the Host header and target from the encoded forms. Each
 * refusal returns early through refuse().
 */
#include "qarno-common/src/endpoint.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace qarno::common::net {

namespace {

namespace urls = boost::urls;

// The cast keeps bytes from 0x80 up, such as UTF-8 lead and continuation bytes, from counting as
// control; only 0x00–0x1F and DEL do.
bool is_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

bool has_control(std::string_view s) { return std::any_of(s.begin(), s.end(), is_control); }

tl::expected<Endpoint, std::string> refuse(std::string reason) { return tl::unexpected(std::move(reason)); }

}  // namespace

std::string Endpoint::authority() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

tl::expected<Endpoint, std::string> parse_endpoint(std::string_view url, SchemeFamily family) {
  if (has_control(url)) return refuse("invalid URL: control character");
  auto parsed = urls::parse_uri(url);
  if (!parsed) return refuse("invalid URL: " + parsed.error().message());
  const urls::url_view& u = *parsed;

  Endpoint e;
  e.scheme = std::string(u.scheme());
  std::transform(e.scheme.begin(), e.scheme.end(), e.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool http = family == SchemeFamily::Http;
  if (e.scheme == (http ? "https" : "wss")) e.tls = true;
  else if (e.scheme != (http ? "http" : "ws")) return refuse("unsupported URL scheme: " + e.scheme);

  if (!u.has_authority() || u.encoded_host().empty()) return refuse("invalid URL: no host");
  if (u.has_userinfo()) return refuse("invalid URL: user info is not supported");
  switch (u.host_type()) {
    // IPv6 comes without brackets and names come percent-decoded; IPvFuture and any other host
    // type fall to the default refusal.
    case urls::host_type::ipv6: e.host = std::string(u.host_address()); break;
    case urls::host_type::ipv4:
    case urls::host_type::name: e.host = std::string(u.host()); break;
    default: return refuse("invalid URL: unsupported host");
  }
  // A name may be percent-encoded; what it decodes to is what is resolved
  // and named in TLS.
  if (e.host.empty()) return refuse("invalid URL: no host");
  if (has_control(e.host))
    return refuse("invalid URL: control character");

  const std::uint16_t default_port = e.tls ? 443 : 80;
  e.port = default_port;
  if (u.has_port() && !u.port().empty()) {
    const auto text = u.port();
    unsigned long port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // Leading zeros pass ("0080" is 80); 0, 65536 and anything not wholly digits are refused.
    if (ec != std::errc{} || end != text.data() + text.size() || port == 0 || port > 65535)
      return refuse("invalid URL: bad port");
    e.port = static_cast<std::uint16_t>(port);
  }
  e.host_header = std::string(u.encoded_host());
  if (e.port != default_port) e.host_header += ":" + std::to_string(e.port);

  e.target = std::string(u.encoded_path());
  if (e.target.empty()) e.target = "/";
  if (u.has_query()) e.target += "?" + std::string(u.encoded_query());
  return e;
}

}  // namespace qarno::common::net
