/*
 * Builds and wires the Mi Home integration. `start` reads the settings, installs TLS, and creates
 * the HTTP client, the event queue bound to the Mi Home loop and the MIoT client. It then spawns
 * the event loop and the core-command listener on that loop, and the start-up task on the caller's
 * executor. Only then does it publish the client in the shared cell. `register_routes` stores one
 * copy of the integration in a process-wide cell, and `mijia_integration` reads that cell.
 */
#include "integration/qarno-mijia/src/integration/mijia_integration.hpp"

#include "integration/qarno-mijia/src/api/routes.hpp"
#include "integration/qarno-mijia/src/db/migration.hpp"
#include "integration/qarno-mijia/src/integration/core_event.hpp"
#include "integration/qarno-mijia/src/integration/miot_event.hpp"
#include "qarno-common/src/config.hpp"
#include "qarno-common/src/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <openssl/ssl.h>
#include <pthread.h>

#include <mutex>
#include <thread>

namespace qarno::mijia::integration {

namespace asio = boost::asio;
using qarno::core::integration::IntegrationError;
using qarno::core::integration::IntegrationResult;

namespace {

constexpr std::string_view kLogTarget = "qarno_mijia::integration";
constexpr std::string_view kApiTarget = "qarno_mijia::api";

// Never freed: the management API may read it until the process ends, and
// exit-time destruction would tear down a client whose runtime is gone.
qarno::common::SetOnceCell<MijiaIntegration>& integration_cell() {
  // A function-local static, so the cell is created once even under concurrent first calls.
  static auto* cell = new qarno::common::SetOnceCell<MijiaIntegration>();
  return *cell;
}

// The hub's Mi Home loop: a thread of its own running a single-threaded
// io_context. Never freed: its tasks hold the client until the process ends.
asio::any_io_executor start_mihome_loop() {
  struct Loop {
    asio::io_context io{1};
    // The work guard keeps `run` from returning while the loop has no work, so the thread lives as
    // long as the process.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  };
  auto* loop = new Loop();
  std::thread([loop] {
    pthread_setname_np(pthread_self(), "mihome");
    // An exception escaping a handler is logged and `run` is entered again; only a normal return
    // ends the thread.
    for (;;) {
      try {
        loop->io.run();
        return;
      } catch (const std::exception& e) {
        QLOG_ERROR(kLogTarget, "Mi Home loop: {}", e.what());
      }
    }
  }).detach();
  // Returned at once: work posted before the thread starts waits in the context.
  return loop->io.get_executor();
}

// The start-up task: connects the gateways, loads the devices, then makes
// them core devices.
asio::awaitable<void> start_up(std::shared_ptr<client::MIoTClient> client, qarno::core::context::CoreContext ctx,
                               std::shared_ptr<std::atomic<bool>> finished) {
  // A failed `init` skips device registration, but the finished flag is still set below, so
  // "finished" also covers giving up.
  auto initialised = co_await client->init();
  if (!initialised) {
    QLOG_WARN(kLogTarget, "初始化米家失败: {}", initialised.error().to_string());
  } else {
    co_await register_device(ctx.device_manager(), std::move(client));
  }
  finished->store(true);
}

}  // namespace

cloud::types::CloudConfig cloud_config_from_config() {
  const auto& m = qarno::common::config::cfg().mijia;
  cloud::types::CloudConfig c;
  // A missing client id becomes an empty string, not an error.
  c.client_id = m.oauth_client_id.value_or("");
  c.redirect_uri = cloud::types::oauth_redirect_uri(m.redirect_host);
  c.host = m.cloud_api_host;
  c.profile_host = m.account_profile_host;
  c.authorize_host = m.oauth_authorize_host;
  return c;
}

MijiaSettings MijiaSettings::from_config() {
  MijiaSettings s;
  s.cloud = cloud_config_from_config();
  s.http.timeout = std::chrono::seconds(30);
  // The extra CA file is set only when configured; the 30-second timeout always applies.
  if (const auto& extra = qarno::common::config::cfg().mijia.extra_ca_file) s.http.extra_ca_file = *extra;
  s.client = client::MIoTClientOptions::from_config();
  return s;
}

MijiaIntegration::MijiaIntegration(qarno::core::context::CoreContext ctx)
    : MijiaIntegration(std::move(ctx), std::make_shared<ClientCell>()) {}

MijiaIntegration::MijiaIntegration(qarno::core::context::CoreContext ctx, std::shared_ptr<ClientCell> client,
                                   std::optional<MijiaSettings> settings)
    : ctx_(std::move(ctx)),
      client_(std::move(client)),
      settings_(settings ? std::make_shared<const MijiaSettings>(std::move(*settings)) : nullptr) {}

// Only the migrations are registered here; nothing else is built before `start`.
asio::awaitable<IntegrationResult> MijiaIntegration::setup() {
  qarno::mijia::db::migration::register_mijia_migrations();
  co_return IntegrationResult{};
}

asio::awaitable<IntegrationResult> MijiaIntegration::start() {
  // OpenSSL is initialised before the HTTP client is created.
  ensure_tls_crypto_provider_installed();
  auto scope = ctx_.scheduler().scope();
  auto conn = ctx_.repositories()->get_conn();
  // Without injected settings, the configuration is read at start time, not at construction.
  auto settings = settings_ ? settings_ : std::make_shared<const MijiaSettings>(MijiaSettings::from_config());
  auto http = qarno::core::http::client::HttpClient::create(settings->http);
  if (!http) co_return tl::unexpected(IntegrationError(MIoTError(std::move(http.error())).to_string()));
  auto cloud_config = std::make_shared<const cloud::types::CloudConfig>(settings->cloud);
  auto executor = co_await asio::this_coro::executor;
  auto options = settings->client;
  // An injected loop is reused; otherwise a new thread is started, so each such `start` adds one.
  const asio::any_io_executor loop = options.loop ? *options.loop : start_mihome_loop();
  // Written back so that the client and the queue share one loop.
  options.loop = loop;
  auto [sender, receiver] = event::miot_event_queue(loop);
  auto created = co_await client::MIoTClient::create(ctx_, conn, std::move(*http), std::move(cloud_config), sender,
                                                     std::move(scope), std::move(options));
  if (!created) co_return tl::unexpected(IntegrationError(created.error().to_string()));
  std::shared_ptr<client::MIoTClient> client = std::move(*created);
  // The client keeps its own sending handle; the loop ends only when it goes.
  { auto drop = std::move(sender); }

  // The loop ends only when every sender is gone; the local handle was dropped just above, so the
  // client's handle decides.
  asio::co_spawn(loop, miot_event::handle_miot_event(std::move(receiver), ctx_.eventbus(), client), asio::detached);
  // Subscribed here, before anything can publish a command for a Mi Home
  // device, so the listener misses none.
  auto subscriber = ctx_.eventbus().subscribe();
  asio::co_spawn(loop, core_event::handle_core_event(std::move(subscriber), ctx_.eventbus(), client), asio::detached);
  // The start-up task runs on the caller's executor and shares `start_up_finished_` with every
  // copy of this integration.
  asio::co_spawn(executor, start_up(client, ctx_, start_up_finished_), asio::detached);
  (void)client_->set(std::move(client));
  // `start` returns before start-up finishes. Until the `set` above, `get_client` reports NotInit
  // even though the event tasks already hold the client.
  co_return IntegrationResult{};
}

asio::awaitable<qarno::core::http::RouteFactory> MijiaIntegration::register_routes() {
  (void)integration_cell().set(*this);
  // The management API and the onboarding reach the client through it.
  if (const auto* stored = integration_cell().get()) service::publish_running_integration(*stored);
  QLOG_DEBUG(kApiTarget, "registered qarno-mijia-integration");
  co_return api::register_mijia_routes();
}

tl::expected<std::shared_ptr<client::MIoTClient>, MIoTError> MijiaIntegration::get_client() const {
  const auto* client = client_->get();
  // Returns a copy of the shared pointer, so the caller keeps the client alive.
  if (!client) return tl::unexpected(MIoTError::not_init());
  return *client;
}

asio::awaitable<void> register_device(qarno::core::device_manager::DeviceManager device_manager,
                                      std::shared_ptr<client::MIoTClient> client) {
  // A snapshot: the management API may add devices meanwhile.
  for (auto& device : client->devices().values()) co_await device_manager.register_form_entity(device);
}

const MijiaIntegration* mijia_integration() { return integration_cell().get(); }

void ensure_tls_crypto_provider_installed() {
  static std::once_flag once;
  // `call_once` guarantees that concurrent callers see the initialisation done exactly once.
  std::call_once(once, [] { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); });
}

}  // namespace qarno::mijia::integration
