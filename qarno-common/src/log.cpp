#include "qarno-common/src/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace qarno::log {
namespace {

struct Registry {
  std::mutex mutex;
  Setup setup;
  // std::map keeps node addresses stable, so handed-out pointers stay valid.
  std::map<std::string, std::unique_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  // Leaked on purpose: loggers are used from static destructors and detached
  // threads until the very end of the process.
  static auto* r = [] {
    auto* reg = new Registry;
    reg->setup.root_sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    return reg;
  }();
  return *r;
}

bool covers(std::string_view configured, std::string_view target) {
  if (!target.starts_with(configured)) return false;
  return target.size() == configured.size() || target.substr(configured.size()).starts_with("::");
}

// Resolves a target's level and sinks the way hierarchical loggers do: the
// nearest configured ancestor gives the level; sinks accumulate up the chain
// while each step is additive.
void configure(spdlog::logger& lg, const Setup& setup) {
  std::vector<const TargetConfig*> chain;  // nearest ancestor last
  for (const auto& tc : setup.targets)
    if (covers(tc.target, lg.name())) chain.push_back(&tc);
  std::sort(chain.begin(), chain.end(),
            [](const auto* a, const auto* b) { return a->target.size() < b->target.size(); });

  auto level = chain.empty() ? setup.root_level : chain.back()->level;
  std::vector<spdlog::sink_ptr> sinks;
  bool reach_root = true;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    sinks.insert(sinks.end(), (*it)->sinks.begin(), (*it)->sinks.end());
    if (!(*it)->additive) {
      reach_root = false;
      break;
    }
  }
  if (reach_root) sinks.insert(sinks.end(), setup.root_sinks.begin(), setup.root_sinks.end());
  lg.sinks() = std::move(sinks);
  lg.set_level(level);
  lg.flush_on(spdlog::level::warn);
}

}  // namespace

spdlog::logger* logger(std::string_view target) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (auto it = reg.loggers.find(target); it != reg.loggers.end()) return it->second.get();
  auto lg = std::make_unique<spdlog::logger>(std::string(target));
  configure(*lg, reg.setup);
  auto* raw = lg.get();
  reg.loggers.emplace(std::string(target), std::move(lg));
  return raw;
}

void install(Setup setup) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.setup = std::move(setup);
  for (auto& [_, lg] : reg.loggers) configure(*lg, reg.setup);
}

void flush_all() {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  for (auto& [_, lg] : reg.loggers) lg->flush();
}

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    case spdlog::level::err:
    case spdlog::level::critical: return "ERROR";
    default: return "OFF";
  }
}

}  // namespace qarno::log
