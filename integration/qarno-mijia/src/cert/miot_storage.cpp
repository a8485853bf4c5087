/*
 * Stores files under one root directory. Paths are root/dir/name, and a load reads the whole file
 * through a read-only descriptor. A save creates any missing parent directories, hands the bytes
 * to file_io's atomic write, and turns the stage where that write failed into the store's error.
 * The awaitable load_file and save_file only wrap the synchronous _now forms and finish without
 * suspending.
 */
#include "integration/qarno-mijia/src/cert/miot_storage.hpp"

#include "qarno-common/src/config.hpp"
#include "qarno-common/src/log.hpp"
#include "qarno-common/src/utils/file_io.hpp"
#include "qarno-common/src/utils/text.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>

namespace qarno::mijia::cert {
namespace {

constexpr std::string_view kLogTarget = "qarno_mijia::cert";

namespace fs = std::filesystem;
namespace file_io = qarno::common::utils;

// How the create failure is shown: the OS error's code and text.
std::string os_debug(const std::error_code& ec) {
  return "Os { code: " + std::to_string(ec.value()) + ", message: " + qarno::common::utils::debug_quoted(ec.message()) +
         " }";
}

}  // namespace

// The root lives in a shared_ptr to const, so copies of a store share one string that none of them
// can change.
FileMiotStorage::FileMiotStorage(std::string root) : root_(std::make_shared<const std::string>(std::move(root))) {}

FileMiotStorage FileMiotStorage::from_config() {
  return FileMiotStorage(qarno::common::config::cfg().server.data_path + "/mijia");
}

std::string FileMiotStorage::gen_storage_path(std::string_view dir, std::string_view name) const {
  // As std::filesystem joins paths, a dir or name that is absolute replaces everything before it.
  return (fs::path(*root_) / fs::path(dir) / fs::path(name)).string();
}

tl::expected<std::string, MIoTError> FileMiotStorage::load_file_now(const std::string& path) const {
  // O_CLOEXEC keeps the descriptor out of exec'd children; UniqueFd closes it on every return
  // path.
  file_io::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Every open failure (missing file, permission) gives the same error, and the errno is not kept.
  if (fd.get() < 0) return tl::unexpected(MIoTError::storage_error("read file error"));
  auto content = file_io::read_all(fd.get());
  if (!content) return tl::unexpected(MIoTError(content.error()));
  return std::move(*content);
}

tl::expected<void, MIoTError> FileMiotStorage::save_file_now(const std::string& path, std::string_view bytes,
                                                             SaveOptions options) const {
  const fs::path target(path);
  // A bare file name has an empty parent, so no directory is made for it.
  if (const fs::path dir = target.parent_path(); !dir.empty()) {
    std::error_code ec;
    // The error_code overload does not throw and reports no error when the directory already
    // exists.
    fs::create_directories(dir, ec);
    if (ec) return tl::unexpected(MIoTError(ec));
  }
  auto written = file_io::write_file_atomic(target, bytes, {.mode = options.file_mode, .replace = options.replace});
  if (written) return {};
  // Only the two early stages get storage texts; a failed rename falls through to an error built
  // from its OS code.
  switch (written.error().stage) {
    case file_io::AtomicWriteError::Stage::CreateTemp: {
      const std::string text = "create file error: " + os_debug(written.error().code);
      QLOG_ERROR(kLogTarget, "{}", text);
      return tl::unexpected(MIoTError::storage_error(text));
    }
    case file_io::AtomicWriteError::Stage::Write:
      return tl::unexpected(MIoTError::storage_error("write file error"));
    case file_io::AtomicWriteError::Stage::Publish:
      break;
  }
  return tl::unexpected(MIoTError(written.error().code));
}

// Parameters are taken by value so they live in the coroutine frame while it runs.
MiotStorage::Result<std::string> FileMiotStorage::load_file(std::string path) const {
  co_return load_file_now(path);
}

MiotStorage::Result<void> FileMiotStorage::save_file(std::string path, std::string bytes, SaveOptions options) const {
  co_return save_file_now(path, bytes, options);
}

}  // namespace qarno::mijia::cert
