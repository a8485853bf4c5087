#include "qarno-common/src/log.hpp"

#include "tests/support/waiting.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qarno::log {
namespace {

// Counts lines; poisons itself on destruction so that a line written through
// a sink that is already gone shows up as a wrong count, not only as a crash
// that a sanitizer may or may not catch.
class CountingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CountingSink(std::atomic<long>& total) : total_(&total) {}
  ~CountingSink() override { alive_ = 0; }

 protected:
  void sink_it_(const spdlog::details::log_msg&) override {
    if (alive_ == kAlive) total_->fetch_add(1, std::memory_order_relaxed);
    else dead_writes_.fetch_add(1);
  }
  void flush_() override {}

 public:
  static inline std::atomic<long> dead_writes_{0};

 private:
  static constexpr int kAlive = 0x5a5a;
  volatile int alive_ = kAlive;
  std::atomic<long>* total_;
};

// Tests replace the set-up (a log capture comes and goes) while the code
// under test keeps logging from its own threads.
TEST(LogInstall, ReplacingTheSinksWhileOtherThreadsLogLosesNoSinkUnderThem) {
  std::atomic<long> total{0};
  constexpr std::string_view kTarget = "qarno_common::log_test";
  std::vector<std::jthread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&](std::stop_token stop) {
      while (!stop.stop_requested()) QLOG_INFO(kTarget, "line {}", 1);
    });
  }
  // The writers must be running while the sinks are replaced (on a busy
  // machine 2000 replacements can end before a writer is first scheduled).
  {
    log::Setup first;
    first.root_level = spdlog::level::info;
    first.root_sinks.push_back(std::make_shared<CountingSink>(total));
    install(std::move(first));
    EXPECT_TRUE(qarno::testing::eventually([&] { return total.load() >= 4; }));
  }
  for (int round = 0; round < 2000; ++round) {
    log::Setup setup;
    setup.root_level = spdlog::level::info;
    setup.root_sinks.push_back(std::make_shared<CountingSink>(total));
    install(std::move(setup));
  }
  for (auto& t : writers) {
    t.request_stop();
    t.join();
  }
  log::Setup quiet;
  quiet.root_level = spdlog::level::off;
  install(std::move(quiet));
  EXPECT_GT(total.load(), 0);
  EXPECT_EQ(CountingSink::dead_writes_.load(), 0);
}

// A target below a configured one takes its level; its own sinks add to the
// root's unless the target says otherwise.
TEST(LogInstall, TargetsInheritLevelsAndSinksUpTheirModulePath) {
  std::atomic<long> root_lines{0};
  std::atomic<long> mijia_lines{0};
  log::Setup setup;
  setup.root_level = spdlog::level::warn;
  setup.root_sinks.push_back(std::make_shared<CountingSink>(root_lines));
  setup.targets.push_back(TargetConfig{"qarno_mijia", spdlog::level::debug,
                                       {std::make_shared<CountingSink>(mijia_lines)}, true});
  install(std::move(setup));
  QLOG_DEBUG("qarno_mijia::client", "seen by both");
  QLOG_DEBUG("qarno_mijiax", "not a child: root level");
  QLOG_WARN("qarno_core", "root only");
  EXPECT_EQ(mijia_lines.load(), 1);
  EXPECT_EQ(root_lines.load(), 2);
  log::Setup quiet;
  quiet.root_level = spdlog::level::off;
  install(std::move(quiet));
}

// One call site that logs on behalf of several callers: each line goes to
// its own caller's target (a cached logger would send every line to the
// first one's).
void log_for(std::string_view target) { QLOG_DYNAMIC(target, spdlog::level::warn, "for {}", target); }

TEST(LogInstall, ADynamicTargetIsLookedUpAtEveryLine) {
  std::atomic<long> a_lines{0};
  std::atomic<long> b_lines{0};
  log::Setup setup;
  setup.root_level = spdlog::level::off;
  setup.targets.push_back(TargetConfig{"qarno_common::dyn_a", spdlog::level::info,
                                       {std::make_shared<CountingSink>(a_lines)}, false});
  setup.targets.push_back(TargetConfig{"qarno_common::dyn_b", spdlog::level::info,
                                       {std::make_shared<CountingSink>(b_lines)}, false});
  install(std::move(setup));
  log_for("qarno_common::dyn_a");
  log_for("qarno_common::dyn_b");
  log_for("qarno_common::dyn_b");
  EXPECT_EQ(a_lines.load(), 1);
  EXPECT_EQ(b_lines.load(), 2);
  log::Setup quiet;
  quiet.root_level = spdlog::level::off;
  install(std::move(quiet));
}

}  // namespace
}  // namespace qarno::log
