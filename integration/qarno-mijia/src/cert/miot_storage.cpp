#include "integration/qarno-mijia/src/cert/miot_storage.hpp"

#include "integration/qarno-mijia/src/utils.hpp"
#include "qarno-common/src/config.hpp"
#include "qarno-common/src/log.hpp"
#include "qarno-common/src/utils/text.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qarno::mijia::cert {
namespace {

constexpr std::string_view kLogTarget = "qarno_mijia::cert";

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::generic_category()}; }

// How the create failure is shown: the OS error's code and text.
std::string os_debug(const std::error_code& ec) {
  return "Os { code: " + std::to_string(ec.value()) + ", message: " + qarno::common::utils::debug_quoted(ec.message()) +
         " }";
}

// Closes a descriptor on every path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// A name no other writer picks: random, and a process-wide counter in case
// the random source fails.
std::string temp_name_for(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  std::array<unsigned char, 8> random{};
  if (!utils::system_random(random)) random.fill(0);
  return "." + target.filename().string() + ".tmp-" + utils::to_hex(random) + "-" +
         std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

FileMiotStorage::FileMiotStorage(std::string root) : root_(std::make_shared<const std::string>(std::move(root))) {}

FileMiotStorage FileMiotStorage::from_config() {
  return FileMiotStorage(qarno::common::config::cfg().server.data_path + "/mijia");
}

std::string FileMiotStorage::gen_storage_path(std::string_view dir, std::string_view name) const {
  return (fs::path(*root_) / fs::path(dir) / fs::path(name)).string();
}

tl::expected<std::string, MIoTError> FileMiotStorage::load_file_now(const std::string& path) const {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return tl::unexpected(MIoTError::storage_error("read file error"));
  std::string out;
  std::array<char, 16384> buf{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(MIoTError(last_error()));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

tl::expected<void, MIoTError> FileMiotStorage::save_file_now(const std::string& path, std::string_view bytes,
                                                             SaveOptions options) const {
  const fs::path target(path);
  const fs::path dir = target.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return tl::unexpected(MIoTError(ec));
  }
  const fs::path temp = dir / temp_name_for(target);
  const mode_t mode = options.file_mode.value_or(0666);
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) {
    const std::string text = "create file error: " + os_debug(last_error());
    QLOG_ERROR(kLogTarget, "{}", text);
    return tl::unexpected(MIoTError::storage_error(text));
  }
  auto fail = [&](MIoTError e) -> tl::expected<void, MIoTError> {
    ::close(fd.release());
    ::unlink(temp.c_str());
    return tl::unexpected(std::move(e));
  };
  // An explicit mode is meant exactly, whatever the umask.
  if (options.file_mode && ::fchmod(fd.get(), *options.file_mode) != 0) return fail(MIoTError(last_error()));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(MIoTError::storage_error("write file error"));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail(MIoTError::storage_error("write file error"));
  if (::close(fd.release()) != 0) {
    ::unlink(temp.c_str());
    return tl::unexpected(MIoTError::storage_error("write file error"));
  }
  if (options.replace) {
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      const auto ec = last_error();
      ::unlink(temp.c_str());
      return tl::unexpected(MIoTError(ec));
    }
  } else {
    // link() refuses an existing target, so of two writers racing for a
    // new file exactly one wins.
    const int rc = ::link(temp.c_str(), target.c_str());
    const auto ec = last_error();
    ::unlink(temp.c_str());
    if (rc != 0) return tl::unexpected(MIoTError(ec));
  }
  sync_dir(dir);
  return {};
}

MiotStorage::Result<std::string> FileMiotStorage::load_file(std::string path) const {
  co_return load_file_now(path);
}

MiotStorage::Result<void> FileMiotStorage::save_file(std::string path, std::string bytes, SaveOptions options) const {
  co_return save_file_now(path, bytes, options);
}

}  // namespace qarno::mijia::cert
