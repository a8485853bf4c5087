/*
 * Plays one controller connection for tests. It builds the bridge's endpoint handlers and a
 * per-connection context with its own session slot, server state and subscription set. Each
 * request then runs as a coroutine on a strand over the loopback host's core executor. The start_
 * calls return futures, so a test can leave a request pending while it sends others; the blocking
 * forms wait up to ten seconds. Requests on one Connection are serialized by its strand, while
 * separate Connections run independently.
 */
#pragma once
// One controller connection to a bridge, without sockets: its context and the
// bridge's endpoints, each request a task on the connection's strand, as the
// server runs them.

#include "integration/qarno-hap/src/accessory/context.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/context.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/dispatcher.hpp"
#include "integration/qarno-hap/tests/harness/loopback_bridge.hpp"
#include "integration/qarno-hap/tests/test_util.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qarno::hap::test {

class Connection {
 public:
  // The port is both the context's first argument and the peer address's port, and the tests give
  // each connection on one bridge a different one.
  Connection(LoopbackHost& host, const accessory::BridgeContext& bridge, std::uint16_t port = 40000)
      : strand_(boost::asio::make_strand(host.core().executor())),
        handlers_(proto::tcp::api::Handlers::create(bridge)),
        ctx_(std::make_shared<proto::tcp::api::TcpConnectContext>(
            port, std::make_shared<proto::tcp::api::SessionSlot>(),
            proto::tcp::api::PeerAddress{boost::asio::ip::make_address("127.0.0.1"), port}, bridge,
            std::make_shared<proto::tcp::api::ServerState>(), std::make_shared<proto::tcp::api::SubscriptionSet>())) {}

  using Result = proto::tcp::api::HandlerResult;

  std::future<Result> start_list() { return run(handlers_.accessories, "/accessories", {}); }
  std::future<Result> start_get(std::string target) { return run(handlers_.get_characteristics, target, {}); }
  std::future<Result> start_put(std::string_view body) {
    return run(handlers_.put_characteristics, "/characteristics", Bytes(body.begin(), body.end()));
  }

  Result list() { return wait(start_list()); }
  Result get(std::string target) { return wait(start_get(std::move(target))); }
  Result put(std::string_view body) { return wait(start_put(body)); }

  proto::tcp::api::SubscriptionSet& subscriptions() { return *ctx_->subscriptions(); }

 private:
  static Result wait(std::future<Result> f) {
    using namespace std::chrono_literals;
    // Throwing instead of blocking forever turns a request stuck on a held device read into a test
    // failure.
    if (f.wait_for(10s) != std::future_status::ready) throw std::runtime_error("no answer within 10 s");
    return f.get();
  }
  std::future<Result> run(const std::shared_ptr<proto::tcp::api::HapHandlerAdapter>& endpoint, std::string target,
                          Bytes body) {
    // value() throws when the target does not parse, before anything is spawned.
    auto url = proto::tcp::api::parse_request_target(target).value();
    // use_future carries the coroutine's result, or any exception it throws, back through the
    // returned future.
    return boost::asio::co_spawn(strand_, endpoint->handle(ctx_, std::move(url), std::move(body)),
                                 boost::asio::use_future);
  }

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  proto::tcp::api::Handlers handlers_;
  std::shared_ptr<proto::tcp::api::TcpConnectContext> ctx_;
};

// The reply's body as text, or the endpoint's error between angle brackets.
inline std::string body_of(const proto::tcp::api::HandlerResult& r) {
  return r ? text_of(r->body()) : "<" + r.error().to_string() + ">";
}

}  // namespace qarno::hap::test
