#pragma once
// GET /accessories: the bridge's accessory database in its HAP JSON form.
// Until the accessory endpoints arrive it lists no accessory.

#include "integration/qarno-hap/src/accessory/context.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/handlers/handler.hpp"

namespace qarno::hap::proto::tcp::api::handlers {

class AccessoriesHandler final : public HapHandlerAdapter {
 public:
  explicit AccessoriesHandler(accessory::BridgeContext bridge) : bridge_(std::move(bridge)) {}

  boost::asio::awaitable<HandlerResult> handle(std::shared_ptr<TcpConnectContext> ctx, RequestUrl url,
                                               Bytes body) override;

 private:
  accessory::BridgeContext bridge_;
};

}  // namespace qarno::hap::proto::tcp::api::handlers
