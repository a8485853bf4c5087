#pragma once
// POST /pairings: an admin controller on a verified connection adds,
// removes or lists the bridge's pairings.
//
// Removing a pairing closes the removed controller's open sessions (its own
// connection after the reply has gone out). Removing the last admin removes
// every pairing, so the bridge can be paired again, and clears the count of
// failed pair-setup proofs.

#include "integration/qarno-hap/src/proto/tcp/api/handlers/handler.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/handlers/pairing_common.hpp"

namespace qarno::hap::proto::tcp::api::handlers {

class PairingsHandler final : public HapHandlerAdapter {
 public:
  explicit PairingsHandler(BridgeContext bridge) : bridge_(std::move(bridge)) {}

  boost::asio::awaitable<HandlerResult> handle(std::shared_ptr<TcpConnectContext> ctx, RequestUrl url,
                                               Bytes body) override;
  // Every step reads or writes the stored pairings.
  bool blocks(const TcpConnectContext&) const override { return true; }

  codec::http::HttpResponse handle0(TcpConnectContext& ctx, ByteView body);

  // Nothing when the connection's verified controller is a stored admin;
  // `Authentication` otherwise.
  tl::expected<void, codec::tlv::Error> check_admin(const TcpConnectContext& ctx);

 private:
  StepResult handle_add(TcpConnectContext& ctx, ByteView identifier, ByteView public_key, std::uint8_t permissions);
  // Sets `close_own` when the requesting controller removed itself.
  StepResult handle_remove(TcpConnectContext& ctx, ByteView identifier, bool& close_own);
  StepResult handle_list(TcpConnectContext& ctx);

  BridgeContext bridge_;
};

}  // namespace qarno::hap::proto::tcp::api::handlers
