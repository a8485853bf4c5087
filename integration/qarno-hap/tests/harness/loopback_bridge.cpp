/*
 * Runs complete HAP bridges in one test process against a real core with fake devices, listening
 * on loopback TCP ports. LoopbackHost owns the core services, the I/O loops, the FakeDevices, the
 * task that routes core events to registered bridges, and a migrated store in a temporary
 * directory. LoopbackBridge::start saves a bridge row and builds the accessory database. It then
 * binds a server on a free port, registers the bridge with the host so core changes reach it, and
 * subscribes to its event bus. The bridge's accessors read back its stored row, its last mDNS TXT
 * record and the pairing events seen so far, for assertions.
 */
#include "integration/qarno-hap/tests/harness/loopback_bridge.hpp"

#include "integration/qarno-hap/tests/harness/hub_fixture.hpp"

#include "integration/qarno-hap/tests/test_util.hpp"
#include "integration/qarno-hap/src/accessory/accessory.hpp"
#include "integration/qarno-hap/src/db/migration.hpp"
#include "integration/qarno-hap/src/device/virtual_accessory.hpp"
#include "integration/qarno-hap/src/mapper/mapper.hpp"
#include "integration/qarno-hap/src/integration/core_event_handel.hpp"
#include "integration/qarno-hap/src/integration/init_accessories.hpp"
#include "integration/qarno-hap/tests/support/fixture_device.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include "integration/qarno-hap/src/crypto/ed25519.hpp"
#include "integration/qarno-hap/src/crypto/srp.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/dispatcher.hpp"
#include "integration/qarno-hap/src/storage/db_storage.hpp"
#include "integration/qarno-hap/src/types/pin.hpp"
#include "integration/qarno-hap/src/integration/port_picker.hpp"
#include "integration/qarno-hap/src/types/setup.hpp"
#include "qarno-repository/src/migration.hpp"

#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include <random>

namespace qarno::hap::test {
namespace {

using types::pairing::Permissions;

// Serves a salt and an SRP secret b chosen so that B starts with a zero byte
// for `password`, then the system's random bytes.
class LeadingZeroB final : public crypto::RandomSource {
 public:
  // Retries b up to 4096 times per salt; when the verifier cannot be made or no b qualifies, a new
  // salt is drawn and the search starts again.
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
        // A public value shorter than the group's byte length has a zero leading byte once padded
        // to that length.
        if (b_pub && b_pub->size() < group.byte_length()) return;
      }
    }
  }
  // The salt is handed out on the first request of the salt's size, b on the first of b's size;
  // everything else comes from the system source.
  tl::expected<void, crypto::CryptoError> fill(std::span<std::uint8_t> out) override {
    std::lock_guard lock(mutex_);
    // The salt is tested first, so a request that fits both sizes gets the salt before b.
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

using accessory::Accessories;
using accessory::Accessory;
using accessory::objects::AccessoryObject;
using accessory::objects::ServiceObject;

// Consumes the model; the first service that cannot be converted aborts with its error text.
tl::expected<std::vector<ServiceObject>, std::string> service_objects(mapper::parser::model::AccessoryModel model) {
  std::vector<ServiceObject> out;
  for (auto& s : model.services) {
    auto object = accessory::accessory::to_service_object(std::move(s));
    if (!object) return tl::unexpected(object.error().to_string());
    out.push_back(std::move(*object));
  }
  return out;
}

// A value a device of the characteristic's kind may start with.
nlohmann::json starting_value(const accessory::objects::CharacteristicsObjectInner& c) {
  using types::Format;
  // A declared default wins; otherwise, for example, a numeric characteristic with minimum 10
  // starts at 10, and one without a minimum at 0.
  if (!c.default_value.is_null()) return c.default_value;
  switch (c.format) {
    case Format::Bool: return false;
    case Format::String:
    case Format::Tlv8:
    case Format::Data: return "";
    default: return c.min_value.value_or(0);
  }
}

// The bridge's database as the hub builds one: the bridge's own accessory,
// then the asked ones, their core devices registered with their states.
tl::expected<Accessories, std::string> build_accessories(LoopbackHost& host, const db::entity::hap_bridge::Model& row,
                                                         const LoopbackBridgeOptions& options,
                                                         std::vector<BuiltAccessory>& built) {
  // Aid 1 is the bridge's own accessory; the asked accessories take consecutive aids from
  // `options.first_aid`.
  auto map = std::make_shared<Accessories::AccessoryMap>();
  auto gateway = integration::build_gateway_bridge(1, row.bridge_id, row.name);
  if (!gateway) return tl::unexpected(gateway.error().to_string());
  map->emplace(1, std::move(*gateway));
  built.push_back({1, "", "Bridge", false, types::value_mode::ValueMode::State});
  std::int64_t aid = options.first_aid;
  for (const auto& spec : options.accessories) {
    // The host's running device number keeps fixture dids and virtual ids distinct across bridges.
    const std::int64_t number = host.next_device_number();
    core::model::device::DevicePtr device;
    tl::expected<mapper::parser::model::AccessoryModel, HapError> model;
    if (spec.is_virtual) {
      model = fixture_mapper()->build_virtual_accessory_model(spec.type, number);
    } else {
      // Non-virtual kinds get a fixture device with did "mijia.fx<number>" that the mapper
      // converts like a real device.
      auto fixture = make_fixture_device(fmt::format("mijia.fx{}", number), spec.type,
                                         fmt::format("{} {}", spec.type.to_string(), number));
      model = fixture_mapper()->convert(*fixture);
      device = fixture;
    }
    if (!model) return tl::unexpected(spec.type.to_string() + ": " + model.error().to_string());
    // An explicit mode in the spec overrides the one the mapping table gives.
    const auto mode = spec.mode.value_or(model->value_mode);
    auto services = service_objects(std::move(*model));
    if (!services) return tl::unexpected(services.error());
    auto accessory = Accessory::create(aid, AccessoryObject{std::move(*services), aid}, mode);
    if (spec.is_virtual) {
      // The virtual device is built from the finished accessory, so it needs the services made
      // above.
      auto virtual_device = device::virtual_accessory::build_hap_virtual_device(accessory, number);
      if (!virtual_device) return tl::unexpected(virtual_device.error().to_string());
      device = *virtual_device;
    } else {
      for (const auto& [iid, c] : accessory.characteristics())
        if (c->attr_id) host.devices().set_value(*c->attr_id, starting_value(*c));
    }
    // On the core's own context: its command deadlines are armed there.
    boost::asio::co_spawn(host.core().executor(), host.core().devices().register_form_entity(device),
                          boost::asio::use_future)
        .get();
    built.push_back({aid, device->did(), spec.type.to_string(), spec.is_virtual, mode});
    map->emplace(aid, std::move(accessory));
    // Only asked accessories advance the aid; the gateway keeps 1 whatever `first_aid` is.
    ++aid;
  }
  return Accessories::create(std::move(map));
}

}  // namespace

// Keeps only the latest TXT record and port but counts every registration, so tests can see
// re-announcements.
void RecordingMdns::register_service(std::string_view, std::string_view, std::uint16_t port,
                                     const std::map<std::string, std::string>& txt) {
  std::lock_guard lock(mutex_);
  ++count_;
  txt_ = txt;
  port_ = port;
}

std::size_t RecordingMdns::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::map<std::string, std::string> RecordingMdns::latest_txt() const {
  std::lock_guard lock(mutex_);
  return txt_;
}

std::uint16_t RecordingMdns::latest_port() const {
  std::lock_guard lock(mutex_);
  return port_;
}

LoopbackHost::LoopbackHost(const LoopbackHostOptions& options)
    : core_(std::make_unique<CoreServices>(options.threads, options.command_timeout,
                                           qarno::repository::migration::MigrationList{}, options.core_store_dir)) {
  // At least one loop, even when `options.threads` is zero or negative.
  loops_ = std::make_shared<common::IoLoops>(static_cast<std::size_t>(std::max(1, options.threads)));
  devices_ = std::make_unique<FakeDevices>(core_->executor(), core_->bus());
  // As the integration runs it: on an I/O loop.
  boost::asio::co_spawn(loops_->next(), integration::handle_core_event(core_->bus().subscribe(), bridges_),
                        boost::asio::detached);
  conn_ = qarno::repository::db::connect_file(dir_.path() / "data.db",
                                              qarno::repository::db::OpenMode::ReadWriteCreate)
              .value();
  // `.value()` throws if the store cannot be opened; migrations then create the HAP tables in it.
  qarno::repository::migration::MigrationsCell cell(db::migration::hap_migrations());
  auto migrated = [&] {
    // Only silences stdout around the migrator.
    QuietStdout quiet;
    return qarno::repository::migration::migrator_up(*conn_, cell);
  }();
  if (!migrated) throw std::runtime_error("migration failed");
  repository_ = db::make_hap_repository(*conn_);
}

LoopbackHost::~LoopbackHost() {
  // A bridge's last handle posts to its strand: drop them while the core's
  // io_context still exists. Connections (and the forwarding task) end with
  // their loops, before the core they hold.
  bridges_->drain();
  loops_.reset();
  core_.reset();
}

tl::expected<std::unique_ptr<LoopbackBridge>, std::string> LoopbackBridge::start(LoopbackHost& host,
                                                                                const LoopbackBridgeOptions& options) {
  // Private constructor; `start` is the only way to get a bridge.
  std::unique_ptr<LoopbackBridge> bridge(new LoopbackBridge());
  bridge->bridge_id_ = host.next_bridge_id();
  bridge->repository_ = host.repository();

  // Port 0 here; the row's port is left out of binding, which uses the port picked below.
  auto row = new_bridge_row(bridge->bridge_id_, 0, fmt::format("Loopback Bridge {}", bridge->bridge_id_));
  if (auto saved = host.repository()->bridge_repository.save(row); !saved) {
    return tl::unexpected(std::string("saving the bridge row failed"));
  }
  auto storage = std::make_shared<storage::DbStorage>(host.repository()->bridge_repository, row.bridge_id);
  auto accessories = build_accessories(host, row, options, bridge->accessories_);
  if (!accessories) return tl::unexpected(accessories.error());
  bridge->mdns_ = std::make_shared<RecordingMdns>();

  // Test processes run side by side in one network namespace: start from a
  // random port and move on when another process took it meanwhile.
  static std::mt19937 rng{std::random_device{}()};
  // The generator is static, so successive bridges in one process also start at different points.
  auto from = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(30000, 60000)(rng));
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::uint16_t ports_in_use[] = {0};
    // The list holds only 0, so no real port is excluded from the search.
    auto port = integration::port_picker::pick_port_in_range(from, integration::port_picker::kBridgePortEnd, ports_in_use);
    if (!port) return tl::unexpected(std::string("no free port"));
    // The next attempt searches above the port just tried.
    from = static_cast<std::uint16_t>(*port + 1);

    auto config = storage::DbStorage::entity_to_config(row, *port, std::string("127.0.0.1"));
    if (!config) return tl::unexpected(config.error().to_string());
    config->max_peers = options.max_peers;
    auto shared_config = std::make_shared<const storage::config::Config>(std::move(*config));
    auto ctx = host.core().context(row.bridge_id, *shared_config);
    ctx.storage = storage;
    // Every attempt gets its own config, context, server and bridge, built from the same row,
    // storage and accessories.
    ctx.accessories = *accessories;

    // The leading-zero source is made once and reused if a later attempt rebinds.
    if (options.srp_b_leading_zero && !bridge->setup_random_) {
      bridge->setup_random_ = std::make_unique<LeadingZeroB>(shared_config->pin.to_string());
    }
    crypto::RandomSource& random = bridge->setup_random_ ? *bridge->setup_random_ : crypto::system_random();
    auto server = std::make_shared<proto::tcp::TcpServer>(
        shared_config, ctx, std::make_shared<const proto::tcp::api::Dispatcher>(proto::tcp::api::Handlers::create(ctx, random)),
        options.limits);
    proto::HapBridge hap_bridge(ctx, server, proto::mdns::HapMdnsResponder(shared_config, bridge->mdns_));
    // Subscribed before the bridge starts handling events, so pairing events from the first
    // session are captured; a retry replaces the subscription.
    bridge->receiver_.emplace(ctx.event_bus.subscribe());
    (void)hap_bridge.handle_hap_event(host.core().executor());
    if (auto served = server->serve(host.core().executor(), host.loops()); !served) {
      hap_bridge.stop();
      // An I/O error is taken as the port being taken meanwhile and moves on to the next one; any
      // other error ends the start.
      if (served.error().kind() == HapError::Kind::Io) continue;
      return tl::unexpected(served.error().to_string());
    }
    // Registered only after a successful bind, so core changes reach only bridges that serve.
    host.bridges()->insert(row.bridge_id, hap_bridge);
    bridge->config_ = shared_config;
    bridge->server_ = server;
    bridge->bridge_.emplace(std::move(hap_bridge));
    return bridge;
  }
  // After 20 failed binds.
  return tl::unexpected(std::string("no port could be bound"));
}

LoopbackBridge::~LoopbackBridge() { stop(); }

void LoopbackBridge::stop() {
  // Does nothing when `start` failed before the bridge was kept.
  if (bridge_) bridge_->stop();
}

std::vector<types::pairing::Pairing> LoopbackBridge::pairings() const {
  auto row = repository_->bridge_repository.get_by_bridge_id(bridge_id_);
  // A missing row, a read error or unparsable pairings all give an empty list.
  if (!row || !*row) return {};
  auto list = types::pairing::parse_pairings((*row)->pairings);
  return list ? *list : std::vector<types::pairing::Pairing>{};
}

std::int32_t LoopbackBridge::stored_status_flag() const {
  auto row = repository_->bridge_repository.get_by_bridge_id(bridge_id_);
  // Returns -1 when the row cannot be read or does not exist.
  return row && *row ? (*row)->status_flag : -1;
}

int LoopbackBridge::advertised_status_flag() const {
  auto txt = mdns_->latest_txt();
  auto sf = txt.find("sf");
  // Returns -1 before any TXT record with "sf"; a non-numeric value makes std::stoi throw.
  return sf == txt.end() ? -1 : std::stoi(sf->second);
}

std::vector<std::string> LoopbackBridge::events() const {
  std::lock_guard lock(events_mutex_);
  for (;;) {
    // try_recv does not wait; the loop stops at the first empty receive.
    auto event = receiver_->try_recv();
    if (!event) break;
    // Only pairing creations and removals are kept, e.g. "created <uuid> <permissions>"; other
    // events are dropped.
    if (const auto* created = std::get_if<accessory::event::PairingCreated>(&*event)) {
      events_.push_back(fmt::format("created {} {}", boost::uuids::to_string(created->pairing.id),
                                    types::pairing::debug_name(created->pairing.permissions)));
    } else if (const auto* removed = std::get_if<accessory::event::PairingRemoved>(&*event)) {
      events_.push_back(fmt::format("removed {} {}", boost::uuids::to_string(removed->id), removed->pairings_remaining));
    }
  }
  // Returns the whole history kept so far, not just the lines added in this call.
  return events_;
}

}  // namespace qarno::hap::test
