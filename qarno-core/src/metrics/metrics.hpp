#pragma once
// The process-wide metrics registry and its OpenMetrics text form, served at
// GET /metrics. The HTTP route is the server's; metrics_handler gives it the
// status, content type and body.

#include <tl/expected.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::core::metrics {

inline constexpr std::string_view kOpenMetricsContentType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

class Metric {
 public:
  virtual ~Metric() = default;
  // The OpenMetrics type word: "counter".
  virtual std::string_view type_name() const = 0;
  // Appends one sample line per label set, each ending in "\n".
  virtual void encode_samples(std::string_view family_name, std::string& out) const = 0;
};

// Registered metrics in registration order: no name prefix, no constant
// labels.
class Registry {
 public:
  struct Entry {
    std::string name;
    std::string help;  // stored with a full stop appended
    std::shared_ptr<const Metric> metric;
  };
  void register_metric(std::string name, std::string_view help, std::shared_ptr<const Metric> metric);
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// Per entry "# HELP name help", "# TYPE name type" and its samples, then
// "# EOF"; every line ends in "\n". Fails on a name that is not a valid
// metric name.
tl::expected<std::string, std::string> encode(const Registry& registry);

// The registry with the lock that guards it. The lock is held only for the
// copy-free encode or the append of a registration, never across a wait.
struct LockedRegistry {
  mutable std::shared_mutex mutex;
  Registry registry;  // guarded by mutex
};

// The one registry of the process, made on first use.
std::shared_ptr<LockedRegistry> get_metric_registry();

struct MetricsResponse {
  unsigned status = 200;
  std::optional<std::string> content_type;  // absent on failure
  std::string body;
};

// GET /metrics over the process registry (or `registry`): 200 with the
// OpenMetrics content type and text; on an encoding failure an error line in
// the log and 500 with no content type and an empty body.
MetricsResponse metrics_handler();
MetricsResponse metrics_handler(const LockedRegistry& registry);

// A counter family: one unsigned 64-bit counter per label set. `Labels` is
// ordered (operator<) and has `void encode(std::string& out) const` writing
// `key="value"` pairs separated by commas. A label set appears once its
// counter is first asked for.
template <class Labels>
class CounterFamily final : public Metric {
 public:
  std::atomic<std::uint64_t>& get_or_create(const Labels& labels) {
    std::lock_guard lock(mutex_);
    return counters_[labels];
  }
  std::string_view type_name() const override { return "counter"; }
  void encode_samples(std::string_view family_name, std::string& out) const override {
    std::lock_guard lock(mutex_);
    for (const auto& [labels, counter] : counters_) {
      // OpenMetrics counter samples carry the _total suffix after the family
      // name, whatever that name ends in.
      out.append(family_name).append("_total{");
      labels.encode(out);
      out.append("} ").append(std::to_string(counter.load(std::memory_order_relaxed))).push_back('\n');
    }
  }

 private:
  mutable std::mutex mutex_;
  std::map<Labels, std::atomic<std::uint64_t>> counters_;  // guarded by mutex_; nodes never move
};

// Appends `value` escaped for a label value or HELP text (\\, \" and \n).
void append_escaped(std::string& out, std::string_view value);

}  // namespace qarno::core::metrics
