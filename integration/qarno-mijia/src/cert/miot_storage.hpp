#pragma once
// The Mi Home file store: certificates and keys of the local gateways
// ("cert"), cached MIoT specifications ("spec") and the manufacturer table
// ("manufacturer"), under "<data_path>/mijia".
//
// Writes are atomic: the bytes go to a fresh temporary file in the target's
// directory, are flushed, and the file is renamed over the target, so a
// crash leaves either the old content or the new one, never a truncated
// file (at worst a stray ".<name>.tmp-<hex>" beside it). Files are small;
// every operation runs inline in the calling task. Copies share the root
// text; any task may use a store at once.

#include "integration/qarno-mijia/src/types/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace qarno::mijia::cert {

struct SaveOptions {
  // Permission bits of a new file: 0666 less the process umask by default;
  // an explicit mode is applied exactly.
  std::optional<mode_t> file_mode{};
  // False: fail with `IoError` (file exists) instead of replacing a file
  // that is already there.
  bool replace = true;
};

class MiotStorage {
 public:
  template <class T>
  using Result = boost::asio::awaitable<tl::expected<T, MIoTError>>;

  virtual ~MiotStorage() = default;

  // root / dir / name.
  virtual std::string gen_storage_path(std::string_view dir, std::string_view name) const = 0;
  // The whole file. A file that cannot be opened: `StorageError` "read file
  // error"; a read that fails after opening: `IoError`.
  virtual Result<std::string> load_file(std::string path) const = 0;
  // Creates missing parent directories (`IoError`), then writes the file
  // atomically. A temporary file that cannot be created: `StorageError`
  // "create file error: <debug form of the error>" (also logged); a failed
  // write: `StorageError` "write file error".
  virtual Result<void> save_file(std::string path, std::string bytes, SaveOptions options = {}) const = 0;
};

class FileMiotStorage final : public MiotStorage {
 public:
  // `root` is "<data_path>/mijia"; nothing is created on disk.
  explicit FileMiotStorage(std::string root);
  // The store under the configured `[server].data_path`.
  static FileMiotStorage from_config();

  const std::string& root() const { return *root_; }

  std::string gen_storage_path(std::string_view dir, std::string_view name) const override;
  Result<std::string> load_file(std::string path) const override;
  Result<void> save_file(std::string path, std::string bytes, SaveOptions options = {}) const override;

  // The synchronous forms of the two file operations.
  tl::expected<std::string, MIoTError> load_file_now(const std::string& path) const;
  tl::expected<void, MIoTError> save_file_now(const std::string& path, std::string_view bytes,
                                              SaveOptions options = {}) const;

 private:
  std::shared_ptr<const std::string> root_;
};

}  // namespace qarno::mijia::cert
