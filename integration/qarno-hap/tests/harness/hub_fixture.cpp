/*
 * Builds the stored state of a hub's bridge in tests: bridge rows with a fresh identity, accessory
 * models from the embedded mapping, and accessory rows with their model files. Every helper throws
 * std::runtime_error with the underlying error text instead of returning an error, so callers need
 * no error handling. The single mapper is made lazily on first use and shared by every model
 * builder.
 */
#include "integration/qarno-hap/tests/harness/hub_fixture.hpp"

#include "integration/qarno-hap/src/cons/file.hpp"
#include "integration/qarno-hap/src/mapper/mapper.hpp"
#include "integration/qarno-hap/src/crypto/ed25519.hpp"
#include "integration/qarno-hap/src/crypto/random.hpp"
#include "integration/qarno-hap/src/storage/config.hpp"
#include "integration/qarno-hap/src/types/pin.hpp"
#include "integration/qarno-hap/src/types/setup.hpp"
#include "integration/qarno-hap/tests/test_util.hpp"
#include "qarno-common/src/time.hpp"

#include <stdexcept>

namespace qarno::hap::test {
const mapper::mapper::HapMapper& fixture_mapper() {
  // A function-local static, so the mapper is created once even with concurrent first calls.
  static const auto mapper = mapper::mapper::HapMapper::create();
  // The failed result stays in the static, so every later call throws again with the same error.
  if (!mapper) throw std::runtime_error("the embedded mapping does not read: " + mapper.error().to_string());
  return *mapper;
}

db::entity::hap_bridge::Model new_bridge_row(std::int64_t bridge_id, std::uint16_t port, std::string name,
                                             db::types::BridgeCategory category) {
  // Keys come from the system random source, so each row gets a distinct identity.
  auto key_pair = crypto::Ed25519KeyPair::generate(crypto::system_random());
  if (!key_pair) throw std::runtime_error("cannot draw a key pair");
  const auto seed = key_pair->seed();
  db::entity::hap_bridge::Model row;
  row.bridge_id = bridge_id;
  row.pin_code = types::pin::Pin::random().digit_string();
  row.port = port;
  row.category = category;
  row.name = std::move(name);
  row.mac = storage::config::format_device_id(types::setup::rand_mac_addr());
  row.setup_id = types::setup::rand_setup_id();
  // Stored as the seed's hex followed by the public key's hex; an Ed25519 seed is 32 bytes, so the
  // public key starts at hex digit 64.
  row.device_ed25519_keypair = to_hex(seed.span()) + to_hex(key_pair->public_key());
  row.configuration_number = 1;
  row.status_flag = 1;
  // Both timestamps share one reading, so a new row has equal create and update times.
  row.create_at = row.update_at = qarno::common::time::now_utc();
  return row;
}

// Skips the 64 hex digits of the seed; throws std::out_of_range if the stored text is shorter.
std::string public_key_hex(const db::entity::hap_bridge::Model& row) { return row.device_ed25519_keypair.substr(64); }

mapper::parser::model::AccessoryModel virtual_model(const core::model::device::DeviceType& kind,
                                                    std::int64_t row_aid) {
  auto model = fixture_mapper()->build_virtual_accessory_model(kind, row_aid);
  if (!model) throw std::runtime_error("virtual model: " + model.error().to_string());
  return std::move(*model);
}

mapper::parser::model::AccessoryModel mapped_model(const core::model::device::Device& device) {
  auto model = fixture_mapper()->convert(device);
  if (!model) throw std::runtime_error("mapped model: " + model.error().to_string());
  return std::move(*model);
}

void add_accessory(const db::HapRepository& repository, const core::component::FileStorage& files,
                   std::int64_t bridge_id, std::int64_t row_aid, std::string device_id,
                   const mapper::parser::model::AccessoryModel& model, bool disabled) {
  // The file is written before the row is saved, so a saved row always has its model file.
  auto text = mapper::parser::model::to_toml_string(model, mapper::parser::model::TomlLayout::Compact);
  if (!text) throw std::runtime_error("model text: " + text.error());
  if (!files.write_file(cons::file::format_accessory_model_filename(row_aid), *text))
    throw std::runtime_error("cannot write the model file");
  db::entity::hap_accessory::Model row;
  row.aid = row_aid;
  row.device_id = std::move(device_id);
  row.bridge_id = bridge_id;
  row.disabled = disabled;
  row.create_at = row.update_at = qarno::common::time::now_utc();
  if (!repository->accessory_repository.save(row)) throw std::runtime_error("cannot save the accessory row");
}

}  // namespace qarno::hap::test
