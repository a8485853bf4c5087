#pragma once
// Routes each request of a bridge to one of its six endpoints by method and
// exact path. Built once per bridge and then only read, by every request
// task of every connection at once.
//
// A connection that has not completed pair-verify may reach pair-setup and
// pair-verify only: every other request is answered 470 with
// {"status":-70401}, as HomeKit controllers expect.

#include "integration/qarno-hap/src/accessory/context.hpp"
#include "integration/qarno-hap/src/crypto/random.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/handlers/handler.hpp"
#include "integration/qarno-hap/src/codec/http.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

namespace qarno::hap::proto::tcp::api {

// The six endpoints of one bridge.
struct Handlers {
  // The endpoints of the bridge `bridge`; the pairing endpoints draw their
  // secrets from `random`.
  static Handlers create(const accessory::BridgeContext& bridge,
                         crypto::RandomSource& random = crypto::system_random());

  std::shared_ptr<HapHandlerAdapter> pair_setup;
  std::shared_ptr<HapHandlerAdapter> pair_verify;
  std::shared_ptr<HapHandlerAdapter> accessories;
  std::shared_ptr<HapHandlerAdapter> pairings;
  std::shared_ptr<HapHandlerAdapter> get_characteristics;
  std::shared_ptr<HapHandlerAdapter> put_characteristics;
};

// The reply to a request an unverified connection may not make.
codec::http::HttpResponse connection_authorization_required();
// The reply to a request that failed before or inside its endpoint.
codec::http::HttpResponse bad_request();

class Dispatcher {
 public:
  explicit Dispatcher(Handlers handlers) : handlers_(std::move(handlers)) {}

  // The endpoint's reply, the 470 or 404 reply, or the endpoint's error
  // (`HttpUrl` when the target cannot be made into a URL).
  boost::asio::awaitable<HandlerResult> dispatch(std::shared_ptr<TcpConnectContext> ctx, codec::http::HttpFrame frame) const;

  const Handlers& handlers() const { return handlers_; }

 private:
  Handlers handlers_;
};

// The target joined to the dummy base and parsed; the error text of the URL
// parser otherwise.
tl::expected<RequestUrl, std::string> parse_request_target(std::string_view target);

}  // namespace qarno::hap::proto::tcp::api
