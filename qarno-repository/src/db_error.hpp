#pragma once
// The error type of the database layer (qarno-repository/src/db.hpp), on its
// own so that the store's error types reach every user of them without the
// connection pool.

#include <string>
#include <utility>

namespace SQLite {
class Exception;
}  // namespace SQLite

namespace qarno::repository::db {

// An error of the database layer.
class DbError {
 public:
  enum class Kind {
    Sqlite,        // the engine refused: code, extended code and its message
    PoolTimedOut,  // no connection within the connect time-out
    Url,           // the database URL cannot be used
    Decode,        // a stored value does not fit the record
    Custom,        // a text of the layer itself (the migration runner's refusals)
  };

  static DbError sqlite(int code, int extended_code, std::string message);
  static DbError from_exception(const SQLite::Exception& e);
  static DbError pool_timed_out();
  static DbError url(std::string message);
  static DbError decode(std::string message);
  static DbError custom(std::string message);

  Kind kind() const { return kind_; }
  // SQLite's primary and extended result codes; 0 for other kinds.
  int code() const { return code_; }
  int extended_code() const { return extended_code_; }
  const std::string& message() const { return message_; }

  // Display text: the message alone (for `Sqlite`, the engine's own text).
  std::string to_string() const;
  // e.g. `Sqlite { code: 19, extended_code: 2067, message: "UNIQUE constraint failed: t.c" }`.
  std::string debug_string() const;

  friend bool operator==(const DbError&, const DbError&) = default;

 private:
  DbError(Kind kind, int code, int extended_code, std::string message)
      : kind_(kind), code_(code), extended_code_(extended_code), message_(std::move(message)) {}
  Kind kind_;
  int code_;
  int extended_code_;
  std::string message_;
};

}  // namespace qarno::repository::db
