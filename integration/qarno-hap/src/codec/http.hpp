#pragma once
// The message types of the HAP server: parsed requests (`HttpHeader`,
// `HttpFrame`) and outgoing replies and notifications (`HttpResponse`), with
// the reply builder every endpoint uses. Bytes <-> messages is the frame
// codec's work (framed/hap_codec).

#include "integration/qarno-hap/src/types/bytes.hpp"
#include "integration/qarno-hap/src/types/http_status.hpp"

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qarno::hap::codec::http {

enum class HttpMethod : std::uint8_t { GET, POST, PUT, DELETE, HEAD, OPTIONS, CONNECT, TRACE, PATCH };

// The bare name ("GET").
std::string_view debug_name(HttpMethod method);
// Reads a method word regardless of ASCII case ("get", "Get", "GET");
// nothing for any word but the nine names.
std::optional<HttpMethod> http_method_from_str(std::string_view word);

using types::http_status::debug_name;
using types::http_status::HttpStatusCode;
using types::http_status::numeric_code;
using types::http_status::to_string;

// The parsed head of one request.
struct HttpHeader {
  HttpMethod method = HttpMethod::GET;
  std::string path;     // the request target as sent, query included, undecoded
  std::string version;  // the third word of the request line, unexamined
  std::optional<std::string> host;
  std::uint64_t content_length = 0;

  std::string debug_string() const;
  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

// One complete request; `body` holds exactly `header.content_length` bytes.
struct HttpFrame {
  HttpHeader header;
  Bytes body;

  std::string debug_string() const;
  friend bool operator==(const HttpFrame&, const HttpFrame&) = default;
};

// One outgoing message: a reply, or an "EVENT/1.0" notification. Header
// lines go out in the order in which their names were first set; setting a
// name again replaces its value in place.
//
// Two delivery marks travel with a reply but never reach the wire: the
// reply that completes pair-verify opens the encrypted session (it is the
// last plain message of its connection, and only it can be), and a reply
// may close its connection once it has been written (a controller that
// removed its own pairing).
class HttpResponse {
 public:
  // Version "HTTP/1.1", status "200 OK", no headers, empty body.
  HttpResponse() = default;

  void header(std::string name, std::string value);
  template <std::integral N>
  void header(std::string name, N number) {
    header(std::move(name), std::to_string(number));
  }

  void set_status(HttpStatusCode status) { status_ = status; }
  void set_version(std::string version) { version_ = std::move(version); }
  void set_body(Bytes body) { body_ = std::move(body); }
  void mark_opens_session() { opens_session_ = true; }
  void mark_closes_connection() { closes_connection_ = true; }

  const std::string& version() const { return version_; }
  HttpStatusCode status() const { return status_; }
  const Bytes& body() const { return body_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  bool opens_session() const { return opens_session_; }
  bool closes_connection() const { return closes_connection_; }
  // The value of a header set under exactly `name`, if any.
  const std::string* find_header(std::string_view name) const;

  // Appends the plain wire form: the status line, one line per header, an
  // empty line, then the body.
  void serialize_into(Bytes& out) const;
  std::size_t serialized_size() const;

 private:
  std::string version_ = "HTTP/1.1";
  Bytes body_;
  std::vector<std::pair<std::string, std::string>> headers_;
  HttpStatusCode status_ = HttpStatusCode::Ok;
  bool opens_session_ = false;
  bool closes_connection_ = false;
};

inline constexpr std::string_view kContentTypeHapJson = "application/hap+json";
inline constexpr std::string_view kContentTypePairingTlv8 = "application/pairing+tlv8";

// The reply of an endpoint: `status`, "Content-Type" (hap+json when `json`,
// else pairing+tlv8), "Content-Length" of `body`, then `body`.
HttpResponse response(HttpStatusCode status, Bytes body, bool json);

}  // namespace qarno::hap::codec::http
