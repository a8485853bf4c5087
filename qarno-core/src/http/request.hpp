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

// A regular file named as a response body: the directory it is served
// from, its path beneath that directory, and the identity both had when the
// handler looked (device, inode, size, modification and change times of the
// file; device and inode of the directory). It holds no descriptor: the
// server opens the file for each chunk it sends and closes it before it
// waits on the client, so a client that stops reading holds no file open
// (docs/architecture.md, "Descriptors").
//
// Every open resolves the path beneath the directory in one step (openat2
// with RESOLVE_BENEATH): a symbolic link is followed only while it stays
// below the directory, so renaming things inside it can never lead an open
// outside, whether before the first chunk or between two.
class ServedFile {
 public:
  enum class OpenError : std::uint8_t {
    Missing,      // nothing servable there: absent, outside the directory, not a regular file
    Directory,    // the path names a directory
    Unsupported,  // the kernel cannot open a path beneath a directory (no openat2)
  };
  enum class ReadError : std::uint8_t {
    Unreadable,  // the path cannot be opened beneath the directory or read any more
    Changed,     // the path names another file or directory, or the file was written since (or during the read)
  };

  // The regular file `rel` (a relative path, "" for the directory itself)
  // names beneath the directory `root`. `root` itself is trusted: symbolic
  // links on its own path are followed.
  static tl::expected<std::shared_ptr<const ServedFile>, OpenError> open_beneath(std::string root, std::string rel);
  // The regular file at `path`, beneath its own directory; none when it
  // cannot be opened or is not a regular file.
  static std::shared_ptr<const ServedFile> open(const std::string& path);

  // `root` and `rel` joined, for log lines.
  const std::string& path() const { return path_; }
  std::uint64_t size() const { return identity_.size; }

  // Up to `out.size()` bytes from `offset` (fewer only at the end of the
  // file), through descriptors opened and closed within the call. The
  // identity is checked before the bytes are read and again after, so a
  // write that lands while they are copied fails the read instead of
  // handing out a mix of old and new bytes.
  tl::expected<std::size_t, ReadError> read(std::uint64_t offset, std::span<char> out) const;

  struct Identity {
    std::uint64_t root_device = 0;
    std::uint64_t root_inode = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    // No program can set it, so a file rewritten with its size and
    // modification time put back, or recreated on a reused inode, still
    // shows the change (within the file system's clock granularity).
    std::int64_t ctime_ns = 0;
    bool operator==(const Identity&) const = default;
  };
  ServedFile(std::string root, std::string rel, Identity identity);

 private:
  std::string root_;
  std::string rel_;
  std::string path_;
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
