#pragma once
// Helpers for the MCP framework's tests: running one coroutine to its end,
// and capturing log lines with their target and level.

#include "qarno-common/src/log.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wrenfold::test {

// Runs `op` on a fresh io_context until it completes; rethrows its exception.
template <typename T>
T await_in(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

struct LogLine {
  std::string target;
  spdlog::level::level_enum level;
  std::string text;
};

// Installs itself as the only log sink at trace level while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    qarno::log::Setup setup;
    setup.root_level = spdlog::level::trace;
    setup.root_sinks.push_back(sink_);
    qarno::log::install(std::move(setup));
  }
  ~LogCapture() {
    qarno::log::Setup plain;
    plain.root_sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    qarno::log::install(std::move(plain));
  }

  std::vector<LogLine> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }

  // Lines of one target as "LEVEL text".
  std::vector<std::string> of(const std::string& target) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.target == target) out.push_back(std::string(qarno::log::level_name(l.level)) + " " + l.text);
    return out;
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_mutex);
      lines.push_back(LogLine{std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                              std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}
    mutable std::mutex lines_mutex;
    std::vector<LogLine> lines;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace wrenfold::test
