#pragma once
// PUT /characteristics: characteristic writes and event subscriptions. Until the
// accessory endpoints arrive there is no characteristic to reach: 404.

#include "integration/qarno-hap/src/proto/tcp/api/handlers/handler.hpp"

namespace qarno::hap::proto::tcp::api::handlers {

class PutCharacteristicsHandler final : public HapHandlerAdapter {
 public:
  boost::asio::awaitable<HandlerResult> handle(std::shared_ptr<TcpConnectContext> ctx, RequestUrl url,
                                               Bytes body) override;
};

}  // namespace qarno::hap::proto::tcp::api::handlers
