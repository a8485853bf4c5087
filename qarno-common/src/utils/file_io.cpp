#include "qarno-common/src/utils/file_io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace qarno::common::utils {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Owns one descriptor; close errors are reported by `close_checked`.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now; a failed close of a written file means lost data.
  std::error_code close_checked() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? std::error_code{} : last_error();
  }

 private:
  int fd_;
};

}  // namespace

tl::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return tl::unexpected(last_error());
  Fd fd(raw);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

tl::expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view content) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return tl::unexpected(last_error());
  Fd fd(raw);
  while (!content.empty()) {
    ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(last_error());
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (auto ec = fd.close_checked()) return tl::unexpected(ec);
  return {};
}

}  // namespace qarno::common::utils
