#pragma once
// PUT /characteristics: characteristic writes and event subscriptions.
//
// A value reaches the core by the accessory's value mode: a device command
// (`Sync`, `SyncWrite`), whose refusal or time-out is the item's status, or
// a change of the stored value (`State`), done only once the store has kept
// it and then announced so that every subscribed controller gets its EVENT
// (a value the store refuses answers -70407 and leaves the value before; an
// attribute without a state in the core answers -70402). A value
// for a characteristic without "pw" is refused (-70404) and never sent.
// Values are shaped for the characteristic's format but not range-checked.
//
// Items run one after another, each write awaited. The subscription set is
// held only for one insertion or removal.

#include "integration/qarno-hap/src/proto/tcp/api/handlers/handler.hpp"

namespace qarno::hap::proto::tcp::api::handlers {

class PutCharacteristicsHandler final : public HapHandlerAdapter {
 public:
  boost::asio::awaitable<HandlerResult> handle(std::shared_ptr<TcpConnectContext> ctx, RequestUrl url,
                                               Bytes body) override;
};

}  // namespace qarno::hap::proto::tcp::api::handlers
