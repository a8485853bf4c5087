/*
 * Carries out QarnoServer's three phases and the start-up report. create builds each shared object
 * from the ones built before it and moves them all into the core context, which every integration
 * receives when it is constructed. setup finishes the integrations' set-up before migrator_up,
 * then reports start-up using the configured instance_id. start moves the integration list out for
 * start_integrations and takes back only those whose task ended normally. It then sums their
 * inbound-connection maxima and passes that sum, with the route factories, to http::start.
 */
#include "qarno-server/src/server.hpp"

#include "integration/qarno-hap/src/integration/hap_integration.hpp"
#include "integration/qarno-mcp-for-xiaozhi/src/xiaozhi_mcp_integration.hpp"
#include "integration/qarno-mijia/src/integration/mijia_integration.hpp"
#include "qarno-ai/src/lib.hpp"

#include "qarno-common/src/config.hpp"
#include "qarno-common/src/log.hpp"
#include "qarno-common/src/process.hpp"
#include "qarno-common/src/utils/text.hpp"
#include "qarno-core/src/mdns/core_mdns.hpp"
#include "qarno-core/src/metrics/core_metrics.hpp"
#include "qarno-repository/src/migration.hpp"
#include "qarno-server/src/telemetry.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

namespace qarno::server {
namespace {

constexpr std::string_view kServerLogTarget = "qarno_server";

}  // namespace

boost::asio::awaitable<tl::expected<QarnoServer, ServerError>> QarnoServer::create(
    std::vector<IntegrationFactory> extra) {
  // The first use of the configuration and of the store: their failures stop
  // the process with their own messages.
  auto repositories = qarno::repository::repository::repositories();
  auto bus = qarno::core::eventbus::Eventbus::create();
  // The state machine's task runs on the executor of the coroutine awaiting create.
  auto state_machine = qarno::core::state::StateMachine::create(
      co_await boost::asio::this_coro::executor, bus,
      qarno::repository::repository::QarnoStateRepository(repositories->get_conn()));
  auto device_manager = qarno::core::device_manager::DeviceManager::create(repositories, bus, state_machine);
  auto mdns = qarno::core::mdns::CoreMdns::create();
  // An mDNS failure returns before any context exists; the objects built so far are destroyed as
  // the coroutine ends.
  if (!mdns) co_return tl::unexpected(ServerError(mdns.error().to_string()));
  auto ctx = qarno::core::context::CoreContext::create(std::move(repositories), std::move(bus),
                                                        std::move(device_manager), std::move(state_machine),
                                                        std::move(*mdns));
  co_await qarno::ai::init(ctx);
  IntegrationList integrations;
  integrations.push_back(std::make_unique<qarno::mijia::integration::MijiaIntegration>(ctx));
  // HapIntegration is the only built-in integration whose construction is awaited and can fail;
  // its error's text becomes the ServerError.
  auto hap = co_await qarno::hap::HapIntegration::create(ctx);
  if (!hap) co_return tl::unexpected(ServerError(hap.error().to_string()));
  integrations.push_back(std::make_unique<qarno::hap::HapIntegration>(std::move(*hap)));
  integrations.push_back(std::make_unique<qarno::mcp_for_xiaozhi::XiaozhiMcpIntegration>(ctx));
  // Each extra factory is called with the same context, in order, after the three built-in ones.
  for (const auto& make : extra) integrations.push_back(make(ctx));
  co_return QarnoServer(std::move(integrations), std::move(ctx));
}

boost::asio::awaitable<void> report_startup(const std::optional<std::string>& instance_id) {
  // A value that is only whitespace trims to empty and takes the same skip branch as an absent
  // one.
  const std::string_view id = instance_id ? qarno::common::utils::trim_white_space(*instance_id) : std::string_view{};
  if (id.empty()) {
    QLOG_INFO(kServerLogTarget, "未配置 instance_id（自动生成 application.toml 失败或未写入），跳过埋点");
    co_return;
  }
  // The trimmed view is copied into an owned string before the await, so the telemetry call holds
  // its own id.
  std::string trimmed(id);
  co_await telemetry::report_startup_telemetry(std::move(trimmed));
}

boost::asio::awaitable<void> QarnoServer::setup() {
  // The integrations add their migrations to the process-wide list here.
  co_await setup_integrations(integrations_);
  auto repositories = qarno::repository::repository::repositories();
  if (auto r = qarno::repository::migrator_up(repositories->get_conn()); !r) {
    qarno::common::stop_process("数据库初始化失败: " + r.error().to_string());
  }
  co_await report_startup(qarno::common::config::cfg().server.instance_id);
}

boost::asio::awaitable<tl::expected<void, ServerError>> QarnoServer::start() {
  // integrations_ stays empty while the starts run; an integration whose task threw is not put
  // back.
  IntegrationList taken = std::exchange(integrations_, {});
  auto started = co_await start_integrations(std::move(taken));
  integrations_ = std::move(started.integrations);
  // Metrics are registered only after every start task has ended, and before serving begins.
  qarno::core::metrics::core_metrics::register_metrics();
  std::size_t other_servers = 0;
  // For example, survivors allowing 32, 32 and 0 inbound connections give other_servers = 64.
  for (const auto& integration : integrations_) other_servers += integration->max_inbound_connections();
  auto served = co_await http::start(ctx_, std::move(started.factories), other_servers);
  if (!served) co_return tl::unexpected(ServerError(served.error().to_string()));
  // A default-constructed expected signals success.
  co_return tl::expected<void, ServerError>{};
}

}  // namespace qarno::server
