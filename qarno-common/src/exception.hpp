#pragma once
// Texts of exceptions caught at a task's edge.

#include <exception>
#include <string>

namespace qarno::common {

// The what() of the exception `e` holds, or "unknown exception" for one not
// derived from std::exception. `e` must not be null.
std::string exception_text(const std::exception_ptr& e);

}  // namespace qarno::common
