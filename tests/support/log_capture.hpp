#pragma once
// Test support: collects the log lines of the process while it lives.

#include "qarno-common/src/log.hpp"

#include <spdlog/common.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::testing {

struct LogRecord {
  std::string target;
  spdlog::level::level_enum level;
  std::string text;
  // The diagnostic span the line was logged in, as a layout's {S} shows it
  // ("mcp_request{method=ping id=1}"), and the fields of its whole chain,
  // outermost first; empty outside every span.
  std::string span;
  std::vector<log::SpanField> fields;
  // When the line was logged (the sink runs on the logging thread, inside
  // the call): for tests that measure the spacing of lines.
  std::chrono::steady_clock::time_point at{};

  // The value of `key` as a layout's {X(key)} finds it (innermost wins).
  std::optional<std::string> field(std::string_view key) const;
};

// Installs itself as the only log sink, for every target at `level` and
// above, and installs a quiet logger (level off, no sink) on destruction.
// Install it before starting threads that log. A capture made while another
// lives takes the lines from then on; the older one gets none after that.
class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  std::vector<LogRecord> records_of(std::string_view target) const;

  // Everything captured as a log file would read it: one
  // "<target>|<level>|<text>\n" a record, with spdlog's level names
  // ("debug", "info", "warning", "error").
  std::string all() const;
  // all() cut into lines; a text with line breaks gives several.
  std::vector<std::string> lines() const;
  // The records of one target as "<LEVEL> <text>", with the hub's level
  // names (qarno::log::level_name: "INFO", "WARN", ...).
  std::vector<std::string> lines_of(std::string_view target) const;

  // Records whose text equals `text`, or starts with `prefix`.
  std::size_t count(std::string_view text) const;
  std::size_t count_prefix(std::string_view prefix) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace qarno::testing
