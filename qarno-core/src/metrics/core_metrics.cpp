/*
 * Gives the core's two counter families their label encodings and keeps one process-wide instance
 * of each. Both are registered with the process registry under its lock.
 */
#include "qarno-core/src/metrics/core_metrics.hpp"

namespace qarno::core::metrics::core_metrics {

void CmdLabels::encode(std::string& out) const {
  out.append("cmd=\"").append(cmd == Cmd::Read ? "Read" : "Write").push_back('"');
}

void StoreFailureLabels::encode(std::string& out) const {
  out.append("kind=\"").append(state::to_string(kind)).push_back('"');
}

const std::shared_ptr<CoreMetrics>& get_core_metrics() {
  // A function-local static is made once, even with concurrent first calls, and every caller
  // shares it.
  static const std::shared_ptr<CoreMetrics> family = std::make_shared<CoreMetrics>();
  return family;
}

std::shared_ptr<StoreFailureMetrics> make_store_failure_metrics() {
  auto family = std::make_shared<StoreFailureMetrics>();
  // Creating each kind's series up front makes it appear at 0 before any failure.
  for (auto kind : state::kStoreFailures) family->get_or_create({kind});
  return family;
}

const std::shared_ptr<StoreFailureMetrics>& get_store_failure_metrics() {
  static const std::shared_ptr<StoreFailureMetrics> family = make_store_failure_metrics();
  return family;
}

void register_metrics() {
  auto registry = get_metric_registry();
  // Held exclusively so both families are added without interleaving with other registrations.
  std::unique_lock lock(registry->mutex);
  registry->registry.register_metric("core_commands_total", "Total number of core commands executed",
                                     get_core_metrics());
  registry->registry.register_metric("qarno_state_store_failures",
                                     "Attribute values the state store did not keep, by kind of failure",
                                     get_store_failure_metrics());
}

}  // namespace qarno::core::metrics::core_metrics
