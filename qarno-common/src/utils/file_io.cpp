/*
 * Whole-file reads and writes over raw POSIX descriptors that return the operating system's error
 * code instead of throwing. Opens, reads and writes are retried when a signal interrupts them, and
 * UniqueFd closes each descriptor when its scope ends. close_checked lets writers see a failing
 * close. write_file_atomic writes into an exclusively created temporary file in the target's
 * directory, then flushes, closes and publishes it by rename or link. It removes the temporary
 * file on every failure after creating it, then flushes the directory.
 */
#include "qarno-common/src/utils/file_io.hpp"

#include <atomic>
#include <cerrno>
#include <random>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qarno::common::utils {
namespace {

// Must run right after the failing call, before any other call can overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// Retries only while open is interrupted by a signal; any other failure returns -1 with errno left
// for last_error.
int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int raw;
  do {
    raw = ::open(path, flags, mode);
  } while (raw < 0 && errno == EINTR);
  return raw;
}

// Loops because write may take only part of the buffer: if 10 of 16 bytes go out, the first 10 are
// dropped and the remaining 6 are retried. A zero return counts as an I/O error so the loop cannot
// spin forever.
std::error_code write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A name no other writer picks (O_EXCL refuses a clash all the same):
// random bits, the process and a counter.
std::string temp_name_for(const std::filesystem::path& target) {
  // Static and atomic so two threads of one process asking at the same instant still get different
  // names.
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "." + target.filename().string() + ".tmp-";
  // Two random values, each written as eight hex digits from the top nibble down, so for example
  // 0x1a2b3c4d becomes "1a2b3c4d".
  for (int i = 0; i < 2; ++i) {
    const unsigned r = random();
    for (int shift = 28; shift >= 0; shift -= 4) name += kHex[(r >> shift) & 15];
  }
  return name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Clears fd_ before closing so the destructor never closes the same number again, even when this
// close fails.
std::error_code UniqueFd::close_checked() {
  const int fd = fd_;
  fd_ = -1;
  return ::close(fd) == 0 ? std::error_code{} : last_error();
}

// Reads 16 KiB chunks until read returns 0 at end of file; an error midway discards what was
// already read.
tl::expected<std::string, std::error_code> read_all(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

tl::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  UniqueFd fd(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return tl::unexpected(last_error());
  return read_all(fd.get());
}

tl::expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view content) {
  // Truncates the target in place, so a failure after this point leaves a partly written file.
  UniqueFd fd(open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return tl::unexpected(last_error());
  if (auto ec = write_all(fd.get(), content)) return tl::unexpected(ec);
  if (auto ec = fd.close_checked()) return tl::unexpected(ec);
  return {};
}

tl::expected<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                                                       const AtomicWriteOptions& options) {
  using Stage = AtomicWriteError::Stage;
  const std::filesystem::path dir = path.parent_path();
  // Same directory as the target, so the later rename stays on one file system and replaces the
  // target in one step.
  const std::filesystem::path temp = dir / temp_name_for(path);
  // O_EXCL makes creation fail rather than reuse an existing file, and O_NOFOLLOW refuses a
  // symbolic link found at the temporary name.
  UniqueFd fd(open_retrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                            options.mode.value_or(0666)));
  if (fd.get() < 0) return tl::unexpected(AtomicWriteError{Stage::CreateTemp, last_error()});
  // Used only once the temporary file exists; removes it so a failed write leaves no stray file.
  auto fail = [&](Stage stage, std::error_code ec) {
    ::unlink(temp.c_str());
    return tl::unexpected(AtomicWriteError{stage, ec});
  };
  // An explicit mode is meant exactly, whatever the umask.
  if (options.mode && ::fchmod(fd.get(), *options.mode) != 0) return fail(Stage::Write, last_error());
  if (auto ec = write_all(fd.get(), content)) return fail(Stage::Write, ec);
  // Data reaches the disk before publishing, so a crash after the rename cannot expose an empty or
  // partial file under the target's name.
  if (::fsync(fd.get()) != 0) return fail(Stage::Write, last_error());
  if (auto ec = fd.close_checked()) return fail(Stage::Write, ec);
  if (options.replace) {
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(Stage::Publish, last_error());
  } else {
    // link() refuses an existing target.
    const int rc = ::link(temp.c_str(), path.c_str());
    // Keeps errno before unlink can overwrite it. The temporary name goes on both outcomes; on
    // success the content stays reachable through the new link at path.
    const auto ec = last_error();
    ::unlink(temp.c_str());
    if (rc != 0) return tl::unexpected(AtomicWriteError{Stage::Publish, ec});
  }
  // Makes the rename itself durable; a failure here changes nothing visible.
  UniqueFd dir_fd(open_retrying(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) (void)::fsync(dir_fd.get());
  return {};
}

}  // namespace qarno::common::utils
