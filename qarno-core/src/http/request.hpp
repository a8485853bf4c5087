#pragma once
// The plain request and response of the management HTTP API. The server
// translates the wire protocol into these, so handlers and the router never
// see the HTTP library.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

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

// A regular file named as a response body: its path and the identity it had
// when the handler looked at it (device, inode, size, modification time).
// It holds no descriptor: the server opens the file for each chunk it sends
// and closes it before it waits on the client, so a client that stops
// reading holds no file open (docs/architecture.md, "Descriptors").
class ServedFile {
 public:
  enum class ReadError : std::uint8_t {
    Unreadable,  // the path cannot be opened or read any more
    Changed,     // the path names another file, or the file was written since
  };

  // The regular file at `path` (a final symbolic link is not followed);
  // none when it cannot be opened or is not a regular file.
  static std::shared_ptr<const ServedFile> open(std::string path);

  const std::string& path() const { return path_; }
  std::uint64_t size() const { return size_; }

  // Up to `out.size()` bytes from `offset` (fewer only at the end of the
  // file), through a descriptor opened and closed within the call.
  tl::expected<std::size_t, ReadError> read(std::uint64_t offset, std::span<char> out) const;

  struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const Identity&) const = default;
  };
  ServedFile(std::string path, Identity identity) : path_(std::move(path)), size_(identity.size), identity_(identity) {}

 private:
  std::string path_;
  std::uint64_t size_;
  Identity identity_;
};

struct Response {
  unsigned status = 200;
  std::vector<Header> headers;  // names lower case; content-length is the server's
  std::string body;
  // When set, the body is this file's content and `body` is ignored.
  std::shared_ptr<const ServedFile> file;

  Response& set_header(std::string_view name, std::string_view value);
  const std::string* header(std::string_view name) const;

  // A plain-text answer ("text/plain; charset=utf-8").
  static Response text(unsigned status, std::string body);
  // A status with an empty body and no content type.
  static Response empty(unsigned status);
};

}  // namespace qarno::core::http
