#include "integration/qarno-hap/tests/harness/loopback_bridge.hpp"

#include "integration/qarno-hap/src/db/migration.hpp"
#include "integration/qarno-hap/src/proto/crypto/ed25519.hpp"
#include "integration/qarno-hap/src/proto/crypto/srp.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/dispatcher.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/handlers/pairing_common.hpp"
#include "integration/qarno-hap/src/storage/db_storage.hpp"
#include "integration/qarno-hap/src/types/pin.hpp"
#include "integration/qarno-hap/src/utils/setup.hpp"
#include "qarno-repository/src/migration.hpp"

#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <deque>

namespace qarno::hap::test {
namespace {

namespace crypto = proto::crypto;
using types::pairing::Permissions;

std::string hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Serves a salt and an SRP secret b chosen so that B starts with a zero byte
// for `password`, then the system's random bytes.
class LeadingZeroB final : public crypto::RandomSource {
 public:
  explicit LeadingZeroB(std::string_view password) {
    const auto& group = crypto::SrpGroup::rfc5054_3072();
    salt_.resize(crypto::kSrpSaltSize);
    b_.resize(crypto::kSrpSecretSize);
    for (;;) {
      RAND_bytes(salt_.data(), static_cast<int>(salt_.size()));
      auto v = crypto::srp_verifier(group, salt_, crypto::kPairSetupUsername, password);
      for (int i = 0; i < 4096 && v; ++i) {
        RAND_bytes(b_.data(), static_cast<int>(b_.size()));
        auto b_pub = crypto::srp_server_public(group, *v, b_);
        if (b_pub && b_pub->size() < group.byte_length()) return;
      }
    }
  }
  tl::expected<void, crypto::CryptoError> fill(std::span<std::uint8_t> out) override {
    std::lock_guard lock(mutex_);
    if (out.size() == salt_.size() && !salt_used_) {
      std::copy(salt_.begin(), salt_.end(), out.begin());
      salt_used_ = true;
      return {};
    }
    if (out.size() == b_.size() && !b_used_) {
      std::copy(b_.begin(), b_.end(), out.begin());
      b_used_ = true;
      return {};
    }
    return crypto::system_random().fill(out);
  }

 private:
  std::mutex mutex_;
  Bytes salt_;
  Bytes b_;
  bool salt_used_ = false;
  bool b_used_ = false;
};

}  // namespace

LoopbackStore::LoopbackStore() {
  conn_ = qarno::repository::db::connect_file(dir_.path() / "data.db",
                                              qarno::repository::db::OpenMode::ReadWriteCreate)
              .value();
  // The migration prints its progress on standard output, which a host
  // process may use for its answers.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  qarno::repository::migration::MigrationsCell cell(db::migration::hap_migrations());
  auto migrated = qarno::repository::migration::migrator_up(*conn_, cell);
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  if (!migrated) throw std::runtime_error("migration failed");
  repository_ = db::make_hap_repository(*conn_);
}

tl::expected<std::unique_ptr<LoopbackBridge>, std::string> LoopbackBridge::start(
    LoopbackStore& store, boost::asio::any_io_executor executor, const LoopbackBridgeOptions& options) {
  std::unique_ptr<LoopbackBridge> bridge(new LoopbackBridge());
  bridge->bridge_id_ = store.next_bridge_id();
  bridge->repository_ = store.repository();

  auto key_pair = crypto::Ed25519KeyPair::generate(crypto::system_random());
  if (!key_pair) return tl::unexpected(std::string("key pair"));
  const auto seed = key_pair->seed();
  db::entity::hap_bridge::Model row;
  row.bridge_id = bridge->bridge_id_;
  row.pin_code = types::pin::Pin::random().digit_string();
  row.port = 0;
  row.name = fmt::format("Loopback Bridge {}", row.bridge_id);
  row.mac = types::config::format_device_id(utils::rand_mac_addr());
  row.setup_id = utils::rand_setup_id();
  row.device_ed25519_keypair = hex(seed.span()) + hex(key_pair->public_key());
  row.configuration_number = 1;
  row.status_flag = 1;
  row.create_at = row.update_at = qarno::common::time::now_utc();
  if (auto saved = store.repository()->bridge_repository.save(row); !saved) {
    return tl::unexpected(std::string("saving the bridge row failed"));
  }

  auto config = storage::DbStorage::entity_to_config(row, 0, std::string("127.0.0.1"));
  if (!config) return tl::unexpected(config.error().to_string());
  config->max_peers = options.max_peers;
  bridge->config_ = std::make_shared<types::config::Config>(std::move(*config));

  LoopbackBridge* self = bridge.get();
  proto::tcp::api::handlers::BridgeLink link;
  link.config = bridge->config_;
  link.storage = std::make_shared<storage::DbStorage>(store.repository()->bridge_repository, row.bridge_id);
  link.pairing_created = [self](const types::pairing::Pairing& p) {
    std::lock_guard lock(self->events_mutex_);
    self->events_.push_back(fmt::format("created {} {}", boost::uuids::to_string(p.id),
                                        types::pairing::debug_name(p.permissions)));
    self->announced_status_flag_ = 0;
  };
  link.pairing_removed = [self](const types::pairing::Uuid& id, std::uint64_t remaining) {
    std::lock_guard lock(self->events_mutex_);
    self->events_.push_back(fmt::format("removed {} {}", boost::uuids::to_string(id), remaining));
    self->announced_status_flag_ = remaining == 0 ? 1 : 0;
  };

  if (options.srp_b_leading_zero) bridge->setup_random_ = std::make_unique<LeadingZeroB>(bridge->setup_code());
  crypto::RandomSource& random = bridge->setup_random_ ? *bridge->setup_random_ : crypto::system_random();
  auto dispatcher = std::make_shared<proto::tcp::api::Dispatcher>(proto::tcp::api::Handlers::create(link, random));

  proto::tcp::ServerOptions server_options;
  server_options.host = bridge->config_->host;
  server_options.port = 0;
  server_options.limits = options.limits;
  server_options.token = bridge->token_;
  bridge->server_ = std::make_unique<proto::tcp::TcpServer>(server_options, std::move(dispatcher));
  if (auto served = bridge->server_->serve(executor); !served) return tl::unexpected(served.error().to_string());
  return bridge;
}

LoopbackBridge::~LoopbackBridge() { stop(); }

void LoopbackBridge::stop() { token_.cancel(); }

std::vector<types::pairing::Pairing> LoopbackBridge::pairings() const {
  auto row = repository_->bridge_repository.get_by_bridge_id(bridge_id_);
  if (!row || !*row) return {};
  auto list = types::pairing::parse_pairings((*row)->pairings);
  return list ? *list : std::vector<types::pairing::Pairing>{};
}

std::int32_t LoopbackBridge::stored_status_flag() const {
  auto row = repository_->bridge_repository.get_by_bridge_id(bridge_id_);
  return row && *row ? (*row)->status_flag : -1;
}

int LoopbackBridge::announced_status_flag() const {
  std::lock_guard lock(events_mutex_);
  return announced_status_flag_;
}

std::vector<std::string> LoopbackBridge::events() const {
  std::lock_guard lock(events_mutex_);
  return events_;
}

}  // namespace qarno::hap::test
