// The start-up report against a local server that plays the management
// server.

#include "qarno-server/src/server.hpp"
#include "qarno-server/src/telemetry.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_sync.hpp"

#include <gtest/gtest.h>

namespace qarno::server::telemetry {
namespace {

using qarno::testing::run_sync;
using qarno::testing::CannedResponse;
using qarno::testing::HttpTestServer;
using qarno::testing::LogCapture;
using qarno::testing::RecordedRequest;

// The lines of one target as "<level> <text>", with spdlog's level names.
std::vector<std::string> lines_of(const LogCapture& logs, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& r : logs.records_of(target))
    out.push_back(std::string(spdlog::level::to_string_view(r.level).data()) + " " + r.text);
  return out;
}

// A 5 second timeout keeps a failing request from holding up the test.
core::http::client::ClientOptions quick() {
  core::http::client::ClientOptions o;
  o.timeout = std::chrono::seconds(5);
  return o;
}

// Surrounding spaces and trailing slashes are dropped before "/api/v1/telemetry" is added. The
// body keys come in the order shown, and a quote inside the id is escaped.
TEST(Telemetry, UrlAndBodyAreExact) {
  EXPECT_EQ(telemetry_url(" http://h:1/base/// "), "http://h:1/base/api/v1/telemetry");
  EXPECT_EQ(telemetry_url("https://h"), "https://h/api/v1/telemetry");
  EXPECT_EQ(telemetry_body("id-1"), R"({"extra":{"event":"startup"},"instance_id":"id-1","version":"0.1.0"})");
  EXPECT_EQ(telemetry_body("a\"b"), R"({"extra":{"event":"startup"},"instance_id":"a\"b","version":"0.1.0"})");
}

// A base URL ending in "//" still gives the target "/api/v1/telemetry". A 204 answer must log
// nothing on the telemetry target.
TEST(Telemetry, PostsTheReportAndStaysQuietOnSuccess) {
  LogCapture logs;
  HttpTestServer server([](const RecordedRequest&) { return CannedResponse{204, {}, ""}; });
  run_sync(report_startup_telemetry("abc-123", server.base_url() + "//", quick()));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/telemetry");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"extra":{"event":"startup"},"instance_id":"abc-123","version":"0.1.0"})");
  EXPECT_TRUE(lines_of(logs, "qarno_server::telemetry").empty());
}

// The page is "<html>" (6 code points) followed by 400 multi-byte characters. Keeping 300 code
// points leaves 6 + 294, so the cut counts characters, not bytes.
TEST(Telemetry, AFailingAnswerIsOneWarnLineWithTheFirst300Characters) {
  LogCapture logs;
  std::string page = "<html>";
  for (int i = 0; i < 400; ++i) page += "错";
  HttpTestServer server([&](const RecordedRequest&) { return CannedResponse{500, {}, page}; });
  run_sync(report_startup_telemetry("abc", server.base_url(), quick()));
  auto lines = lines_of(logs, "qarno_server::telemetry");
  std::string kept = "<html>";
  for (int i = 0; i < 294; ++i) kept += "错";
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "warning telemetry: 管理端返回 HTTP 500: " + kept);
}

// The first server is destroyed before the report, so nothing listens on its port and the request
// itself fails. The missing CA file makes client creation fail before any connection is tried.
// Each failure is one warning.
TEST(Telemetry, TransportAndClientFailuresOnlyWarn) {
  LogCapture logs;
  int port = 0;
  {
    HttpTestServer gone([](const RecordedRequest&) { return CannedResponse{}; });
    port = gone.port();
  }
  run_sync(report_startup_telemetry("abc", "http://127.0.0.1:" + std::to_string(port), quick()));
  auto options = quick();
  options.extra_ca_file = "/nonexistent/ca.pem";
  run_sync(report_startup_telemetry("abc", "https://127.0.0.1:1", options));
  auto lines = lines_of(logs, "qarno_server::telemetry");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("warning telemetry: 请求失败: ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("warning telemetry: 创建 HTTP 客户端失败: ")) << lines[1];
}

// A missing id and an id made only of whitespace, including the ideographic space, both skip the
// report with one info line each on "qarno_server".
TEST(Telemetry, NoInstanceIdSendsNothing) {
  LogCapture logs;
  run_sync(report_startup(std::nullopt));
  run_sync(report_startup(std::string(" \u3000\t")));
  auto lines = lines_of(logs, "qarno_server");
  EXPECT_EQ(lines, std::vector<std::string>(
                       2, "info 未配置 instance_id（自动生成 application.toml 失败或未写入），跳过埋点"));
}

// The 0xFF byte is not valid UTF-8 and becomes U+FFFD, which counts as one character.
TEST(Telemetry, FirstCharsCountsCodePoints) {
  EXPECT_EQ(first_chars("ab", 300), "ab");
  EXPECT_EQ(first_chars("汉字ab", 3), "汉字a");
  EXPECT_EQ(first_chars("a\xFF" "b", 2), "a\uFFFD");
}

}  // namespace
}  // namespace qarno::server::telemetry
