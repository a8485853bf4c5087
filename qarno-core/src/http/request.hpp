#pragma once
// The plain request and response of the management HTTP API. The server
// translates the wire protocol into these, so handlers and the router never
// see the HTTP library.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::core::http {

enum class Method : std::uint8_t { Get, Head, Post, Put, Delete, Patch, Options, Other };
inline constexpr std::size_t kMethodCount = 8;

// "GET", "HEAD", ...; "OTHER" for methods the API never routes.
std::string_view method_name(Method method);
// The method of a request line's token (case-sensitive, as HTTP is).
Method parse_method(std::string_view token);

struct Header {
  std::string name;  // lower case
  std::string value;
};

struct Request {
  Method method = Method::Get;
  std::string target;  // as sent: the path and an optional "?query"
  std::vector<Header> headers;
  std::string body;
  std::string peer;  // the client's socket address, "ip:port" ("[ip]:port" for IPv6)

  // `target` up to the first "?", and what follows it (empty without one).
  std::string_view path() const;
  std::string_view query() const;
  // The first header of this name (compared case-insensitively); nullptr when
  // absent.
  const std::string* header(std::string_view name) const;
};

// A regular file opened for a response body. Owns the descriptor.
class OpenFile {
 public:
  OpenFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  // Hands the descriptor over; the object no longer closes it.
  int release();

 private:
  int fd_;
  std::uint64_t size_;
};

struct Response {
  unsigned status = 200;
  std::vector<Header> headers;  // names lower case; content-length is the server's
  std::string body;
  // When set, the body is this file's content and `body` is ignored.
  std::shared_ptr<OpenFile> file;

  Response& set_header(std::string_view name, std::string_view value);
  const std::string* header(std::string_view name) const;

  // A plain-text answer ("text/plain; charset=utf-8").
  static Response text(unsigned status, std::string body);
  // A status with an empty body and no content type.
  static Response empty(unsigned status);
};

}  // namespace qarno::core::http
