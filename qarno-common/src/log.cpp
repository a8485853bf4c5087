#include "qarno-common/src/log.hpp"

#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace qarno::log {
namespace {

using SinkList = std::vector<spdlog::sink_ptr>;

// The one sink of every logger. A logger's own sink vector may not change
// while another thread logs through it, and tests install a new set-up while
// the code under test keeps logging; so the list is swapped here under a
// lock, and a line being written keeps the list (and its sinks) it started
// with. A plain mutex held only to copy one pointer: std::atomic<shared_ptr>
// of libstdc++ 12 releases its inner lock relaxed on load, which leaves a
// load unordered with a later store (a data race inside the library).
class RoutingSink final : public spdlog::sinks::sink {
 public:
  RoutingSink() : sinks_(std::make_shared<const SinkList>()) {}

  void route_to(SinkList sinks) {
    auto next = std::make_shared<const SinkList>(std::move(sinks));
    std::lock_guard lock(mutex_);
    // The old list is released after the lock: its last sink may flush.
    next.swap(sinks_);
  }

  void log(const spdlog::details::log_msg& msg) override {
    const auto sinks = current();
    for (const auto& sink : *sinks)
      if (sink->should_log(msg.level)) sink->log(msg);
  }
  void flush() override {
    const auto sinks = current();
    for (const auto& sink : *sinks) sink->flush();
  }
  void set_pattern(const std::string& pattern) override {
    const auto sinks = current();
    for (const auto& sink : *sinks) sink->set_pattern(pattern);
  }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    const auto sinks = current();
    for (const auto& sink : *sinks) sink->set_formatter(formatter->clone());
  }

 private:
  std::shared_ptr<const SinkList> current() const {
    std::lock_guard lock(mutex_);
    return sinks_;
  }

  mutable std::mutex mutex_;
  std::shared_ptr<const SinkList> sinks_;  // guarded by mutex_
};

struct Entry {
  std::unique_ptr<spdlog::logger> logger;
  std::shared_ptr<RoutingSink> routing;
};

struct Registry {
  std::mutex mutex;
  Setup setup;
  // std::map keeps node addresses stable, so handed-out pointers stay valid.
  std::map<std::string, Entry, std::less<>> loggers;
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
void configure(Entry& entry, const Setup& setup) {
  spdlog::logger& lg = *entry.logger;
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
  entry.routing->route_to(std::move(sinks));
  lg.set_level(level);
  lg.flush_on(spdlog::level::warn);
}

}  // namespace

spdlog::logger* logger(std::string_view target) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (auto it = reg.loggers.find(target); it != reg.loggers.end()) return it->second.logger.get();
  Entry entry;
  entry.routing = std::make_shared<RoutingSink>();
  entry.logger = std::make_unique<spdlog::logger>(std::string(target), entry.routing);
  configure(entry, reg.setup);
  auto* raw = entry.logger.get();
  reg.loggers.emplace(std::string(target), std::move(entry));
  return raw;
}

void install(Setup setup) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.setup = std::move(setup);
  for (auto& [_, entry] : reg.loggers) configure(entry, reg.setup);
}

void flush_all() {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  for (auto& [_, entry] : reg.loggers) entry.logger->flush();
}

namespace {

// Raw pointer: whoever enters a span keeps it alive while it is current.
thread_local const Span* t_current_span = nullptr;

}  // namespace

Span::Span(std::string name, std::vector<SpanField> fields, std::shared_ptr<const Span> parent)
    : name_(std::move(name)), fields_(std::move(fields)), parent_(std::move(parent)) {
  if (parent_) text_ = parent_->text_ + ':';
  text_ += name_;
  if (fields_.empty()) return;
  text_ += '{';
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i > 0) text_ += ' ';
    text_ += fields_[i].key;
    text_ += '=';
    text_ += fields_[i].value;
  }
  text_ += '}';
}

std::shared_ptr<const Span> Span::make(std::string name, std::vector<SpanField> fields,
                                       std::shared_ptr<const Span> parent) {
  return std::shared_ptr<const Span>(new Span(std::move(name), std::move(fields), std::move(parent)));
}

const std::string* Span::find(std::string_view key) const {
  for (const Span* s = this; s; s = s->parent_.get())
    for (const auto& f : s->fields_)
      if (f.key == key) return &f.value;
  return nullptr;
}

std::vector<SpanField> Span::chain_fields() const {
  std::vector<const Span*> chain;
  for (const Span* s = this; s; s = s->parent_.get()) chain.push_back(s);
  std::vector<SpanField> out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    out.insert(out.end(), (*it)->fields_.begin(), (*it)->fields_.end());
  return out;
}

const Span* current_span() noexcept { return t_current_span; }

const Span* exchange_current_span(const Span* span) noexcept {
  const Span* previous = t_current_span;
  t_current_span = span;
  return previous;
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
