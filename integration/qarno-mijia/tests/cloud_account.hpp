#pragma once
// A linked account against the fake cloud: a store with the core and Mi Home
// tables, a gateway row with a valid token, its cloud client, and a capture
// of the log lines. Shared by the tests of the onboarding and the import.

#include "integration/qarno-mijia/src/cloud/miot_http_client.hpp"
#include "integration/qarno-mijia/src/db/repository.hpp"
#include "integration/qarno-mijia/tests/cloud_json.hpp"
#include "integration/qarno-mijia/tests/fake_cloud.hpp"
#include "integration/qarno-mijia/tests/test_support.hpp"
#include "qarno-repository/src/repository.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_sync.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace qarno::mijia::testing {

inline constexpr const char* kTestClientId = "2882303761520000123";
inline constexpr const char* kTestGateway = "g1";

class CloudAccountTest : public ::testing::Test {
 protected:
  using Model = db::entity::mijia_gateway::Model;
  using TokenConfig = db::entity::mijia_gateway::TokenConfig;

  CloudAccountTest()
      : cloud_([this](const RecordedRequest& r, std::size_t i) { return routes_(r, i); }),
        conn_(migrated_hub_store()),
        repos_(db::make_mijia_repository(conn_)),
        core_(qarno::repository::repository::make_repositories(conn_)) {
    auto http = core::http::client::HttpClient::create(
        {.timeout = std::chrono::seconds(10), .extra_ca_file = cloud_.ca_file()});
    EXPECT_TRUE(http.has_value());
    http_ = std::move(*http);
    config_ = std::make_shared<const cloud::types::CloudConfig>(
        cloud::types::CloudConfig{.client_id = kTestClientId,
                                  .redirect_uri = "http://qarno.local:8123/api/mijia/auth",
                                  .host = cloud_.host(),
                                  .profile_host = cloud_.host()});
  }

  // A stored gateway row; with a token valid for a day unless told otherwise.
  Model insert_gateway(const std::string& virtual_did = kTestGateway, bool with_token = true) {
    Model m;
    m.virtual_did = virtual_did;
    if (with_token)
      m.token_info = TokenConfig{.access_token = "ACCESS-0",
                                 .refresh_token = "REFRESH-0",
                                 .expires_date = qarno::common::time::now_utc() + std::chrono::hours(24)};
    m.status = with_token ? db::entity::mijia_gateway::GatewayStatus::Success
                          : db::entity::mijia_gateway::GatewayStatus::Init;
    m.uuid = "0123456789abcdef0123456789abcdef";
    m.cloud_server = "cn";
    m.state = "state-" + virtual_did;
    auto stored = repos_->gateway.insert(m);
    EXPECT_TRUE(stored.has_value());
    return stored.value_or(m);
  }

  std::shared_ptr<const cloud::miot_http_client::MiotCloudClient> client_for(const Model& row) {
    return cloud::miot_http_client::MiotCloudClient::create(http_, config_, row, conn_);
  }

  // The request targets the fake cloud saw whose path is `path`.
  std::size_t requests_to(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : cloud_.requests())
      if (r.target.substr(0, r.target.find('?')) == path) ++n;
    return n;
  }

  qarno::testing::LogCapture logs_{spdlog::level::debug};
  Routes routes_;
  FakeCloud cloud_;
  qarno::repository::db::DbConnection conn_;
  db::MijiaRepository repos_;
  qarno::repository::repository::Repositories core_;
  std::shared_ptr<const core::http::client::HttpClient> http_;
  std::shared_ptr<const cloud::types::CloudConfig> config_;
};

}  // namespace qarno::mijia::testing
