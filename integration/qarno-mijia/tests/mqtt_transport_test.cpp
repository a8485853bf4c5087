// The MQTT layer under both MIPS clients, against Debian's mosquitto: the
// libmosquitto seam driven from Asio, the client slot's lock, the event
// forwarder, the TLS verifier of the local gateway and the reconnect loop.

#include "integration/qarno-mijia/src/client/mqtt/client_slot.hpp"
#include "integration/qarno-mijia/src/client/mqtt/event_forwarder.hpp"
#include "integration/qarno-mijia/src/client/mqtt/mqtt_client.hpp"
#include "integration/qarno-mijia/src/client/mqtt/mqtt_reconnect_loop.hpp"
#include "integration/qarno-mijia/src/client/mqtt/skip_server_verification.hpp"
#include "integration/qarno-mijia/tests/mqtt_fixtures.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/mqtt_test_client.hpp"
#include "tests/support/waiting.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace qarno::mijia::client::mqtt {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using mqtt_client::AsyncClient;
using mqtt_client::ConnectionError;
using mqtt_client::Event;
using mqtt_client::EventLoop;
using mqtt_client::MqttError;
using mqtt_client::MqttOptions;
using mqtt_client::QoS;
using qarno::testing::kPatience;
using qarno::testing::MosquittoBroker;
using qarno::testing::MqttTestClient;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Kind = event::MiotEvent::Kind;
using Polled = tl::expected<Event, ConnectionError>;

// Log target under which warn_lines reads the reconnect loop's records back; start() also passes
// it to the forwarder, so the test looks for the loop's warnings under this one name.
constexpr std::string_view kLoopTarget = "qarno_mijia::client::mqtt::mqtt_reconnect_loop";

// Turns one poll result into a single string so that tests can compare whole sequences. Errors
// appear as "error " plus their debug text. Incoming publishes appear as "publish <topic>
// <payload> q<n>", so a QoS 1 message "one" on t/b reads "publish t/b one q1". Other incoming
// packets use their debug text, and outgoing packets use a fixed name.
std::string describe(const Polled& p) {
  if (!p) return "error " + p.error().debug_string();
  if (auto* in = std::get_if<mqtt_client::Incoming>(&*p)) {
    if (auto* pub = std::get_if<mqtt_client::Publish>(&in->packet))
      return "publish " + pub->topic + " " + pub->payload + " q" + std::to_string(static_cast<int>(pub->qos));
    return mqtt_client::debug_string(in->packet);
  }
  const auto& out = std::get<mqtt_client::Outgoing>(*p);
  // The outgoing kind's integer value indexes this table, so the three names must stay in the same
  // order as the kind's enumerators.
  static constexpr const char* kNames[] = {"out publish", "out subscribe", "out disconnect"};
  return kNames[static_cast<int>(out.kind)];
}

// A single anonymous listener. Most tests keep the default and read the real port back through
// port(). One test passes a port that a client already points at, so that the broker comes up
// where the client is trying to connect.
MosquittoBroker plain_broker(int port = 0) { return MosquittoBroker({{port, {"allow_anonymous true"}}}); }

// Each client on one broker gets its own id ("bare", "strict", "peer"). A second connection under
// the same MQTT client id would take the first one's session over.
MqttOptions plain_options(int port, std::string id = "transport-test") {
  MqttOptions o;
  o.client_id = std::move(id);
  o.host = "127.0.0.1";
  o.port = static_cast<std::uint16_t>(port);
  o.keep_alive = 60s;
  return o;
}

class MqttTransportTest : public ::testing::Test {
 protected:
  // One poll with a limit; none when nothing came in time.
  static asio::awaitable<std::optional<Polled>> poll_for(EventLoop& loop, std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (loop.poll() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(r));
  }

  // Polls until `done` says so or `limit` passes; the descriptions of what
  // came, in order.
  std::vector<std::string> poll_until(EventLoop& loop, const std::function<bool(const Polled&)>& done,
                                      std::chrono::milliseconds limit = kPatience) {
    // Runs on strand_, the executor most of these tests give make_client, so the polling coroutine
    // is serialized with the client's other work on that strand.
    return io_.sync_on(strand_, [](EventLoop& loop, std::function<bool(const Polled&)> done,
                                   std::chrono::milliseconds limit) -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> seen;
      // The deadline is fixed once, and each poll only gets what is left of it. A slow stream of
      // events therefore still ends at `limit`, not at `limit` per event.
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto p = co_await poll_for(loop, left);
        // A poll that times out ends the collection. An event that `done` accepts is recorded
        // first, so it is always the last element returned.
        if (!p) break;
        seen.push_back(describe(*p));
        if (done(*p)) break;
      }
      co_return seen;
    }(loop, done, limit));
  }

  // An error ends a connection attempt, so is_error stops polling right after one failed attempt.
  // The refused-connection tests rely on this to get exactly one entry back.
  static bool is_error(const Polled& p) { return !p.has_value(); }
  static bool is_connack(const Polled& p) {
    auto* in = p ? std::get_if<mqtt_client::Incoming>(&*p) : nullptr;
    return in && std::holds_alternative<mqtt_client::ConnAck>(in->packet);
  }

  // Two threads, so work can run in parallel. strand_ keeps the polling coroutines and the clients
  // made on it in order.
  testing::IoThreads io_{2};
  asio::strand<asio::any_io_executor> strand_ = asio::make_strand(io_.executor());
};

TEST_F(MqttTransportTest, QueuedRequestsGoOutOnceTheBrokerAcceptsAndMessagesComeBackAtEveryQos) {
  auto broker = plain_broker();
  // The client and its event loop come as a pair. Requests made on the client only leave once the
  // loop is polled.
  auto [client, loop] = mqtt_client::make_client(plain_options(broker.port()), strand_);

  // Queued before the first poll: they wait for the CONNACK.
  auto queue = [&](AsyncClient c) -> asio::awaitable<std::vector<bool>> {
    // Each entry is true when the request was accepted into the queue, not when the broker
    // acknowledged it. No poll has run yet, so nothing can have been sent.
    std::vector<bool> ok;
    ok.push_back((co_await c.subscribe("t/#", QoS::AtLeastOnce)).has_value());
    ok.push_back((co_await c.publish("t/a", QoS::AtMostOnce, false, "zero")).has_value());
    ok.push_back((co_await c.publish("t/b", QoS::AtLeastOnce, false, "one")).has_value());
    ok.push_back((co_await c.publish("t/c", QoS::ExactlyOnce, false, "two")).has_value());
    co_return ok;
  };
  EXPECT_THAT(io_.sync(queue(client)), ElementsAre(true, true, true, true));
  // All four requests wait in the queue, counted by queued(), until a poll connects.
  EXPECT_EQ(client.queued(), 4u);

  int publishes = 0;
  // A prefix test on "publish". Because of &&, the counter only goes up for incoming publishes,
  // and polling stops at the third one: the echoes of t/a, t/b and t/c.
  auto seen = poll_until(loop, [&](const Polled& p) { return describe(p).rfind("publish", 0) == 0 && ++publishes == 3; });
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "ConnAck(ConnAck { code: 0 })");
  // After the CONNACK, the whole queue has drained onto the connection.
  EXPECT_EQ(client.queued(), 0u);
  auto has = [&](const std::string& s) { return std::find(seen.begin(), seen.end(), s) != seen.end(); };
  EXPECT_TRUE(has("out subscribe"));
  EXPECT_TRUE(has("SubAck(SubAck { pkid: 1, return_codes: [1] })")) << ::testing::PrintToString(seen);
  EXPECT_TRUE(has("publish t/a zero q0"));
  EXPECT_TRUE(has("publish t/b one q1"));
  // Delivered at the subscription's QoS.
  EXPECT_TRUE(has("publish t/c two q1"));
  // Our QoS 1 and 2 flows complete (their acks may come after the echoes).
  seen = poll_until(loop, [](const Polled& p) { return describe(p).rfind("PubComp", 0) == 0; });
  EXPECT_THAT(::testing::PrintToString(seen), HasSubstr("PubComp(PubComp { pkid: 4"));
}

// Nothing listens on a fresh free port, so every connect is refused at once.
TEST_F(MqttTransportTest, ARefusedConnectionIsAnErrorAndEveryLaterPollConnectsAgain) {
  const int port = qarno::testing::free_loopback_port();
  auto [client, loop] = mqtt_client::make_client(plain_options(port), strand_);
  // Two rounds show that a failed attempt does not leave the loop stuck: each later poll dials
  // again and fails again in the same way.
  for (int i = 0; i < 2; ++i) {
    auto seen = poll_until(loop, is_error);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "error Io(\"Connection refused\")");
  }
  // The broker is started on the same port the client was given, and the next poll connects
  // without a new client.
  auto broker = plain_broker(port);
  auto seen = poll_until(loop, is_connack);
  EXPECT_THAT(seen, ElementsAre("ConnAck(ConnAck { code: 0 })"));
}

TEST_F(MqttTransportTest, AWrongPasswordIsAConnectionRefusal) {
  // The setup callback writes the password file into the broker's directory, which the listener's
  // password_file line names.
  MosquittoBroker broker({{0, {"allow_anonymous false", "password_file {dir}/passwd"}}}, [](MosquittoBroker& b) {
    qarno::testing::write_mosquitto_passwords(b.dir() / "passwd", {{"user", "right"}});
  });
  auto options = plain_options(broker.port());
  options.credentials = mqtt_client::Credentials{"user", "wrong"};
  auto [client, loop] = mqtt_client::make_client(options, strand_);
  auto seen = poll_until(loop, is_error);
  // Two entries: the refusing CONNACK arrives as an ordinary event, then the loop reports it as a
  // ConnectionRefused error, which ends the poll.
  ASSERT_EQ(seen.size(), 2u) << ::testing::PrintToString(seen);
  // mosquitto answers a wrong password with 0x87, not authorized.
  EXPECT_EQ(seen[0], "ConnAck(ConnAck { code: 135 })");
  EXPECT_EQ(seen[1], "error ConnectionRefused(\"connection refused: Not authorized (135)\")");
}

TEST_F(MqttTransportTest, TopicsAndFiltersAreCheckedBeforeTheyAreQueued) {
  // Port 1 is never dialled because this test never polls. Every request is rejected while it is
  // being checked, before any network work.
  auto [client, loop] = mqtt_client::make_client(plain_options(1), strand_);
  struct Case {
    std::string text;
    bool publish;
    MqttError::Kind kind;
  };
  // Publish topics may not be empty, hold a wildcard, be invalid UTF-8 or contain a NUL. Filters
  // may not be empty, have '#' before the last level, or mix '+' with other characters in a level.
  const Case cases[] = {
      {"", true, MqttError::Kind::InvalidTopic},
      {"a/+", true, MqttError::Kind::InvalidTopic},
      {"a/#", true, MqttError::Kind::InvalidTopic},
      {"a\xff", true, MqttError::Kind::InvalidTopic},
      {std::string("a\0b", 3), true, MqttError::Kind::InvalidTopic},
      {"", false, MqttError::Kind::InvalidFilter},
      {"a/#/b", false, MqttError::Kind::InvalidFilter},
      {"a+/b", false, MqttError::Kind::InvalidFilter},
  };
  for (const auto& c : cases) {
    auto r = io_.sync([](AsyncClient client, Case c) -> asio::awaitable<tl::expected<void, MqttError>> {
      if (c.publish) co_return co_await client.publish(c.text, QoS::AtMostOnce, false, "x");
      co_return co_await client.subscribe(c.text, QoS::AtMostOnce);
    }(client, c));
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
  }
  // No rejected request reached the queue.
  EXPECT_EQ(client.queued(), 0u);
}

TEST_F(MqttTransportTest, ARequestWaitingForRoomFailsWhenTheConnectionBreaksAndAllFailOnceTheLoopIsGone) {
  const int port = qarno::testing::free_loopback_port();
  auto options = plain_options(port);
  // With room for two requests, the third has to wait until the queue frees space.
  options.request_capacity = 2;
  auto made = mqtt_client::make_client(options, strand_);
  AsyncClient client = made.first;
  auto loop = std::make_unique<EventLoop>(std::move(made.second));
  auto sub = [](AsyncClient c, std::string f) -> asio::awaitable<tl::expected<void, MqttError>> {
    co_return co_await c.subscribe(std::move(f), QoS::AtMostOnce);
  };
  EXPECT_TRUE(io_.sync(sub(client, "a")).has_value());
  EXPECT_TRUE(io_.sync(sub(client, "b")).has_value());
  // The third waits for room...
  auto third = asio::co_spawn(io_.executor(), sub(client, "c"), asio::use_future);
  // 100 ms without a result shows the third request is blocked rather than failed.
  EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout);
  // ... until the connection attempt fails.
  EXPECT_THAT(poll_until(*loop, is_error), ElementsAre("error Io(\"Connection refused\")"));
  ASSERT_EQ(third.wait_for(kPatience), std::future_status::ready);
  auto r = third.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), MqttError::Kind::ConnectionLost);
  // The two requests already queued are kept for the next connection; only the one still waiting
  // for room fails.
  EXPECT_EQ(client.queued(), 2u);  // the queued ones stay for the next connection

  // The loop was made on strand_ and is destroyed there. The unique_ptr is moved into the
  // coroutine, so the destructor runs inside it.
  io_.sync_on(strand_, [](std::unique_ptr<EventLoop> l) -> asio::awaitable<void> {
    l.reset();
    co_return;
  }(std::move(loop)));
  // Once the loop is gone, the client can queue nothing: new requests and try_disconnect both fail
  // with QueueClosed.
  auto closed = io_.sync(sub(client, "d"));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind(), MqttError::Kind::QueueClosed);
  EXPECT_EQ(client.try_disconnect().error().kind(), MqttError::Kind::QueueClosed);
}

TEST_F(MqttTransportTest, ABrokerThatGoesAwayIsAnErrorAndTheSameLoopConnectsWhenItIsBack) {
  auto broker = plain_broker();
  auto [client, loop] = mqtt_client::make_client(plain_options(broker.port()), strand_);
  EXPECT_THAT(poll_until(loop, is_connack), ElementsAre("ConnAck(ConnAck { code: 0 })"));
  // The client only learns of the loss through the poll. The last element is the error, because
  // is_error ends the poll.
  broker.stop();
  auto seen = poll_until(loop, is_error);
  ASSERT_FALSE(seen.empty());
  EXPECT_THAT(seen.back(), HasSubstr("error "));
  // The same loop object connects again once the broker is back.
  broker.start();
  EXPECT_THAT(poll_until(loop, is_connack), ElementsAre("ConnAck(ConnAck { code: 0 })"));
}

// --- TLS -------------------------------------------------------------------

using SslCtx = std::shared_ptr<SSL_CTX>;

// Builds the client's TLS context in one of two ways. Skip mode takes the options of
// SkipServerVerification and, when `cert` is given, adds the PEM text of the certificate and key.
// If building fails, the expectation records the error and a null context is returned.
SslCtx client_context(const std::optional<qarno::testing::TestClientCert>& cert, bool skip_verification) {
  if (skip_verification) {
    auto options = skip_server_verification::SkipServerVerification::create()->tls_options();
    if (cert)
      options.client_certificate = qarno::common::tls::ClientCertificate{qarno::testing::read_file(cert->cert),
                                                                         qarno::testing::read_file(cert->key)};
    auto made = qarno::common::tls::make_client_context(options);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
    return made ? made->shared() : nullptr;
  }
  // Ordinary verification, for comparison.
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_default_verify_paths(raw);
  if (cert) {
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(raw, cert->cert.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(raw, cert->key.c_str(), SSL_FILETYPE_PEM), 1);
  }
  return SslCtx(raw, SSL_CTX_free);
}

// Same as plain_options, with the TLS context added. `id` keeps two clients on one broker apart.
MqttOptions tls_options(int port, SslCtx ctx, std::string id = "tls-test") {
  auto o = plain_options(port, std::move(id));
  o.tls = std::move(ctx);
  return o;
}

TEST_F(MqttTransportTest, TheLocalListenerTakesOurClientCertificateAndItsCommonNameIsTheUserOfTheAcl) {
  testing::MiHomeBroker broker;
  qarno::testing::TempDir dir;
  // The certificate's CN is the name allow_local grants the "vdid1" tree to.
  auto mine = qarno::testing::make_client_cert(broker.pki(), dir.path(), "mine", "mips.1.abc.2");
  broker.allow_local("mips.1.abc.2", "vdid1");

  auto [client, loop] = mqtt_client::make_client(tls_options(broker.local_port(), client_context(mine, true)), strand_);
  auto subscribe = [](AsyncClient c) -> asio::awaitable<void> {
    (void)co_await c.subscribe("vdid1/#", QoS::AtMostOnce);
    (void)co_await c.subscribe("vdid2/#", QoS::AtMostOnce);
  };
  io_.sync(subscribe(client));
  int subacks = 0;
  // Each of the two subscriptions gets a SubAck, whether or not the ACL grants it. Only delivery,
  // checked next, shows what was allowed.
  poll_until(loop, [&](const Polled& p) { return describe(p).rfind("SubAck", 0) == 0 && ++subacks == 2; });
  // Only the own topic tree is delivered: the broker took our CN as the
  // user of the ACL.
  MqttTestClient peer({.client_id = "peer", .port = broker.plain_port()});
  // The "vdid2" message goes out first. If the ACL let it through, it would be the first publish
  // the poll stops at, not "vdid1/x".
  peer.publish("vdid2/x", "other");
  peer.publish("vdid1/x", "mine");
  auto seen = poll_until(loop, [](const Polled& p) { return describe(p).rfind("publish", 0) == 0; });
  EXPECT_THAT(seen, ElementsAre("publish vdid1/x mine q0"));

  // Without a client certificate the broker ends the handshake.
  auto [bare, bare_loop] =
      mqtt_client::make_client(tls_options(broker.local_port(), client_context(std::nullopt, true), "bare"), strand_);
  // No CONNACK ever arrives. The handshake ends in an error instead.
  auto failed = poll_until(bare_loop, is_error);
  ASSERT_FALSE(failed.empty());
  EXPECT_THAT(failed.back(), HasSubstr("error "));
  EXPECT_THAT(failed, ::testing::Not(::testing::Contains("ConnAck(ConnAck { code: 0 })")));
}

// A broker on TLS with a certificate of its own making; `key_type` in
// openssl's -newkey form.
MosquittoBroker odd_tls_broker(const std::string& key_type, const std::string& days, const std::string& cn) {
  // A single TLS listener with a key and certificate made by openssl in the broker's directory
  // before it starts. make_readable lets the broker read both files.
  return MosquittoBroker({{0, {"certfile {dir}/odd.pem", "keyfile {dir}/odd.key", "allow_anonymous true"}}},
                         [&](MosquittoBroker& b) {
                           // Signed again by its own key for the validity wanted (req
                           // refuses a negative day count, x509 does not).
                           const std::string cmd = "cd '" + b.dir().string() + "' && openssl req -x509 -newkey " +
                                                   key_type + " -nodes -keyout odd.key -out new.pem -days 1 -subj '/CN=" +
                                                   cn + "' >/dev/null 2>&1 && openssl x509 -in new.pem -signkey odd.key" +
                                                   " -days " + days + " -out odd.pem >/dev/null 2>&1";
                           // ASSERT_EQ inside the lambda only leaves the callback, but it still
                           // marks the test failed.
                           ASSERT_EQ(std::system(cmd.c_str()), 0);
                           b.make_readable(b.dir() / "odd.key");
                           b.make_readable(b.dir() / "odd.pem");
                         });
}

TEST_F(MqttTransportTest, ATlsConnectionComesBackOnTheSameLoopAfterTheBrokerReturns) {
  testing::MiHomeBroker broker;
  qarno::testing::TempDir dir;
  auto mine = qarno::testing::make_client_cert(broker.pki(), dir.path(), "mine", "mips.1.abc.2");
  auto [client, loop] = mqtt_client::make_client(tls_options(broker.local_port(), client_context(mine, true)), strand_);
  EXPECT_THAT(poll_until(loop, is_connack), ElementsAre("ConnAck(ConnAck { code: 0 })"));
  // The local listener goes down while the loop is connected. The first poll reports the loss.
  broker.broker().stop();
  auto lost = poll_until(loop, is_error);
  ASSERT_FALSE(lost.empty());
  EXPECT_THAT(lost.back(), HasSubstr("error "));
  // Refused while the broker is away: an error at once, not a handshake
  // that waits for its time-out.
  auto refused = poll_until(loop, is_error);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_THAT(refused[0], ::testing::StartsWith("error Io("));
  broker.broker().start();
  EXPECT_THAT(poll_until(loop, is_connack), ElementsAre("ConnAck(ConnAck { code: 0 })"));
}

TEST_F(MqttTransportTest, SkipServerVerificationAcceptsAnyCertificateButOnlyItsSignatureSchemes) {
  {
    // Self-signed, expired, issued for another name: accepted.
    auto broker = odd_tls_broker("ec -pkeyopt ec_paramgen_curve:P-256", "-1", "elsewhere.example");
    auto [client, loop] = mqtt_client::make_client(tls_options(broker.port(), client_context(std::nullopt, true)), strand_);
    EXPECT_THAT(poll_until(loop, is_connack), ElementsAre("ConnAck(ConnAck { code: 0 })"));
    // The same connection with ordinary verification fails.
    auto [strict, strict_loop] =
        mqtt_client::make_client(tls_options(broker.port(), client_context(std::nullopt, false), "strict"), strand_);
    auto failed = poll_until(strict_loop, is_error);
    ASSERT_FALSE(failed.empty());
    EXPECT_THAT(failed.back(), HasSubstr("error Tls("));
  }
  {
    // An Ed448 server key can only sign with a scheme outside the list.
    auto broker = odd_tls_broker("ed448", "2", "gateway");
    auto [client, loop] = mqtt_client::make_client(tls_options(broker.port(), client_context(std::nullopt, true)), strand_);
    auto failed = poll_until(loop, is_error);
    ASSERT_FALSE(failed.empty());
    EXPECT_THAT(failed.back(), HasSubstr("error Tls("));
  }
  auto v = skip_server_verification::SkipServerVerification::create();
  // Pins the full list of accepted signature schemes and its order.
  EXPECT_EQ(v->debug_string(),
            "SkipServerVerification { provider: CryptoProvider { signature_schemes: [ecdsa_secp384r1_sha384, "
            "ecdsa_secp256r1_sha256, ecdsa_secp521r1_sha512, ed25519, rsa_pss_rsae_sha512, rsa_pss_rsae_sha384, "
            "rsa_pss_rsae_sha256, rsa_pkcs1_sha512, rsa_pkcs1_sha384, rsa_pkcs1_sha256] } }");
}

// --- the test peer ------------------------------------------------------------

// libmosquitto ends its network loop on a protocol error without a
// disconnect callback and may leave the socket open; the test peer (the fake
// central gateway's client) must then count as gone, not as a peer that
// stays silent. A "broker" that accepts, acknowledges and then sends a
// packet of a reserved type, keeping its end open.
TEST(MqttTestPeer, APeerWhoseLoopEndsOnAProtocolErrorCountsAsDisconnected) {
  // A bare TCP listener on loopback. addr's zero port lets bind pick one, and getsockname reads it
  // back.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  std::atomic<int> accepted{-1};
  // Declared before the broker thread: runs once the thread is joined.
  qarno::testing::OnScopeExit close_sockets([&] {
    if (accepted >= 0) ::close(accepted);
    ::close(listener);
  });
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname needs the buffer size on input and writes the real size back.
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::atomic<bool> seen_connected{false};
  // Accepts one connection, reads the CONNECT, acknowledges it, and waits until the test has seen
  // the peer connected. Only then does it send the reserved packet, so the error cannot arrive
  // before the connected() check.
  std::jthread broker([&] {
    const int c = ::accept(listener, nullptr, nullptr);
    accepted = c;
    // A failed accept, for example after the shutdown below, ends the thread without sending
    // anything.
    if (c < 0) return;
    char connect[256];
    (void)::recv(c, connect, sizeof connect, 0);
    const unsigned char connack[] = {0x20, 0x03, 0x00, 0x00, 0x00};  // MQTT 5, accepted, no properties
    (void)::send(c, connack, sizeof connack, MSG_NOSIGNAL);
    // Once the test has seen the peer connected.
    qarno::testing::eventually([&] { return seen_connected.load(); });
    const unsigned char reserved[] = {0x00, 0x00};
    (void)::send(c, reserved, sizeof reserved, MSG_NOSIGNAL);
  });
  // However the case ends, the broker thread is let go before it is joined.
  qarno::testing::OnScopeExit release_broker([&] {
    seen_connected = true;
    ::shutdown(listener, SHUT_RDWR);  // ends an accept still waiting
  });
  {
    MqttTestClient peer({.client_id = "peer", .port = ntohs(addr.sin_port)});
    EXPECT_TRUE(peer.connected());
    seen_connected = true;
    // The peer must count as gone although the socket stays open and no disconnect callback came.
    EXPECT_TRUE(peer.wait_disconnected(qarno::testing::kPatience));
    // The connection may count as gone a moment before the loop has ended.
    ASSERT_TRUE(qarno::testing::eventually([&] { return peer.loop_ended().has_value(); }));
    EXPECT_THAT(*peer.loop_ended(), HasSubstr("protocol")) << *peer.loop_ended();
  }
}

// --- the client slot's lock --------------------------------------------------

TEST(FairRwLock, AWaitingWriterGoesBeforeReadersThatCameAfterIt) {
  // One io thread: every coroutine here runs on it, so `order` needs no mutex.
  testing::IoThreads io(1);
  auto lock = std::make_shared<client_slot::FairRwLock>();
  auto order = std::make_shared<std::vector<std::string>>();  // touched on the one io thread only
  io.sync([](std::shared_ptr<client_slot::FairRwLock> lock,
             std::shared_ptr<std::vector<std::string>> order) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The guard holds a read lock until it is released. The two spawned coroutines queue up behind
    // it.
    auto first = co_await lock->read();  // held by us
    asio::co_spawn(ex, [lock, order]() -> asio::awaitable<void> {
      // The write guard is held until the coroutine ends, so the push_back happens under the write
      // lock. The late reader cannot get in before it.
      auto g = co_await lock->write();
      order->push_back("writer");
    }, asio::detached);
    asio::co_spawn(ex, [lock, order]() -> asio::awaitable<void> {
      auto g = co_await lock->read();
      order->push_back("late reader");
    }, asio::detached);
    // The late reader waits behind the waiting writer although only a
    // reader holds the lock.
    EXPECT_TRUE(co_await qarno::testing::co_eventually([&] { return lock->waiting() == 2; }));
    EXPECT_EQ(lock->readers(), 1u);
    EXPECT_EQ(lock->waiting(), 2u);
    order->push_back("first released");
    first.release();
    EXPECT_TRUE(co_await qarno::testing::co_eventually([&] { return order->size() >= 3; }));
  }(lock, order));
  // Releasing the first reader lets the writer go next, then the late reader.
  EXPECT_THAT(*order, ElementsAre("first released", "writer", "late reader"));
  // Both spawned guards were dropped when their coroutines ended, so the lock is free again.
  EXPECT_EQ(lock->readers(), 0u);
  EXPECT_FALSE(lock->writer_holds());
}

// --- the event forwarder -------------------------------------------------------

TEST(EventForwarder, KeepsOrderDropsOnlyReportsBeyondItsCapacityAndSaysSo) {
  qarno::testing::LogCapture logs;
  testing::IoThreads io(2);
  // A queue of capacity 2 and a paused consumer. Nothing drains, so the forwarder's own buffer of
  // 3 (the last start argument) fills up.
  testing::EventSink sink(io.executor(), {}, 2);
  sink.pause();
  auto fwd = event_forwarder::EventForwarder::start(io.executor(), sink.sender(), "fwd-test", 3);
  const event_forwarder::EventForwarder::FailureLog failure{"fwd-test", "send failed: "};
  auto report = [](int n) {
    event::PropertyReportEvent r;
    r.did = std::to_string(n);
    r.value = n;
    return r;
  };
  fwd->push(event::MiotEvent::mips_local_connected({"g"}), failure);
  int accepted = 0;
  // push_report returns whether the report was kept, so `accepted` counts the kept ones.
  for (int i = 0; i < 20; ++i) accepted += fwd->push_report(report(i), failure);
  fwd->push(event::MiotEvent::mips_local_disconnected("g"), failure);
  // The queue (2) and the forwarder (3) hold some; the rest is dropped,
  // each drop logged and counted. The connection events are all kept.
  EXPECT_LE(accepted, 6);
  EXPECT_EQ(fwd->dropped_reports(), static_cast<std::uint64_t>(20 - accepted));
  // Each drop is logged with a running count, so the line for the first drop appears exactly once.
  EXPECT_EQ(logs.count_prefix("MIoT 事件队列已满，丢弃属性上报(已丢弃 1 条): PropertyReportEvent { did: \""), 1u);
  sink.resume();
  ASSERT_TRUE(sink.wait_count(Kind::MipsLocalDisConnected, 1, kPatience));
  auto kinds = sink.kinds();
  // Both connection events arrive even though the reports overflowed: accepted reports plus 2.
  ASSERT_EQ(kinds.size(), static_cast<std::size_t>(accepted + 2));
  EXPECT_EQ(kinds.front(), Kind::MipsLocalConnected);
  EXPECT_EQ(kinds.back(), Kind::MipsLocalDisConnected);
  std::vector<std::string> dids;
  for (const auto& e : sink.events())
    if (auto* r = e.property_report()) dids.push_back(r->did);
  // Reports that were kept arrive in the order they were pushed; the dids are compared as numbers.
  EXPECT_TRUE(std::is_sorted(dids.begin(), dids.end(), [](auto& a, auto& b) { return std::stoi(a) < std::stoi(b); }));
  fwd->close();
}

// --- the reconnect loop -----------------------------------------------------------

class ReconnectLoopTest : public MqttTransportTest {
 protected:
  // The sink's handler plays the MIoT event loop. A MipsReconnected event makes it subscribe again
  // through the slot, before the next event is taken.
  ReconnectLoopTest()
      : sink_(io_.executor(), [this](const event::MiotEvent& e) -> asio::awaitable<void> {
          // What the MIoT event loop does: subscribe again when the
          // connection is back.
          if (e.kind() == Kind::MipsReconnected) co_await resubscribe();
        }) {}
  // Stops the loop, then waits up to 5 s for the consumer. Its handler uses `this`, through slot_
  // and resubscribed_.
  ~ReconnectLoopTest() override {
    stop_loop();
    sink_.wait_ended(5s);
  }

  asio::awaitable<void> resubscribe() {
    // Nothing happens when the slot is empty. Only a subscription that succeeded is counted.
    if (auto c = co_await slot_->get()) {
      auto r = co_await c->subscribe("t/#", QoS::AtMostOnce);
      if (r) resubscribed_++;
    }
  }

  // Starts a loop over a plain connection to `port`; `rebuild_ok` decides
  // whether rebuilds succeed.
  void start(int port, std::function<bool()> rebuild_ok, std::chrono::milliseconds unit = 30ms,
             std::function<void()> backoff_begins = {}) {
    // One set of options, which the rebuild lambda captures, so a rebuilt client dials the same
    // address with the same id.
    auto options = plain_options(port, "loop-test");
    auto [client, loop] = mqtt_client::make_client(options, io_.executor());
    // The first client goes into the slot and subscribes directly. Later subscriptions only come
    // through the handler on MipsReconnected.
    io_.sync(slot_->put(client));
    io_.sync(resubscribe());
    forwarder_ = event_forwarder::EventForwarder::start(io_.executor(), sink_.sender(), kLoopTarget);
    // The loop gets the event loop, the slot it refills, the stop token, the name "gw", the
    // forwarder for its events, a rebuild function, the two events it sends on loss and return, a
    // publish handler, its four log texts and the length of one back-off step.
    mqtt_reconnect_loop::ReconnectLoop in{
        std::move(loop),
        slot_,
        token_,
        "gw",
        forwarder_,
        [this, options, rebuild_ok]() -> asio::awaitable<tl::expected<std::pair<AsyncClient, EventLoop>, MIoTError>> {
          // Every attempt is counted, including failed ones. A failed rebuild is reported as a CA
          // error.
          rebuilds_++;
          if (!rebuild_ok()) co_return tl::unexpected(MIoTError::ca_error());
          co_return mqtt_client::make_client(options, co_await asio::this_coro::executor);
        },
        event::MiotEvent::mips_local_disconnected("gw"),
        event::MiotEvent::mips_reconnected("gw"),
        [this](mqtt_client::Publish p) -> asio::awaitable<void> {
          // The handler runs on io threads, so received_ is guarded by mutex_. Each message is
          // stored as "topic=payload".
          std::lock_guard lock(mutex_);
          received_.push_back(p.topic + "=" + p.payload);
          co_return;
        },
        {"stopped gw", "Mqtt连接断开", "Received =", "Mqtt 重连成功"},
        unit};
    // Called when a back-off begins. The last test uses it to stop the loop at exactly that
    // moment.
    in.backoff_begins = std::move(backoff_begins);
    mqtt_reconnect_loop::spawn_mqtt_reconnect_loop(io_.executor(), std::move(in));
  }

  // Looks for an exact "topic=payload" entry under mutex_, polling until `limit`.
  bool wait_received(const std::string& what, std::chrono::milliseconds limit = qarno::testing::kPatience) {
    return qarno::testing::eventually(
        [&] {
          std::lock_guard lock(mutex_);
          return std::find(received_.begin(), received_.end(), what) != received_.end();
        },
        limit);
  }

  bool wait_log(const std::string& text, std::size_t n = 1,
                std::chrono::milliseconds limit = qarno::testing::kPatience) {
    return qarno::testing::eventually([&] { return logs_.count(text) >= n; }, limit);
  }

  // Only warning records under the loop's target, in the order they were logged.
  std::vector<std::string> warn_lines() {
    std::vector<std::string> out;
    for (const auto& r : logs_.records_of(kLoopTarget))
      if (r.level == spdlog::level::warn) out.push_back(r.text);
    return out;
  }

  // Publishes until the loop has handled one (subscriptions may still be on
  // their way).
  bool publish_until_received(int port, const std::string& topic) {
    // After a (re)connect, the subscription may not be active yet, and a QoS 0 message sent before
    // it is lost. So up to 50 messages go out with distinct payloads (x0, x1, ...), each given 100
    // ms, until one of them is seen.
    MqttTestClient peer({.client_id = "peer", .port = port});
    for (int i = 0; i < 50; ++i) {
      peer.publish(topic, "x" + std::to_string(i));
      if (wait_received(topic + "=x" + std::to_string(i), 100ms)) return true;
    }
    return false;
  }

  // Cancels the token so the loop stops, drops this object's share of the forwarder, then drops
  // the sink's own sender. The consumer ends once the loop's handles are gone too.
  void stop_loop() {
    token_.cancel();
    forwarder_.reset();
    sink_.release_sender();
  }

  qarno::testing::LogCapture logs_;
  testing::EventSink sink_;
  // Shared with the reconnect loop, which empties it on loss and fills it again on return.
  std::shared_ptr<client_slot::ClientSlot> slot_ = std::make_shared<client_slot::ClientSlot>();
  qarno::common::CancellationToken token_;
  std::shared_ptr<event_forwarder::EventForwarder> forwarder_;
  // Written from io threads and read by the test thread.
  std::atomic<int> rebuilds_{0};
  std::atomic<int> resubscribed_{0};
  std::mutex mutex_;
  std::vector<std::string> received_;
};

TEST_F(ReconnectLoopTest, ALostBrokerGivesOneDisconnectedEventADoublingBackOffAndComesBackSubscribed) {
  auto broker = plain_broker();
  start(broker.port(), [] { return true; });
  ASSERT_TRUE(publish_until_received(broker.port(), "t/1"));
  // The first connection sends no event.
  EXPECT_EQ(sink_.events().size(), 0u);

  broker.stop();
  // A rebuild opens no connection yet, so it counts as the return right away, and the next attempt
  // fails again. Losses and returns therefore alternate.
  ASSERT_TRUE(sink_.wait_until([](auto& ev) { return ev.size() >= 4; }, kPatience));
  // Each cycle: the loss, then (a rebuild opens no connection) the return.
  auto kinds = sink_.kinds();
  EXPECT_THAT(std::vector<Kind>(kinds.begin(), kinds.begin() + 4),
              ElementsAre(Kind::MipsLocalDisConnected, Kind::MipsReconnected, Kind::MipsLocalDisConnected,
                          Kind::MipsReconnected));
  EXPECT_TRUE(qarno::testing::eventually([&] { return warn_lines().size() >= 3; }));
  auto warns = warn_lines();
  ASSERT_GE(warns.size(), 3u);
  EXPECT_THAT(warns[0], ::testing::StartsWith("Mqtt连接断开 error = "));
  // Back-off steps double: 1, 2, 4. The test expects these printed numbers although a step lasts
  // only 30 ms here, the default unit.
  EXPECT_THAT(warns[0], ::testing::EndsWith("，1 秒后重连"));
  EXPECT_THAT(warns[1], ::testing::EndsWith("，2 秒后重连"));
  EXPECT_THAT(warns[2], ::testing::EndsWith("，4 秒后重连"));

  // Counted before the broker returns: the loop may reconnect at once.
  const auto before = resubscribed_.load();
  broker.start();
  // Delivery of t/2 shows that the handler's resubscription reached the broker.
  ASSERT_TRUE(publish_until_received(broker.port(), "t/2"));
  EXPECT_GT(resubscribed_.load(), before);
  EXPECT_GE(logs_.count("Mqtt 重连成功"), 2u);
  // Back to 1 second after the broker's CONNACK: the next loss starts over.
  const auto warn_count = warn_lines().size();
  broker.stop();
  EXPECT_TRUE(qarno::testing::eventually([&] { return warn_lines().size() > warn_count; }));
  auto after = warn_lines();
  ASSERT_GT(after.size(), warn_count);
  // The CONNACK reset the back-off, so the next loss starts again at 1.
  EXPECT_THAT(after[warn_count], ::testing::EndsWith("，1 秒后重连"));
}

TEST_F(ReconnectLoopTest, AfterAFailedRebuildTheOldConnectionComingBackCountsAsTheRebuild) {
  auto broker = plain_broker();
  std::atomic<bool> rebuild_ok{false};
  // Every rebuild fails until rebuild_ok is set, which this test never does.
  start(broker.port(), [&] { return rebuild_ok.load(); });
  ASSERT_TRUE(publish_until_received(broker.port(), "t/1"));
  broker.stop();
  ASSERT_TRUE(sink_.wait_count(Kind::MipsLocalDisConnected, 1, kPatience));
  // At least two failed rebuilds, and no return was reported.
  ASSERT_TRUE(qarno::testing::eventually([&] { return rebuilds_.load() >= 2; }));
  EXPECT_EQ(sink_.count(Kind::MipsReconnected), 0u);

  // The old event loop, polled on, connects by itself: its handle goes back
  // into the slot, the reconnected event and the resubscription follow.
  broker.start();
  ASSERT_TRUE(sink_.wait_count(Kind::MipsReconnected, 1, kPatience));
  ASSERT_TRUE(publish_until_received(broker.port(), "t/2"));
  EXPECT_TRUE(io_.sync(slot_->get()).has_value());
}

TEST_F(ReconnectLoopTest, DroppingTheClientWhileConnectedLogsTheStopTextOnceAndSendsNoEvent) {
  auto broker = plain_broker();
  start(broker.port(), [] { return true; });
  ASSERT_TRUE(publish_until_received(broker.port(), "t/1"));
  // Stopped while connected: the stop text is logged once, no disconnected event is sent, and the
  // slot is emptied.
  stop_loop();
  ASSERT_TRUE(sink_.wait_ended(kPatience));
  EXPECT_EQ(logs_.count("stopped gw"), 1u);
  EXPECT_TRUE(sink_.events().empty());
  EXPECT_FALSE(io_.sync(slot_->get()).has_value());
  // The broker's log shows the client's session ended.
  EXPECT_TRUE(broker.wait_for_log("Client loop-test disconnected.", kPatience)) << broker.log();
}

TEST_F(ReconnectLoopTest, DroppingTheClientDuringTheBackOffEndsTheLoopWithoutARebuild) {
  auto broker = plain_broker();
  // A back-off of a minute: the loop is still in it when it is dropped,
  // however slow the machine.
  start(broker.port(), [] { return true; }, 60s);
  ASSERT_TRUE(publish_until_received(broker.port(), "t/1"));
  broker.stop();
  ASSERT_TRUE(sink_.wait_count(Kind::MipsLocalDisConnected, 1, kPatience));
  stop_loop();
  ASSERT_TRUE(sink_.wait_ended(50s)) << "the loop must end before its back-off does; rebuilds: " << rebuilds_.load();
  // No rebuild ran and only the loss was reported. The stop text is not logged for a stop during
  // the back-off.
  EXPECT_EQ(rebuilds_.load(), 0);
  EXPECT_THAT(sink_.kinds(), ElementsAre(Kind::MipsLocalDisConnected));
  EXPECT_EQ(logs_.count("stopped gw"), 0u);
}

// The stop that comes after a race has taken the stop signal's waiting
// receive away and before the back-off's race waits for it again: the loop
// has already looked at the token, so only the signal can tell it.
TEST_F(ReconnectLoopTest, AStopJustAsTheBackOffBeginsEndsTheLoopWithoutWaitingForIt) {
  std::atomic<bool> stopped{false};
  // Nobody listens there: the first attempt fails and the back-off (a minute)
  // begins at once.
  start(qarno::testing::free_loopback_port(), [] { return true; }, 60s, [&] {
    if (!stopped.exchange(true)) token_.cancel();
  });
  ASSERT_TRUE(qarno::testing::eventually([&] { return stopped.load(); }));
  // The token is already cancelled. stop_loop here releases the forwarder and the sender so the
  // sink can end.
  stop_loop();
  // Ending within kPatience, well below the 60 s step, shows the loop saw the stop without waiting
  // out its back-off.
  ASSERT_TRUE(sink_.wait_ended(kPatience)) << "the loop must end before its back-off does";
  EXPECT_EQ(rebuilds_.load(), 0);
  EXPECT_THAT(sink_.kinds(), ElementsAre(Kind::MipsLocalDisConnected));
  EXPECT_EQ(logs_.count("stopped gw"), 0u);
}

}  // namespace
}  // namespace qarno::mijia::client::mqtt
