#pragma once
// The bridge store over the bridge's own `hap_bridge` row. It caches
// nothing: every operation reads the row afresh. A pairing change is one
// read-modify-write of the row's pairings inside one immediate transaction,
// so concurrent changes of one bridge (two controllers pairing at once, a
// pairing added while another is removed) never lose one another.
//
// Once the bridge has stopped (its token cancelled), the store takes no new
// pairing: a pair-setup M5 or an Add Pairing still running in a session of
// the stopped bridge is refused. The check is made inside the write's
// transaction, so a clear of the row made after the stop (reset, an update
// that forgets the controllers) is never followed by a pairing of the old
// sessions: a write either committed before the clear began or sees the
// stop. Removals are still taken: forgetting a controller is never unsafe.

#include "integration/qarno-hap/src/db/entity/hap_bridge.hpp"
#include "integration/qarno-hap/src/db/repository/hap_bridge_repository.hpp"
#include "integration/qarno-hap/src/storage/storage.hpp"
#include "integration/qarno-hap/src/storage/config.hpp"
#include "qarno-common/src/cancellation.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qarno::hap::storage::db_storage {

using db::entity::hap_bridge::Model;
using db::repository::HapBridgeRepository;
using db::repository::RepositoryError;
using config::Config;
using types::pairing::Pairing;
using types::pairing::Uuid;

class DbStorage final : public Storage {
 public:
  // `stopped`: the bridge's token (by default one that is never
  // cancelled).
  DbStorage(HapBridgeRepository repository, std::int64_t bridge_id,
            common::CancellationToken stopped = common::CancellationToken())
      : repository_(std::move(repository)), bridge_id_(bridge_id), stopped_(std::move(stopped)) {}

  tl::expected<Pairing, HapError> load_pairing(const Uuid& id) override;
  // Writes the status flag 0 with the list. `Storage` once the bridge has
  // stopped ("pairing refused: bridge stopped"), writing nothing.
  tl::expected<void, HapError> upset_pairing(const Pairing& pairing) override;
  // Writes the status flag 1 with the list when no pairing is left; else
  // only the list.
  tl::expected<void, HapError> delete_pairing(const Uuid& id) override;
  tl::expected<std::vector<Pairing>, HapError> list_pairings() override;
  tl::expected<std::uint64_t, HapError> count_pairings() override;

  std::int64_t bridge_id() const { return bridge_id_; }

  // The bridge's `Config` from its row and the chosen port, with the host
  // of the configuration's `[hap].host` (0.0.0.0 when unset).
  static tl::expected<Config, HapError> entity_to_config(Model row, std::uint16_t port);
  // The same with the configured host given (tests, callers holding it).
  static tl::expected<Config, HapError> entity_to_config(Model row, std::uint16_t port,
                                                        const std::optional<std::string>& configured_host);

 private:
  // Reads and parses the row's pairings, lets `edit` change the list and
  // answer what to write, and writes it, all in one transaction. With
  // `adds`, nothing is written once the bridge has stopped.
  tl::expected<void, HapError> edit_pairings(
      const std::function<db::repository::PairingsWrite(std::vector<Pairing>& pairings)>& edit, bool adds);

  HapBridgeRepository repository_;
  std::int64_t bridge_id_;
  common::CancellationToken stopped_;
};

// The advertised status flag of a stored number: 0, 1, 2 and 4 as they are,
// any other number its lowest bit.
std::uint8_t status_flag_of(std::int32_t stored);

}  // namespace qarno::hap::storage::db_storage

namespace qarno::hap::storage {
using db_storage::DbStorage;
}  // namespace qarno::hap::storage
