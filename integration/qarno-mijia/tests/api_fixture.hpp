/*
 * Gives each API test a started integration on a migrated hub store and a router over it, which
 * `call` drives on the async runner. The constructor wires the fake cloud to the `routes_` table
 * and the management server to a canned reply. SetUp builds the core pieces in dependency order:
 * repositories, event bus, state machine, device manager and mDNS, then the context, and only then
 * starts the integration. TearDown ends the client and both runners. Tests steer the outside
 * answers by editing `routes_` or calling `answer_management`, and can hide the integration from
 * the handlers by clearing `published_`.
 */
#pragma once
// The Mi Home integration running in the test process, its /api/mijia router
// and the peers it talks to: the fake Xiaomi cloud (HTTPS), a local HTTP
// server playing the management server, and the core's mDNS stand-in. The
// router is called directly with plain requests, so every answer is seen
// byte for byte without a socket.

#include "integration/qarno-mijia/src/api/routes.hpp"
#include "integration/qarno-mijia/src/integration/mijia_integration.hpp"
#include "integration/qarno-mijia/tests/cloud_json.hpp"
#include "integration/qarno-mijia/tests/fake_cloud.hpp"
#include "integration/qarno-mijia/tests/test_support.hpp"
#include "qarno-core/src/context.hpp"
#include "qarno-core/src/mdns/core_mdns.hpp"
#include "qarno-core/src/mdns/recording_daemon.hpp"
#include "qarno-core/tests/support/async.hpp"
#include "qarno-repository/src/repository.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qarno::mijia::testing {

// An inline constant, so every file that includes this header sees the one value that SetUp puts
// into the cloud config as `client_id`.
inline constexpr const char* kApiClientId = "2882303761520000123";

// What `call` keeps of a router response: the status, the content-type header (empty when the
// response has none) and the raw body, with nothing reformatted.
struct ApiAnswer {
  unsigned status = 0;
  std::string content_type;
  std::string body;

  // The envelope, parsed (keys kept in their order).
  nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body, nullptr, false); }
};

class MijiaApiTest : public ::testing::Test {
 protected:
  // Both callbacks capture `this` and run only when a request arrives. `routes_`,
  // `management_mutex_` and `management_reply_` are declared before `cloud_` and `management_`, so
  // they already exist when the servers are built.
  MijiaApiTest()
      : cloud_([this](const RecordedRequest& r, std::size_t i) { return routes_(r, i); }),
        management_([this](const qarno::testing::RecordedRequest&) {
          // The lock pairs with `answer_management`, which may replace the reply while the server
          // is answering. Returning by value gives the server its own copy, taken under the lock.
          std::lock_guard lock(management_mutex_);
          return management_reply_;
        }) {}

  void SetUp() override {
    auto repositories = qarno::repository::repository::make_repositories(conn_);
    auto bus = core::eventbus::Eventbus::create();
    auto sm = core::state::StateMachine::create(runner_.executor(), bus, repositories->qarno_state_repository,
                                                std::chrono::milliseconds(200));
    auto dm = core::device_manager::DeviceManager::create(repositories, bus, sm);
    core_mdns_ = std::make_shared<core::mdns::CoreMdns>(
        mdns_daemon_, []() -> tl::expected<std::vector<core::mdns::InterfaceAddress>, std::string> {
          return std::vector<core::mdns::InterfaceAddress>{};
        });
    // `ctx_` is an optional because it can only be made here, after the repositories, bus, device
    // manager, state machine and mDNS it takes.
    ctx_.emplace(core::context::CoreContext::create(repositories, bus, dm, sm, core_mdns_));

    integration::MijiaSettings settings;
    // The cloud and profile hosts, and the spec hosts below, all point at the fake cloud. Its CA
    // file is added through `extra_ca_file`, so the HTTPS calls reach the test server.
    settings.cloud = cloud::types::CloudConfig{.client_id = kApiClientId,
                                               .redirect_uri = "http://qarno.local:8123/api/mijia/auth",
                                               .host = cloud_.host(),
                                               .profile_host = cloud_.host()};
    settings.http.timeout = std::chrono::seconds(10);
    settings.http.extra_ca_file = cloud_.ca_file();
    // Client storage goes under the per-test temp directory, so no files are shared between tests.
    settings.client.storage_dir = (data_.path() / "mijia").string();
    // Port 0 lets the system pick a free port when the LAN transport binds.
    settings.client.lan_bind_address = "127.0.0.1:0";
    settings.client.spec_hosts = spec::MiotSpec::Hosts{cloud_.host(), cloud_.host()};
    // The cloud broker is not played here: connections to it are refused.
    settings.client.cloud_broker.broker_host = "broker.test";
    // `free_loopback_port` only finds a port; nothing is started on it.
    settings.client.cloud_broker.connect_address = "127.0.0.1:" + std::to_string(qarno::testing::free_loopback_port());
    settings.client.loop = loop_.executor();
    // Each test gets a fresh ClientCell. The settings are moved in, so they must be complete
    // before this point.
    integration_.emplace(*ctx_, std::make_shared<integration::ClientCell>(), std::move(settings));
    // If starting fails, the assertion ends SetUp with the error text, and gtest still runs
    // TearDown.
    auto started = runner_.run(integration_->start());
    ASSERT_TRUE(started.has_value()) << started.error().to_string();

    auto api = std::make_shared<api::ApiContext>();
    // Handlers call this each time they need the integration, so a test that clears `published_`
    // changes the next answer without rebuilding the router.
    api->integration = [this]() -> const integration::MijiaIntegration* { return published_ ? &*integration_ : nullptr; };
    api->onboarding.mapping_sync.management_server_host = management_.base_url();
    api->onboarding.mapping_sync.client_options.timeout = std::chrono::seconds(10);
    router_ = api::mijia_router(std::move(api));
  }

  void TearDown() override {
    // `value_or(nullptr)` turns a missing client, or an integration never made, into a null
    // client. TearDown therefore also works after a failed SetUp.
    end_runtime(integration_ ? integration_->get_client().value_or(nullptr) : nullptr, runner_, loop_);
  }

  // The content-type header goes out only when a type is given and there is a body or the method
  // is not GET. So `get` sends no header, while `post(target, "")` still sends `application/json`.
  // Each handler run on `runner_` is limited to 120 seconds.
  ApiAnswer call(core::http::Method method, const std::string& target, const std::string& body = {},
                 const std::string& content_type = "application/json") {
    core::http::Request request;
    request.method = method;
    request.target = target;
    if (!content_type.empty() && (!body.empty() || method != core::http::Method::Get))
      request.headers.push_back({"content-type", content_type});
    request.body = body;
    auto response = runner_.run(router_.handle(request), std::chrono::seconds(120));
    const std::string* type = response.header("content-type");
    return {response.status, type ? *type : "", response.body};
  }
  ApiAnswer get(const std::string& target) { return call(core::http::Method::Get, target); }
  ApiAnswer post(const std::string& target, const std::string& body) { return call(core::http::Method::Post, target, body); }

  // This replaces the whole canned reply under the lock, with no headers. Later management
  // requests get it until it is replaced again.
  void answer_management(unsigned status, std::string body) {
    std::lock_guard lock(management_mutex_);
    management_reply_ = qarno::testing::CannedResponse{status, {}, std::move(body)};
  }

  // `value()` throws when the integration holds no client.
  std::shared_ptr<client::MIoTClient> client() { return integration_->get_client().value(); }
  // The reference stays valid only while the integration keeps this client.
  const db::MijiaRepository& repos() { return client()->repository(); }

  // The names come in the order that the core area repository lists them; a store error throws
  // through `value()`.
  std::vector<std::string> core_area_names() {
    std::vector<std::string> out;
    const auto rows = ctx_->repositories()->qarno_area_repository.list_areas().value();
    for (const auto& row : rows) out.push_back(row.name);
    return out;
  }

  // `ordered_json` keeps the keys in insertion order, so the dump is byte for byte
  // `{"code":-1,"data":null,"total":null,"msg":"..."}`.
  static std::string failure(const std::string& msg) {
    return nlohmann::ordered_json({{"code", -1}, {"data", nullptr}, {"total", nullptr}, {"msg", msg}}).dump();
  }
  // `dump` JSON-quotes `msg`, escaping quotes and backslashes. Its default keeps non-ASCII text as
  // UTF-8, so Chinese messages compare as written.
  static std::string message(const std::string& msg) {
    return R"({"code":200,"data":null,"total":null,"msg":)" + nlohmann::json(msg).dump() + "}";
  }

  // Declared first, so it is destroyed last and still captures what the other members log while
  // they are torn down.
  qarno::testing::LogCapture logs_{spdlog::level::debug};
  qarno::testing::TempDir data_;
  Routes routes_;
  FakeCloud cloud_;
  std::mutex management_mutex_;
  // The default management answer is an empty rule list, until `answer_management` replaces it.
  qarno::testing::CannedResponse management_reply_{200, {}, R"({"rules":[]})"};  // guarded by management_mutex_
  qarno::testing::HttpTestServer management_;
  qarno::repository::db::DbConnection conn_ = migrated_hub_store();
  std::shared_ptr<core::mdns::RecordingMdnsDaemon> mdns_daemon_ = std::make_shared<core::mdns::RecordingMdnsDaemon>();
  std::shared_ptr<core::mdns::CoreMdns> core_mdns_;
  // The Mi Home loop (a thread, as in the hub) and where the rest runs; both
  // end in TearDown, the gateways first, before anything they use goes.
  core::testing::AsyncRunner loop_{1};
  core::testing::AsyncRunner runner_{3};
  // Declared after the runners and stores, these two optionals are destroyed before them, with the
  // integration first.
  std::optional<core::context::CoreContext> ctx_;
  std::optional<integration::MijiaIntegration> integration_;
  // Whether the handlers find the integration (as after `register_routes`).
  bool published_ = true;
  // Default-constructed here and replaced in SetUp, once the integration exists.
  core::http::Router router_;
};

}  // namespace qarno::mijia::testing
