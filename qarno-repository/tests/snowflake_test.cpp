/*
 * Tests the id generator. MySnowflakeGenerator reads a clock callback, puts the milliseconds since
 * the epoch into the high bits and a per-millisecond sequence into the low bits, and never wraps
 * the sequence. try_next_id reports clock or sequence trouble as a SnowflakeError. next_id waits
 * through used-up milliseconds and small backward steps, and stops the process on a large backward
 * step. ManualClock lets tests set the time exactly and count how often it is read.
 */
#include "qarno-repository/src/snowflake.hpp"

#include "tests/support/waiting.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_set>

namespace qarno::repository::snowflake {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;
using namespace std::chrono_literals;

// Converted to milliseconds so the time bits, which count milliseconds since the epoch, can be
// turned back into unix time.
constexpr std::int64_t kEpochUnixMs = kEpochUnixSeconds * 1000;

// A clock the test moves by hand and whose readings it counts; safe to read
// from several threads.
class ManualClock {
 public:
  explicit ManualClock(std::int64_t unix_ns) : ns_(unix_ns) {}
  system_clock::time_point now() const {
    // Counting reads lets a test wait until the generator has looked at the clock.
    ++reads_;
    return system_clock::time_point{std::chrono::nanoseconds{ns_.load()}};
  }
  int reads() const { return reads_.load(); }
  void set_ns(std::int64_t unix_ns) { ns_ = unix_ns; }
  void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
  // The lambda captures this, so the clock must outlive the generator.
  MySnowflakeGenerator generator() {
    return MySnowflakeGenerator([this] { return now(); });
  }

 private:
  std::atomic<std::int64_t> ns_;
  mutable std::atomic<int> reads_{0};
};

TEST(Snowflake, LayoutCarriesIssueTimeAndSequence) {
  // 2026-03-28T10:00:00.123456789Z: the fraction below the millisecond is dropped.
  ManualClock clock(1774692000'123456789);
  auto gen = clock.generator();
  auto first = gen.try_next_id();
  ASSERT_TRUE(first.has_value());
  // 1774692000'123456789 ns floors to 1774692000123 ms, which the time bits plus the epoch give
  // back.
  EXPECT_EQ((*first >> kTimeShift) + kEpochUnixMs, 1774692000123);
  EXPECT_EQ(*first & kSequenceMask, 0);
  EXPECT_EQ(*first & 0x3E00, 0);                  // bits 9 to 13
  EXPECT_EQ(*first >> 56, 0);                     // bits 56 to 63
  EXPECT_EQ(*gen.try_next_id(), *first + 1);      // same millisecond: next sequence
  clock.advance(1ms);
  // A new millisecond adds one at kTimeShift and resets the sequence to 0.
  EXPECT_EQ(*gen.try_next_id(), *first + (std::int64_t{1} << kTimeShift));  // sequence restarts
}

TEST(Snowflake, At512PerMillisecondTheNextIsRefusedNotWrapped) {
  ManualClock clock(1774692000'000000000);
  auto gen = clock.generator();
  std::int64_t prev = 0;
  // 512 ids share one millisecond, with sequences 0 to 511, each id larger than the one before.
  for (int i = 0; i < 512; ++i) {
    auto id = gen.try_next_id();
    ASSERT_TRUE(id.has_value()) << i;
    EXPECT_EQ(*id & kSequenceMask, i);
    EXPECT_EQ(*id >> kTimeShift, (1774692000000 - kEpochUnixMs));
    EXPECT_GT(*id, prev);
    prev = *id;
  }
  auto refused = gen.try_next_id();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), SnowflakeError::SequenceExhausted);
  EXPECT_FALSE(gen.try_next_id().has_value());  // stays refused within the millisecond
  // 999'999 ns after a whole millisecond is still the same millisecond, and the next nanosecond
  // starts a new one.
  clock.advance(999'999ns);
  EXPECT_FALSE(gen.try_next_id().has_value());
  clock.advance(1ns);
  EXPECT_TRUE(gen.try_next_id().has_value());
}

TEST(Snowflake, ClockOutsideTheRangeOrBehindIsRefused) {
  // One nanosecond before the epoch falls in the millisecond before it and is refused, as is the
  // most negative reading. kEpochUnixMs + kMaxMillis is the first millisecond past the range.
  struct Case {
    std::int64_t unix_ns;
    SnowflakeError error;
  } cases[] = {
      {kEpochUnixMs * 1'000'000 - 1, SnowflakeError::BeforeEpoch},
      {0, SnowflakeError::BeforeEpoch},
      {std::numeric_limits<std::int64_t>::min(), SnowflakeError::BeforeEpoch},
      {(kEpochUnixMs + kMaxMillis) * 1'000'000, SnowflakeError::BeyondRange},
  };
  for (const auto& c : cases) {
    ManualClock clock(c.unix_ns);
    auto r = clock.generator().try_next_id();
    ASSERT_FALSE(r.has_value()) << c.unix_ns;
    EXPECT_EQ(r.error(), c.error) << c.unix_ns;
  }
  // The last millisecond of the range and the epoch itself are fine.
  ManualClock last((kEpochUnixMs + kMaxMillis - 1) * 1'000'000);
  auto top = last.generator().try_next_id();
  ASSERT_TRUE(top.has_value());
  // The highest time stays below bit 56, matching the layout check above.
  EXPECT_LT(*top, std::int64_t{1} << 56);
  // At the epoch's own millisecond the empty state (0) reads as id 0 issued,
  // so the first id is 1: 0 is never handed out.
  ManualClock epoch(kEpochUnixMs * 1'000'000);
  EXPECT_EQ(*epoch.generator().try_next_id(), 1);

  ManualClock clock(1774692000'000000000);
  auto gen = clock.generator();
  ASSERT_TRUE(gen.try_next_id().has_value());
  // try_next_id reports a backward step as ClockBehind instead of waiting.
  clock.advance(-1ms);
  auto behind = gen.try_next_id();
  ASSERT_FALSE(behind.has_value());
  EXPECT_EQ(behind.error(), SnowflakeError::ClockBehind);
}

TEST(Snowflake, CopiesShareOneSequence) {
  ManualClock clock(1774692000'000000000);
  auto a = clock.generator();
  // The copy uses the same sequence, so b's id follows a's.
  auto b = a;
  const auto from_a = *a.try_next_id();
  const auto from_b = *b.try_next_id();
  EXPECT_EQ(from_a + 1, from_b);
}

TEST(Snowflake, NextIdWaitsForTheNextMillisecondWhenUsedUp) {
  // The clock moves 1 µs per read, so 1000 reads make one millisecond.
  std::atomic<std::int64_t> ns{1774692000'000000000};
  // 2000 ids need more than three milliseconds at 512 per millisecond, so next_id must keep
  // reading the clock past each used-up millisecond.
  MySnowflakeGenerator gen([&] { return system_clock::time_point{std::chrono::nanoseconds{ns += 1000}}; });
  std::int64_t prev = 0;
  for (int i = 0; i < 2000; ++i) {
    auto id = gen.next_id();
    ASSERT_GT(id, prev);
    prev = id;
  }
}

TEST(Snowflake, NextIdSitsOutASmallBackwardStep) {
  ManualClock clock(1774692000'000000000);
  auto gen = clock.generator();
  const auto first = gen.next_id();
  clock.advance(-20ms);
  // Reads counted from here show the generator polling after it finds the clock 20 ms behind.
  const int before = clock.reads();
  // The clock catches up only once the generator has found it behind.
  std::jthread fix([&] {
    EXPECT_TRUE(qarno::testing::eventually([&] { return clock.reads() > before; }));
    // Moving 25 ms forward puts the clock 5 ms past the first id, which lets the waiting next_id
    // finish.
    clock.advance(25ms);
  });
  const auto second = gen.next_id();
  fix.join();
  EXPECT_GT(second, first);
}

TEST(SnowflakeDeathTest, NextIdStopsOnALargeBackwardStep) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A step of 2001 ms back ends the process with status 1, and the message gives the lag in
  // milliseconds.
  EXPECT_EXIT(
      {
        ManualClock clock(1774692000'000000000);
        auto gen = clock.generator();
        (void)gen.next_id();
        clock.advance(-2001ms);
        (void)gen.next_id();
      },
      ::testing::ExitedWithCode(1), "the system clock is 2001 ms behind the last id");
}

TEST(Snowflake, ConcurrentIdsAreUniqueAndRisePerThread) {
  // The process-wide generator reads the real system clock and is shared by all eight threads.
  const auto& gen = global_snowflake();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  std::vector<std::vector<std::int64_t>> ids(kThreads);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ids[t].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) ids[t].push_back(gen.next_id());
    });
  }
  for (auto& th : threads) th.join();
  std::unordered_set<std::int64_t> all;
  for (const auto& v : ids) {
    // Each thread's ids rise strictly.
    for (std::size_t i = 1; i < v.size(); ++i) ASSERT_LT(v[i - 1], v[i]);
    for (auto id : v) {
      // Bits 9 to 13 stay clear under contention too.
      ASSERT_EQ(id & 0x3E00, 0);
      all.insert(id);
    }
  }
  // 8 threads times 20000 ids must give 160000 distinct values.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // Issued now: the time bits read back as the present.
  const auto now_ms = std::chrono::duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const auto last_ms = (*std::max_element(all.begin(), all.end()) >> kTimeShift) + kEpochUnixMs;
  EXPECT_LE(last_ms, now_ms);
  // The latest id is not ahead of the present and was issued within the last minute.
  EXPECT_GT(last_ms, now_ms - 60'000);
}

}  // namespace
}  // namespace qarno::repository::snowflake
