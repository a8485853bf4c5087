#pragma once
// GET /accessories: the bridge's accessory database in its HAP JSON form.
// Until the accessory endpoints arrive it lists no accessory.

#include "integration/qarno-hap/src/proto/tcp/api/handlers/handler.hpp"

namespace qarno::hap::proto::tcp::api::handlers {

class AccessoriesHandler final : public HapHandlerAdapter {
 public:
  boost::asio::awaitable<HandlerResult> handle(std::shared_ptr<TcpConnectContext> ctx, RequestUrl url,
                                               Bytes body) override;
};

}  // namespace qarno::hap::proto::tcp::api::handlers
