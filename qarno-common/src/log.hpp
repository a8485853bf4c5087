#pragma once
// The one logging facade of the process. Every line carries a target, the
// module path of the code that logged it ("qarno_core::eventbus", "bin"),
// which is also the logger's name; levels and sinks are installed once by
// the logger set-up at start and apply to every target.
//
// Usage, with the target as a constant of the translation unit:
//   constexpr std::string_view kLogTarget = "qarno_core::eventbus";
//   QLOG_INFO(kLogTarget, "subscriber lagged by {}", n);
// A call site keeps the logger of the first target it logs under; a target
// that changes from call to call goes through QLOG_DYNAMIC.

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qarno::log {

// The logger of `target`. Loggers are created on first use and never
// destroyed, so the pointer may be cached (the QLOG_* macros do so per call
// site).
spdlog::logger* logger(std::string_view target);

struct TargetConfig {
  std::string target;  // module path; applies to the target and its "::" children
  spdlog::level::level_enum level = spdlog::level::info;
  std::vector<spdlog::sink_ptr> sinks;  // extra sinks of this target
  bool additive = true;                 // also write to the parent's sinks
};

struct Setup {
  spdlog::level::level_enum root_level = spdlog::level::info;
  std::vector<spdlog::sink_ptr> root_sinks;
  std::vector<TargetConfig> targets;
};

// Replaces sinks and levels of every existing and future logger. Safe while
// other threads log: a line already being written finishes on the sinks it
// started with, and a replaced sink lives until that line is done.
void install(Setup setup);

// Flushes every sink; used before the process stops on a fatal error.
void flush_all();

// Display name of a level as it appears in log lines: ERROR, WARN, INFO,
// DEBUG, TRACE.
std::string_view level_name(spdlog::level::level_enum level);

// Diagnostic spans: a named scope with fields that every line logged inside
// it carries, without changing the line's message. A layout shows them with
// {S} (the whole chain) or {X(key)} (one field); see log_layout.hpp.
struct SpanField {
  std::string key;
  std::string value;
  friend bool operator==(const SpanField&, const SpanField&) = default;
};

// Immutable once made, so threads may read it while others log; shared by
// every scope that has entered it and by its child spans.
class Span {
 public:
  static std::shared_ptr<const Span> make(std::string name, std::vector<SpanField> fields,
                                          std::shared_ptr<const Span> parent = nullptr);

  const std::string& name() const { return name_; }
  const std::vector<SpanField>& fields() const { return fields_; }
  const std::shared_ptr<const Span>& parent() const { return parent_; }

  // The value of `key` in this span or the nearest ancestor that has it.
  const std::string* find(std::string_view key) const;
  // The fields of the whole chain, outermost span first.
  std::vector<SpanField> chain_fields() const;
  // The chain as text, outermost first, joined by ':':
  //   session{peer=a}:mcp_request{method=tools/call id=1}
  const std::string& text() const { return text_; }

 private:
  Span(std::string name, std::vector<SpanField> fields, std::shared_ptr<const Span> parent);

  std::string name_;
  std::vector<SpanField> fields_;
  std::shared_ptr<const Span> parent_;
  std::string text_;
};

using SpanPtr = std::shared_ptr<const Span>;

// The span the calling thread runs in, or null. Sinks run on the thread that
// logs, so a formatter asks this while it writes the line.
const Span* current_span() noexcept;

// Makes `span` (null: none) the calling thread's span and gives the previous
// one. The caller keeps `span` alive until it is replaced again; SpanGuard is
// the usual way. Coroutines enter spans through log_span.hpp instead, since a
// thread-wide setting would outlive a suspension.
const Span* exchange_current_span(const Span* span) noexcept;

// Enters a span on this thread for the guard's lifetime, then restores the
// span that was current before.
class SpanGuard {
 public:
  explicit SpanGuard(const Span* span) noexcept : previous_(exchange_current_span(span)) {}
  ~SpanGuard() { exchange_current_span(previous_); }
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;

 private:
  const Span* previous_;
};

}  // namespace qarno::log

#define QLOG_AT(target, lvl, ...)                                                        \
  do {                                                                                   \
    static ::spdlog::logger* const qarno_logger_ = ::qarno::log::logger(target);         \
    if (qarno_logger_->should_log(lvl))                                                  \
      qarno_logger_->log(::spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, lvl, \
                         __VA_ARGS__);                                                   \
  } while (0)

// For a target that is not one constant per call site (a helper that logs
// under its caller's target): the logger is looked up at every line, where
// QLOG_AT would keep the first target its call site saw.
#define QLOG_DYNAMIC(target, lvl, ...)                                                   \
  do {                                                                                   \
    ::spdlog::logger* const qarno_logger_ = ::qarno::log::logger(target);                \
    if (qarno_logger_->should_log(lvl))                                                  \
      qarno_logger_->log(::spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, lvl, \
                         __VA_ARGS__);                                                   \
  } while (0)

#define QLOG_TRACE(target, ...) QLOG_AT(target, ::spdlog::level::trace, __VA_ARGS__)
#define QLOG_DEBUG(target, ...) QLOG_AT(target, ::spdlog::level::debug, __VA_ARGS__)
#define QLOG_INFO(target, ...) QLOG_AT(target, ::spdlog::level::info, __VA_ARGS__)
#define QLOG_WARN(target, ...) QLOG_AT(target, ::spdlog::level::warn, __VA_ARGS__)
#define QLOG_ERROR(target, ...) QLOG_AT(target, ::spdlog::level::err, __VA_ARGS__)
