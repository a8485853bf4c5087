#pragma once
// Test harness: HomeKit bridges served on 127.0.0.1 from one temporary store,
// built as the hub builds a running bridge (a `hap_bridge` row, its
// `DbStorage`, its `Config` from the row with the host 127.0.0.1, the HAP
// server with its dispatcher and endpoints), for tests that drive them with a
// real controller. `bridge_host.cpp` offers it to Node scripts over
// stdin/stdout; C++ tests can use it directly.

#include "integration/qarno-hap/src/db/repository.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/context.hpp"
#include "integration/qarno-hap/src/proto/tcp/tcp_server.hpp"
#include "integration/qarno-hap/src/types/config.hpp"
#include "integration/qarno-hap/src/types/pairing.hpp"
#include "tests/support/temp_dir.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qarno::hap::test {

struct LoopbackBridgeOptions {
  std::optional<std::uint64_t> max_peers;
  // The first pair-setup's server value B gets a leading zero byte (sent one
  // byte short), to exercise the controller's padding.
  bool srp_b_leading_zero = false;
  proto::tcp::api::ServerLimits limits;
};

// One SQLite store in a temporary directory, migrated, for any number of
// bridges.
class LoopbackStore {
 public:
  LoopbackStore();
  const db::HapRepository& repository() const { return repository_; }
  std::int64_t next_bridge_id() { return next_bridge_id_++; }

 private:
  qarno::testing::TempDir dir_;
  std::optional<qarno::repository::db::DbConnection> conn_;
  db::HapRepository repository_;
  std::int64_t next_bridge_id_ = 1;
};

class LoopbackBridge {
 public:
  // A new bridge row with a fresh identity, served on 127.0.0.1 (any port).
  static tl::expected<std::unique_ptr<LoopbackBridge>, std::string> start(LoopbackStore& store,
                                                                         boost::asio::any_io_executor executor,
                                                                         const LoopbackBridgeOptions& options);
  ~LoopbackBridge();

  std::int64_t bridge_id() const { return bridge_id_; }
  std::uint16_t port() const { return server_->local_port(); }
  const types::config::Config& config() const { return *config_; }
  std::string setup_code() const { return config_->pin.to_string(); }

  // From the bridge's row.
  std::vector<types::pairing::Pairing> pairings() const;
  std::int32_t stored_status_flag() const;
  // The status flag the bridge's pairing events call for (0 paired, 1 not).
  int announced_status_flag() const;
  // "created <uuid> <permissions>", "removed <uuid> <remaining>".
  std::vector<std::string> events() const;

  proto::tcp::api::ServerState& server_state() const { return *server_->state(); }
  void stop();

 private:
  LoopbackBridge() = default;

  std::int64_t bridge_id_ = 0;
  db::HapRepository repository_;
  std::shared_ptr<types::config::Config> config_;
  std::unique_ptr<proto::tcp::TcpServer> server_;
  qarno::common::CancellationToken token_;
  mutable std::mutex events_mutex_;
  std::vector<std::string> events_;
  int announced_status_flag_ = 1;
  std::unique_ptr<proto::crypto::RandomSource> setup_random_;
};

}  // namespace qarno::hap::test
