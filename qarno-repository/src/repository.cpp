/*
 * Opens the store's database and bundles the repositories built on one shared connection pool.
 * With no database URL configured, it prepares an owner-only directory and file under the data
 * path, then opens that file read-write. Every opening failure becomes an OpenStoreError. A
 * mutex-guarded cell opens the store on the first request, hands out the same bundle after that,
 * and stops the process if opening fails.
 */
#include "qarno-repository/src/repository.hpp"

#include "qarno-common/src/log.hpp"
#include "qarno-common/src/process.hpp"
#include "qarno-common/src/utils/file_io.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qarno::repository::repository {
namespace {

constexpr std::string_view kLogTarget = "qarno_repository::repository";

namespace fs = std::filesystem;

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

// The directory will hold account tokens and keys: owner-only.
tl::expected<void, std::string> create_private_directories(const fs::path& dir) {
  auto made = qarno::common::utils::create_private_directories(dir);
  if (!made) return tl::unexpected(made.error().message());
  return {};
}

tl::expected<void, std::string> create_private_file(const std::string& path) {
  // O_EXCL makes the create and the existence test one atomic step, and mode 0600, less the umask,
  // limits the file to its owner; the descriptor is closed at once because only the file's
  // existence matters.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    if (err == EEXIST) return {};  // made meanwhile; never truncated
    return tl::unexpected(errno_text(err));
  }
  ::close(fd);
  return {};
}

}  // namespace

// conn_ must stay declared after the repositories: members are initialized in declaration order,
// and conn_ moves from the conn that they read first.
RepositoriesInner::RepositoriesInner(db::DbConnection conn)
    : device_repository(conn),
      virtual_device_repository(conn),
      qarno_state_repository(conn),
      qarno_area_repository(conn),
      conn_(std::move(conn)) {}

Repositories make_repositories(db::DbConnection conn) {
  return std::make_shared<const RepositoriesInner>(std::move(conn));
}

db::PoolOptions store_pool_options() {
  db::PoolOptions options;
  options.min_connections = 5;
  options.max_connections = 100;
  options.connect_timeout = std::chrono::seconds(8);
  options.idle_timeout = std::chrono::seconds(8);
  return options;
}

tl::expected<db::DbConnection, db::DbError> open_db(std::string_view url) {
  return db::connect(url, store_pool_options());
}

std::string OpenStoreError::to_string() const {
  switch (kind_) {
    case Kind::BadPath: return "数据库路径错误";
    case Kind::CreateDirectory: return "数据库目录创建失败: " + detail_;
    case Kind::CreateFile: return "数据库文件创建失败: " + detail_;
    case Kind::Open: return "数据库打开失败: " + detail_;
  }
  return detail_;
}

tl::expected<Repositories, OpenStoreError> open_store(const StoreSettings& settings) {
  // This placeholder gives conn a value; both branches below assign it before it is read.
  tl::expected<db::DbConnection, db::DbError> conn = tl::unexpected(db::DbError::custom(""));
  if (settings.database_url) {
    conn = open_db(*settings.database_url);
  } else {
    // Plain concatenation: the path is used as the configuration writes it.
    const std::string path = settings.data_path + "/db/data.db";
    // Example: a data_path of /var/qarno gives /var/qarno/db/data.db, and splitting at the last
    // slash gives the directory /var/qarno/db.
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return tl::unexpected(OpenStoreError(OpenStoreError::Kind::BadPath, ""));
    const std::string dir = path.substr(0, slash);

    std::error_code ec;
    if (!fs::exists(dir, ec)) {  // a failed test counts as absent
      if (auto made = create_private_directories(dir); !made)
        return tl::unexpected(OpenStoreError(OpenStoreError::Kind::CreateDirectory, made.error()));
    }
    // An existing file is left as it is; only a missing one is created, owner-only.
    if (!fs::exists(path, ec)) {
      if (auto made = create_private_file(path); !made)
        return tl::unexpected(OpenStoreError(OpenStoreError::Kind::CreateFile, made.error()));
    }
    // The URL form is built only for the log line.
    const std::string url = "sqlite://" + path;
    QLOG_INFO(kLogTarget, "使用默认数据库{}", url);
    // Opened by path rather than through the URL, so that a '?' or '%' in the
    // data path is not read as URL syntax.
    conn = db::connect_file(path, db::OpenMode::ReadWrite, store_pool_options());
  }
  // Both branches meet here, and the DbError's display text becomes the detail of the Open error.
  if (!conn) return tl::unexpected(OpenStoreError(OpenStoreError::Kind::Open, conn.error().to_string()));
  QLOG_INFO(kLogTarget, "Database connected");
  return make_repositories(std::move(*conn));
}

Repositories RepositoriesCell::get_or_open(const std::function<StoreSettings()>& settings) {
  std::lock_guard lock(mutex_);
  // The lock is held through the whole open, so concurrent first callers wait and only one of them
  // opens the store.
  if (value_) return value_;
  auto opened = open_store(settings());
  // A failed open is fatal, so value_ is only ever set to an opened bundle.
  if (!opened) qarno::common::stop_process(opened.error().to_string());
  value_ = std::move(*opened);
  return value_;
}

}  // namespace qarno::repository::repository
