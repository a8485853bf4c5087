/*
 * Implements the per-connection and per-bridge bookkeeping the HAP server shares between
 * connections. A connection is listed in LiveConnections on admission; a full table picks its
 * victim while holding the table lock and reading the pair-setup owner from the gate, and
 * mark_verified takes that same lock, so choosing a victim and verifying cannot overlap on one
 * entry. Closers are gathered under the lock and called only after it is released. A
 * TcpConnectContext gives up its pair-setup ownership in its destructor, so a dropped connection
 * always frees the gate it held.
 */
#include "integration/qarno-hap/src/proto/tcp/api/context.hpp"

#include "qarno-common/src/log.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qarno::hap::proto::tcp::api {
namespace {

constexpr std::string_view kLogTarget = "qarno_hap::proto::tcp::api::context";

}  // namespace

std::string PeerAddress::to_string() const {
  // Without brackets, the port's colon could not be told apart from the colons inside an IPv6
  // address.
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
  return fmt::format("{}:{}", ip.to_string(), port);
}

bool SubscriptionSet::contains(std::int64_t aid, std::int64_t iid) const {
  // Readers share the lock and writers take it alone, so event lookups from many tasks can run
  // side by side.
  std::shared_lock lock(mutex_);
  return pairs_.contains({aid, iid});
}

void SubscriptionSet::insert(std::int64_t aid, std::int64_t iid) {
  std::unique_lock lock(mutex_);
  // emplace leaves the set unchanged when the pair is already present, so subscribing twice does
  // nothing more.
  pairs_.emplace(aid, iid);
}

void SubscriptionSet::erase(std::int64_t aid, std::int64_t iid) {
  std::unique_lock lock(mutex_);
  // Erasing a pair that was never inserted does nothing.
  pairs_.erase({aid, iid});
}

std::size_t SubscriptionSet::size() const {
  std::shared_lock lock(mutex_);
  return pairs_.size();
}

LiveConnections::Admission LiveConnections::add(std::uint64_t id, std::weak_ptr<const TcpConnectContext> ctx,
                                                Closer close, std::size_t limit, const PairSetupGate* pairing) {
  PeerAddress peer;
  // The peer is copied before the table lock is taken; if the context is already gone, the entry
  // keeps a default-constructed address.
  if (auto held = ctx.lock()) peer = held->peer();
  Admission admission;
  Closer evict;
  {
    std::lock_guard lock(mutex_);
    // Evicted entries stay listed until remove but no longer count: with limit 32, 33 listed and 1
    // evicted, 32 count, so another victim is needed.
    if (entries_.size() - evicted_ >= limit) {
      // Without a gate the owner is empty, which compares unequal to every id, so no connection is
      // spared as the owner.
      const auto owner = pairing != nullptr ? pairing->owner() : std::nullopt;
      // std::map iterates ids in ascending order, so the first match is the oldest eligible
      // connection.
      auto victim = std::find_if(entries_.begin(), entries_.end(), [&owner](const auto& entry) {
        return !entry.second.verified && !entry.second.evicted && owner != entry.first;
      });
      // With no candidate, the result says not admitted and the newcomer's closer is neither
      // stored nor called.
      if (victim == entries_.end()) return admission;
      victim->second.evicted = true;
      ++evicted_;
      // The closer is copied so it can be called once the lock is released.
      evict = victim->second.close;
      admission.evicted = victim->second.peer;
    }
    entries_.emplace(id, Entry{std::move(ctx), std::move(close), std::move(peer)});
    admission.admitted = true;
  }
  // Closers only post to their connection's loop; called outside the lock.
  if (evict) evict(CloseWhen::Now);
  return admission;
}

void LiveConnections::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // Keeps evicted_ equal to the number of listed entries marked evicted.
  if (it->second.evicted) --evicted_;
  entries_.erase(it);
}

std::size_t LiveConnections::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool LiveConnections::mark_verified(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  // Not listed: a context outside any server's table, which no newcomer
  // can displace.
  if (it == entries_.end()) return true;
  // A connection already chosen as a victim cannot become verified afterwards.
  if (it->second.evicted) return false;
  it->second.verified = true;
  return true;
}

std::size_t LiveConnections::close_controllers(const std::set<Uuid>& controllers, std::uint64_t keep) {
  std::vector<Closer> to_close;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : entries_) {
      if (id == keep) continue;
      // Contexts already destroyed are skipped; their entries wait for remove.
      auto ctx = entry.ctx.lock();
      if (!ctx) continue;
      // Null while no controller id has been set, so connections that are not verified are never
      // closed here.
      const Uuid* controller = ctx->controller_id().get();
      if (controller != nullptr && controllers.contains(*controller)) to_close.push_back(entry.close);
    }
  }
  // Closers only post to their connection's strand; called outside the lock.
  for (auto& close : to_close) close(CloseWhen::Now);
  return to_close.size();
}

std::size_t LiveConnections::close_all() {
  std::vector<Closer> to_close;
  {
    std::lock_guard lock(mutex_);
    to_close.reserve(entries_.size());
    for (const auto& [id, entry] : entries_) to_close.push_back(entry.close);
  }
  // Unlike close_controllers, this also reaches evicted entries and entries whose context is gone.
  for (auto& close : to_close) close(CloseWhen::AfterReply);
  return to_close.size();
}

PairSetupGate::Admission PairSetupGate::begin(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // The comparison is strict: at exactly 100 failed proofs begin still admits, and only the 101st
  // failure turns away later attempts.
  if (failed_proofs_ > kMaxFailedProofs) return Admission::MaxTries;
  // The current owner may call begin again and stays the owner; any other id gets Busy.
  if (owner_ && *owner_ != id) return Admission::Busy;
  owner_ = id;
  return Admission::Admitted;
}

void PairSetupGate::end(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // An id that does not own the exchange leaves the running exchange untouched.
  if (owner_ == id) owner_.reset();
}

std::optional<std::uint64_t> PairSetupGate::owner() const {
  std::lock_guard lock(mutex_);
  return owner_;
}

void PairSetupGate::proof_failed() {
  std::lock_guard lock(mutex_);
  // Saturates at UINT32_MAX so the count never wraps to zero and reopens the gate.
  if (failed_proofs_ < UINT32_MAX) ++failed_proofs_;
}

void PairSetupGate::reset_failures() {
  std::lock_guard lock(mutex_);
  failed_proofs_ = 0;
}

std::uint32_t PairSetupGate::failed_proofs() const {
  std::lock_guard lock(mutex_);
  return failed_proofs_;
}

TcpConnectContext::TcpConnectContext(std::uint64_t connection_id, std::shared_ptr<SessionSlot> session_slot,
                                     PeerAddress peer, accessory::BridgeContext bridge,
                                     std::shared_ptr<ServerState> server,
                                     std::shared_ptr<SubscriptionSet> subscriptions)
    : connection_id_(connection_id),
      peer_(std::move(peer)),
      session_slot_(std::move(session_slot)),
      bridge_(std::move(bridge)),
      server_(std::move(server)),
      subscriptions_(std::move(subscriptions)) {}

void TcpConnectContext::subscribe(std::int64_t aid, std::int64_t iid) {
  subscriptions_->insert(aid, iid);
  // The bridge's subscriber index is updated only while the handle is alive; before set_handle, or
  // once the handle has died, only the local set changes.
  if (auto handle = handle_.lock()) bridge_.connections->subscribe(aid, iid, peer_.to_string(), std::move(handle));
}

void TcpConnectContext::unsubscribe(std::int64_t aid, std::int64_t iid) {
  subscriptions_->erase(aid, iid);
  if (auto handle = handle_.lock()) bridge_.connections->unsubscribe(aid, iid, handle.get());
}

TcpConnectContext::~TcpConnectContext() {
  // A pair-setup this connection started ends with it.
  server_->pair_setup.end(connection_id_);
  QLOG_INFO(kLogTarget, "TcpConnectContext drop addr:{}", peer_.to_string());
}

}  // namespace qarno::hap::proto::tcp::api
