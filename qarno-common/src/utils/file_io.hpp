#pragma once
// Whole-file reads and writes that report the operating system's error code
// (std::fstream loses it).
#include <tl/expected.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <sys/types.h>

namespace qarno::common::utils {

// Owns one file descriptor (-1: none) and closes it on destruction.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  // Closes now; a failed close of a written file means lost data.
  std::error_code close_checked();

 private:
  int fd_;
};

// The whole content of a file. Fails with the system error of open or read
// (EISDIR for a directory).
tl::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Everything left to read from an open descriptor.
tl::expected<std::string, std::error_code> read_all(int fd);

// Creates or truncates `path` and writes all of `content` (mode 0666 less the
// umask). A failure may leave a partly written file behind.
tl::expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view content);

// Creates `dir` and its missing parents, each owner-only (mode 0700): the
// data directory holds keys, tokens and setup codes. Directories that exist
// are left as they are. Fails with ENOTDIR when a component is not a
// directory.
tl::expected<void, std::error_code> create_private_directories(const std::filesystem::path& dir);

struct AtomicWriteOptions {
  // Permission bits of the file, applied exactly; none: 0666 less the umask.
  std::optional<mode_t> mode{};
  // False: fail with EEXIST rather than replace an existing file (of two
  // writers racing for a new file, exactly one wins).
  bool replace = true;
};

// Where an atomic write failed, and the system's error.
struct AtomicWriteError {
  enum class Stage {
    CreateTemp,  // the temporary file could not be created
    Write,       // writing, flushing or closing it failed
    Publish,     // renaming (or linking) it into place failed
  };
  Stage stage;
  std::error_code code;
};

// Replaces `path` so that a reader or a crash sees the old content or the
// new one, never a mix: the content goes to a new temporary file
// ".<name>.tmp-<random>" in the same directory, is flushed to disk, and is
// renamed over `path`. The directory must exist. On failure the temporary
// file is removed (a crash can leave one behind; it is never read).
tl::expected<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                                                       const AtomicWriteOptions& options = {});

}  // namespace qarno::common::utils
