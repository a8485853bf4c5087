#pragma once
// Test support: resolvers to put in place of the system's (see
// qarno-common/src/dial.hpp), for host names the test's certificates carry.

#include "qarno-common/src/dial.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace qarno::testing {

// Every name resolves to 127.0.0.1; `calls`, when given, counts the calls.
inline qarno::common::net::Resolver loopback_resolver(std::shared_ptr<std::atomic<int>> calls = nullptr) {
  return [calls](std::string) -> boost::asio::awaitable<tl::expected<qarno::common::net::Addresses, std::string>> {
    if (calls) ++*calls;
    co_return qarno::common::net::Addresses{boost::asio::ip::make_address("127.0.0.1")};
  };
}

// A resolver like getaddrinfo facing a DNS server that does not answer: it
// ignores cancellation and fails only after `after`.
inline qarno::common::net::Resolver unanswering_resolver(std::chrono::milliseconds after) {
  return [after](std::string) -> boost::asio::awaitable<tl::expected<qarno::common::net::Addresses, std::string>> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, after);
    // An unconnected slot: the wait cannot be cancelled.
    co_await timer.async_wait(boost::asio::bind_cancellation_slot(
        boost::asio::cancellation_slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
    co_return tl::unexpected(std::string("Temporary failure in name resolution"));
  };
}

}  // namespace qarno::testing
