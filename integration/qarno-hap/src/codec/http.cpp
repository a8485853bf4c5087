/*
 * Implements the HAP server's message helpers. HTTP method names are looked up by table position,
 * and the request records get debug strings. `HttpResponse` keeps its headers in an ordered list,
 * and the reply builder fills it. `serialize_into` reserves exactly what `serialized_size` counts,
 * so the layout in the two must change together.
 */
#include "integration/qarno-hap/src/codec/http.hpp"

#include "qarno-common/src/utils/text.hpp"

#include <fmt/format.h>

#include <array>

namespace qarno::hap::codec::http {
namespace {

// Indexed by the `HttpMethod` value, so this order must match the enum's declaration order. Both
// `debug_name` and `http_method_from_str` depend on it.
constexpr std::array<std::string_view, 9> kMethodNames = {"GET",     "POST",    "PUT",   "DELETE", "HEAD",
                                                          "OPTIONS", "CONNECT", "TRACE", "PATCH"};

// Only `word` is folded, and only ASCII a–z; `upper` must already be upper case, and other bytes
// compare as they are.
bool equals_upper(std::string_view word, std::string_view upper) {
  if (word.size() != upper.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

// Expects one of the nine enumerators, because the cast value indexes the table directly.
std::string_view debug_name(HttpMethod method) { return kMethodNames[static_cast<std::size_t>(method)]; }

// Returns the first table entry that matches, so the result's numeric value is the entry's index.
std::optional<HttpMethod> http_method_from_str(std::string_view word) {
  for (std::size_t i = 0; i < kMethodNames.size(); ++i) {
    if (equals_upper(word, kMethodNames[i])) return static_cast<HttpMethod>(i);
  }
  return std::nullopt;
}

std::string HttpHeader::debug_string() const {
  return fmt::format("HttpHeader {{ method: {}, path: {}, version: {}, host: {}, content_length: {} }}",
                     debug_name(method), qarno::common::utils::debug_quoted(path), qarno::common::utils::debug_quoted(version),
                     host ? "Some(" + qarno::common::utils::debug_quoted(*host) + ")" : std::string("None"), content_length);
}

std::string HttpFrame::debug_string() const {
  return fmt::format("HttpFrame {{ header: {}, body: {} }}", header.debug_string(), qarno::common::utils::debug_quoted(as_text(body)));
}

void HttpResponse::header(std::string name, std::string value) {
  // A linear search that compares names byte for byte, so "content-type" and "Content-Type" are
  // kept as two headers.
  for (auto& [n, v] : headers_) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  headers_.emplace_back(std::move(name), std::move(value));
}

const std::string* HttpResponse::find_header(std::string_view name) const {
  for (const auto& [n, v] : headers_) {
    if (n == name) return &v;
  }
  return nullptr;
}

std::size_t HttpResponse::serialized_size() const {
  // Counts the version, a space, the status text and CRLF. Each header then adds name, ": ", value
  // and CRLF; "Content-Length: 5" adds 14+2+1+2 = 19.
  std::size_t n = version_.size() + 1 + to_string(status_).size() + 2;
  for (const auto& [name, value] : headers_) n += name.size() + 2 + value.size() + 2;
  // The 2 is the empty line that ends the header block.
  return n + 2 + body_.size();
}

void HttpResponse::serialize_into(Bytes& out) const {
  out.reserve(out.size() + serialized_size());
  append(out, version_);
  out.push_back(' ');
  append(out, to_string(status_));
  append(out, "\r\n");
  for (const auto& [name, value] : headers_) {
    append(out, name);
    append(out, ": ");
    append(out, value);
    append(out, "\r\n");
  }
  append(out, "\r\n");
  out.insert(out.end(), body_.begin(), body_.end());
}

HttpResponse response(HttpStatusCode status, Bytes body, bool json) {
  HttpResponse r;
  r.set_status(status);
  r.header("Content-Type", std::string(json ? kContentTypeHapJson : kContentTypePairingTlv8));
  // Resolves to the integral overload, so the byte count is written as decimal text.
  r.header("Content-Length", body.size());
  r.set_body(std::move(body));
  return r;
}

}  // namespace qarno::hap::codec::http
