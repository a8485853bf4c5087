#include "qarno-core/src/http/request.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qarno::core::http {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

ServedFile::Identity identity_of(const struct stat& st) {
  return ServedFile::Identity{.device = static_cast<std::uint64_t>(st.st_dev),
                              .inode = static_cast<std::uint64_t>(st.st_ino),
                              .size = static_cast<std::uint64_t>(st.st_size),
                              .mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Opens `path` for reading (a final symbolic link is not followed; a FIFO
// does not wait for a writer) and reads its status: the descriptor, or -1.
int open_with_status(const std::string& path, struct stat& st) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

}  // namespace

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
    case Method::Patch: return "PATCH";
    case Method::Options: return "OPTIONS";
    case Method::Other: break;
  }
  return "OTHER";
}

Method parse_method(std::string_view token) {
  for (Method m : {Method::Get, Method::Head, Method::Post, Method::Put, Method::Delete, Method::Patch,
                   Method::Options}) {
    if (method_name(m) == token) return m;
  }
  return Method::Other;
}

std::string_view Request::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

const std::string* Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return &h.value;
  return nullptr;
}

std::shared_ptr<const ServedFile> ServedFile::open(std::string path) {
  struct stat st {};
  const int fd = open_with_status(path, st);
  if (fd < 0) return nullptr;
  ::close(fd);
  if (!S_ISREG(st.st_mode)) return nullptr;
  return std::make_shared<const ServedFile>(std::move(path), identity_of(st));
}

tl::expected<std::size_t, ServedFile::ReadError> ServedFile::read(std::uint64_t offset, std::span<char> out) const {
  struct stat st {};
  const int fd = open_with_status(path_, st);
  if (fd < 0) return tl::unexpected(ReadError::Unreadable);
  // The length went out with the head; another file's bytes would be sent
  // under it.
  if (!S_ISREG(st.st_mode) || identity_of(st) != identity_) {
    ::close(fd);
    return tl::unexpected(ReadError::Changed);
  }
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return tl::unexpected(ReadError::Unreadable);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got;
}

Response& Response::set_header(std::string_view name, std::string_view value) {
  std::string key = lower(name);
  for (auto& h : headers) {
    if (h.name == key) {
      h.value = std::string(value);
      return *this;
    }
  }
  headers.push_back({std::move(key), std::string(value)});
  return *this;
}

const std::string* Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return &h.value;
  return nullptr;
}

Response Response::text(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.push_back({"content-type", "text/plain; charset=utf-8"});
  r.body = std::move(body);
  return r;
}

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

}  // namespace qarno::core::http
