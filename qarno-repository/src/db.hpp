#pragma once
// The database layer of the store: a pool of SQLite connections behind a
// cheap, copyable handle. The layer's error type is in db_error.hpp.
//
// Ownership: every `DbConnection` copy shares one `Pool`; a `PooledConnection`
// (a lease) also keeps the pool alive, so a lease may outlive every handle.
// A lease is used by one thread at a time and gives its connection back when
// it is destroyed.

#include "qarno-repository/src/db_error.hpp"

#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace SQLite {
class Database;
class Exception;
class Statement;
}  // namespace SQLite

namespace qarno::repository::db {

struct PoolOptions {
  std::size_t min_connections = 5;   // kept open (opened when the pool is)
  std::size_t max_connections = 100;
  // Longest wait of `acquire`, opening a new connection included.
  std::chrono::milliseconds connect_timeout{8000};
  // A connection beyond `min_connections` idle this long is closed.
  std::chrono::milliseconds idle_timeout{8000};
  // How long a statement waits for another connection's write lock.
  std::chrono::milliseconds busy_timeout{5000};
};

enum class OpenMode {
  ReadOnly,
  ReadWrite,        // the file must exist
  ReadWriteCreate,  // a missing file is created
};

namespace detail {
struct PoolConn;
class Pool;
}  // namespace detail

// Exclusive use of one pooled connection until destroyed. Move-only.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept;
  PooledConnection& operator=(PooledConnection&&) noexcept;
  ~PooledConnection();

  SQLite::Database& db();
  SQLite::Database* operator->() { return &db(); }

  // A prepared statement kept on this connection for its lifetime, keyed by
  // its text; reset and with cleared bindings. The reference is valid until
  // the next `prepared` call or the end of the lease. Throws SQLite::Exception
  // when the text does not compile. Only for fixed statement texts.
  SQLite::Statement& prepared(std::string_view sql);

 private:
  friend class detail::Pool;
  PooledConnection(std::shared_ptr<detail::Pool> pool, std::unique_ptr<detail::PoolConn> conn);
  std::shared_ptr<detail::Pool> pool_;
  std::unique_ptr<detail::PoolConn> conn_;
};

// Ends a use of a statement from `prepared`: no read left open, no binding
// left pointing at texts that are about to go away. Declare it after the
// texts it binds without copies, so that it ends before them.
class StatementUse {
 public:
  explicit StatementUse(SQLite::Statement& stmt) : stmt_(stmt) {}
  ~StatementUse();
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

 private:
  SQLite::Statement& stmt_;
};

struct PoolStats {
  std::size_t open = 0;  // idle, leased and being opened
  std::size_t idle = 0;
};

// The database connection handle: one pool, shared by all copies.
class DbConnection {
 public:
  // Waits up to the connect time-out for a free connection, opening a new one
  // while fewer than `max_connections` are open.
  tl::expected<PooledConnection, DbError> acquire() const;

  PoolStats stats() const;

  // Built by the connect functions below.
  explicit DbConnection(std::shared_ptr<detail::Pool> pool) : pool_(std::move(pool)) {}

 private:
  std::shared_ptr<detail::Pool> pool_;
};

// A pool over one database file. The path is taken literally (no URL
// interpretation). Every connection gets WAL journaling (unless read-only)
// and the busy time-out.
tl::expected<DbConnection, DbError> connect_file(const std::filesystem::path& path, OpenMode mode,
                                                 const PoolOptions& options = {});

// A pool over a new, empty in-memory database that all of its connections
// share; it lives while the pool keeps a connection open.
tl::expected<DbConnection, DbError> connect_memory(const PoolOptions& options = {});

// Opens a database URL:
//   sqlite://<path>[?mode=ro|rw|rwc|memory]   (path percent-decoded; default mode rw)
//   sqlite::memory:                            (also sqlite://:memory:)
// Other schemes and options are refused; error texts never repeat the URL,
// which may carry credentials.
tl::expected<DbConnection, DbError> connect(std::string_view url, const PoolOptions& options = {});

}  // namespace qarno::repository::db
