#pragma once
// The store of one bridge's HAP state as the HAP server's pairing handlers
// use it: the controllers paired with the bridge. Shared by the bridge
// context; implementations must be safe to call from any thread at once.
//
// Operations are synchronous: an implementation does short, local work (a
// few SQLite statements), run on the calling thread.

#include "integration/qarno-hap/src/types/error.hpp"
#include "integration/qarno-hap/src/types/pairing.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <vector>

namespace qarno::hap::storage::storage {

using types::pairing::Pairing;
using types::pairing::Uuid;

class Storage {
 public:
  virtual ~Storage() = default;

  // The stored pairing of that controller; `PairingNotFound` when none.
  virtual tl::expected<Pairing, HapError> load_pairing(const Uuid& id) = 0;
  // Adds the pairing, or replaces the stored one with the same id in place.
  virtual tl::expected<void, HapError> upset_pairing(const Pairing& pairing) = 0;
  // Removes the pairing of that controller; an unknown id is no error.
  virtual tl::expected<void, HapError> delete_pairing(const Uuid& id) = 0;
  // The stored pairings, in stored order.
  virtual tl::expected<std::vector<Pairing>, HapError> list_pairings() = 0;
  virtual tl::expected<std::uint64_t, HapError> count_pairings() = 0;
};

}  // namespace qarno::hap::storage::storage

namespace qarno::hap::storage {
using storage::Storage;
}  // namespace qarno::hap::storage
