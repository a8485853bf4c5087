#pragma once
// 64-bit snowflake ids: milliseconds since 2020-01-01T00:00:00Z in bits 14 to
// 55, a per-millisecond sequence in bits 0 to 8, zeros elsewhere. At most 512
// ids per millisecond; ids of one process rise strictly in issue order.

#include "qarno-common/src/time.hpp"

#include <tl/expected.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace qarno::repository::snowflake {

// 2020-01-01T00:00:00Z in Unix seconds.
inline constexpr std::int64_t kEpochUnixSeconds = 1577836800;
inline constexpr int kTimeShift = 14;
inline constexpr std::int64_t kSequenceMask = 0x1FF;  // 9 bits
inline constexpr std::int64_t kMaxMillis = std::int64_t{1} << 42;

enum class SnowflakeError {
  BeforeEpoch,        // the clock reads before 2020-01-01
  BeyondRange,        // the milliseconds since the epoch do not fit 42 bits
  ClockBehind,        // the clock reads before the last id's millisecond
  SequenceExhausted,  // 512 ids were issued in this millisecond
};

std::string_view to_string(SnowflakeError e);

// A shared handle of the generator state (the last id issued, one atomic
// word); copies issue from the same sequence.
class MySnowflakeGenerator {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Reads the system clock.
  MySnowflakeGenerator();
  // Reads `clock` instead (tests); it is called from any issuing thread.
  explicit MySnowflakeGenerator(Clock clock);

  // One attempt against the clock; lock-free (a lost compare-and-swap reads the
  // clock again and retries). Never yields a repeated id.
  tl::expected<std::int64_t, SnowflakeError> try_next_id() const;

  // An id, whatever it takes: when this millisecond's 512 are used up, waits
  // for the next millisecond; when the clock is behind the last id by at most
  // 2 s, sleeps until it catches up. A clock further behind, before the epoch
  // or beyond the 42-bit range stops the process: no id could be issued
  // without breaking uniqueness or the layout.
  std::int64_t next_id() const;

 private:
  struct State {
    std::atomic<std::int64_t> last{0};
    Clock clock;  // empty: the system clock
  };
  struct Attempt {
    std::int64_t id = 0;
    SnowflakeError error{};
    std::int64_t behind_ms = 0;  // for ClockBehind
    bool ok = false;
  };
  Attempt attempt() const;

  std::shared_ptr<State> state_;
};

// The process-wide SNOWFLAKE, created on first use.
const MySnowflakeGenerator& global_snowflake();

// An id from SNOWFLAKE: what callers use.
std::int64_t next_id();

}  // namespace qarno::repository::snowflake

namespace qarno::repository {

// The current time in UTC.
qarno::common::time::UtcTime now();

}  // namespace qarno::repository
