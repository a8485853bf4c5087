#pragma once
// The store's entry: opening the database, the bundle of repositories that
// the core context hands to every component, and the process-wide REPOSITORIES.
//
// Every repository holds its own copy of the one connection handle; the
// bundle is immutable once built and shared through `Repositories`.

#include "qarno-repository/src/db.hpp"
#include "qarno-repository/src/repository/device_repository.hpp"
#include "qarno-repository/src/repository/qarno_area_repository.hpp"
#include "qarno-repository/src/repository/qarno_state_repository.hpp"

#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qarno::repository::repository {

class RepositoriesInner {
 public:
  explicit RepositoriesInner(db::DbConnection conn);

  DeviceRepository device_repository;
  VirtualDeviceRepository virtual_device_repository;
  QarnoStateRepository qarno_state_repository;
  QarnoAreaRepository qarno_area_repository;

  db::DbConnection get_conn() const { return conn_; }

 private:
  db::DbConnection conn_;
};

using Repositories = std::shared_ptr<const RepositoriesInner>;

// A bundle over `conn` (tests and components that bring their own store).
Repositories make_repositories(db::DbConnection conn);

// The pool settings of the store: 5 to 100 connections, 8 s to obtain one,
// idle ones beyond 5 closed after 8 s.
db::PoolOptions store_pool_options();

// Opens a database URL with the store's pool settings (see db::connect for
// the accepted forms).
tl::expected<db::DbConnection, db::DbError> open_db(std::string_view url);

struct StoreSettings {
  std::string data_path;                    // server.data_path
  std::optional<std::string> database_url;  // database.url
};

class OpenStoreError {
 public:
  enum class Kind { BadPath, CreateDirectory, CreateFile, Open };

  OpenStoreError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The stop message: "数据库路径错误", "数据库目录创建失败: <error>",
  // "数据库文件创建失败: <error>", "数据库打开失败: <error>".
  std::string to_string() const;

 private:
  Kind kind_;
  std::string detail_;
};

// Opens the store. With a database URL, it is used as it is and nothing is
// created. Without one, the file <data_path>/db/data.db is used: missing
// directories are created owner-only (0700), a missing file is created empty
// and owner-only (0600), an existing file is never truncated. Logs
// "使用默认数据库<url>" (default file only) and "Database connected".
tl::expected<Repositories, OpenStoreError> open_store(const StoreSettings& settings);

// The configuration's database settings (server.data_path, database.url).
StoreSettings store_settings_from_config();

// A once-cell of a bundle: the first caller opens the store while concurrent
// callers wait, then all share the result. Never emptied or replaced.
class RepositoriesCell {
 public:
  // A failed opening stops the process with the error's message.
  Repositories get_or_open(const std::function<StoreSettings()>& settings);

 private:
  std::mutex mutex_;  // guards value_ and serialises the opening
  Repositories value_;
};

// The process-wide REPOSITORIES: the store opened from the configuration on
// the first call.
Repositories repositories();

}  // namespace qarno::repository::repository
