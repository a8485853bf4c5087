#include "qarno-core/src/metrics/core_metrics.hpp"

namespace qarno::core::metrics::core_metrics {

void CmdLabels::encode(std::string& out) const {
  out.append("cmd=\"").append(cmd == Cmd::Read ? "Read" : "Write").push_back('"');
}

const std::shared_ptr<CoreMetrics>& get_core_metrics() {
  static const std::shared_ptr<CoreMetrics> family = std::make_shared<CoreMetrics>();
  return family;
}

void register_metrics() {
  auto registry = get_metric_registry();
  std::unique_lock lock(registry->mutex);
  registry->registry.register_metric("core_commands_total", "Total number of core commands executed",
                                     get_core_metrics());
}

}  // namespace qarno::core::metrics::core_metrics
