#include "qarno-repository/src/db.hpp"

#include "qarno-common/src/utils/text.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <unistd.h>

namespace qarno::repository::db {

// ---------------------------------------------------------------------------
// DbError

DbError DbError::sqlite(int code, int extended_code, std::string message) {
  return {Kind::Sqlite, code, extended_code, std::move(message)};
}

DbError DbError::from_exception(const SQLite::Exception& e) {
  return sqlite(e.getErrorCode(), e.getExtendedErrorCode(), e.what());
}

DbError DbError::pool_timed_out() {
  return {Kind::PoolTimedOut, 0, 0, "pool timed out while waiting for an open connection"};
}

DbError DbError::url(std::string message) { return {Kind::Url, 0, 0, std::move(message)}; }
DbError DbError::decode(std::string message) { return {Kind::Decode, 0, 0, std::move(message)}; }
DbError DbError::custom(std::string message) { return {Kind::Custom, 0, 0, std::move(message)}; }

std::string DbError::to_string() const { return message_; }

std::string DbError::debug_string() const {
  switch (kind_) {
    case Kind::Sqlite:
      return "Sqlite { code: " + std::to_string(code_) + ", extended_code: " + std::to_string(extended_code_) +
             ", message: " + qarno::common::utils::debug_quoted(message_) + " }";
    case Kind::PoolTimedOut: return "PoolTimedOut";
    case Kind::Url: return "Url(" + qarno::common::utils::debug_quoted(message_) + ")";
    case Kind::Decode: return "Decode(" + qarno::common::utils::debug_quoted(message_) + ")";
    case Kind::Custom: return "Custom(" + qarno::common::utils::debug_quoted(message_) + ")";
  }
  return qarno::common::utils::debug_quoted(message_);
}

// ---------------------------------------------------------------------------
// Pool

namespace detail {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct PoolConn {
  // Declared before the statements so that they are finalized first.
  std::unique_ptr<SQLite::Database> db;
  std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>, StringHash, std::equal_to<>> statements;
  std::chrono::steady_clock::time_point idle_since{};
};

using Opener = std::function<tl::expected<std::unique_ptr<PoolConn>, DbError>()>;

// Every connection is open, idle or leased; `open_` counts them all plus those
// being opened. Idle ones are a stack (back = most recently returned), so the
// least used ones age at the front and are the first the reaper closes.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(Opener opener, PoolOptions options) : opener_(std::move(opener)), options_(options) {
    if (options_.max_connections == 0) options_.max_connections = 1;
    if (options_.min_connections > options_.max_connections) options_.min_connections = options_.max_connections;
  }

  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    reaper_cv_.notify_all();
    if (reaper_.joinable()) reaper_.join();
  }

  // Opens the kept connections and starts the reaper. Called once, before the
  // pool is shared.
  tl::expected<void, DbError> start() {
    // At least one connection proves that the database opens.
    const std::size_t initial = std::max<std::size_t>(options_.min_connections, 1);
    for (std::size_t i = 0; i < initial; ++i) {
      auto c = opener_();
      if (!c) return tl::unexpected(std::move(c.error()));
      (*c)->idle_since = std::chrono::steady_clock::now();
      idle_.push_back(std::move(*c));
      ++open_;
    }
    reaper_ = std::thread([this] { reap_loop(); });
    return {};
  }

  tl::expected<PooledConnection, DbError> acquire() {
    const auto deadline = std::chrono::steady_clock::now() + options_.connect_timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return PooledConnection(shared_from_this(), std::move(c));
      }
      if (open_ < options_.max_connections) {
        ++open_;
        lock.unlock();
        auto c = opener_();
        if (!c) {
          lock.lock();
          --open_;
          lock.unlock();
          available_.notify_one();  // a waiter may try to open one itself
          return tl::unexpected(std::move(c.error()));
        }
        return PooledConnection(shared_from_this(), std::move(*c));
      }
      if (available_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
          open_ >= options_.max_connections) {
        return tl::unexpected(DbError::pool_timed_out());
      }
    }
  }

  // Takes a connection back: ends what the lease left running (a statement
  // mid-result keeps a read snapshot open; an open transaction would leak into
  // the next lease) and closes it instead when that fails.
  void release(std::unique_ptr<PoolConn> c) noexcept {
    sqlite3* h = c->db->getHandle();
    for (sqlite3_stmt* s = sqlite3_next_stmt(h, nullptr); s != nullptr; s = sqlite3_next_stmt(h, s)) {
      if (sqlite3_stmt_busy(s)) sqlite3_reset(s);
    }
    bool healthy = sqlite3_get_autocommit(h) != 0 || sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK;
    std::unique_ptr<PoolConn> discard;
    bool wake_reaper = false;
    {
      std::lock_guard lock(mutex_);
      if (healthy) {
        c->idle_since = std::chrono::steady_clock::now();
        idle_.push_back(std::move(c));
        wake_reaper = reaper_sleeps_unbounded_ && open_ > options_.min_connections;
      } else {
        --open_;
        discard = std::move(c);
      }
    }
    available_.notify_one();
    if (wake_reaper) reaper_cv_.notify_one();
  }

  PoolStats stats() {
    std::lock_guard lock(mutex_);
    return {open_, idle_.size()};
  }

 private:
  void reap_loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      const auto now = std::chrono::steady_clock::now();
      std::vector<std::unique_ptr<PoolConn>> expired;
      while (open_ > options_.min_connections && !idle_.empty() &&
             idle_.front()->idle_since + options_.idle_timeout <= now) {
        expired.push_back(std::move(idle_.front()));
        idle_.pop_front();
        --open_;
      }
      if (!expired.empty()) {
        lock.unlock();
        expired.clear();  // closing may touch the disk (WAL checkpoint); not under the lock
        lock.lock();
        continue;
      }
      if (open_ > options_.min_connections && !idle_.empty()) {
        reaper_sleeps_unbounded_ = false;
        reaper_cv_.wait_until(lock, idle_.front()->idle_since + options_.idle_timeout);
      } else {
        reaper_sleeps_unbounded_ = true;
        reaper_cv_.wait(lock);
        reaper_sleeps_unbounded_ = false;
      }
    }
  }

  const Opener opener_;
  PoolOptions options_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable available_;  // an idle connection appeared, or `open_` dropped
  std::condition_variable reaper_cv_;
  std::deque<std::unique_ptr<PoolConn>> idle_;
  std::size_t open_ = 0;
  bool stopping_ = false;
  bool reaper_sleeps_unbounded_ = false;
  std::thread reaper_;
};

}  // namespace detail

// ---------------------------------------------------------------------------
// PooledConnection

PooledConnection::PooledConnection(std::shared_ptr<detail::Pool> pool, std::unique_ptr<detail::PoolConn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

PooledConnection::PooledConnection(PooledConnection&&) noexcept = default;

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    if (conn_) pool_->release(std::move(conn_));
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

PooledConnection::~PooledConnection() {
  if (conn_) pool_->release(std::move(conn_));
}

SQLite::Database& PooledConnection::db() { return *conn_->db; }

SQLite::Statement& PooledConnection::prepared(std::string_view sql) {
  // Fixed statement texts only, so the cache stays small; the bound is a guard
  // against a caller that builds texts.
  constexpr std::size_t kMaxStatements = 64;
  auto& cache = conn_->statements;
  auto it = cache.find(sql);
  if (it == cache.end()) {
    if (cache.size() >= kMaxStatements) cache.clear();
    auto stmt = std::make_unique<SQLite::Statement>(*conn_->db, std::string(sql));
    it = cache.emplace(std::string(sql), std::move(stmt)).first;
    return *it->second;
  }
  // tryReset: reset() would rethrow the error of the statement's last step.
  it->second->tryReset();
  it->second->clearBindings();
  return *it->second;
}

StatementUse::~StatementUse() {
  stmt_.tryReset();
  try {
    stmt_.clearBindings();
  } catch (const SQLite::Exception&) {
    // sqlite3_clear_bindings has no failure of its own.
  }
}

// ---------------------------------------------------------------------------
// DbConnection and opening

tl::expected<PooledConnection, DbError> DbConnection::acquire() const { return pool_->acquire(); }

PoolStats DbConnection::stats() const { return pool_->stats(); }

namespace {

using qarno::common::utils::hex_digit_value;

tl::expected<DbConnection, DbError> start_pool(detail::Opener opener, const PoolOptions& options) {
  auto pool = std::make_shared<detail::Pool>(std::move(opener), options);
  if (auto started = pool->start(); !started) return tl::unexpected(std::move(started.error()));
  return DbConnection(std::move(pool));
}

// SQLite counts every allocation under one process-wide mutex unless told
// not to; with many threads running statements that mutex is the hottest
// lock of a read. Must happen before the library initialises (the first
// open); a later call is refused harmlessly.
void disable_memory_statistics() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

tl::expected<std::unique_ptr<detail::PoolConn>, DbError> open_one(const std::string& name, int flags, int busy_ms,
                                                                  const char* first_statement) {
  disable_memory_statistics();
  try {
    auto c = std::make_unique<detail::PoolConn>();
    c->db = std::make_unique<SQLite::Database>(name, flags, busy_ms);
    // A double-quoted name that matches no column must be an error, not a
    // string literal (SQLite's legacy default): every identifier the store
    // writes is double-quoted.
    sqlite3* h = c->db->getHandle();
    sqlite3_db_config(h, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    sqlite3_db_config(h, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    // Opening is lazy in SQLite; the first statement proves that the file is
    // a database.
    c->db->exec(first_statement);
    // In WAL mode NORMAL syncs at checkpoints rather than on every commit: a
    // crash of the process loses nothing and a power cut can only lose the
    // newest values, never corrupt the file. An fsync per attribute report
    // would cap the state machine at a few thousand writes a second.
    c->db->exec("PRAGMA synchronous=NORMAL");
    return c;
  } catch (const SQLite::Exception& e) {
    return tl::unexpected(DbError::from_exception(e));
  }
}

tl::expected<std::string, DbError> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return tl::unexpected(DbError::url("malformed percent escape in database URL"));
    int hi = hex_digit_value(s[i + 1]);
    int lo = hex_digit_value(s[i + 2]);
    if (hi < 0 || lo < 0) return tl::unexpected(DbError::url("malformed percent escape in database URL"));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (out.find('\0') != std::string::npos) return tl::unexpected(DbError::url("database URL path holds a NUL byte"));
  return out;
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

}  // namespace

tl::expected<DbConnection, DbError> connect_file(const std::filesystem::path& path, OpenMode mode,
                                                 const PoolOptions& options) {
  // NOMUTEX: a lease gives one thread exclusive use of its connection.
  int flags = SQLite::OPEN_NOMUTEX;
  switch (mode) {
    case OpenMode::ReadOnly: flags |= SQLite::OPEN_READONLY; break;
    case OpenMode::ReadWrite: flags |= SQLite::OPEN_READWRITE; break;
    case OpenMode::ReadWriteCreate: flags |= SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE; break;
  }
  // WAL lets readers run beside the one writer; the mode is kept in the file.
  const char* first = mode == OpenMode::ReadOnly ? "PRAGMA schema_version" : "PRAGMA journal_mode=WAL";
  const int busy_ms = static_cast<int>(options.busy_timeout.count());
  return start_pool([name = path.string(), flags, busy_ms, first] { return open_one(name, flags, busy_ms, first); },
                    options);
}

tl::expected<DbConnection, DbError> connect_memory(const PoolOptions& options) {
  // The memdb VFS shares a database among the connections of this process
  // that open the same name beginning with "/"; the counter keeps pools apart.
  static std::atomic<std::uint64_t> counter{0};
  std::string name = "file:/qarno-memory-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "?vfs=memdb";
  const int flags = SQLite::OPEN_NOMUTEX | SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI;
  const int busy_ms = static_cast<int>(options.busy_timeout.count());
  return start_pool([name, flags, busy_ms] { return open_one(name, flags, busy_ms, "PRAGMA schema_version"); },
                    options);
}

tl::expected<DbConnection, DbError> connect(std::string_view url, const PoolOptions& options) {
  if (url == "sqlite::memory:") return connect_memory(options);
  constexpr std::string_view kPrefix = "sqlite://";
  if (!url.starts_with(kPrefix)) {
    auto sep = url.find("://");
    if (sep != std::string_view::npos && sep > 0 &&
        std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(sep), is_scheme_char)) {
      return tl::unexpected(
          DbError::url("unsupported database URL scheme \"" + std::string(url.substr(0, sep)) + "\""));
    }
    return tl::unexpected(DbError::url("malformed database URL"));
  }
  std::string_view rest = url.substr(kPrefix.size());
  std::string_view path = rest.substr(0, rest.find('?'));
  std::string_view query = path.size() < rest.size() ? rest.substr(path.size() + 1) : std::string_view{};

  OpenMode mode = OpenMode::ReadWrite;
  bool memory = false;
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (key != "mode") {
      bool printable = std::all_of(key.begin(), key.end(), [](char c) { return c > 0x20 && c < 0x7f; });
      return tl::unexpected(DbError::url(printable && key.size() <= 32
                                             ? "unsupported database URL option \"" + std::string(key) + "\""
                                             : std::string("unsupported database URL option")));
    }
    if (value == "ro") {
      mode = OpenMode::ReadOnly;
    } else if (value == "rw") {
      mode = OpenMode::ReadWrite;
    } else if (value == "rwc") {
      mode = OpenMode::ReadWriteCreate;
    } else if (value == "memory") {
      memory = true;
    } else {
      return tl::unexpected(DbError::url("unsupported database URL mode (expected ro, rw, rwc or memory)"));
    }
  }
  if (memory || path == ":memory:") return connect_memory(options);
  if (path.empty()) return tl::unexpected(DbError::url("database URL names no file"));
  auto decoded = percent_decode(path);
  if (!decoded) return tl::unexpected(std::move(decoded.error()));
  return connect_file(*decoded, mode, options);
}

}  // namespace qarno::repository::db
