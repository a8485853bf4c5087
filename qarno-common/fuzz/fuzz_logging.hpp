#pragma once
// Logging for the fuzz targets. Off, because refused inputs log a line each
// and the fuzzer's speed should not go there; $QARNO_FUZZ_LOG naming a level
// (e.g. QARNO_FUZZ_LOG=debug) sends that much to stderr, to follow one
// input's road.

#include "qarno-common/src/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <memory>

namespace qarno::fuzz {

// Installs the logging on the first call; later calls only answer true.
inline bool install_fuzz_logging() {
  static const bool installed = [] {
    const char* level = std::getenv("QARNO_FUZZ_LOG");
    qarno::log::Setup setup;
    setup.root_level = level != nullptr ? spdlog::level::from_str(level) : spdlog::level::off;
    if (level != nullptr) setup.root_sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    qarno::log::install(std::move(setup));
    return true;
  }();
  return installed;
}

}  // namespace qarno::fuzz
