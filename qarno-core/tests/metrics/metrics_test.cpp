#include "qarno-core/src/metrics/core_metrics.hpp"
#include "qarno-core/src/metrics/metrics.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace qarno::core::metrics {
namespace {

constexpr std::string_view kRegistered =
    "# HELP core_commands_total Total number of core commands executed.\n"
    "# TYPE core_commands_total counter\n"
    "# EOF\n";

// CTest runs each case in a process of its own; run as one binary, the
// "before" case comes first and the family is registered once.
void register_once() {
  static std::once_flag once;
  std::call_once(once, core_metrics::register_metrics);
}

TEST(MetricsHandler, BeforeRegistrationOnlyEof) {
  const auto response = metrics_handler();
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.content_type, "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_EQ(response.body, "# EOF\n");
}

TEST(MetricsHandler, AfterRegistrationExactText) {
  register_once();
  const auto response = metrics_handler();
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.content_type, "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_EQ(response.body, kRegistered);
}

// Debian's promtool reads the Prometheus text format, of which this text is
// also an instance ("# EOF" is a comment there); its lint rules (counter
// names end in _total, HELP present) apply to both.
TEST(MetricsHandler, PromtoolAcceptsTheText) {
  if (!std::filesystem::exists("/usr/bin/promtool")) GTEST_SKIP() << "promtool (Debian prometheus) not installed";
  register_once();
  const auto body = metrics_handler().body;
  qarno::testing::TempDir dir;
  const auto path = dir / "metrics";
  qarno::testing::write_file(path, body);
  const std::string command = "/usr/bin/promtool check metrics < " + path.string() + " > " + path.string() + ".out 2>&1";
  const int status = std::system(command.c_str());
  const std::string report = qarno::testing::read_file(path.string() + ".out");
  EXPECT_EQ(status, 0) << report;
}

TEST(MetricsHandler, SamplesAndEscapes) {
  auto family = std::make_shared<core_metrics::CoreMetrics>();
  family->get_or_create({core_metrics::Cmd::Write}) += 7;
  family->get_or_create({core_metrics::Cmd::Read}) += 3;
  LockedRegistry registry;
  registry.registry.register_metric("core_commands_total", "Counts \"cmds\" \\ per\nkind", family);
  const auto response = metrics_handler(registry);
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body,
            "# HELP core_commands_total Counts \\\"cmds\\\" \\\\ per\\nkind.\n"
            "# TYPE core_commands_total counter\n"
            "core_commands_total_total{cmd=\"Read\"} 3\n"
            "core_commands_total_total{cmd=\"Write\"} 7\n"
            "# EOF\n");
}

TEST(MetricsHandler, EncodingFailureIs500WithoutBody) {
  qarno::testing::LogCapture logs;
  LockedRegistry registry;
  registry.registry.register_metric("core commands", "bad name", std::make_shared<core_metrics::CoreMetrics>());
  const auto response = metrics_handler(registry);
  EXPECT_EQ(response.status, 500u);
  EXPECT_FALSE(response.content_type.has_value());
  EXPECT_EQ(response.body, "");
  const auto lines = logs.records();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "qarno_core::metrics");
  EXPECT_EQ(lines[0].level, spdlog::level::err);
  EXPECT_EQ(lines[0].text, "Failed to encode metrics: invalid metric name \"core commands\"");
}

}  // namespace
}  // namespace qarno::core::metrics
