#pragma once
// The instance-id counter of one accessory model under construction.

#include <atomic>
#include <cstdint>

namespace qarno::hap::mapper {

// Every step of one conversion shares one counter; each take yields the next
// id, starting at 1, so ids are unique within the model.
class IidCounter {
 public:
  std::int64_t next() { return value_.fetch_add(1, std::memory_order_relaxed) + 1; }

 private:
  std::atomic<std::int64_t> value_{0};
};

}  // namespace qarno::hap::mapper
