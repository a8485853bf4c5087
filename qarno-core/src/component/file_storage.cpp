/*
 * Maps caller-given names onto files under one base directory and reads, writes and removes them
 * with POSIX calls. Every public method first passes the name through path_of, which refuses
 * escaping names before any file system call. errno_error turns system error numbers into
 * CoreError::io, and Fd closes descriptors on every return path. read_file accepts content only if
 * is_valid_utf8 passes it, so callers always get UTF-8 text.
 */
#include "qarno-core/src/component/file_storage.hpp"

#include "qarno-common/src/config.hpp"
#include "qarno-common/src/utils/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace qarno::core::component {
namespace {

// Wrapping the number in generic_category makes the payload the standard text for that errno
// value.
CoreError errno_error(int err) { return CoreError::io(std::error_code(err, std::generic_category())); }

// Closes the descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copying is deleted so that exactly one object closes a given descriptor.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result (a deferred write error can show here).
  int close() {
    int rc = ::close(fd_);
    // Setting -1 keeps the destructor from closing the same number again, which by then may belong
    // to another file.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Splits the name on '/' and tests each segment. The loop runs while start <= size, so the segment
// after a trailing '/' is also examined. For "a/../b" the segments are "a", "..", "b", giving
// true; "a..b" and "./x" give false.
bool escapes_base(std::string_view name) {
  if (name.starts_with('/')) return true;
  if (name.find('\0') != std::string_view::npos) return true;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// For "é" (C3 A9) the lead byte gives len 2 and A9 lies within 80..BF, so it passes. E0 80 80
// fails because E0 narrows the second byte to A0..BF. Lead bytes C0, C1, F5 and above, and stray
// continuation bytes, fall to the final else.
bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // Checking the remaining length first means a sequence cut off at the end returns false
    // instead of reading past the buffer.
    if (static_cast<std::size_t>(end - p) < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i < len; ++i)
      if ((p[i] & 0xC0) != 0x80) return false;
    p += len;
  }
  return true;
}

FileStorage::FileStorage(std::string_view data_path, std::string_view name) {
  base_dir_.reserve(data_path.size() + 1 + name.size());
  base_dir_.append(data_path).append("/").append(name);
}

FileStorage FileStorage::from_config(std::string_view name) {
  return FileStorage(common::config::cfg().server.data_path, name);
}

tl::expected<std::string, CoreError> FileStorage::path_of(std::string_view file_name) const {
  // Refusing here with EINVAL means no file system call is ever made for an escaping name.
  if (escapes_base(file_name)) return tl::unexpected(errno_error(EINVAL));
  std::string path;
  path.reserve(base_dir_.size() + 1 + file_name.size());
  path.append(base_dir_).append("/").append(file_name);
  return path;
}

tl::expected<std::string, CoreError> FileStorage::read_file(std::string_view file_name) const {
  auto path = path_of(file_name);
  if (!path) return tl::unexpected(path.error());
  Fd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return tl::unexpected(errno_error(errno));

  std::string content;
  struct stat st {};
  // The size only sets the reservation; reading continues until read returns 0, so a file that
  // grows or reports size 0 is still read in full.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) content.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno_error(errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  // Content that is not valid UTF-8 is reported as EILSEQ after the whole file has been read.
  if (!is_valid_utf8(content)) return tl::unexpected(errno_error(EILSEQ));
  return content;
}

tl::expected<void, CoreError> FileStorage::write_file(std::string_view file_name, std::string_view content) const {
  auto path = path_of(file_name);
  if (!path) return tl::unexpected(path.error());

  std::error_code ec;
  // open with O_CREAT does not create directories, so missing parents are made first.
  auto parent = std::filesystem::path(*path).parent_path();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return tl::unexpected(CoreError::io(ec));
  }

  Fd fd(::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return tl::unexpected(errno_error(errno));
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno_error(errno));
    }
    // A zero-byte write with data left would otherwise loop forever.
    if (n == 0) return tl::unexpected(errno_error(EIO));  // no progress: a failure, not a retry
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Some write errors surface only at close, so its result decides success.
  if (fd.close() != 0) return tl::unexpected(errno_error(errno));
  return {};
}

tl::expected<void, CoreError> FileStorage::write_private_file(std::string_view file_name,
                                                            std::string_view content) const {
  auto path = path_of(file_name);
  if (!path) return tl::unexpected(path.error());
  const std::filesystem::path target(*path);
  // Directories come first because the atomic write puts its temporary file next to the target.
  if (auto made = common::utils::create_private_directories(target.parent_path()); !made)
    return tl::unexpected(CoreError::io(made.error()));
  auto written = common::utils::write_file_atomic(target, content, {.mode = 0600});
  if (!written) return tl::unexpected(CoreError::io(written.error().code));
  return {};
}

tl::expected<void, CoreError> FileStorage::remove_file(std::string_view file_name) const {
  auto path = path_of(file_name);
  if (!path) return tl::unexpected(path.error());
  // A missing file makes unlink fail with ENOENT, which is passed on as Io.
  if (::unlink(path->c_str()) != 0) return tl::unexpected(errno_error(errno));
  return {};
}

}  // namespace qarno::core::component
