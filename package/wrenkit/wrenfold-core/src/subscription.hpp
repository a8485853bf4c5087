#pragma once
// Resource subscriptions: who asked to be told about which URI, and how to
// tell them.

#include "package/wrenkit/wrenfold-core/src/error.hpp"
#include "package/wrenkit/wrenfold-core/src/types.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace wrenfold::core::subscription {

using Json = nlohmann::json;
using error::Result;

struct ResourceSubscription {
  std::string id;  // random UUID, 36 characters, lower case
  std::string uri;
  std::chrono::system_clock::time_point created_at;  // "created_at", whole seconds since the epoch
  std::optional<std::string> client_id;              // "client_id"

  // A fresh id, the current time, no client id.
  static ResourceSubscription create(std::string uri);
  friend bool operator==(const ResourceSubscription&, const ResourceSubscription&) = default;
};

struct ResourceNotification {
  std::string subscription_id;  // "subscription_id"
  std::string uri;
  types::ResourceContent content;
  std::chrono::system_clock::time_point timestamp;  // whole seconds since the epoch
};

Json to_json(const ResourceSubscription& subscription);
Json to_json(const ResourceNotification& notification);

// Told about an update of a subscribed resource. Shared: it may be called
// from any task.
using Notifier = std::function<boost::asio::awaitable<Result<void>>(ResourceNotification)>;

// Subscriptions by id plus an index from URI to the ids subscribed to it.
// Each map has its own lock, held for one map operation and never across a
// suspension, and never both at once: between the two steps of subscribe or
// unsubscribe another thread may see a subscription not (or no longer) in
// the index; the index agrees with the map again when the call returns.
class SubscriptionManager {
 public:
  SubscriptionManager() = default;
  SubscriptionManager(const SubscriptionManager&) = delete;
  SubscriptionManager& operator=(const SubscriptionManager&) = delete;

  ResourceSubscription subscribe(std::string uri, Notifier notifier);
  // InvalidParams "Subscription not found: <id>" for an unknown id.
  Result<void> unsubscribe(const std::string& id);
  // Copies of every held subscription, in no promised order.
  std::vector<ResourceSubscription> list_subscriptions() const;
  std::size_t subscription_count() const;
  // Tells every subscriber of `uri` about new content: each notifier gets a
  // ResourceNotification stamped now. Notifiers run one after another,
  // outside the locks; a failing one is logged and skipped. Gives the number
  // of notifiers that succeeded.
  boost::asio::awaitable<std::size_t> notify_resource_updated(std::string uri,
                                                              types::ResourceContent content);
  // The ids subscribed to `uri`, in subscription order.
  std::vector<std::string> subscribers(const std::string& uri) const;
  // Number of URIs in the index (no URI is kept with an empty list).
  std::size_t indexed_uri_count() const;

 private:
  struct Entry {
    ResourceSubscription subscription;
    Notifier notifier;
  };

  mutable std::shared_mutex subscriptions_mutex_;
  std::map<std::string, Entry> subscriptions_;  // guarded by subscriptions_mutex_

  mutable std::shared_mutex index_mutex_;
  std::unordered_map<std::string, std::vector<std::string>> uri_index_;  // guarded by index_mutex_
};

}  // namespace wrenfold::core::subscription
