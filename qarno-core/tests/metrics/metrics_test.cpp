#include "qarno-core/src/metrics/core_metrics.hpp"
#include "qarno-core/src/metrics/metrics.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>

namespace qarno::core::metrics {
namespace {

// Before anything failed to be stored.
constexpr std::string_view kRegistered =
    "# HELP core_commands_total Total number of core commands executed.\n"
    "# TYPE core_commands_total counter\n"
    "# HELP qarno_state_store_failures Attribute values the state store did not keep, by kind of failure.\n"
    "# TYPE qarno_state_store_failures counter\n"
    "qarno_state_store_failures_total{kind=\"full\"} 0\n"
    "qarno_state_store_failures_total{kind=\"read_only\"} 0\n"
    "qarno_state_store_failures_total{kind=\"io_error\"} 0\n"
    "qarno_state_store_failures_total{kind=\"busy\"} 0\n"
    "qarno_state_store_failures_total{kind=\"other\"} 0\n"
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
// also an instance ("# EOF" is a comment there), and lints it. The two
// formats differ in one point: an OpenMetrics counter family "x" has samples
// "x_total", which the older format reads as a family of their own without
// HELP. That finding, for such samples only, is the one accepted.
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
  ASSERT_TRUE(WIFEXITED(status)) << report;
  // 0: clean; 3: lint findings only (1 would be a text it cannot parse).
  ASSERT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3) << report;
  std::istringstream findings(report);
  for (std::string line; std::getline(findings, line);) {
    SCOPED_TRACE(line);
    const auto name = line.substr(0, line.find(' '));
    ASSERT_TRUE(name.ends_with("_total") && line == name + " no help text") << report;
    const auto family = name.substr(0, name.size() - 6);
    EXPECT_NE(body.find("# TYPE " + family + " counter\n"), std::string::npos) << "not the samples of a counter family";
  }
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
