#pragma once
// Fixtures of the Mi Home tests: a capture of log lines as
// "<target>|<level>|<message>" and a fresh in-memory store with the Mi Home
// tables.

#include "qarno-common/src/log.hpp"
#include "qarno-repository/src/db.hpp"

#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace qarno::mijia::testing {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%n|%l|%v");
    qarno::log::Setup setup;
    setup.root_level = spdlog::level::debug;
    setup.root_sinks.push_back(sink_);
    qarno::log::install(std::move(setup));
  }
  ~LogCapture() { qarno::log::install({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string all() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// An in-memory store on which both Mi Home migrations ran.
qarno::repository::db::DbConnection migrated_memory_store();

}  // namespace qarno::mijia::testing
