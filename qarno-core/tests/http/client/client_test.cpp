/*
 * Exercises HttpClient against a local HttpTestServer that records each request and answers with a
 * canned response, optionally over TLS from a generated test PKI. Clients come from
 * HttpClient::create with ClientOptions for an extra CA file, a resolver, a time-out and a body
 * limit. Requests go through send, whose asynchronous result send_now waits for. Failures are
 * HttpError values whose kind the tests compare. InvalidUrl and InvalidHeader are raised before
 * anything is sent. The other kinds are Connect, Tls, Timeout, BodyTooLarge, and Build when
 * creation itself fails.
 */
#include "qarno-core/src/http/client/client.hpp"

#include "tests/support/async_runner.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/run_sync.hpp"
#include "tests/support/silent_listener.hpp"
#include "tests/support/stub_resolver.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tls_policy_cases.hpp"

#include <gtest/gtest.h>

namespace qarno::core::http::client {
namespace {

using qarno::testing::CannedResponse;
using qarno::testing::HttpTestServer;
using qarno::testing::RecordedRequest;
using namespace std::chrono_literals;

// Blocks until the client's asynchronous send completes and returns its result.
tl::expected<Response, HttpError> send_now(const std::shared_ptr<HttpClient>& client, Request req) {
  return qarno::testing::run_sync(client->send(std::move(req)));
}

ClientOptions with_ca(std::filesystem::path ca) {
  ClientOptions o;
  o.extra_ca_file = std::move(ca);
  return o;
}

std::shared_ptr<HttpClient> make_client(ClientOptions options = {}) {
  auto c = HttpClient::create(std::move(options));
  // Reports the creation error text if create fails.
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().to_string());
  return *c;
}

TEST(HttpClient, SendsMethodTargetHeadersInOrderAndBody) {
  HttpTestServer server([](const RecordedRequest&) { return CannedResponse{201, {{"X-Reply", "yes"}}, "made"}; });
  auto resp = send_now(make_client(), Request{"POST", server.base_url() + "/api/v1/x?a=1&b=%20",
                                               {{"Content-Type", "application/json"}, {"Authorization", "Bearertok"}},
                                               R"({"k":1})"});
  ASSERT_TRUE(resp.has_value()) << resp.error().to_string();
  EXPECT_EQ(resp->status, 201u);
  EXPECT_EQ(resp->body, "made");
  EXPECT_EQ(resp->header("x-reply"), "yes");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v1/x?a=1&b=%20");
  EXPECT_EQ(seen[0].body, R"({"k":1})");
  ASSERT_GE(seen[0].headers.size(), 3u);
  // The client puts Host first, built from the URL's host and port, ahead of the caller's headers,
  // which keep their given order.
  EXPECT_EQ(seen[0].headers[0], (std::pair<std::string, std::string>{"Host", "127.0.0.1:" + std::to_string(server.port())}));
  EXPECT_EQ(seen[0].headers[1].second, "application/json");
  EXPECT_EQ(seen[0].headers[2], (std::pair<std::string, std::string>{"Authorization", "Bearertok"}));
  // Content-Length is derived from the body: {"k":1} is 7 bytes.
  EXPECT_EQ(seen[0].header("content-length"), "7");
}

TEST(HttpClient, ExplicitHostHeaderReplacesTheDefault) {
  HttpTestServer server([](const RecordedRequest&) { return CannedResponse{}; });
  auto resp = send_now(make_client(), Request{"GET", server.base_url() + "/", {{"Host", "api.example.com"}}, ""});
  ASSERT_TRUE(resp.has_value());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("host"), "api.example.com");
  // Exactly one Host header in any letter case, so the caller's value replaced the default rather
  // than being added alongside it.
  EXPECT_EQ(std::count_if(seen[0].headers.begin(), seen[0].headers.end(),
                          [](const auto& h) { return h.first == "Host" || h.first == "host"; }),
            1);
  EXPECT_FALSE(seen[0].header("content-length").has_value()) << "a GET without a body carries no length";
}

class HttpsClient : public ::testing::Test {
 protected:
  qarno::testing::TempDir dir_;
};

TEST_F(HttpsClient, TrustsTheExtraCaAndChecksTheHostName) {
  auto pki = qarno::testing::make_test_pki(dir_.path() / "good");
  HttpTestServer server([](const RecordedRequest&) { return CannedResponse{200, {}, "secure"}; }, pki);

  auto trusted = send_now(make_client(with_ca(pki.ca_cert)), Request{"GET", server.base_url() + "/x", {}, ""});
  ASSERT_TRUE(trusted.has_value()) << trusted.error().to_string();
  EXPECT_EQ(trusted->body, "secure");

  // Without the extra CA the server's certificate does not verify, which gives a Tls error.
  auto untrusted = send_now(make_client(), Request{"GET", server.base_url() + "/x", {}, ""});
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().kind(), HttpError::Kind::Tls);

  auto other = qarno::testing::make_test_pki(dir_.path() / "other", "DNS:other.example");
  HttpTestServer wrong_name([](const RecordedRequest&) { return CannedResponse{}; }, other);
  auto mismatch = send_now(make_client(with_ca(other.ca_cert)),
                           Request{"GET", "https://127.0.0.1:" + std::to_string(wrong_name.port()) + "/", {}, ""});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind(), HttpError::Kind::Tls);
}

TEST_F(HttpsClient, FollowsTheSharedTlsPolicy) {
  for (const auto& c : qarno::testing::make_tls_policy_cases(dir_.path() / "policy", "hub.qarno.test")) {
    HttpTestServer server([](const RecordedRequest&) { return CannedResponse{200, {}, "secure"}; }, c.pki);
    ClientOptions options = with_ca(c.pki.ca_cert);
    // The resolver sends each case's host name to loopback. The certificate is checked against
    // c.host while the connection still reaches the local server.
    options.resolve = qarno::testing::loopback_resolver();
    auto resp = send_now(make_client(options),
                         Request{"GET", "https://" + c.host + ":" + std::to_string(server.port()) + "/", {}, ""});
    EXPECT_EQ(resp.has_value(), c.accepted) << c.name << ": " << (resp ? "accepted" : resp.error().to_string());
    // A rejected case must fail as Tls and not through some other failure.
    if (!c.accepted && !resp.has_value()) {
      EXPECT_EQ(resp.error().kind(), HttpError::Kind::Tls) << c.name;
    }
  }
  // A trust store that cannot be loaded fails the client's set-up, not
  // its first request.
  const auto missing = dir_.path() / "missing.pem";
  // A CA file that cannot be loaded is reported by create itself as a Build error with this exact
  // text.
  auto client = HttpClient::create(with_ca(missing));
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().kind(), HttpError::Kind::Build);
  EXPECT_EQ(client.error().to_string(), "cannot load CA file " + missing.string() + ": no such file");
}

// The request's time-out bounds the dial as well: a name that never
// resolves, a connect that is never answered, a TLS handshake that never
// completes.
TEST(HttpClient, TheTimeOutCoversResolveConnectAndHandshake) {
  qarno::testing::AsyncRunner runner(2);
  qarno::testing::SilentListener silent;
  qarno::testing::SilentListener full(qarno::testing::SilentListener::Queue::Full);
  // One case per dial stage. The first is a resolver that does not answer for 30 s, the second a
  // listener whose queue is full so the connect hangs, and the third a silent listener on which
  // the TLS handshake never completes.
  const std::pair<std::string, qarno::common::net::Resolver> cases[] = {
      {"http://slow.qarno.test/", qarno::testing::unanswering_resolver(30s)},
      {"http://127.0.0.1:" + std::to_string(full.port()) + "/", {}},
      {"https://127.0.0.1:" + std::to_string(silent.port()) + "/", {}},
  };
  for (const auto& [url, resolve] : cases) {
    ClientOptions options;
    options.timeout = 200ms;
    options.resolve = resolve;
    auto client = make_client(options);
    const auto started = std::chrono::steady_clock::now();
    auto resp = runner.run(client->send(Request{"GET", url, {}, ""}));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(resp.has_value()) << url;
    EXPECT_EQ(resp.error().kind(), HttpError::Kind::Timeout) << url << ": " << resp.error().to_string();
    EXPECT_EQ(resp.error().to_string(), "timed out after 200 ms");
    // 10 s is far above 200 ms but below the 30 s resolver delay, so a pass shows the time-out cut
    // each wait short.
    EXPECT_LT(took, 10s) << url << ": held up beyond the time-out";
  }
}

TEST(HttpClient, WholeRequestTimeOut) {
  // The server's answer is not ready within the 200 ms limit after the connection is made, so the
  // bound covers the whole exchange and not only the dial.
  HttpTestServer server([](const RecordedRequest&) { return CannedResponse{200, {}, "late", 3000}; });
  ClientOptions options;
  options.timeout = 200ms;
  auto resp = send_now(make_client(options), Request{"GET", server.base_url() + "/", {}, ""});
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().kind(), HttpError::Kind::Timeout);
  EXPECT_EQ(resp.error().to_string(), "timed out after 200 ms");
}

TEST(HttpClient, RefusesBadInputBeforeSending) {
  HttpTestServer server([](const RecordedRequest&) { return CannedResponse{}; });
  auto client = make_client();
  struct Case {
    Request req;
    HttpError::Kind kind;
  };
  std::vector<Case> cases = {
      {{"GET", server.base_url() + "/", {{"Authorization", "Bearer x\r\nX-Injected: 1"}}, ""}, HttpError::Kind::InvalidHeader},
      {{"GET", server.base_url() + "/", {{"Bad Name", "v"}}, ""}, HttpError::Kind::InvalidHeader},
      {{"GET", "ftp://127.0.0.1/", {}, ""}, HttpError::Kind::InvalidUrl},
      {{"GET", "not a url", {}, ""}, HttpError::Kind::InvalidUrl},
      {{"GET", "http:///nohost", {}, ""}, HttpError::Kind::InvalidUrl},
      {{"GET", "http://user:pw@127.0.0.1:" + std::to_string(server.port()) + "/", {}, ""}, HttpError::Kind::InvalidUrl},
      {{"GET", server.base_url() + "/\x01", {}, ""}, HttpError::Kind::InvalidUrl},
  };
  for (auto& c : cases) {
    auto resp = send_now(client, c.req);
    ASSERT_FALSE(resp.has_value()) << c.req.url;
    EXPECT_EQ(resp.error().kind(), c.kind) << c.req.url << ": " << resp.error().to_string();
  }
  // No request reached the server, so every refusal happened before sending.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, ConnectionRefusedAndOversizedBody) {
  // Nothing listens on a free port, so the dial is refused with a Connect error.
  int port = qarno::testing::free_loopback_port();
  auto refused = send_now(make_client(), Request{"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, ""});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), HttpError::Kind::Connect);

  HttpTestServer big([](const RecordedRequest&) { return CannedResponse{200, {}, std::string(4096, 'x')}; });
  ClientOptions small;
  small.max_body_bytes = 1024;
  // The 4096-byte body exceeds the 1024-byte limit, so the send fails with BodyTooLarge instead of
  // returning a body.
  auto resp = send_now(make_client(small), Request{"GET", big.base_url() + "/", {}, ""});
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().kind(), HttpError::Kind::BodyTooLarge);
}

}  // namespace
}  // namespace qarno::core::http::client
