// Pair-setup, pair-verify and the pairings endpoint, driven step by step by
// a controller written from the controller's equations (pairing_client.hpp)
// over an in-memory store.

#include "integration/qarno-hap/src/proto/tcp/api/context.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/handlers/pair_setup.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/handlers/pair_verify.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/handlers/pairings.hpp"
#include "integration/qarno-hap/tests/bridge_support.hpp"
#include "integration/qarno-hap/tests/memory_storage.hpp"
#include "integration/qarno-hap/tests/pairing_client.hpp"
#include "integration/qarno-hap/tests/test_util.hpp"
#include "tests/support/log_capture.hpp"

#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

namespace qarno::hap::proto::tcp::api::handlers {
namespace {

using codec::tlv::Error;
using test::body;
using test::PairingClient;
namespace tlv = codec::tlv;

// Fixed controller identifiers in 36-character UUID text, so they parse as pairing ids.
constexpr const char* kAlice = "9f1c3a52-6b1e-4c0e-a5a2-3d1b2c4e5f60";
constexpr const char* kBob = "0b7e0c55-2f0a-4d7e-9a77-5c3e0d1e2f31";
constexpr const char* kCarol = "6d9e4a1b-8c2f-4b3a-9e5d-1f2a3b4c5d6e";

// Dereferences the parse result, so only valid UUID text may be passed.
Uuid uuid(const char* text) { return *types::pairing::parse_uuid(text); }

// Every pairing reply must be 200 with the pairing TLV8 content type. A mismatch records a failure
// but decoding still goes on, and the body is taken to decode.
tlv::TlvMap items_of(const codec::http::HttpResponse& reply) {
  EXPECT_EQ(reply.status(), codec::http::HttpStatusCode::Ok);
  EXPECT_EQ(*reply.find_header("Content-Type"), "application/pairing+tlv8");
  return *tlv::decode(reply.body());
}

// (state, error) of a reply; error 0 when it carries none.
std::pair<int, int> outcome(const tlv::TlvMap& items) {
  // Reads only the first byte of each item. A missing or empty state gives -1, and a missing or
  // empty error gives 0. So a reply with state 4 and no error item yields {4, 0}.
  const Bytes* state = items.get(tlv::kState);
  const Bytes* error = items.get(tlv::kError);
  return {state && !state->empty() ? (*state)[0] : -1, error && !error->empty() ? (*error)[0] : 0};
}

// A closer that notes connection `id` in `closed`; the pairings endpoint
// closes a removed controller's sessions at once.
LiveConnections::Closer noting_immediate_close(std::vector<std::uint64_t>& closed, std::uint64_t id) {
  // Captures `closed` by reference, so the vector must outlive the registry entry holding this
  // closer.
  return [&closed, id](LiveConnections::CloseWhen when) {
    EXPECT_EQ(when, LiveConnections::CloseWhen::Now);
    closed.push_back(id);
  };
}

// One bridge's pairing endpoints over an in-memory store.
// The core objects every bridge context of these tests shares.
test::CoreServices& core() {
  // A function-local static, built on the first call and shared by every TestBridge, including the
  // fresh ones made per case.
  static test::CoreServices services(1);
  return services;
}

// Owns one bridge's configuration, store, server state and handlers. Members initialise in
// declaration order. config_, storage_, server_ and bridge_config_ therefore exist before
// make_context builds context_, and context_ exists before the handlers that take it.
struct TestBridge {
  accessory::BridgeContext make_context() {
    // Starts from the shared core context for bridge 1, then puts in this bridge's own
    // configuration view and in-memory store.
    auto ctx = core().context(1, *config_);
    ctx.bridge_config = bridge_config_;
    ctx.storage = storage_;
    return ctx;
  }

  // The pairing events published so far.
  const std::vector<Pairing>& created() {
    // Drains the subscribed bus first, so the vector includes everything published since the last
    // call.
    drain();
    return created_;
  }
  const std::vector<std::pair<Uuid, std::uint64_t>>& removed() {
    drain();
    return removed_;
  }
  void drain() {
    // Loops until try_recv finds nothing queued. Creation and removal events are sorted into their
    // vectors, and other event kinds are dropped.
    for (auto e = events_.try_recv(); e; e = events_.try_recv()) {
      if (auto* c = std::get_if<accessory::event::PairingCreated>(&*e)) created_.push_back(c->pairing);
      if (auto* r = std::get_if<accessory::event::PairingRemoved>(&*e)) removed_.emplace_back(r->id, r->pairings_remaining);
    }
  }

  std::shared_ptr<TcpConnectContext> connection() {
    // The counter is static, so ids start at 1000 and rise across every TestBridge in the process.
    // Each connection shares this bridge's context and server state but gets its own session slot
    // and subscription set, all with the same loopback peer address.
    static std::uint64_t next = 1000;
    return std::make_shared<TcpConnectContext>(next++, std::make_shared<SessionSlot>(),
                                               PeerAddress{boost::asio::ip::make_address("127.0.0.1"), 40000},
                                               context_, server_, std::make_shared<SubscriptionSet>());
  }

  // Setup's handler result goes through tlv_reply before decoding, while verify and manage decode
  // their handle0 results directly.
  tlv::TlvMap setup(TcpConnectContext& ctx, const Bytes& b) { return items_of(tlv_reply(setup_.handle0(ctx, b))); }
  tlv::TlvMap verify(TcpConnectContext& ctx, const Bytes& b) { return items_of(verify_.handle0(ctx, b)); }
  tlv::TlvMap manage(TcpConnectContext& ctx, const Bytes& b) { return items_of(pairings_.handle0(ctx, b)); }

  // A whole pair-setup; true when the controller accepted M6.
  bool pair(TcpConnectContext& ctx, PairingClient& client) {
    // Any step with an unexpected state or a nonzero error returns false. The client must also
    // accept the server proof in M4.
    auto m2 = setup(ctx, PairingClient::setup_m1());
    if (outcome(m2) != std::pair{2, 0}) return false;
    auto m4 = setup(ctx, client.setup_m3(m2, pin()));
    if (outcome(m4) != std::pair{4, 0} || !client.server_proof_ok(m4)) return false;
    auto m6 = setup(ctx, client.setup_m5());
    if (outcome(m6) != std::pair{6, 0}) return false;
    auto accessory = client.read_m6(m6);
    // Accepts M6 only when the accessory identifier and key equal the bridge's configured device
    // id and Ed25519 public key.
    return accessory && accessory->first == config_->device_id_text() &&
           accessory->second == Bytes(config_->device_ed25519_keypair->public_key().begin(),
                                      config_->device_ed25519_keypair->public_key().end());
  }

  // A whole pair-verify; the M4 outcome.
  std::pair<int, int> verify_as(TcpConnectContext& ctx, PairingClient& client) {
    auto m2 = verify(ctx, client.verify_m1());
    const auto& pk = config_->device_ed25519_keypair->public_key();
    // Passes the bridge's key, so the client checks the accessory signature.
    auto m3 = client.verify_m3(m2, ByteView(pk));
    // A client-side refusal returns {-2, -2}, which outcome() cannot produce, since its state is
    // -1 or a byte value.
    if (!m3) return {-2, -2};
    return outcome(verify(ctx, *m3));
  }

  // Writes the pairing straight into the store, skipping pair-setup. If upset_pairing fails, the
  // ASSERT ends the test.
  void store(const char* id, Permissions permissions, const PairingClient& client) {
    Pairing p;
    p.id = uuid(id);
    p.permissions = permissions;
    std::copy(client.public_key().begin(), client.public_key().end(), p.public_key.begin());
    ASSERT_TRUE(storage_->upset_pairing(p));
  }

  // A connection verified as `client`, stored with `permissions`.
  std::shared_ptr<TcpConnectContext> verified(PairingClient& client, Permissions permissions) {
    // The stored id comes from the client's identifier, so that identifier must parse as a UUID.
    store(client.identifier().c_str(), permissions, client);
    auto ctx = connection();
    // An EXPECT, not an ASSERT: on failure the test continues with an unverified connection.
    EXPECT_EQ(verify_as(*ctx, client), (std::pair{4, 0}));
    return ctx;
  }

  std::string pin() const { return config_->pin.to_string(); }

  // The permission byte is 0 for a user and 1 for an admin, as the add and list tests show.
  static Bytes add_body(const std::string& id, ByteView key, std::uint8_t permissions) {
    return body({{tlv::kState, {1}},
                 {tlv::kMethod, {3}},
                 {tlv::kIdentifier, Bytes(id.begin(), id.end())},
                 {tlv::kPublicKey, Bytes(key.begin(), key.end())},
                 {tlv::kPermissions, {permissions}}});
  }
  // Remove carries only the identifier, and list carries no fields beyond state and method.
  static Bytes remove_body(const std::string& id) {
    return body({{tlv::kState, {1}}, {tlv::kMethod, {4}}, {tlv::kIdentifier, Bytes(id.begin(), id.end())}});
  }
  static Bytes list_body() { return body({{tlv::kState, {1}}, {tlv::kMethod, {5}}}); }

  std::shared_ptr<storage::config::Config> config_ =
      std::make_shared<storage::config::Config>(storage::config::Config::make_default());
  std::shared_ptr<test::MemoryStorage> storage_ = std::make_shared<test::MemoryStorage>();
  std::shared_ptr<ServerState> server_ = std::make_shared<ServerState>();
  // Tests change what the endpoints see of the configuration through this.
  std::shared_ptr<accessory::BridgeConfig> bridge_config_ =
      std::make_shared<accessory::BridgeConfig>(accessory::BridgeConfig::from_config(*config_));
  // Built from the members declared above it, which are already initialised at this point.
  accessory::BridgeContext context_ = make_context();
  // Subscribes before the handlers exist, so every event they publish is queued here.
  accessory::event::EventReceiver events_ = context_.event_bus.subscribe();
  std::vector<Pairing> created_;
  std::vector<std::pair<Uuid, std::uint64_t>> removed_;
  // The handlers come last so each receives the finished context_.
  PairSetupHandler setup_{context_};
  PairVerifyHandler verify_{context_};
  PairingsHandler pairings_{context_};
};

// Combines the gtest fixture with TestBridge, so test bodies call the bridge helpers directly.
// logs_ captures debug level and above so tests can count log lines.
class Pairing_ : public ::testing::Test, public TestBridge {
 protected:
  qarno::testing::LogCapture logs_{spdlog::level::debug};
};

// Pair-setup.

TEST_F(Pairing_, PairSetupStoresTheControllerAsAdminAndAnnouncesIt) {
  auto ctx = connection();
  PairingClient alice(kAlice);
  ASSERT_TRUE(pair(*ctx, alice));
  const auto stored = storage_->snapshot();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, uuid(kAlice));
  EXPECT_EQ(stored[0].permissions, Permissions::Admin);
  EXPECT_TRUE(std::equal(alice.public_key().begin(), alice.public_key().end(), stored[0].public_key.begin()));
  ASSERT_EQ(created().size(), 1u);
  EXPECT_EQ(created()[0], stored[0]);
  EXPECT_EQ(ctx->pair_setup_failures().load(), 0);
  // Exactly one log line begins with the debug form of alice's pairing.
  EXPECT_EQ(logs_.count_prefix("pairing: Pairing { id: " + std::string(kAlice)), 1u);
  // The setup code and the SRP secrets never reach a log line.
  EXPECT_EQ(logs_.all().find(config_->pin.digit_string()), std::string::npos);
  EXPECT_EQ(logs_.all().find(pin()), std::string::npos);
}

TEST_F(Pairing_, M2ListsStatePublicKeySaltInThatOrder) {
  auto ctx = connection();
  // Reads the raw body, since the byte layout, not just the decoded map, is under test.
  auto reply = tlv_reply(setup_.handle0(*ctx, PairingClient::setup_m1()));
  const Bytes& b = reply.body();
  ASSERT_GE(b.size(), 3u);
  // Byte 0 is the state type, byte 1 its length and byte 2 the value 2. B's first fragment header
  // starts at byte 3.
  EXPECT_EQ(b[0], tlv::kState);
  EXPECT_EQ(b[2], 2);
  EXPECT_EQ(b[3], tlv::kPublicKey);
  // B (at most 384 bytes) travels in two fragments; the salt follows them.
  EXPECT_EQ(b[3 + 2 + 255], tlv::kPublicKey);
  // 3 plus 2 header bytes plus 255 value bytes reach the second B fragment, whose length byte
  // gives its size. For a 384-byte B that size is 129, so the salt starts at 260 + 2 + 129 = 391.
  const std::size_t salt_at = 3 + 2 + 255 + 2 + b[3 + 2 + 255 + 1];
  EXPECT_EQ(b[salt_at], tlv::kSalt);
  EXPECT_EQ(b[salt_at + 1], 16);
  // The 16-byte salt ends the body.
  EXPECT_EQ(b.size(), salt_at + 2 + 16);
}

TEST_F(Pairing_, PairSetupFailuresAnswerStateAndError) {
  struct Case {
    const char* name;
    std::function<Bytes(TestBridge&, TcpConnectContext&, PairingClient&)> request;
    std::pair<int, int> want;
  };
  // after_m1 sends M1 and returns M2. after_m3 also sends a correct M3, requires {4, 0}, and
  // leaves the exchange ready for M5.
  auto after_m1 = [](TestBridge& f, TcpConnectContext& ctx) { return f.setup(ctx, PairingClient::setup_m1()); };
  auto after_m3 = [&](TestBridge& f, TcpConnectContext& ctx, PairingClient& c) {
    auto m2 = after_m1(f, ctx);
    EXPECT_EQ(outcome(f.setup(ctx, c.setup_m3(m2, f.pin()))), (std::pair{4, 0}));
  };
  // Each case builds its request on a fresh bridge. Requests whose state is missing or unusable
  // are answered at state 0; the others are answered at the state after the request's, with error
  // 1 for missing or out-of-order parts and 2 for failed checks.
  const Case cases[] = {
      {"no state", [](auto&, auto&, auto&) { return body({{tlv::kMethod, {0}}}); }, {0, 1}},
      {"empty state", [](auto&, auto&, auto&) { return body({{tlv::kState, {}}}); }, {0, 1}},
      {"state 2", [](auto&, auto&, auto&) { return body({{tlv::kState, {2}}}); }, {0, 1}},
      {"truncated body", [](auto&, auto&, auto&) { return Bytes{0x06, 0x05, 0x01}; }, {0, 1}},
      {"M3 without M1",
       [](auto&, auto&, auto&) { return body({{tlv::kState, {3}}, {tlv::kPublicKey, {1}}, {tlv::kProof, Bytes(64)}}); },
       {4, 1}},
      {"M3 without proof",
       [&](TestBridge& f, TcpConnectContext& ctx, auto&) {
         // Even with an exchange open, an M3 that lacks a proof answers error 1, the same as one
         // with no exchange.
         after_m1(f, ctx);
         return body({{tlv::kState, {3}}, {tlv::kPublicKey, {1}}});
       },
       {4, 1}},
      {"M3 with a wrong code",
       [&](TestBridge& f, TcpConnectContext& ctx, PairingClient& c) {
         auto m2 = after_m1(f, ctx);
         // Picks a code that differs from the bridge's own, whichever of the two values the bridge
         // uses.
         return c.setup_m3(m2, f.pin() == "111-22-333" ? "111-22-334" : "111-22-333");
       },
       {4, 2}},
      {"M3 with A = 0",
       [&](TestBridge& f, TcpConnectContext& ctx, auto&) {
         after_m1(f, ctx);
         // An all-zero A padded to the group's 384-byte length is refused with error 2, like a
         // wrong code.
         return body({{tlv::kState, {3}}, {tlv::kPublicKey, Bytes(384, 0)}, {tlv::kProof, Bytes(64)}});
       },
       {4, 2}},
      {"M3 with A = N",
       [&](TestBridge& f, TcpConnectContext& ctx, auto&) {
         after_m1(f, ctx);
         // Sends the group modulus itself as A; reduced modulo N it is zero.
         auto n = crypto::SrpGroup::rfc5054_3072().n_bytes();
         return body({{tlv::kState, {3}}, {tlv::kPublicKey, Bytes(n.begin(), n.end())}, {tlv::kProof, Bytes(64)}});
       },
       {4, 2}},
      {"M3 with a short proof",
       [&](TestBridge& f, TcpConnectContext& ctx, auto&) {
         after_m1(f, ctx);
         // A 63-byte proof is refused with error 2, while every other hand-made proof here is 64
         // bytes.
         return body({{tlv::kState, {3}}, {tlv::kPublicKey, {2}}, {tlv::kProof, Bytes(63)}});
       },
       {4, 2}},
      {"M5 without data", [](auto&, auto&, auto&) { return body({{tlv::kState, {5}}}); }, {6, 1}},
      {"M5 without M3",
       [&](TestBridge& f, TcpConnectContext& ctx, auto&) {
         after_m1(f, ctx);
         // 40 bytes of data with no completed M3, so no key exists yet, giving error 1.
         return body({{tlv::kState, {5}}, {tlv::kEncryptedData, Bytes(40)}});
       },
       {6, 1}},
      {"M5 shorter than a tag",
       [&](TestBridge& f, TcpConnectContext& ctx, PairingClient& c) {
         after_m3(f, ctx, c);
         // 15 bytes cannot hold the AEAD tag, so this fails as authentication with error 2, not as
         // a missing field.
         return body({{tlv::kState, {5}}, {tlv::kEncryptedData, Bytes(15)}});
       },
       {6, 2}},
      {"M5 tampered",
       [&](TestBridge& f, TcpConnectContext& ctx, PairingClient& c) {
         after_m3(f, ctx, c);
         auto m5 = c.setup_m5();
         // The encrypted data is M5's last item, so its last byte changes and the tag check fails.
         m5.back() ^= 1;
         return m5;
       },
       {6, 2}},
      {"M5 identifier not a UUID",
       [&](TestBridge& f, TcpConnectContext& ctx, PairingClient&) {
         // A client of its own with a different identifier. The SRP proof still passes, so the
         // failure comes from the inner identifier check, with error 1.
         PairingClient odd("not-a-uuid");
         after_m3(f, ctx, odd);
         return odd.setup_m5();
       },
       {6, 1}},
      {"M5 identifier not UTF-8",
       [&](TestBridge& f, TcpConnectContext& ctx, PairingClient&) {
         // Two bytes that are not valid UTF-8.
         PairingClient odd(std::string("\xff\xfe", 2));
         after_m3(f, ctx, odd);
         return odd.setup_m5();
       },
       {6, 1}},
      {"M5 without signature",
       [&](TestBridge& f, TcpConnectContext& ctx, PairingClient& c) {
         after_m3(f, ctx, c);
         Bytes id(c.identifier().begin(), c.identifier().end());
         Bytes inner = body({{tlv::kIdentifier, id}, {tlv::kPublicKey, Bytes(c.public_key().begin(), c.public_key().end())}});
         // Sealed under the right key, so the missing signature field is the only fault.
         return body({{tlv::kState, {5}}, {tlv::kEncryptedData, c.seal_setup(inner, "PS-Msg05")}});
       },
       {6, 1}},
      {"M5 signature by another key",
       [&](TestBridge& f, TcpConnectContext& ctx, PairingClient& c) {
         after_m3(f, ctx, c);
         Bytes id(c.identifier().begin(), c.identifier().end());
         Bytes inner = body({{tlv::kIdentifier, id},
                             {tlv::kPublicKey, Bytes(c.public_key().begin(), c.public_key().end())},
                             {tlv::kSignature, Bytes(64, 7)}});
         return body({{tlv::kState, {5}}, {tlv::kEncryptedData, c.seal_setup(inner, "PS-Msg05")}});
       },
       {6, 2}},
      {"M5 key of 31 bytes",
       [&](TestBridge& f, TcpConnectContext& ctx, PairingClient& c) {
         after_m3(f, ctx, c);
         Bytes id(c.identifier().begin(), c.identifier().end());
         // 31 bytes is too short for an Ed25519 public key. This gives error 2, unlike the
         // non-UUID identifier's error 1.
         Bytes inner = body({{tlv::kIdentifier, id}, {tlv::kPublicKey, Bytes(31, 1)}, {tlv::kSignature, Bytes(64)}});
         return body({{tlv::kState, {5}}, {tlv::kEncryptedData, c.seal_setup(inner, "PS-Msg05")}});
       },
       {6, 2}},
  };
  for (const auto& c : cases) {
    TestBridge fixture;  // a fresh bridge and connection per case
    auto ctx = fixture.connection();
    PairingClient client(kAlice);
    Bytes request = c.request(fixture, *ctx, client);
    EXPECT_EQ(outcome(fixture.setup(*ctx, request)), c.want) << c.name;
    // Whatever the failure, nothing is stored and no creation is announced.
    EXPECT_TRUE(fixture.storage_->snapshot().empty()) << c.name;
    EXPECT_TRUE(fixture.created().empty()) << c.name;
  }
}

TEST_F(Pairing_, ASecondM1ReplacesTheSession) {
  auto ctx = connection();
  PairingClient alice(kAlice);
  auto first = setup(*ctx, PairingClient::setup_m1());
  setup(*ctx, PairingClient::setup_m1());
  // The second M1 replaced the SRP exchange, so an M3 built from the first M2's salt and B fails
  // the proof with error 2.
  EXPECT_EQ(outcome(setup(*ctx, alice.setup_m3(first, pin()))), (std::pair{4, 2}));
}

TEST_F(Pairing_, AWrongCodeEndsTheExchangeSoEveryGuessCostsAnM1) {
  auto ctx = connection();
  PairingClient alice(kAlice);
  auto m2 = setup(*ctx, PairingClient::setup_m1());
  EXPECT_EQ(outcome(setup(*ctx, alice.setup_m3(m2, "000-11-222"))), (std::pair{4, 2}));
  // Guessing again on the same M2 finds no exchange.
  EXPECT_EQ(outcome(setup(*ctx, alice.setup_m3(m2, pin()))), (std::pair{4, 1}));
  // Only the real wrong proof counts; the later M3 that found no exchange does not.
  EXPECT_EQ(server_->pair_setup.failed_proofs(), 1u);
}

TEST_F(Pairing_, APairedBridgeAnswersUnavailable) {
  PairingClient alice(kAlice), bob(kBob);
  auto first = connection();
  ASSERT_TRUE(pair(*first, alice));
  auto second = connection();
  // A bridge that already holds a pairing refuses a new M1 at state 2 with error 6.
  EXPECT_EQ(outcome(setup(*second, PairingClient::setup_m1())), (std::pair{2, 6}));
  EXPECT_EQ(storage_->snapshot().size(), 1u);
}

TEST_F(Pairing_, OnePairSetupAtATimePerBridge) {
  PairingClient alice(kAlice);
  auto a = connection();
  auto b = connection();
  auto m2 = setup(*a, PairingClient::setup_m1());
  // While a's exchange is open, b's M1 gets error 7.
  EXPECT_EQ(outcome(setup(*b, PairingClient::setup_m1())), (std::pair{2, 7}));
  // The same connection may start over.
  m2 = setup(*a, PairingClient::setup_m1());
  EXPECT_EQ(outcome(m2), (std::pair{2, 0}));
  // A closed connection frees the bridge.
  a.reset();
  EXPECT_EQ(outcome(setup(*b, PairingClient::setup_m1())), (std::pair{2, 0}));
}

TEST_F(Pairing_, MoreThan100WrongCodesOnABridgeAnswerMaxTriesUntilItsPairingsAreReset) {
  PairingClient mallory(kBob);
  for (int i = 0; i < 101; ++i) {
    auto ctx = connection();  // a fresh connection each time: the bridge counts
    auto m2 = setup(*ctx, PairingClient::setup_m1());
    ASSERT_EQ(outcome(m2), (std::pair{2, 0})) << i;
    // Every round must end in a failed proof with error 2. The 101 rounds go one past 100.
    ASSERT_EQ(outcome(setup(*ctx, body({{tlv::kState, {3}}, {tlv::kPublicKey, {2}}, {tlv::kProof, Bytes(64, 1)}}))),
              (std::pair{4, 2}));
  }
  auto ctx = connection();
  // After 101 failed proofs, even a fresh connection's M1 gets error 5.
  EXPECT_EQ(outcome(setup(*ctx, PairingClient::setup_m1())), (std::pair{2, 5}));
  // An admin removing the last pairing resets the bridge: it may be paired again.
  PairingClient alice(kAlice);
  // verified stores alice directly, so the bridge holds a pairing without running pair-setup.
  auto admin = verified(alice, Permissions::Admin);
  EXPECT_EQ(outcome(manage(*admin, remove_body(kAlice))), (std::pair{2, 0}));
  EXPECT_EQ(outcome(setup(*connection(), PairingClient::setup_m1())), (std::pair{2, 0}));
}

TEST_F(Pairing_, AConnectionFailingMoreThan100StepsInARowGetsMaxTries) {
  auto ctx = connection();
  // An M3 with no exchange behind it. Each one fails with error 1 and adds to this connection's
  // run of failures.
  const Bytes m3 = body({{tlv::kState, {3}}, {tlv::kPublicKey, {1}}, {tlv::kProof, Bytes(64)}});
  for (int i = 0; i < 100; ++i) ASSERT_EQ(outcome(setup(*ctx, m3)), (std::pair{4, 1}));
  EXPECT_EQ(outcome(setup(*ctx, PairingClient::setup_m1())), (std::pair{2, 0}));  // 100 in a row: still served
  for (int i = 0; i < 101; ++i) ASSERT_EQ(outcome(setup(*ctx, m3)).first, 4);  // the first meets the session
  // Now 101 failures in a row on one connection, and M1 itself gets error 5.
  EXPECT_EQ(outcome(setup(*ctx, PairingClient::setup_m1())), (std::pair{2, 5}));
}

TEST_F(Pairing_, AStoreFailureAtM5AnswersUnknownAndStoresNothing) {
  auto ctx = connection();
  PairingClient alice(kAlice);
  auto m2 = setup(*ctx, PairingClient::setup_m1());
  ASSERT_EQ(outcome(setup(*ctx, alice.setup_m3(m2, pin()))), (std::pair{4, 0}));
  // With the proof already passed, a store failure at M5 answers error 1.
  storage_->failing = true;
  EXPECT_EQ(outcome(setup(*ctx, alice.setup_m5())), (std::pair{6, 1}));
  storage_->failing = false;
  EXPECT_TRUE(storage_->snapshot().empty());
  EXPECT_TRUE(created().empty());
}

// Pair-verify.

TEST_F(Pairing_, PairVerifyOpensTheSession) {
  auto ctx = connection();
  PairingClient alice(kAlice);
  ASSERT_TRUE(pair(*ctx, alice));
  // Verifies on a second connection, as a controller would after pairing.
  auto v = connection();
  auto m2 = verify(*v, alice.verify_m1());
  const auto& pk = config_->device_ed25519_keypair->public_key();
  auto m3 = alice.verify_m3(m2, ByteView(pk));
  ASSERT_TRUE(m3.has_value());
  // The connection is still unverified after M2.
  EXPECT_FALSE(v->verified());
  auto m4 = verify_.handle0(*v, *m3);
  // The successful M4 reply is marked to open the session; the failure cases require that it is
  // not.
  EXPECT_TRUE(m4.opens_session());
  EXPECT_EQ(outcome(items_of(m4)), (std::pair{4, 0}));
  ASSERT_TRUE(v->verified());
  EXPECT_EQ(*v->controller_id().get(), uuid(kAlice));
  const auto* session = v->session_slot()->get();
  // Both sides derived the same shared secret.
  EXPECT_TRUE(std::equal(session->shared_secret.begin(), session->shared_secret.end(), alice.shared_secret().begin()));
}

TEST_F(Pairing_, PairVerifyFailures) {
  PairingClient alice(kAlice);
  // Alice is stored, so the failures come from the messages themselves, except in the
  // unknown-controller case.
  store(kAlice, Permissions::Admin, alice);
  struct Case {
    const char* name;
    std::function<Bytes(TestBridge&, TcpConnectContext&)> request;
    std::pair<int, int> want;
  };
  // Each call sends a new M1 from alice, which replaces her ephemeral key.
  auto m2_of = [&](TestBridge& f, TcpConnectContext& ctx) { return f.verify(ctx, alice.verify_m1()); };
  // Builds an M3 from whichever of identifier and signature are given, sealed under the key of
  // alice's latest M2. That key only exists after verify_m3 ran on that M2, which is why the cases
  // call it and drop the result.
  auto signed_inner = [&](const tlv::TlvMap&, std::optional<Bytes> id, std::optional<Bytes> sig) {
    std::vector<std::pair<std::uint8_t, Bytes>> items;
    if (id) items.emplace_back(tlv::kIdentifier, *id);
    if (sig) items.emplace_back(tlv::kSignature, *sig);
    return alice.verify_m3_with(body(items));
  };
  const Bytes alice_id(alice.identifier().begin(), alice.identifier().end());
  const Case cases[] = {
      {"no state", [](auto&, auto&) { return body({{tlv::kPublicKey, Bytes(32)}}); }, {0, 1}},
      {"state 5", [](auto&, auto&) { return body({{tlv::kState, {5}}}); }, {0, 1}},
      {"M1 without key", [](auto&, auto&) { return body({{tlv::kState, {1}}}); }, {2, 1}},
      {"M1 key of 31 bytes", [](auto&, auto&) { return body({{tlv::kState, {1}}, {tlv::kPublicKey, Bytes(31, 9)}}); },
       {2, 1}},
      {"M1 low-order key", [](auto&, auto&) { return body({{tlv::kState, {1}}, {tlv::kPublicKey, Bytes(32, 0)}}); },
       {2, 2}},
      {"M3 without data", [](auto&, auto&) { return body({{tlv::kState, {3}}}); }, {4, 1}},
      {"M3 without M1", [](auto&, auto&) { return body({{tlv::kState, {3}}, {tlv::kEncryptedData, Bytes(40)}}); },
       {4, 1}},
      {"M3 shorter than a tag",
       [&](TestBridge& f, TcpConnectContext& ctx) {
         m2_of(f, ctx);
         return body({{tlv::kState, {3}}, {tlv::kEncryptedData, Bytes(3)}});
       },
       {4, 2}},
      {"M3 without identifier",
       [&](TestBridge& f, TcpConnectContext& ctx) {
         // Without the bridge's key, verify_m3 skips the accessory signature and only sets up the
         // verify key.
         auto m2 = m2_of(f, ctx);
         (void)alice.verify_m3(m2);
         return signed_inner(m2, std::nullopt, Bytes(64));
       },
       {4, 1}},
      {"M3 without signature",
       [&](TestBridge& f, TcpConnectContext& ctx) {
         auto m2 = m2_of(f, ctx);
         (void)alice.verify_m3(m2);
         return signed_inner(m2, alice_id, std::nullopt);
       },
       {4, 1}},
      {"M3 signature of 63 bytes",
       [&](TestBridge& f, TcpConnectContext& ctx) {
         auto m2 = m2_of(f, ctx);
         (void)alice.verify_m3(m2);
         return signed_inner(m2, alice_id, Bytes(63));
       },
       {4, 2}},
      {"M3 identifier not a UUID",
       [&](TestBridge& f, TcpConnectContext& ctx) {
         auto m2 = m2_of(f, ctx);
         (void)alice.verify_m3(m2);
         // The identifier "alice" is not a UUID, so this gives error 1.
         return signed_inner(m2, test::bytes_of("alice"), Bytes(64));
       },
       {4, 1}},
      {"M3 signature that does not verify",
       [&](TestBridge& f, TcpConnectContext& ctx) {
         auto m2 = m2_of(f, ctx);
         (void)alice.verify_m3(m2);
         return signed_inner(m2, alice_id, Bytes(64, 3));
       },
       {4, 2}},
      {"M3 tampered",
       [&](TestBridge& f, TcpConnectContext& ctx) {
         auto m3 = *alice.verify_m3(m2_of(f, ctx));
         // Flips the top bit of the last byte, inside the sealed data, so the tag check fails.
         m3.back() ^= 0x80;
         return m3;
       },
       {4, 2}},
      {"M3 of an unknown controller",
       [&](TestBridge& f, TcpConnectContext& ctx) {
         PairingClient stranger(kCarol);
         // kCarol is not stored, so even a correctly signed M3 fails with error 2.
         return *stranger.verify_m3(f.verify(ctx, stranger.verify_m1()));
       },
       {4, 2}},
      {"M3 computed from an earlier M2",
       [&](TestBridge& f, TcpConnectContext& ctx) {
         auto first = m2_of(f, ctx);
         auto m3 = *alice.verify_m3(first);
         // A second M1 from another client object on the same connection replaces the bridge's
         // ephemeral key, so the M3 sealed with the first M2's key no longer opens.
         f.verify(ctx, PairingClient(kAlice).verify_m1());
         return m3;
       },
       {4, 2}},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh connection on this same bridge, unlike the setup cases, which each
    // get a fresh bridge.
    auto ctx = connection();
    Bytes request = c.request(*this, *ctx);
    auto reply = verify_.handle0(*ctx, request);
    EXPECT_EQ(outcome(items_of(reply)), c.want) << c.name;
    EXPECT_FALSE(reply.opens_session()) << c.name;
    EXPECT_FALSE(ctx->verified()) << c.name;
  }
  // At least 8 cases log the M3 error line with the loopback peer address.
  EXPECT_GE(logs_.count_prefix("pair verify M3: received verify finish request err addr 127.0.0.1:40000,:"), 8u);
}

TEST_F(Pairing_, UsersVerifyLikeAdminsAndLongKeysAreCut) {
  PairingClient bob(kBob);
  store(kBob, Permissions::User, bob);
  auto ctx = connection();
  Bytes m1 = bob.verify_m1();
  // 40 bytes of key: only the first 32 count.
  auto items = *tlv::decode(m1);
  Bytes longer = *items.get(tlv::kPublicKey);
  // Pads bob's 32-byte key to 40 bytes with 0xEE. M4 then succeeding shows the bridge used only
  // the first 32 bytes and derived the same key as bob.
  longer.resize(40, 0xEE);
  auto m2 = verify(*ctx, body({{tlv::kState, {1}}, {tlv::kPublicKey, longer}}));
  const auto& pk = config_->device_ed25519_keypair->public_key();
  auto m3 = bob.verify_m3(m2, ByteView(pk));
  ASSERT_TRUE(m3);
  EXPECT_EQ(outcome(verify(*ctx, *m3)), (std::pair{4, 0}));
  EXPECT_TRUE(ctx->verified());
}

TEST_F(Pairing_, ASecondPairVerifyOnAVerifiedConnectionIsRefusedAndTheFirstSessionStays) {
  PairingClient alice(kAlice);
  auto ctx = verified(alice, Permissions::Admin);
  const auto before = ctx->session_slot()->get();
  // A second exchange on a verified connection fails at M4 with error 1.
  EXPECT_EQ(verify_as(*ctx, alice), (std::pair{4, 1}));
  // The session slot still holds the first session object.
  EXPECT_EQ(ctx->session_slot()->get(), before);
  EXPECT_EQ(logs_.count_prefix("M3: controller ID set err:"), 1u);
}

// Pairings.

TEST_F(Pairing_, PairingsNeedAVerifiedAdmin) {
  PairingClient alice(kAlice), bob(kBob);
  auto unverified = connection();
  auto user = verified(bob, Permissions::User);
  // Add, remove and list are each refused with error 2, both without verification and for a user.
  for (const Bytes& request : {add_body(kCarol, alice.public_key(), 0), remove_body(kAlice), list_body()}) {
    EXPECT_EQ(outcome(manage(*unverified, request)), (std::pair{2, 2}));
    EXPECT_EQ(outcome(manage(*user, request)), (std::pair{2, 2}));
  }
  // Each refusal logs its reason once per request: three for the unverified connection and three
  // for bob.
  EXPECT_EQ(logs_.count("check_admin: controller_id is None"), 3u);
  EXPECT_EQ(logs_.count("check_admin: controller " + std::string(kBob) + " is not admin: Authentication"), 3u);
  // Only bob, stored by verified, remains.
  EXPECT_EQ(storage_->snapshot().size(), 1u);
}

TEST_F(Pairing_, MalformedPairingsRequests) {
  PairingClient alice(kAlice);
  auto admin = verified(alice, Permissions::Admin);
  const Bytes key(alice.public_key().begin(), alice.public_key().end());
  // kCarol's 36 characters as bytes.
  const Bytes carol(kCarol, kCarol + 36);
  struct Case {
    const char* name;
    Bytes request;
    std::pair<int, int> want;
  };
  // A bad state or method fails before dispatch, at state 0. Bad fields of a known method answer
  // at state 2 with error 1.
  const Case cases[] = {
      {"state of two bytes", body({{tlv::kState, {1, 0}}, {tlv::kMethod, {5}}}), {0, 1}},
      {"state 2", body({{tlv::kState, {2}}, {tlv::kMethod, {5}}}), {0, 1}},
      {"no method", body({{tlv::kState, {1}}}), {0, 1}},
      {"empty method", body({{tlv::kState, {1}}, {tlv::kMethod, {}}}), {0, 1}},
      {"method 6", body({{tlv::kState, {1}}, {tlv::kMethod, {6}}}), {0, 1}},
      {"truncated", Bytes{0x06, 0x01}, {0, 1}},
      {"add without key", body({{tlv::kState, {1}}, {tlv::kMethod, {3}}, {tlv::kIdentifier, carol}, {tlv::kPermissions, {0}}}),
       {2, 1}},
      {"add with permissions 2", add_body(kCarol, key, 2), {2, 1}},
      {"add with empty permissions",
       body({{tlv::kState, {1}}, {tlv::kMethod, {3}}, {tlv::kIdentifier, carol}, {tlv::kPublicKey, key}, {tlv::kPermissions, {}}}),
       {2, 1}},
      {"add with a 31-byte key", add_body(kCarol, Bytes(31, 4), 0), {2, 1}},
      {"add of a non-UUID", add_body("carol", key, 0), {2, 1}},
      {"remove without identifier", body({{tlv::kState, {1}}, {tlv::kMethod, {4}}}), {2, 1}},
      {"remove of a non-UUID", remove_body("carol"), {2, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(manage(*admin, c.request)), c.want) << c.name;
  // Only alice remains stored.
  EXPECT_EQ(storage_->snapshot().size(), 1u);
}

TEST_F(Pairing_, AddCreatesUpdatesAndRespectsTheMaximum) {
  PairingClient alice(kAlice), bob(kBob), carol(kCarol);
  auto admin = verified(alice, Permissions::Admin);
  // Set after alice is stored. Alice and bob reach 2, so carol is refused with error 4.
  bridge_config_->max_peers = 2;
  EXPECT_EQ(outcome(manage(*admin, add_body(kBob, bob.public_key(), 0))), (std::pair{2, 0}));
  EXPECT_EQ(outcome(manage(*admin, add_body(kCarol, carol.public_key(), 0))), (std::pair{2, 4}));
  // A stored id with its own key: new permissions, no new pairing.
  EXPECT_EQ(outcome(manage(*admin, add_body(kBob, bob.public_key(), 1))), (std::pair{2, 0}));
  // A stored id with another key changes nothing.
  EXPECT_EQ(outcome(manage(*admin, add_body(kBob, carol.public_key(), 0))), (std::pair{2, 1}));
  // The refused update left bob's key and his admin permission from the earlier update.
  const auto stored = storage_->snapshot();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].id, uuid(kBob));
  EXPECT_EQ(stored[1].permissions, Permissions::Admin);
  EXPECT_EQ(created().size(), 2u);  // created, then updated
  EXPECT_EQ(logs_.count("creating pairing for " + std::string(kBob)), 1u);
  EXPECT_EQ(logs_.count("updating pairing for " + std::string(kBob)), 1u);
}

TEST_F(Pairing_, ListEncodesEveryPairingFollowedByASeparator) {
  PairingClient alice(kAlice), bob(kBob);
  auto admin = verified(alice, Permissions::Admin);
  store(kBob, Permissions::User, bob);
  auto reply = pairings_.handle0(*admin, list_body());
  // Starts with state 2, then per pairing the identifier, key, permissions and separator. Every
  // value is under 256 bytes, so each has a one-byte length.
  Bytes want = {0x06, 0x01, 0x02};
  auto add = [&](std::uint8_t type, ByteView value) {
    want.push_back(type);
    want.push_back(static_cast<std::uint8_t>(value.size()));
    want.insert(want.end(), value.begin(), value.end());
  };
  // Alice first, as stored first, with 1 for admin. Bob second with 0 for user.
  for (auto [id, client, perm] : {std::tuple{kAlice, &alice, 1}, std::tuple{kBob, &bob, 0}}) {
    add(tlv::kIdentifier, as_bytes(id));
    add(tlv::kPublicKey, client->public_key());
    add(tlv::kPermissions, Bytes{static_cast<std::uint8_t>(perm)});
    // The separator is written as its type, length 1 and a zero byte.
    add(tlv::kSeparator, Bytes{0});
  }
  EXPECT_EQ(reply.body(), want);
}

TEST_F(Pairing_, RemovingClosesTheRemovedControllersSessions) {
  PairingClient alice(kAlice), bob(kBob);
  auto admin = verified(alice, Permissions::Admin);
  auto bob_conn = verified(bob, Permissions::Admin);
  auto other = connection();
  std::vector<std::uint64_t> closed;
  // Registers all three connections, so the removal can find bob's connection by controller id;
  // each closer records its own id.
  for (const auto& c : {admin, bob_conn, other}) {
    const std::uint64_t id = c->connection_id();
    server_->connections.add(id, c, noting_immediate_close(closed, id), 10);
  }
  auto reply = pairings_.handle0(*admin, remove_body(kBob));
  EXPECT_EQ(outcome(items_of(reply)), (std::pair{2, 0}));
  EXPECT_FALSE(reply.closes_connection());
  // Only bob's connection closes, immediately, and the admin's own stays open.
  EXPECT_EQ(closed, std::vector<std::uint64_t>{bob_conn->connection_id()});
  ASSERT_EQ(removed().size(), 1u);
  // One pairing, alice's, remains.
  EXPECT_EQ(removed()[0], (std::pair{uuid(kBob), std::uint64_t{1}}));
  // An id that is not stored: no error, the count unchanged.
  EXPECT_EQ(outcome(manage(*admin, remove_body(kCarol))), (std::pair{2, 0}));
  // Removing an id that is not stored still publishes an event, with the remaining count still 1.
  EXPECT_EQ(removed().back(), (std::pair{uuid(kCarol), std::uint64_t{1}}));
  // Removing itself: its own connection closes after the reply.
  auto own = pairings_.handle0(*admin, remove_body(kAlice));
  EXPECT_EQ(outcome(items_of(own)), (std::pair{2, 0}));
  // Removing its own pairing marks the reply to close the admin's connection after it is sent.
  EXPECT_TRUE(own.closes_connection());
  EXPECT_TRUE(storage_->snapshot().empty());
}

TEST_F(Pairing_, RemovingTheLastAdminRemovesEveryPairing) {
  PairingClient alice(kAlice), bob(kBob), carol(kCarol);
  auto bob_conn = verified(bob, Permissions::Admin);
  // Bob is the only admin; alice and carol are users.
  store(kAlice, Permissions::User, alice);
  store(kCarol, Permissions::User, carol);
  auto alice_conn = connection();
  EXPECT_EQ(verify_as(*alice_conn, alice), (std::pair{4, 0}));
  std::vector<std::uint64_t> closed;
  const std::uint64_t alice_id = alice_conn->connection_id();
  // Only alice's connection is in the registry. Bob's own connection closes through the reply
  // instead.
  server_->connections.add(alice_id, alice_conn, noting_immediate_close(closed, alice_id), 10);

  auto reply = pairings_.handle0(*bob_conn, remove_body(kBob));
  EXPECT_EQ(outcome(items_of(reply)), (std::pair{2, 0}));
  // Bob removed himself, the last admin, so every pairing goes and his connection closes after the
  // reply.
  EXPECT_TRUE(reply.closes_connection());
  EXPECT_TRUE(storage_->snapshot().empty());
  EXPECT_EQ(closed, std::vector<std::uint64_t>{alice_id});
  ASSERT_EQ(removed().size(), 3u);
  // Three removal events, for bob, alice and carol, each reporting 0 left.
  for (const auto& [id, remaining] : removed()) EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(logs_.count("no admin left: removing every pairing"), 1u);
}

TEST_F(Pairing_, StoreFailuresOfPairingsAnswerUnknown) {
  PairingClient alice(kAlice), bob(kBob);
  auto admin = verified(alice, Permissions::Admin);
  bridge_config_->max_peers = 5;
  struct Case {
    const char* name;
    Bytes request;
    long budget;  // store calls that succeed first
    std::pair<int, int> want;
  };
  // The budget is the number of store calls that succeed before the store fails. Budget 0 breaks
  // the admin check itself, giving error 2. Budget 1 lets the check pass, so list and remove then
  // fail on their first call. Add needs 2 calls to fail while counting and 3 to fail while
  // storing. Remove fails while listing what is left at 2 and while counting at 3.
  const Case cases[] = {
      {"the admin check cannot read", list_body(), 0, {2, 2}},
      {"list", list_body(), 1, {2, 1}},
      {"add: counting", add_body(kBob, bob.public_key(), 0), 2, {2, 1}},
      {"add: storing", add_body(kBob, bob.public_key(), 3), 3, {2, 1}},
      {"remove: deleting", remove_body(kBob), 1, {2, 1}},
      {"remove: listing what is left", remove_body(kBob), 2, {2, 1}},
      {"remove: counting", remove_body(kBob), 3, {2, 1}},
  };
  for (const auto& c : cases) {
    storage_->budget = c.budget;
    EXPECT_EQ(outcome(manage(*admin, c.request)), c.want) << c.name;
    // Set back to -1 before the next case sets its own budget.
    storage_->budget = -1;
  }
  // No failing add left bob stored, so only alice remains.
  EXPECT_EQ(storage_->snapshot().size(), 1u);
}

}  // namespace
}  // namespace qarno::hap::proto::tcp::api::handlers
