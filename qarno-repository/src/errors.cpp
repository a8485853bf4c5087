/*
 * Renders a RepositoryError as display or debug text, choosing the form by its kind; the database
 * kind defers to the wrapped DbError's own rendering.
 */
#include "qarno-repository/src/errors.hpp"

#include "qarno-common/src/utils/text.hpp"

namespace qarno::repository::errors {
std::string RepositoryError::to_string() const {
  switch (kind_) {
    case Kind::DatabaseError: return "database error " + db_error_->to_string();
    case Kind::RecordNotFound: return "record not found: " + text_;
    case Kind::BadRequest: return text_;
  }
  // Reached only for a kind value outside the enumeration, which then yields the bare text.
  return text_;
}

std::string RepositoryError::debug_string() const {
  switch (kind_) {
    case Kind::DatabaseError: return "DatabaseError(" + db_error_->debug_string() + ")";
    case Kind::RecordNotFound: return "RecordNotFound(" + qarno::common::utils::debug_quoted(text_) + ")";
    case Kind::BadRequest: return "BadRequest(" + qarno::common::utils::debug_quoted(text_) + ")";
  }
  return text_;
}

}  // namespace qarno::repository::errors
