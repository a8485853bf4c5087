/*
 * Drives dial through each of its phases (resolve, connect, TLS handshake) against local test
 * listeners and stub resolvers, checking both success and failure. Each case parses a URL with
 * parse_endpoint and fills DialOptions with a deadline, an optional TLS context and an optional
 * resolver. It then runs dial_is_tls to completion on an AsyncRunner. Failures are checked by
 * DialError kind and by an exact message naming the phase and, for connect, the address and port;
 * successes are checked by the connection not being TLS. A shared counter checks which hosts
 * reached the resolver.
 */
#include "qarno-common/src/dial.hpp"

#include "tests/support/async_runner.hpp"
#include "tests/support/process.hpp"
#include "tests/support/silent_listener.hpp"
#include "tests/support/stub_resolver.hpp"

#include <gtest/gtest.h>

namespace qarno::common::net {
namespace {

using namespace std::chrono_literals;
using qarno::testing::AsyncRunner;
using qarno::testing::SilentListener;

std::string on(int port, const char* scheme = "http", const char* host = "127.0.0.1") {
  return std::string(scheme) + "://" + host + ":" + std::to_string(port) + "/";
}

// The dial's outcome in a form co_spawn can carry: whether the connection
// is a TLS one.
boost::asio::awaitable<tl::expected<bool, DialError>> dial_is_tls(Endpoint endpoint, DialOptions options) {
  // The awaitable is named first and then moved into co_await, so the dial's result, an expected
  // connection or a DialError, lands in connection.
  auto dialling = dial(std::move(endpoint), std::move(options));
  auto connection = co_await std::move(dialling);
  // A failure is passed on unchanged, so the caller still sees its kind and message.
  if (!connection) co_return tl::unexpected(std::move(connection.error()));
  co_return connection->tls();
}

// Each phase on its own: a resolver that does not answer (and, like
// getaddrinfo, cannot be interrupted), a listener whose queue is full (the
// connect is never answered) and one that accepts and says nothing (the TLS
// handshake never completes).
TEST(Dial, EveryPhaseEndsAtTheCallersDeadline) {
  AsyncRunner runner(2);
  SilentListener silent;
  SilentListener full(SilentListener::Queue::Full);
  auto tls = tls::make_client_context({});
  ASSERT_TRUE(tls.has_value()) << tls.error();
  struct Case {
    std::string url;
    Resolver resolve;
    std::string message;
  };
  // Only the name case sets a resolver; the other two use a literal loopback address with an empty
  // Resolver.
  const Case cases[] = {
      {"http://slow.qarno.test/", qarno::testing::unanswering_resolver(30s), "resolve slow.qarno.test: timed out"},
      {on(full.port()), {}, "connect 127.0.0.1:" + std::to_string(full.port()) + ": timed out"},
      {on(silent.port(), "https"), {}, "TLS handshake: timed out"},
  };
  for (const auto& c : cases) {
    auto endpoint = parse_endpoint(c.url, SchemeFamily::Http);
    ASSERT_TRUE(endpoint.has_value()) << c.url;
    DialOptions options;
    // The deadline is an absolute time fixed per case just before its dial, so each case gets its
    // own 300ms rather than sharing one budget.
    options.deadline = std::chrono::steady_clock::now() + 300ms;
    options.tls = *tls;
    options.resolve = c.resolve;
    const auto started = std::chrono::steady_clock::now();
    // The same TLS context is given to every case, but only the https case reaches a handshake.
    auto dialled = runner.run(dial_is_tls(*endpoint, options));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(dialled.has_value()) << c.url;
    EXPECT_EQ(dialled.error().kind(), DialError::Kind::Timeout) << c.url;
    EXPECT_EQ(dialled.error().message(), c.message);
    // 10s is loose against the 300ms deadline yet below the resolver's 30s, so a dial that waited
    // out the resolver fails here.
    EXPECT_LT(took, 10s) << c.message << ": held up beyond the deadline";
  }
}

TEST(Dial, NamesGoToTheResolverLiteralsDoNotAndFailuresSayWhere) {
  AsyncRunner runner(2);
  SilentListener listener;
  // A loopback port with no listener, so connecting to it is refused rather than timing out.
  const int closed = qarno::testing::free_loopback_port();
  // Shared by the three loopback_resolver cases; the final check expects one call across all of
  // them.
  auto calls = std::make_shared<std::atomic<int>>(0);
  // Returns a Resolver that ignores the name and yields a fixed answer: either an empty address
  // list or a resolver error text.
  auto answering = [](tl::expected<Addresses, std::string> answer) -> Resolver {
    return [answer](std::string) -> boost::asio::awaitable<tl::expected<Addresses, std::string>> { co_return answer; };
  };
  struct Case {
    std::string url;
    Resolver resolve;
    std::optional<DialError::Kind> failure;  // none: connected
    std::string message;
  };
  const Case cases[] = {
      {on(listener.port(), "http", "hub.qarno.test"), qarno::testing::loopback_resolver(calls), std::nullopt, ""},
      {on(listener.port()), qarno::testing::loopback_resolver(calls), std::nullopt, ""},
      {on(listener.port(), "http", "[::ffff:127.0.0.1]"), qarno::testing::loopback_resolver(calls), std::nullopt, ""},
      {on(listener.port(), "http", "empty.qarno.test"), answering(Addresses{}), DialError::Kind::Resolve,
       "resolve empty.qarno.test: no address"},
      {on(listener.port(), "http", "gone.qarno.test"), answering(tl::unexpected(std::string("Name or service not known"))),
       DialError::Kind::Resolve, "resolve gone.qarno.test: Name or service not known"},
      {on(closed), {}, DialError::Kind::Connect, "connect 127.0.0.1:" + std::to_string(closed) + ": Connection refused"},
      {on(listener.port(), "https"), {}, DialError::Kind::Tls, "TLS: no client context"},
  };
  for (const auto& c : cases) {
    auto endpoint = parse_endpoint(c.url, SchemeFamily::Http);
    ASSERT_TRUE(endpoint.has_value()) << c.url;
    // options.tls is left unset in this test, which is why the https case fails with "TLS: no
    // client context" instead of reaching a handshake.
    DialOptions options;
    options.deadline = std::chrono::steady_clock::now() + 5s;
    options.resolve = c.resolve;
    auto dialled = runner.run(dial_is_tls(*endpoint, options));
    // A case with no expected failure must connect, and over plain http the connection is not TLS,
    // so the result is false.
    if (!c.failure) {
      // gtest evaluates the streamed message only when the assertion fails, so error() is read
      // only when dialled holds an error.
      ASSERT_TRUE(dialled.has_value()) << c.url << ": " << dialled.error().message();
      EXPECT_FALSE(*dialled);
      continue;
    }
    ASSERT_FALSE(dialled.has_value()) << c.url;
    EXPECT_EQ(dialled.error().kind(), *c.failure) << c.url;
    EXPECT_EQ(dialled.error().message(), c.message);
  }
  EXPECT_EQ(calls->load(), 1) << "only the name was resolved";
}

}  // namespace
}  // namespace qarno::common::net
