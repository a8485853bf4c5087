#pragma once
// The contract every HAP endpoint implements, so that the dispatcher can
// hold the six endpoints of a bridge alike and call them from any request
// task.

#include "integration/qarno-hap/src/types/bytes.hpp"
#include "integration/qarno-hap/src/types/error.hpp"
#include "integration/qarno-hap/src/codec/http.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <memory>
#include <optional>
#include <string>

namespace qarno::hap::proto::tcp::api {

class TcpConnectContext;

// The request target as the dispatcher parsed it against its dummy base.
struct RequestUrl {
  std::string path;                  // as the URL parser leaves it; "/" when empty
  std::optional<std::string> query;  // percent-encoded, without the '?'
};

using HandlerResult = tl::expected<codec::http::HttpResponse, HapError>;

class HapHandlerAdapter {
 public:
  virtual ~HapHandlerAdapter() = default;

  // Runs where the connection reads the request (its I/O loop), or on the
  // main pool when `blocks` says so. A `HapError` is logged by the
  // connection and answered with 400.
  virtual boost::asio::awaitable<HandlerResult> handle(std::shared_ptr<TcpConnectContext> ctx, RequestUrl url,
                                                       Bytes body) = 0;

  // True when handling a request of `ctx` would stall the connection's I/O
  // loop, and with it every other connection of that loop: the store is
  // read or written, or the work takes long. Such a request runs on the
  // main pool while the connection awaits it. Waiting for a device is no
  // reason: that wait suspends only the waiting connection.
  virtual bool blocks(const TcpConnectContext& ctx) const {
    (void)ctx;
    return false;
  }
};

}  // namespace qarno::hap::proto::tcp::api
