/*
 * Replaces the global allocation operators of the test executable with versions built on malloc
 * and free. Each operator checks one process-wide threshold, which FailingAllocations sets on
 * construction and resets to 0 on destruction. The throwing forms turn a refused allocation into
 * std::bad_alloc, and the nothrow forms return nullptr. Every delete form goes to free.
 */
#include "qarno-server/tests/failing_allocations.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// 0: nothing fails.
std::atomic<std::size_t> g_fail_allocations_from{0};

void* failing_allocate(std::size_t size) noexcept {
  // Relaxed order is enough here: the threshold is a single value, and no other data is published
  // along with it.
  const std::size_t from = g_fail_allocations_from.load(std::memory_order_relaxed);
  // With the threshold at 512 KiB, a request for 600 KiB fails while one for 100 bytes succeeds.
  if (from != 0 && size >= from) return nullptr;
  // A zero-byte request becomes malloc(1), so new still returns a distinct non-null pointer.
  return std::malloc(size == 0 ? 1 : size);
}

void* failing_allocate_or_throw(std::size_t size) {
  void* p = failing_allocate(size);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace qarno::testing {

FailingAllocations::FailingAllocations(std::size_t bytes) { g_fail_allocations_from.store(bytes); }
FailingAllocations::~FailingAllocations() { g_fail_allocations_from.store(0); }

}  // namespace qarno::testing

// Every form that pairs with another below goes to malloc and free, so that
// a sanitizer sees one kind of allocation throughout.
void* operator new(std::size_t size) { return failing_allocate_or_throw(size); }
void* operator new[](std::size_t size) { return failing_allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return failing_allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return failing_allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
