#pragma once
// One bridge over an in-memory store and one connection to it, without
// sockets: requests go through the bridge's dispatcher and endpoints and are
// run to their reply on a private io_context (fuzz target, benchmarks).

#include "integration/qarno-hap/src/codec/tlv.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/context.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/dispatcher.hpp"
#include "integration/qarno-hap/tests/bridge_support.hpp"
#include "integration/qarno-hap/tests/memory_storage.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <optional>

namespace qarno::hap::test {

struct DispatchRig {
  DispatchRig(CoreServices& core, const storage::config::Config& config,
              std::shared_ptr<MemoryStorage> store = std::make_shared<MemoryStorage>(),
              std::optional<accessory::Accessories> accessories = std::nullopt)
      : bridge(core.context(1, config)), storage(std::move(store)) {
    bridge.storage = storage;
    if (accessories) bridge.accessories = std::move(*accessories);
    dispatcher.emplace(proto::tcp::api::Handlers::create(bridge));
    ctx = std::make_shared<proto::tcp::api::TcpConnectContext>(
        1, std::make_shared<proto::tcp::api::SessionSlot>(), proto::tcp::api::PeerAddress{config.host, 40000}, bridge,
        std::make_shared<proto::tcp::api::ServerState>(), std::make_shared<proto::tcp::api::SubscriptionSet>());
  }

  // The dispatcher's answer; aborts when something escapes it.
  proto::tcp::api::HandlerResult dispatch(codec::http::HttpMethod method, std::string target, Bytes body) {
    codec::http::HttpFrame frame;
    frame.header.method = method;
    frame.header.path = std::move(target);
    frame.header.content_length = body.size();
    frame.body = std::move(body);
    std::optional<proto::tcp::api::HandlerResult> result;
    boost::asio::co_spawn(io, dispatcher->dispatch(ctx, std::move(frame)),
                          [&](std::exception_ptr e, proto::tcp::api::HandlerResult r) {
                            if (e) std::abort();  // nothing may throw out of a request
                            result.emplace(std::move(r));
                          });
    io.restart();
    io.run();
    if (!result) std::abort();
    return std::move(*result);
  }

  // An endpoint's answer, called directly (past the dispatcher's gate for
  // unverified connections).
  proto::tcp::api::HandlerResult call(proto::tcp::api::HapHandlerAdapter& endpoint, std::string_view target,
                                      Bytes body = {}) {
    std::optional<proto::tcp::api::HandlerResult> result;
    boost::asio::co_spawn(io, endpoint.handle(ctx, proto::tcp::api::parse_request_target(target).value(), std::move(body)),
                          [&](std::exception_ptr e, proto::tcp::api::HandlerResult r) {
                            if (e) std::abort();
                            result.emplace(std::move(r));
                          });
    io.restart();
    io.run();
    if (!result) std::abort();
    return std::move(*result);
  }

  // The decoded TLV8 body of a POST the endpoint answered.
  codec::tlv::TlvMap post(const char* path, Bytes body) {
    auto reply = dispatch(codec::http::HttpMethod::POST, path, std::move(body));
    return *codec::tlv::decode(reply->body());
  }

  boost::asio::io_context io;
  accessory::BridgeContext bridge;
  std::shared_ptr<MemoryStorage> storage;
  std::optional<proto::tcp::api::Dispatcher> dispatcher;
  std::shared_ptr<proto::tcp::api::TcpConnectContext> ctx;
};

}  // namespace qarno::hap::test
