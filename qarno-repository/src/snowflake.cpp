#include "qarno-repository/src/snowflake.hpp"

#include "qarno-common/src/process.hpp"

#include <string>
#include <thread>

namespace qarno::repository::snowflake {
namespace {

// The longest backward step of the clock that `next_id` sits out (an NTP
// correction); anything larger is a clock that cannot be trusted.
constexpr std::int64_t kMaxWaitBehindMs = 2000;

constexpr std::chrono::system_clock::time_point kEpoch{std::chrono::seconds{kEpochUnixSeconds}};

}  // namespace

std::string_view to_string(SnowflakeError e) {
  switch (e) {
    case SnowflakeError::BeforeEpoch: return "the clock is before the snowflake epoch 2020-01-01T00:00:00Z";
    case SnowflakeError::BeyondRange: return "the clock is beyond the 42-bit range of snowflake ids";
    case SnowflakeError::ClockBehind: return "the clock is behind the last snowflake id";
    case SnowflakeError::SequenceExhausted: return "the 512 snowflake ids of this millisecond are used up";
  }
  return "snowflake error";
}

MySnowflakeGenerator::MySnowflakeGenerator() : state_(std::make_shared<State>()) {}

MySnowflakeGenerator::MySnowflakeGenerator(Clock clock) : state_(std::make_shared<State>()) {
  state_->clock = std::move(clock);
}

MySnowflakeGenerator::Attempt MySnowflakeGenerator::attempt() const {
  std::int64_t last = state_->last.load(std::memory_order_seq_cst);
  for (;;) {
    const auto now = state_->clock ? state_->clock() : std::chrono::system_clock::now();
    // Compared before subtracting: a clock near its minimum would overflow.
    if (now < kEpoch) return {.error = SnowflakeError::BeforeEpoch};
    const std::int64_t m = std::chrono::duration_cast<std::chrono::milliseconds>(now - kEpoch).count();
    if (m >= kMaxMillis) return {.error = SnowflakeError::BeyondRange};

    const std::int64_t t = last >> kTimeShift;
    const std::int64_t s = last & kSequenceMask;
    std::int64_t next;
    if (m > t) {
      next = m << kTimeShift;
    } else if (m == t) {
      if (s == kSequenceMask) return {.error = SnowflakeError::SequenceExhausted};
      next = (m << kTimeShift) | (s + 1);
    } else {
      return {.error = SnowflakeError::ClockBehind, .behind_ms = t - m};
    }
    // On failure `last` is reloaded with the id another thread just issued.
    if (state_->last.compare_exchange_weak(last, next, std::memory_order_seq_cst)) {
      return {.id = next, .ok = true};
    }
  }
}

tl::expected<std::int64_t, SnowflakeError> MySnowflakeGenerator::try_next_id() const {
  auto a = attempt();
  if (!a.ok) return tl::unexpected(a.error);
  return a.id;
}

std::int64_t MySnowflakeGenerator::next_id() const {
  for (;;) {
    auto a = attempt();
    if (a.ok) return a.id;
    switch (a.error) {
      case SnowflakeError::SequenceExhausted:
        // The next millisecond is less than one away.
        std::this_thread::yield();
        break;
      case SnowflakeError::ClockBehind:
        if (a.behind_ms > kMaxWaitBehindMs) {
          qarno::common::stop_process("snowflake id: the system clock is " + std::to_string(a.behind_ms) +
                                      " ms behind the last id issued (more than " +
                                      std::to_string(kMaxWaitBehindMs) + " ms); no id can be issued safely");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(a.behind_ms));
        break;
      case SnowflakeError::BeforeEpoch:
      case SnowflakeError::BeyondRange:
        qarno::common::stop_process("snowflake id: " + std::string(to_string(a.error)));
    }
  }
}

const MySnowflakeGenerator& global_snowflake() {
  // Leaked: ids may be taken until the very end of the process.
  static const auto* generator = new MySnowflakeGenerator();
  return *generator;
}

std::int64_t next_id() { return global_snowflake().next_id(); }

}  // namespace qarno::repository::snowflake

namespace qarno::repository {

qarno::common::time::UtcTime now() { return qarno::common::time::now_utc(); }

}  // namespace qarno::repository
