#pragma once
// Files of one integration under its own directory of the data path
// ("<data_path>/<name>"), e.g. the HomeKit accessory model files.

#include "qarno-core/src/error.hpp"

#include <tl/expected.hpp>

#include <string>
#include <string_view>

namespace qarno::core::component {

// Keeps no open files between calls; every call is independent and may run
// on any thread. File names are relative to `base_dir` and may contain
// directories; names that could reach outside it (absolute names, names with
// a ".." segment, names with a NUL byte) are refused with `Io`
// (invalid argument) before the file system is touched, because callers
// derive names from cloud data.
class FileStorage {
 public:
  // `base_dir` is "<data_path>/<name>"; nothing is created on disk.
  FileStorage(std::string_view data_path, std::string_view name);
  // The storage `name` under the configured data path (server.data_path);
  // the first use of the configuration loads it.
  static FileStorage from_config(std::string_view name);

  const std::string& base_dir() const { return base_dir_; }

  // The whole file as UTF-8 text; a missing file, a read error or content
  // that is not valid UTF-8 answers `Io`.
  tl::expected<std::string, CoreError> read_file(std::string_view file_name) const;
  // Creates missing parent directories, then creates or truncates the file
  // (mode 0666 before the umask) and writes all of `content`. A failure can
  // leave the created directories and a truncated file behind.
  tl::expected<void, CoreError> write_file(std::string_view file_name, std::string_view content) const;
  // Writes the whole file so that a reader, or a crash, sees the old content
  // or the new one, never a mix (a temporary file in the same directory,
  // flushed and renamed over it), and owner-only: missing directories are
  // created with mode 0700 and the file gets mode 0600, whatever the umask,
  // as for the rest of the data directory.
  tl::expected<void, CoreError> write_private_file(std::string_view file_name, std::string_view content) const;
  // Removes the file; a missing file answers `Io`.
  tl::expected<void, CoreError> remove_file(std::string_view file_name) const;

 private:
  tl::expected<std::string, CoreError> path_of(std::string_view file_name) const;

  std::string base_dir_;
};

// Strict UTF-8 check (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace qarno::core::component
