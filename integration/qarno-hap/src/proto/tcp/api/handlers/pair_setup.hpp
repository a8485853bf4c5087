#pragma once
// POST /pair-setup: a controller that knows the bridge's setup code becomes
// its admin. M1/M2 start SRP-6a, M3/M4 exchange the proofs, M5/M6 exchange
// the long-term Ed25519 keys under a key derived from the SRP session key.
//
// As HomeKit accessories do: a bridge that already has a pairing answers
// Unavailable; one exchange runs per bridge at a time (Busy to another
// connection); more than 100 failed proofs on a bridge answer MaxTries until
// its pairings are reset (the failure count lives as long as the server).

#include "integration/qarno-hap/src/crypto/random.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/handlers/handler.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/handlers/pairing_common.hpp"

namespace qarno::hap::proto::tcp::api::handlers {

class PairSetupHandler final : public HapHandlerAdapter {
 public:
  explicit PairSetupHandler(BridgeContext bridge, crypto::RandomSource& random = crypto::system_random())
      : bridge_(std::move(bridge)), random_(random) {}

  boost::asio::awaitable<HandlerResult> handle(std::shared_ptr<TcpConnectContext> ctx, RequestUrl url,
                                               Bytes body) override;
  // SRP steps take milliseconds of CPU, and the last one stores the pairing.
  bool blocks(const TcpConnectContext&) const override { return true; }

  // The whole exchange step; synchronous.
  StepResult handle0(TcpConnectContext& ctx, ByteView body);

 private:
  StepResult handle_start(TcpConnectContext& ctx);
  StepResult handle_verify(TcpConnectContext& ctx, ByteView a_pub, ByteView proof);
  StepResult handle_exchange(TcpConnectContext& ctx, ByteView encrypted);
  // Unavailable once the bridge has a pairing; Unknown when the store fails.
  std::optional<StepError> refuse_when_paired(std::uint8_t state);

  BridgeContext bridge_;
  crypto::RandomSource& random_;
};

}  // namespace qarno::hap::proto::tcp::api::handlers
