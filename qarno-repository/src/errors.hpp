#pragma once
// The error type of the store, shown to callers outside it by its display
// text (the area API, the Mi Home error that wraps it).

#include "qarno-repository/src/db_error.hpp"

#include <optional>
#include <string>

namespace qarno::repository::errors {

class RepositoryError {
 public:
  enum class Kind { DatabaseError, RecordNotFound, BadRequest };

  // A database layer's error passes on unchanged as `DatabaseError`.
  RepositoryError(db::DbError error)  // NOLINT(google-explicit-constructor): the conversion is the point
      : kind_(Kind::DatabaseError), db_error_(std::move(error)) {}

  static RepositoryError database(db::DbError error) { return RepositoryError(std::move(error)); }
  static RepositoryError record_not_found(std::string text) { return {Kind::RecordNotFound, std::move(text)}; }
  static RepositoryError bad_request(std::string text) { return {Kind::BadRequest, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The text of `RecordNotFound` and `BadRequest`; empty for `DatabaseError`.
  const std::string& text() const { return text_; }
  // The cause: the wrapped database error of `DatabaseError`, else none.
  const db::DbError* cause() const { return db_error_ ? &*db_error_ : nullptr; }

  // "database error <layer's text>", "record not found: <text>", or the
  // text of `BadRequest` alone.
  std::string to_string() const;
  // The variant name and the payload's debug form in parentheses.
  std::string debug_string() const;

  friend bool operator==(const RepositoryError&, const RepositoryError&) = default;

 private:
  RepositoryError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::optional<db::DbError> db_error_;
};

}  // namespace qarno::repository::errors
