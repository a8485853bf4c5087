#pragma once
// The answer of a read of several rows for one row: the record, or what
// names the row that could not be read.

#include <tl/expected.hpp>

#include <string>

namespace qarno::repository::sql {

// A row that could not be read: its key as the store's error line shows it
// (a number, or a quoted text) and the first column that did not fit. The
// line has been logged when the row was read.
struct UnreadableRow {
  std::string key;
  std::string column;

  friend bool operator==(const UnreadableRow&, const UnreadableRow&) = default;
};

template <class T>
using RowAnswer = tl::expected<T, UnreadableRow>;

}  // namespace qarno::repository::sql
