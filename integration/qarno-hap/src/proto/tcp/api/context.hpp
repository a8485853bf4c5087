#pragma once
// What an endpoint knows about the controller connection it serves
// (`TcpConnectContext`), and the per-bridge state the HAP server keeps
// beside the bridge's own objects: the live connections and the gate that
// lets one pair-setup run at a time.
//
// Concurrency: a connection handles one request at a time, on its I/O loop
// or, for a step that would stall the loop, on the main pool; every pairing
// step is synchronous between its suspension points, so the pair-setup and
// pair-verify slots are plain mutexes held for one step and never across a
// suspension. The per-bridge objects are reached from every connection and
// lock internally.

#include "integration/qarno-hap/src/accessory/context.hpp"
#include "integration/qarno-hap/src/crypto/srp.hpp"
#include "integration/qarno-hap/src/crypto/x25519.hpp"
#include "integration/qarno-hap/src/crypto/hkdf.hpp"
#include "integration/qarno-hap/src/proto/tcp/framed/hap_codec.hpp"
#include "qarno-common/src/set_once_cell.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/uuid/uuid.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qarno::hap::proto::tcp::api {

using Uuid = boost::uuids::uuid;

// The controller's socket address.
struct PeerAddress {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;

  // "127.0.0.1:51000", "[::1]:51000".
  std::string to_string() const;
  friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
};

// The (accessory id, characteristic id) pairs a connection asked events
// for. The lock is held only for one look-up or change.
class SubscriptionSet {
 public:
  bool contains(std::int64_t aid, std::int64_t iid) const;
  void insert(std::int64_t aid, std::int64_t iid);
  void erase(std::int64_t aid, std::int64_t iid);
  std::size_t size() const;

 private:
  struct Hash {
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& p) const noexcept {
      const auto a = static_cast<std::uint64_t>(p.first);
      const auto b = static_cast<std::uint64_t>(p.second);
      return std::hash<std::uint64_t>{}(a * 0x9E3779B97F4A7C15ull ^ b);
    }
  };
  mutable std::shared_mutex mutex_;
  std::unordered_set<std::pair<std::int64_t, std::int64_t>, Hash> pairs_;
};

// A pair-setup exchange in progress: the SRP server state (verifier, B, the
// salt, the secret b and, after M3, the session key K).
struct PairSetupSession {
  crypto::SrpServer srp;
};

// A pair-verify exchange between M1 and M3.
struct PairVerifySession {
  crypto::X25519PublicKey accessory_public_key{};
  crypto::X25519PublicKey controller_public_key{};
  crypto::SharedSecret shared_secret;
  crypto::Key32 session_key;
};

// A value guarded for one pairing step at a time.
template <class T>
struct StepSlot {
  std::mutex mutex;
  T value;
};

class TcpConnectContext;
class PairSetupGate;

// The connections a bridge's server has open: bounds their number, makes
// room for a newcomer in a full table, lets the pairings endpoint close
// the sessions of a removed controller, and lets the server close them all
// when the bridge stops.
//
// A full table turns away the oldest connection that has not completed
// pair-verify rather than the newcomer, so idle or stray connections cannot
// lock a paired controller out; only a table of verified sessions refuses.
// Pair-verify marks its connection here (`mark_verified`) under the lock
// that picks whom to close, so a connection is either verified or closed
// to make room, never both.
//
// The connection that owns the bridge's pair-setup is passed over as well:
// between M2 and M3 a person types the setup code, and closing that
// connection for a stray newcomer would fail the pairing. The exchange is
// still bounded, by the unverified idle time-out. The owner is read from
// the gate while this table's lock is held, so a connection closed to make
// room was not the owner when it was chosen (an M1 that comes on it
// afterwards begins an exchange that ends with the connection). Lock order:
// this table, then the gate; the gate never calls the table.
class LiveConnections {
 public:
  enum class CloseWhen {
    // At once, cutting whatever is being written.
    Now,
    // Once the request being handled is answered and whatever waits to be
    // written has gone out; no further request is taken.
    AfterReply,
  };
  // Ends a connection as asked; must not block (it posts to the
  // connection's loop).
  using Closer = std::function<void(CloseWhen)>;

  struct Admission {
    bool admitted = false;
    // The connection closed to make room for this one, if any.
    std::optional<PeerAddress> evicted;
  };

  // Registers connection `id` (ids grow with the connections' age). When
  // `limit` connections are open, the oldest that is neither verified nor
  // the owner of `pairing`'s exchange is closed (`close` of its
  // registration) and no longer counts, though it stays listed until it has
  // ended; when there is none, nothing is registered. Connection ids and
  // the gate's owner ids are the same numbers.
  Admission add(std::uint64_t id, std::weak_ptr<const TcpConnectContext> ctx, Closer close, std::size_t limit,
                const PairSetupGate* pairing = nullptr);
  void remove(std::uint64_t id);
  // Listed connections, those closing to make room included.
  std::size_t size() const;

  // Connection `id` completed pair-verify: it is never closed to make room.
  // False when it has been closed to make room already.
  bool mark_verified(std::uint64_t id);

  // Closes every open connection verified as one of `controllers`, except
  // connection `keep` (which closes itself after its reply); how many.
  std::size_t close_controllers(const std::set<Uuid>& controllers, std::uint64_t keep);

  // Closes every listed connection after its reply (`CloseWhen::AfterReply`);
  // how many. One listed afterwards is not reached (the HAP server's
  // connections look at the bridge's token once listed, for that).
  std::size_t close_all();

 private:
  struct Entry {
    std::weak_ptr<const TcpConnectContext> ctx;
    Closer close;
    PeerAddress peer;
    bool verified = false;
    bool evicted = false;  // closed to make room; ending
  };
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;  // oldest first
  std::size_t evicted_ = 0;                 // entries closing to make room
};

// One pair-setup at a time per bridge, and a count of wrong setup codes.
// HomeKit answers Busy to a second controller while an exchange runs, and
// MaxTries once more than 100 proofs have failed, until the bridge's
// pairings are reset.
class PairSetupGate {
 public:
  static constexpr std::uint32_t kMaxFailedProofs = 100;

  enum class Admission { Admitted, Busy, MaxTries };

  // Makes connection `id` the owner of the bridge's pair-setup.
  Admission begin(std::uint64_t id);
  // Ends the exchange of connection `id` (no-op for another owner).
  void end(std::uint64_t id);
  void proof_failed();
  // A successful pair-setup and a reset of the pairings clear the count.
  void reset_failures();
  std::uint32_t failed_proofs() const;

  // The connection whose exchange runs, if any.
  std::optional<std::uint64_t> owner() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::uint64_t> owner_;
  std::uint32_t failed_proofs_ = 0;
};

// Bounds and time-outs of one bridge's HAP server.
struct ServerLimits {
  // Open connections per bridge; HomeKit asks for at least 8.
  std::size_t max_connections = 32;
  // A connection that has not completed pair-verify is closed when no whole
  // request arrives for this long (a person typing the setup code fits).
  std::chrono::milliseconds unverified_idle{120'000};
  // A reply the controller does not take within this time closes the
  // connection.
  std::chrono::milliseconds write_timeout{30'000};
};

// The per-bridge objects of the HAP server, shared by the server, every
// connection context and the endpoints.
struct ServerState {
  ServerLimits limits;
  LiveConnections connections;
  PairSetupGate pair_setup;
  // Where a request that would stall a connection's I/O loop runs (the
  // main pool; set by the server's start). Empty: such requests run where
  // they are read.
  boost::asio::any_io_executor blocking;
};

using SessionSlot = framed::SessionSlot;
using ControllerIdSlot = qarno::common::SetOnceCell<Uuid>;

// What an endpoint knows about the connection it serves. Shared by the
// connection's reading side and its request tasks; dropped with the last.
class TcpConnectContext {
 public:
  TcpConnectContext(std::uint64_t connection_id, std::shared_ptr<SessionSlot> session_slot, PeerAddress peer,
                    accessory::BridgeContext bridge, std::shared_ptr<ServerState> server,
                    std::shared_ptr<SubscriptionSet> subscriptions);
  ~TcpConnectContext();
  TcpConnectContext(const TcpConnectContext&) = delete;
  TcpConnectContext& operator=(const TcpConnectContext&) = delete;

  // Unique among the connections of the process.
  std::uint64_t connection_id() const { return connection_id_; }
  const PeerAddress& peer() const { return peer_; }

  // Filled once by pair-verify; the codec reads it too.
  const std::shared_ptr<SessionSlot>& session_slot() const { return session_slot_; }
  bool verified() const { return session_slot_->get() != nullptr; }
  // The verified controller's pairing id, once pair-verify set it.
  ControllerIdSlot& controller_id() { return controller_id_; }
  const ControllerIdSlot& controller_id() const { return controller_id_; }

  StepSlot<std::optional<PairSetupSession>>& pair_setup() { return pair_setup_; }
  StepSlot<std::optional<PairVerifySession>>& pair_verify() { return pair_verify_; }
  std::atomic<std::uint16_t>& pair_setup_failures() { return pair_setup_failures_; }

  const accessory::BridgeContext& bridge() const { return bridge_; }
  ServerState& server() const { return *server_; }
  const std::shared_ptr<SubscriptionSet>& subscriptions() const { return subscriptions_; }

  // The connection that changes reach this controller through, once the
  // server has set it (set once, before the first request).
  void set_handle(std::weak_ptr<accessory::context::ConnectionHandle> handle) { handle_ = std::move(handle); }
  // Asks for (or stops) events of (aid, iid): the subscription set and the
  // bridge's index of subscribers.
  void subscribe(std::int64_t aid, std::int64_t iid);
  void unsubscribe(std::int64_t aid, std::int64_t iid);

 private:
  std::uint64_t connection_id_;
  PeerAddress peer_;
  std::shared_ptr<SessionSlot> session_slot_;
  ControllerIdSlot controller_id_;
  StepSlot<std::optional<PairSetupSession>> pair_setup_;
  StepSlot<std::optional<PairVerifySession>> pair_verify_;
  accessory::BridgeContext bridge_;
  std::shared_ptr<ServerState> server_;
  std::shared_ptr<SubscriptionSet> subscriptions_;
  std::weak_ptr<accessory::context::ConnectionHandle> handle_;
  std::atomic<std::uint16_t> pair_setup_failures_{0};
};

}  // namespace qarno::hap::proto::tcp::api
