#pragma once
// Collects the log lines of a test: installs a sink that keeps target, level
// and message of every line at trace level and above.

#include "qarno-common/src/log.hpp"

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qarno::testing {

struct LogLine {
  std::string target;
  spdlog::level::level_enum level;
  std::string message;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                      std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

inline std::shared_ptr<CaptureSink> capture_logs() {
  auto sink = std::make_shared<CaptureSink>();
  qarno::log::Setup setup;
  setup.root_level = spdlog::level::trace;
  setup.root_sinks.push_back(sink);
  qarno::log::install(std::move(setup));
  return sink;
}

}  // namespace qarno::testing
