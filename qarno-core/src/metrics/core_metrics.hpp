#pragma once
// The core's metric families, registered once at start-up:
// - core commands executed, by kind; nothing increments it yet, so it is
//   announced without samples;
// - attribute values the state store did not keep, by kind of failure; every
//   kind is shown from the start (at 0), so a rate over it sees the first
//   failure.

#include "qarno-core/src/metrics/metrics.hpp"
#include "qarno-core/src/state/store_failure.hpp"

#include <compare>
#include <memory>
#include <string>

namespace qarno::core::metrics::core_metrics {

enum class Cmd { Read, Write };

struct CmdLabels {
  Cmd cmd = Cmd::Read;
  auto operator<=>(const CmdLabels&) const = default;
  // cmd="Read" or cmd="Write"
  void encode(std::string& out) const;
};

using CoreMetrics = CounterFamily<CmdLabels>;

struct StoreFailureLabels {
  state::StoreFailure kind = state::StoreFailure::Other;
  auto operator<=>(const StoreFailureLabels&) const = default;
  // kind="full", kind="read_only", ...
  void encode(std::string& out) const;
};

using StoreFailureMetrics = CounterFamily<StoreFailureLabels>;

// The family, made empty on first use.
const std::shared_ptr<CoreMetrics>& get_core_metrics();

// A store-failure family with every kind at 0; the process's own is made on
// first use.
std::shared_ptr<StoreFailureMetrics> make_store_failure_metrics();
const std::shared_ptr<StoreFailureMetrics>& get_store_failure_metrics();

// Registers with the process registry, in this order, "core_commands_total"
// ("Total number of core commands executed") and "qarno_state_store_failures"
// (samples "qarno_state_store_failures_total{kind=...}"). Once per process: a
// second call registers them a second time.
void register_metrics();

}  // namespace qarno::core::metrics::core_metrics
