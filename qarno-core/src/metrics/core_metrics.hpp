#pragma once
// The core's metric family: core commands executed, by kind. Registered once
// at start-up; nothing increments it yet, so it is announced without samples.

#include "qarno-core/src/metrics/metrics.hpp"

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

// The family, made empty on first use.
const std::shared_ptr<CoreMetrics>& get_core_metrics();

// Registers the family as "core_commands_total" ("Total number of core
// commands executed") with the process registry. Once per process: a second
// call registers it a second time.
void register_metrics();

}  // namespace qarno::core::metrics::core_metrics
