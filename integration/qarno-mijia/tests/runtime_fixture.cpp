/*
 * Builds and runs the Mi Home runtime fixture against its fakes and provides the row and cache
 * helpers that the process tests also use. The constructor wires the core objects in member order,
 * lets the gateway in on the broker, seeds the fake central gateway's values, migrates the tables
 * and writes the gateway row, the cached specification, the mapping rule and, optionally, the
 * device row. `start()` must come after construction: it builds the integration from `settings()`,
 * runs its start on `rt_` and waits until start-up, and the device if any, are done. The
 * destructor hands the client and both runners to `end_runtime`.
 */
#include "integration/qarno-mijia/tests/runtime_fixture.hpp"

#include "integration/qarno-mijia/src/cert/ca_bundle.hpp"
#include "integration/qarno-mijia/src/cert/miot_storage.hpp"
#include "integration/qarno-mijia/src/db/repository.hpp"
#include "integration/qarno-mijia/src/spec/miot_spec.hpp"
#include "integration/qarno-mijia/src/utils/crypto.hpp"
#include "integration/qarno-mijia/src/utils/home_util.hpp"
#include "integration/qarno-mijia/tests/test_support.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qarno::mijia::testing {

namespace gw = db::entity::mijia_gateway;
using namespace std::chrono_literals;

namespace {

// Service iid 2 holds properties 1 to 3, which is why the attribute ids end in "attr.2.1",
// "attr.2.2" and "attr.2.3". Brightness is limited to 1 to 100, and colour temperature to 2700 to
// 6500 kelvin.
constexpr const char* kSpecJson = R"({"type":"urn:miot-spec-v2:device:light:0000A001:qarno-lamp1:1","description":"Light",
"services":[{"iid":2,"type":"urn:miot-spec-v2:service:light:00007802:qarno-lamp1:1","description":"Light","properties":[
{"iid":1,"type":"urn:miot-spec-v2:property:on:00000006:qarno-lamp1:1","description":"Switch","access":["read","write","notify"]},
{"iid":2,"type":"urn:miot-spec-v2:property:brightness:0000000D:qarno-lamp1:1","description":"B","access":["read","write","notify"],"value-range":[1,100,1]},
{"iid":3,"type":"urn:miot-spec-v2:property:color-temperature:0000000F:qarno-lamp1:1","description":"CT","access":["read","write","notify"],"unit":"kelvin","value-range":[2700,6500,1]}]}]})";

// Maps the spec types "light", "on", "brightness" and "color-temperature" to the core types
// Lightbulb, PowerState, Brightness and ColorTemperature, which the tests check on the core
// device.
constexpr const char* kRule = R"([device]
spec_type = "light"
device_type = "Lightbulb"

[[services]]
mi_service_spec_type = "light"
service_type = "Lightbulb"
[[services.attributes]]
mi_property_spec_type = "on"
attribute_type = "PowerState"
[[services.attributes]]
mi_property_spec_type = "brightness"
attribute_type = "Brightness"
[[services.attributes]]
mi_property_spec_type = "color-temperature"
attribute_type = "ColorTemperature"
)";

// Computed from account 10 and home 77, so every gateway row built here carries the same group id.
std::string group_id() { return utils::home_util::calc_group_id(std::to_string(kUid), std::to_string(kHomeId)); }

}  // namespace

// Initialisers run in member declaration order, not the order written here. `sm_` needs `rt_`,
// `bus_` and `store_`, `dm_` needs `sm_`, and `ctx_` needs both, so all of them must stay declared
// in that order.
Runtime::Runtime(RuntimeOptions options)
    : options_(options),
      sm_(qarno::core::state::StateMachine::create(rt_.executor(), bus_, store_.state(), options.reply_timeout)),
      dm_(qarno::core::device_manager::DeviceManager::create(store_.repositories(), bus_, sm_)),
      ctx_(qarno::core::context::CoreContext::create(store_.repositories(), bus_, dm_, sm_, nullptr)) {
  allow_gateway(broker_);
  broker_.set_cloud_user(std::to_string(CloudAccount::kClientId), "ACCESS-0");
  central_ = std::make_unique<FakeCentralGateway>(broker_.plain_port());
  // Start-up reads answer power false, brightness 50 and 4000 kelvin; `start()` waits for the
  // colour temperature to show up.
  central_->set_value(kDid, 2, 1, false);
  central_->set_value(kDid, 2, 2, 50);
  central_->set_value(kDid, 2, 3, 4000);

  auto conn = store_.repositories()->get_conn();
  // The list must name the core's applied migrations too.
  if (auto up = migrate_hub_tables(conn); !up) throw std::runtime_error("cannot migrate the Mi Home tables: " + up.error());

  // Throwing here skips `~Runtime`, so `end_runtime` does not run for a half-built fixture.
  if (!repository()->gateway.insert(gateway_row())) throw std::runtime_error("cannot insert the gateway row");
  prepare_light_spec(data_.path() / "mijia", repository());
  // With `with_device` false the device table stays empty, so tests can insert their own rows
  // before `start()`.
  if (options_.with_device && !repository()->device.insert(device_row()))
    throw std::runtime_error("cannot insert the device row");
}

Runtime::~Runtime() { end_runtime(client(), rt_, loop_); }

// Builds a new repository on a fresh connection each call; nothing is cached.
db::MijiaRepository Runtime::repository() const { return db::make_mijia_repository(store_.repositories()->get_conn()); }

gw::Model Runtime::gateway_row() const {
  return light_gateway_row(account_, broker_.local_port(), options_.connect_type);
}

db::entity::miot_device::Model Runtime::device_row(std::string did) const {
  return light_device_row(std::move(did), options_.pid);
}

gw::Model light_gateway_row(const CloudAccount& account, int local_port, gw::ConnectType type) {
  gw::Model row = account.row();
  row.connect_type = type;
  // Local port numbers fit in 16 bits, so the cast keeps their value.
  row.local_info = gw::LocalInfo{.did = "central1",
                                 .host = "127.0.0.1",
                                 .fullname = "central1._miot-central._tcp.local.",
                                 .group_id = group_id(),
                                 .port = static_cast<std::uint16_t>(local_port),
                                 .suite_mqtt = true,
                                 .role = 1};
  return row;
}

db::entity::miot_device::Model light_device_row(std::string did, std::int64_t pid) {
  db::entity::miot_device::Model d;
  // `stoll` throws when the did does not start with a number, so callers pass a numeric did and
  // overwrite `did` afterwards for other ids.
  d.id = std::stoll(did);  // the row id is stored as given
  d.did = std::move(did);
  d.uid = kUid;
  d.token = "00112233445566778899aabbccddeeff";
  d.name = "Lamp";
  d.pid = pid;
  d.home_id = kHomeId;
  d.gateway_id = kVdid;
  d.model = "qarno.light.lamp1";
  d.spec_type = kUrn;
  d.enabled = true;
  d.create_time = qarno::common::time::now_utc();
  d.update_time = d.create_time;
  return d;
}

void allow_gateway(MiHomeBroker& broker) {
  broker.allow_local("mips." + std::to_string(kUid) + "." + utils::crypto::sha1(kVdid) + ".2", kVdid);
}

void prepare_light_spec(const std::filesystem::path& storage_root, const db::MijiaRepository& repository) {
  const cert::FileMiotStorage storage(storage_root.string());
  // One hour ahead, so the cached files stay fresh for the whole test.
  const std::uint64_t expire = static_cast<std::uint64_t>(std::time(nullptr)) + 3600;
  auto put = [&](const std::string& dir, const std::string& name, const std::string& raw) {
    auto saved = storage.save_file_now(storage.gen_storage_path(dir, name),
                                       spec::CachedRaw{.raw = raw, .expire_at = expire}.to_json_text());
    if (!saved) throw std::runtime_error("cannot write the cache");
  };
  put("spec", spec::spec_cache_file_name(kUrn), kSpecJson);
  // Maps the manufacturer "qarno" to "Qarno Lights", which becomes the core device's manufacturer.
  put("manufacturer", ".json", R"({"qarno":{"name":"Qarno Lights"}})");
  db::repository::NewMappingRule rule{.temp_id = 1, .rule_context = kRule, .memo = "", .mapping_method = "device",
                                      .mapping_type = "light", .version = 1, .disabled = false};
  if (!repository->mapping_rule.insert_new(rule)) throw std::runtime_error("cannot insert the rule");
}

integration::MijiaSettings Runtime::settings() {
  integration::MijiaSettings s;
  s.cloud = cloud::types::CloudConfig{.client_id = std::to_string(CloudAccount::kClientId),
                                      .redirect_uri = "http://qarno.local:8123/api/mijia/auth",
                                      .host = account_.server().host(),
                                      .profile_host = account_.server().host()};
  s.http.timeout = 10s;
  s.http.extra_ca_file = account_.server().ca_file();
  s.client.storage_dir = (data_.path() / "mijia").string();
  // Both hosts point at port 1 on loopback, so specifications come from the cache written by
  // `prepare_light_spec`.
  s.client.spec_hosts = spec::MiotSpec::Hosts{.spec_host = "127.0.0.1:1", .manufacturer_host = "127.0.0.1:1"};
  // The broker is named by host name while `connect_address` sends the connection itself to
  // 127.0.0.1.
  s.client.cloud_broker.broker_host = "broker.test:" + std::to_string(broker_.cloud_port());
  s.client.cloud_broker.extra_ca_file = broker_.pki().ca_cert.string();
  s.client.cloud_broker.connect_address = "127.0.0.1";
  // A 30 ms backoff unit lets reconnections after a broker bounce come quickly.
  s.client.cloud_broker.backoff_unit = 30ms;
  s.client.ca_bundle = cert::ca_bundle::CaBundle::embedded();
  s.client.local_client.backoff_unit = 30ms;
  s.client.lan_bind_address = "127.0.0.1:0";
  s.client.lan.devices = options_.lan_devices;
  s.client.loop = loop_.executor();
  s.client.read_cap = options_.read_cap;
  s.client.lifecycle_step = options_.lifecycle_step;
  return s;
}

void Runtime::start() {
  // Uses `emplace`, so each call replaces any integration held before.
  integration_.emplace(ctx_, cell_, settings());
  auto started = rt_.run(integration_->start());
  if (!started) throw std::runtime_error("start failed: " + started.error().to_string());
  // Tests that then start devices themselves must not race the start-up's
  // own registration of whatever the client holds by then.
  if (!eventually([&] { return integration_->start_up_finished(); }))
    throw std::runtime_error("the start-up task did not finish");
  // Without a device there is nothing to wait for beyond start-up.
  if (!options_.with_device) return;
  const bool registered = eventually([&] {
    // The colour temperature gets a value only after the start-up read is placed, so this waits
    // past registration alone.
    return dm_.get_dev(std::string("mijia.") + kDid) && sm_.read_attr(kColorTemp).has_value();
  });
  if (!registered) throw std::runtime_error("the device was not registered");
}

std::shared_ptr<client::MIoTClient> Runtime::client() const {
  // The cell is empty until the integration has made its client, so this returns null before
  // `start()`.
  const auto* c = cell_->get();
  return c ? *c : nullptr;
}

}  // namespace qarno::mijia::testing
