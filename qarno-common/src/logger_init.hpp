#pragma once
// Process-wide logger set-up: the YAML logging configuration file in the
// working directory, or the built-in fallback (stderr at info and above, plus
// $LOG_DIR/log.log when LOG_DIR is set).

#include "qarno-common/src/log.hpp"

#include <tl/expected.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace qarno::log {

// Fixed name of the logging configuration file, looked up in the working
// directory.
inline constexpr std::string_view kLoggingConfigFile = "logging.yaml";

// Reads a logging configuration file. The error text is the reason shown in
// the fallback notice.
//
// Schema:
//   appenders:
//     <name>:
//       kind: console | file
//       target: stdout | stderr        # console; default stdout
//       path: <file>                   # file; parent directories are created
//       append: true                   # file; false truncates at start
//       encoder: { pattern: "<layout>" }   # default "{d} {l} {t} - {m}{n}"
//       filters: [ { kind: threshold, level: info } ]
//   root: { level: info, appenders: [<name>, ...] }
//   loggers:
//     <target>: { level: debug, appenders: [...], additive: true }
tl::expected<qarno::log::Setup, std::string> load_logging_config(const std::filesystem::path& file);

// The fallback set-up. Fails (with the reason) only when LOG_DIR is set and
// its log file cannot be created.
tl::expected<qarno::log::Setup, std::string> fallback_logging_setup();

// Installs the process-wide logger: the configuration file when usable, else
// a notice on standard output and the fallback. Stops the process when the
// fallback's file appender cannot be created.
void init_logger();

}  // namespace qarno::log
