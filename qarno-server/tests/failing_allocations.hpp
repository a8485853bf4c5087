#pragma once
// Running out of memory, on demand: while armed, every allocation through
// the global operator new of at least a given size fails (std::bad_alloc;
// nullptr from the nothrow forms), on every thread, as it would in a process
// whose address space is capped. For this the test executable replaces the
// global operator new and delete with forms over malloc and free (the
// alignment-extended forms stay the library's).

#include <cstddef>

namespace qarno::testing {

// Arms the failure for allocations of `bytes` or more while it lives.
class FailingAllocations {
 public:
  explicit FailingAllocations(std::size_t bytes);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};

}  // namespace qarno::testing
