/*
 * Routes the process's logging into memory so tests can assert on it. LogCapture's constructor
 * installs a log setup at trace level whose only root sink is a CaptureSink. Its destructor
 * installs one at level off, so nothing is logged after the capture ends. The sink stores each
 * message's logger name, level and payload. records() copies that list under the sink's mutex, so
 * the helpers work on a snapshot while other threads may still be logging.
 */
#pragma once
// Captures every log line of the process while alive (tests only). Install it
// before starting threads that log.

#include "qarno-common/src/log.hpp"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::core::testing {

struct LogRecord {
  std::string target;
  spdlog::level::level_enum level;
  std::string text;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogRecord> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 protected:
  // spdlog's base_sink calls this with mutex_ already held, and that lock is what guards records_
  // here.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                        std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogRecord> records_;  // guarded by base_sink::mutex_
};

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<CaptureSink>()) {
    log::Setup setup;
    setup.root_level = spdlog::level::trace;
    setup.root_sinks = {sink_};
    log::install(std::move(setup));
  }
  ~LogCapture() {
    log::Setup setup;
    setup.root_level = spdlog::level::off;
    log::install(std::move(setup));
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Each call returns a fresh copy, so the count and prefix helpers below each take their own
  // snapshot.
  std::vector<LogRecord> records() const { return sink_->records(); }

  // Lines whose text equals `text` exactly.
  std::size_t count(std::string_view text) const {
    auto r = records();
    return static_cast<std::size_t>(std::count_if(r.begin(), r.end(), [&](const LogRecord& x) { return x.text == text; }));
  }
  // Lines whose text starts with `prefix`.
  std::size_t count_prefix(std::string_view prefix) const {
    auto r = records();
    return static_cast<std::size_t>(
        std::count_if(r.begin(), r.end(), [&](const LogRecord& x) { return x.text.starts_with(prefix); }));
  }
  std::vector<LogRecord> with_prefix(std::string_view prefix) const {
    std::vector<LogRecord> out;
    for (auto& r : records())
      if (r.text.starts_with(prefix)) out.push_back(r);
    return out;
  }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace qarno::core::testing
