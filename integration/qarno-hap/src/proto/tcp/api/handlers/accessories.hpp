#pragma once
// GET /accessories: the bridge's whole accessory database in HAP JSON, each
// readable characteristic with its current value (read by its accessory's
// value mode) and each notifying one with this connection's "ev" flag.
//
// The database is never changed: values and flags are put on the written
// JSON only, so listings of several connections run at once. The device
// reads of all accessories run at once; the subscription set is consulted
// only after they are done (a subscription change never waits for devices).

#include "integration/qarno-hap/src/accessory/context.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/handlers/handler.hpp"

#include <atomic>
#include <string>

namespace qarno::hap::proto::tcp::api {
class SubscriptionSet;
}  // namespace qarno::hap::proto::tcp::api

namespace qarno::hap::proto::tcp::api::handlers {

class AccessoriesHandler final : public HapHandlerAdapter {
 public:
  explicit AccessoriesHandler(accessory::BridgeContext bridge) : bridge_(std::move(bridge)) {}

  boost::asio::awaitable<HandlerResult> handle(std::shared_ptr<TcpConnectContext> ctx, RequestUrl url,
                                               Bytes body) override;
  // A listing of more than `kInlineAccessories` accessories is written on
  // the main pool: at about 10 µs per accessory, it would hold up the other
  // connections of the loop for milliseconds.
  bool blocks(const TcpConnectContext&) const override {
    return bridge_.accessories.accessories().size() > kInlineAccessories;
  }
  static constexpr std::size_t kInlineAccessories = 16;

  // The reply body {"accessories":[...]} for a connection subscribed to
  // `subscriptions`, compact, keys of every object in byte order.
  boost::asio::awaitable<Bytes> listing(const SubscriptionSet& subscriptions) const;

 private:
  accessory::BridgeContext bridge_;
  // The size of the last listing: the next one reserves it at once rather
  // than growing through copies (a listing of a large bridge is hundreds of
  // KiB).
  mutable std::atomic<std::size_t> last_size_{0};
};

}  // namespace qarno::hap::proto::tcp::api::handlers
