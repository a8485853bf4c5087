#pragma once
// The one logging facade of the process. Every line carries a target, the
// module path of the code that logged it ("qarno_core::eventbus", "bin"),
// which is also the logger's name; levels and sinks are installed once by
// the logger set-up at start and apply to every target.
//
// Usage, with the target as a constant of the translation unit:
//   constexpr std::string_view kLogTarget = "qarno_core::eventbus";
//   QLOG_INFO(kLogTarget, "subscriber lagged by {}", n);

#include <spdlog/common.h>
#include <spdlog/logger.h>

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

}  // namespace qarno::log

#define QLOG_AT(target, lvl, ...)                                                        \
  do {                                                                                   \
    static ::spdlog::logger* const qarno_logger_ = ::qarno::log::logger(target);         \
    if (qarno_logger_->should_log(lvl))                                                  \
      qarno_logger_->log(::spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, lvl, \
                         __VA_ARGS__);                                                   \
  } while (0)

#define QLOG_TRACE(target, ...) QLOG_AT(target, ::spdlog::level::trace, __VA_ARGS__)
#define QLOG_DEBUG(target, ...) QLOG_AT(target, ::spdlog::level::debug, __VA_ARGS__)
#define QLOG_INFO(target, ...) QLOG_AT(target, ::spdlog::level::info, __VA_ARGS__)
#define QLOG_WARN(target, ...) QLOG_AT(target, ::spdlog::level::warn, __VA_ARGS__)
#define QLOG_ERROR(target, ...) QLOG_AT(target, ::spdlog::level::err, __VA_ARGS__)
