/*
 * Builds and sends the start-up telemetry POST. telemetry_url and telemetry_body are pure helpers.
 * The one-argument report_startup_telemetry supplies the configured host and a 15-second time-out,
 * then hands off to the three-argument form. That form creates a client, sends once, and turns
 * every failure into a warning, so it returns normally in every case.
 */
#include "qarno-server/src/telemetry.hpp"

#include "qarno-common/src/config.hpp"
#include "qarno-common/src/json.hpp"
#include "qarno-common/src/log.hpp"
#include "qarno-common/src/utils/text.hpp"

namespace qarno::server::telemetry {
namespace {

constexpr std::string_view kLogTarget = "qarno_server::telemetry";
namespace client = qarno::core::http::client;

}  // namespace

std::string telemetry_url(std::string_view management_server_host) {
  return qarno::common::config::management_endpoint(management_server_host, "/api/v1/telemetry");
}

std::string telemetry_body(std::string_view instance_id) {
  // nlohmann::json keeps object keys sorted.
  qarno::common::Json body = {
      {"extra", {{"event", "startup"}}},
      {"instance_id", std::string(instance_id)},
      {"version", std::string(kVersion)},
  };
  return qarno::common::dump_compact(body);
}

boost::asio::awaitable<void> report_startup_telemetry(std::string instance_id, std::string management_server_host,
                                                      client::ClientOptions options) {
  const std::string url = telemetry_url(management_server_host);
  // The options are moved into the client, so the caller's time-out applies to this single
  // request.
  auto http = client::HttpClient::create(std::move(options));
  if (!http) {
    QLOG_WARN(kLogTarget, "telemetry: 创建 HTTP 客户端失败: {}", http.error().to_string());
    co_return;
  }
  client::Request request;
  request.method = "POST";
  request.url = url;
  // The header matches the JSON that telemetry_body produces.
  request.headers.push_back({"content-type", "application/json"});
  request.body = telemetry_body(instance_id);
  auto response = co_await (*http)->send(std::move(request));
  if (!response) {
    QLOG_WARN(kLogTarget, "telemetry: 请求失败: {}", response.error().to_string());
    co_return;
  }
  // Any 2xx counts as success, e.g. 204; a 300 or a 500 falls through to the warning.
  if (response->status >= 200 && response->status <= 299) co_return;
  // Only the first 300 characters of the reply body are logged, which keeps a large error page out
  // of the log.
  QLOG_WARN(kLogTarget, "telemetry: 管理端返回 HTTP {}: {}", response->status, first_chars(response->body, 300));
}

boost::asio::awaitable<void> report_startup_telemetry(std::string instance_id) {
  client::ClientOptions options;
  options.timeout = std::chrono::seconds(15);
  co_await report_startup_telemetry(std::move(instance_id), qarno::common::config::cfg().server.management_server_host,
                                    std::move(options));
}

}  // namespace qarno::server::telemetry
