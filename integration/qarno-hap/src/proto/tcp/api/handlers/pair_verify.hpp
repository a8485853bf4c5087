#pragma once
// POST /pair-verify: a paired controller proves its identity on a new
// connection and both sides agree on a fresh shared secret. M1/M2 exchange
// X25519 keys and the bridge's signed proof, M3/M4 the controller's, checked
// against its stored pairing. A successful M3 fills the connection's
// controller id and session slot; its M4 reply is the last plain message of
// the connection, every later frame is encrypted.

#include "integration/qarno-hap/src/crypto/random.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/handlers/handler.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/handlers/pairing_common.hpp"

#include <variant>

namespace qarno::hap::proto::tcp::api::handlers {

// The step a request asks for: the controller's ephemeral key (M1) or its
// encrypted proof (M3).
struct StartStep {
  Bytes controller_public_key;
};
struct FinishStep {
  Bytes encrypted_data;
};
using Step = std::variant<StartStep, FinishStep>;

tl::expected<Step, StepError> parse_step(ByteView body);

class PairVerifyHandler final : public HapHandlerAdapter {
 public:
  explicit PairVerifyHandler(BridgeContext bridge, crypto::RandomSource& random = crypto::system_random())
      : bridge_(std::move(bridge)), random_(random) {}

  boost::asio::awaitable<HandlerResult> handle(std::shared_ptr<TcpConnectContext> ctx, RequestUrl url,
                                               Bytes body) override;
  // Key agreement, signatures and the look-up of the stored pairing.
  bool blocks(const TcpConnectContext&) const override { return true; }

  // The step and its reply; the M4 reply carries the mark that opens the
  // session.
  codec::http::HttpResponse handle0(TcpConnectContext& ctx, ByteView body);

 private:
  StepResult handle_start(TcpConnectContext& ctx, ByteView controller_public_key);
  StepResult handle_finish(TcpConnectContext& ctx, ByteView encrypted);

  BridgeContext bridge_;
  crypto::RandomSource& random_;
};

}  // namespace qarno::hap::proto::tcp::api::handlers
