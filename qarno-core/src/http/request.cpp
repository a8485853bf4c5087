#include "qarno-core/src/http/request.hpp"

#include "qarno-common/src/utils/file_io.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace qarno::core::http {
namespace {

using common::utils::UniqueFd;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

std::int64_t nanoseconds(const struct timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// Whether `st` is still the file `identity` names, as it was then. The
// directory's part is checked apart.
bool same_file(const struct stat& st, const ServedFile::Identity& identity) {
  return static_cast<std::uint64_t>(st.st_dev) == identity.device &&
         static_cast<std::uint64_t>(st.st_ino) == identity.inode &&
         static_cast<std::uint64_t>(st.st_size) == identity.size && nanoseconds(st.st_mtim) == identity.mtime_ns &&
         nanoseconds(st.st_ctim) == identity.ctime_ns;
}

ServedFile::Identity identity_of(const struct stat& root, const struct stat& st) {
  return ServedFile::Identity{.root_device = static_cast<std::uint64_t>(root.st_dev),
                              .root_inode = static_cast<std::uint64_t>(root.st_ino),
                              .device = static_cast<std::uint64_t>(st.st_dev),
                              .inode = static_cast<std::uint64_t>(st.st_ino),
                              .size = static_cast<std::uint64_t>(st.st_size),
                              .mtime_ns = nanoseconds(st.st_mtim),
                              .ctime_ns = nanoseconds(st.st_ctim)};
}

// EAGAIN means the kernel could not rule out that a ".." on the way (in a
// symbolic link) escaped while something was renamed elsewhere; the open may
// be tried again. Bounded, since a client cannot be kept waiting on renames.
constexpr int kBeneathAttempts = 8;

// Opens `rel` beneath the directory `dir` for reading, in one step: no
// component, and no symbolic link on the way, may lead above `dir`
// (absolute links and "/proc" magic links are refused). O_NONBLOCK: a FIFO
// does not wait for a writer; O_NOCTTY: a terminal never becomes ours.
// The descriptor, or the errno of the failure.
tl::expected<UniqueFd, int> open_beneath_dir(int dir, const std::string& rel) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const char* name = rel.empty() ? "." : rel.c_str();
  for (int attempt = 1;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dir, name, &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    const int error = errno;
    if ((error == EAGAIN || error == EINTR) && attempt < kBeneathAttempts) continue;
    return tl::unexpected(error);
  }
}

// The directory `root`, opened only to resolve paths beneath it, and its
// status; the errno of a failure.
tl::expected<UniqueFd, int> open_dir(const std::string& root, struct stat& st) {
  UniqueFd dir(::open(root.empty() ? "." : root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0) return tl::unexpected(errno);
  return dir;
}

// `rel` opened beneath `dir` and its status; the errno of a failure.
tl::expected<UniqueFd, int> open_file(const UniqueFd& dir, const std::string& rel, struct stat& st) {
  auto file = open_beneath_dir(dir.get(), rel);
  if (file && ::fstat(file->get(), &st) != 0) return tl::unexpected(errno);
  return file;
}

// The served file opened again for one chunk, when `root` is still the
// directory the first open went through and `rel` beneath it still the
// same unchanged file. The directory is closed on return.
tl::expected<UniqueFd, ServedFile::ReadError> reopen(const std::string& root, const std::string& rel,
                                                    const ServedFile::Identity& identity) {
  struct stat root_st {};
  auto dir = open_dir(root, root_st);
  if (!dir) return tl::unexpected(ServedFile::ReadError::Unreadable);
  // Whatever stands at the directory's path now, if it is another
  // directory, was never looked at: nothing is opened beneath it.
  if (static_cast<std::uint64_t>(root_st.st_dev) != identity.root_device ||
      static_cast<std::uint64_t>(root_st.st_ino) != identity.root_inode) {
    return tl::unexpected(ServedFile::ReadError::Changed);
  }
  struct stat st {};
  auto file = open_file(*dir, rel, st);
  if (!file) return tl::unexpected(ServedFile::ReadError::Unreadable);
  // The length went out with the head; another file's bytes would be sent
  // under it.
  if (!S_ISREG(st.st_mode) || !same_file(st, identity)) return tl::unexpected(ServedFile::ReadError::Changed);
  return std::move(*file);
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

ServedFile::ServedFile(std::string root, std::string rel, Identity identity)
    : root_(std::move(root)), rel_(std::move(rel)), path_(root_ + "/" + rel_), identity_(identity) {}

tl::expected<std::shared_ptr<const ServedFile>, ServedFile::OpenError> ServedFile::open_beneath(std::string root,
                                                                                                std::string rel) {
  struct stat root_st {};
  struct stat st {};
  auto dir = open_dir(root, root_st);
  if (!dir) return tl::unexpected(OpenError::Missing);
  auto file = open_file(*dir, rel, st);
  if (!file) {
    // A sandbox that refuses the system call says EPERM rather than ENOSYS.
    const bool unsupported = file.error() == ENOSYS || file.error() == EPERM;
    return tl::unexpected(unsupported ? OpenError::Unsupported : OpenError::Missing);
  }
  if (S_ISDIR(st.st_mode)) return tl::unexpected(OpenError::Directory);
  if (!S_ISREG(st.st_mode)) return tl::unexpected(OpenError::Missing);
  return std::make_shared<const ServedFile>(std::move(root), std::move(rel), identity_of(root_st, st));
}

std::shared_ptr<const ServedFile> ServedFile::open(const std::string& path) {
  const auto slash = path.rfind('/');
  std::string root = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string rel = slash == std::string::npos ? path : path.substr(slash + 1);
  auto file = open_beneath(std::move(root), std::move(rel));
  return file ? std::move(*file) : nullptr;
}

tl::expected<std::size_t, ServedFile::ReadError> ServedFile::read(std::uint64_t offset, std::span<char> out) const {
  auto file = reopen(root_, rel_, identity_);
  if (!file) return tl::unexpected(file.error());
  const int fd = file->get();
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(ReadError::Unreadable);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A write stamps the file's times before it copies its bytes in, so one
  // that overlapped the reads above shows here: what they got may be part
  // old, part new. A write already under way when the handler looked
  // carries the stamp it saw and goes unseen, as does one within a tick of
  // the file system's clock of the change before it.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return tl::unexpected(ReadError::Unreadable);
  if (!same_file(st, identity_)) return tl::unexpected(ReadError::Changed);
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
