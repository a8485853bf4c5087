/*
 * Captures log records in memory for tests. The constructor installs a root setup whose only sink
 * is a Sink at the given level. The destructor installs a setup with level off rather than
 * restoring the earlier one. The Sink stores each message with its logger name, level, text,
 * capture time and the current span's text and fields. The accessors copy the list under the
 * sink's mutex and then filter or format that copy, so they can run while other threads log.
 */
#include "tests/support/log_capture.hpp"

#include "qarno-common/src/log.hpp"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <mutex>
#include <sstream>

namespace qarno::testing {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogRecord> records() {
    // This is the same mutex base_sink holds around sink_it_, so the copy never sees a half-done
    // push_back.
    std::lock_guard lock(mutex_);
    return records_;
  }

 protected:
  // Called with base_sink::mutex_ held.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    LogRecord record{std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                     std::string(msg.payload.data(), msg.payload.size()), {}, {},
                     std::chrono::steady_clock::now()};
    // Sinks run on the thread that logs, inside the span it logs in.
    if (const log::Span* span = log::current_span()) {
      record.span = span->text();
      record.fields = span->chain_fields();
    }
    records_.push_back(std::move(record));
  }
  void flush_() override {}

 private:
  std::vector<LogRecord> records_;  // guarded by base_sink::mutex_
};

std::optional<std::string> LogRecord::field(std::string_view key) const {
  // Searches from the back, so when a key appears more than once, the last entry in fields wins.
  for (auto it = fields.rbegin(); it != fields.rend(); ++it)
    if (it->key == key) return it->value;
  return std::nullopt;
}

LogCapture::LogCapture(spdlog::level::level_enum level) : sink_(std::make_shared<Sink>()) {
  log::Setup setup;
  setup.root_level = level;
  setup.root_sinks.push_back(sink_);
  log::install(std::move(setup));
}

LogCapture::~LogCapture() {
  log::Setup quiet;
  quiet.root_level = spdlog::level::off;
  log::install(std::move(quiet));
}

std::vector<LogRecord> LogCapture::records() const { return sink_->records(); }

std::vector<LogRecord> LogCapture::records_of(std::string_view target) const {
  std::vector<LogRecord> out;
  for (auto& r : records())
    if (r.target == target) out.push_back(std::move(r));
  return out;
}

std::string LogCapture::all() const {
  std::string out;
  for (const auto& r : records()) {
    const auto level = spdlog::level::to_string_view(r.level);
    // Each record becomes one line, "target|level|text".
    out.append(r.target).append("|").append(level.data(), level.size()).append("|").append(r.text).append("\n");
  }
  return out;
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  // Splits all() on newlines, so a message that contains a newline yields more than one line.
  std::istringstream in(all());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> LogCapture::lines_of(std::string_view target) const {
  std::vector<std::string> out;
  // Uses log::level_name, not spdlog's name, and formats each line as "level text" without the
  // target.
  for (const auto& r : records_of(target)) out.push_back(std::string(log::level_name(r.level)) + " " + r.text);
  return out;
}

std::size_t LogCapture::count(std::string_view text) const {
  auto r = records();
  // Counts exact text matches only; count_prefix below matches on a leading substring.
  return static_cast<std::size_t>(std::count_if(r.begin(), r.end(), [&](const LogRecord& x) { return x.text == text; }));
}

std::size_t LogCapture::count_prefix(std::string_view prefix) const {
  auto r = records();
  return static_cast<std::size_t>(
      std::count_if(r.begin(), r.end(), [&](const LogRecord& x) { return x.text.starts_with(prefix); }));
}

}  // namespace qarno::testing
