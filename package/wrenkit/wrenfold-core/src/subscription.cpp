/*
 * Keeps resource subscriptions in memory and delivers update notifications to them. Two maps share
 * the work: subscriptions_ holds each subscription with its notifier under its id, and uri_index_
 * lists the ids for each URI. Each map has its own shared mutex, and the code here takes them one
 * at a time. subscribe adds to the map and then to the index, unsubscribe removes in the same
 * order, and notify_resource_updated copies its targets under the locks and awaits the notifiers
 * with no lock held. Ids are random version 4 UUIDs, and times are written as whole epoch seconds.
 */
#include "package/wrenkit/wrenfold-core/src/subscription.hpp"

#include "qarno-common/src/log.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <random>

namespace wrenfold::core::subscription {
namespace {

constexpr std::string_view kLogTarget = "wrenfold_core::subscription";

std::int64_t epoch_seconds(std::chrono::system_clock::time_point t) {
  // floor rounds down, so a time 1.5 s before the epoch gives -2, not -1.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Version 4 UUID in its hyphenated lower-case form. Ids only need to be
// unique within a server, so a per-thread generator seeded from the system's
// entropy is enough.
std::string new_uuid_v4() {
  thread_local std::mt19937_64 generator{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  std::array<std::uint8_t, 16> b{};
  // Two 64-bit draws fill the 16 bytes, each low byte first.
  for (std::size_t i = 0; i < b.size(); i += 8) {
    auto v = generator();
    for (std::size_t j = 0; j < 8; ++j) b[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
  }
  // Sets the version nibble to 4 and the top variant bits to 10, leaving 122 random bits.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout of 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace

ResourceSubscription ResourceSubscription::create(std::string uri) {
  return ResourceSubscription{new_uuid_v4(), std::move(uri), std::chrono::system_clock::now(), std::nullopt};
}

Json to_json(const ResourceSubscription& s) {
  Json o = Json::object();
  o["id"] = s.id;
  o["uri"] = s.uri;
  o["created_at"] = epoch_seconds(s.created_at);
  if (s.client_id) o["client_id"] = *s.client_id;
  return o;
}

Json to_json(const ResourceNotification& n) {
  Json o = Json::object();
  o["subscription_id"] = n.subscription_id;
  o["uri"] = n.uri;
  o["content"] = types::to_json(n.content);
  o["timestamp"] = epoch_seconds(n.timestamp);
  return o;
}

ResourceSubscription SubscriptionManager::subscribe(std::string uri, Notifier notifier) {
  auto subscription = ResourceSubscription::create(std::move(uri));
  {
    std::unique_lock lock(subscriptions_mutex_);
    // Until the index lock below has run, a concurrent notify cannot find the new id through
    // uri_index_.
    subscriptions_.insert_or_assign(subscription.id, Entry{subscription, std::move(notifier)});
  }
  {
    std::unique_lock lock(index_mutex_);
    uri_index_[subscription.uri].push_back(subscription.id);
  }
  QLOG_DEBUG(kLogTarget, "Resource subscription created subscription_id={} uri={}", subscription.id,
             subscription.uri);
  return subscription;
}

Result<void> SubscriptionManager::unsubscribe(const std::string& id) {
  std::optional<Entry> removed;
  {
    std::unique_lock lock(subscriptions_mutex_);
    auto it = subscriptions_.find(id);
    if (it != subscriptions_.end()) {
      removed = std::move(it->second);
      subscriptions_.erase(it);
    }
  }
  // An unknown or already removed id is an invalid-params error, and the index is left alone.
  if (!removed) return tl::unexpected(error::MCPError::invalid_params("Subscription not found: " + id));
  const auto& uri = removed->subscription.uri;
  {
    std::unique_lock lock(index_mutex_);
    if (auto it = uri_index_.find(uri); it != uri_index_.end()) {
      std::erase(it->second, id);
      // Dropping an emptied list keeps indexed_uri_count counting only URIs that still have
      // subscribers.
      if (it->second.empty()) uri_index_.erase(it);
    }
  }
  QLOG_DEBUG(kLogTarget, "Resource subscription removed subscription_id={} uri={}", id, uri);
  return {};
}

std::vector<ResourceSubscription> SubscriptionManager::list_subscriptions() const {
  std::shared_lock lock(subscriptions_mutex_);
  std::vector<ResourceSubscription> out;
  out.reserve(subscriptions_.size());
  for (const auto& [_, entry] : subscriptions_) out.push_back(entry.subscription);
  return out;
}

std::size_t SubscriptionManager::subscription_count() const {
  std::shared_lock lock(subscriptions_mutex_);
  return subscriptions_.size();
}

boost::asio::awaitable<std::size_t> SubscriptionManager::notify_resource_updated(
    std::string uri, types::ResourceContent content) {
  std::vector<std::pair<std::string, Notifier>> targets;
  // The id list is a copy, and each id is looked up again, so an id unsubscribed in between is
  // skipped. The notifier is copied so it can be awaited after the lock is released.
  for (auto& id : subscribers(uri)) {
    std::shared_lock lock(subscriptions_mutex_);
    if (auto it = subscriptions_.find(id); it != subscriptions_.end())
      targets.emplace_back(std::move(id), it->second.notifier);
  }
  std::size_t told = 0;
  for (auto& [id, notifier] : targets) {
    // See the g++ 12 rule in docs/architecture.md.
    ResourceNotification notification{id, uri, content, std::chrono::system_clock::now()};
    // Notifiers run one after another, and a failure is logged without stopping the rest; with
    // three targets and one failure, the result is 2.
    auto sent = co_await notifier(std::move(notification));
    if (sent)
      ++told;
    else
      QLOG_WARN(kLogTarget, "Resource notification failed subscription_id={} error={}", id,
                sent.error().display());
  }
  co_return told;
}

std::vector<std::string> SubscriptionManager::subscribers(const std::string& uri) const {
  std::shared_lock lock(index_mutex_);
  auto it = uri_index_.find(uri);
  // Returns a copy, so callers can walk it without holding index_mutex_.
  return it == uri_index_.end() ? std::vector<std::string>{} : it->second;
}

std::size_t SubscriptionManager::indexed_uri_count() const {
  std::shared_lock lock(index_mutex_);
  return uri_index_.size();
}

}  // namespace wrenfold::core::subscription
