// The running bridge: its event bus and event loop (mDNS re-registration on
// server start, pairing changes and refreshes; notification fan-out to the
// connections that subscribed), and the mDNS responder and registrar.

#include "integration/qarno-hap/src/proto/bridge.hpp"
#include "integration/qarno-hap/src/proto/mdns/impls/core_mdns.hpp"
#include "qarno-core/src/mdns/core_mdns.hpp"
#include "qarno-core/src/mdns/recording_daemon.hpp"
#include "integration/qarno-hap/tests/bridge_support.hpp"
#include "tests/support/waiting.hpp"
#include "tests/support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <future>
#include <set>
#include <thread>

namespace qarno::hap::accessory {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
namespace bridge = proto::bridge;
using proto::HapBridge;
using proto::mdns::BonjourStatusFlag;
using proto::mdns::HapMdnsResponder;
using codec::http::HttpResponse;
using TxtMap = std::map<std::string, std::string>;
using qarno::testing::eventually;

// One register_service call as FakeMdns saw it, copied into owned strings so it outlives the views
// it was given.
struct Registration {
  std::string type, name;
  std::uint16_t port;
  TxtMap txt;
};

// Records every registration in call order. The bridge's loop registers on an io thread while the
// test thread reads, so each access takes the mutex.
class FakeMdns final : public proto::mdns::Mdns {
 public:
  void register_service(std::string_view type, std::string_view name, std::uint16_t port, const TxtMap& txt) override {
    std::lock_guard lock(mutex_);
    registrations_.push_back({std::string(type), std::string(name), port, txt});
  }
  // Returns a copy, so the caller reads it without holding the lock.
  std::vector<Registration> registrations() const {
    std::lock_guard lock(mutex_);
    return registrations_;
  }
  // Copies the whole list on each call; this is cheap enough for polling inside eventually.
  std::size_t count() const { return registrations().size(); }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<Registration> registrations_;
};

// A controller connection that records the notifications queued on it. It
// can be closed (queueing fails), or made to hold the thread that queues
// its notifications from the `hold_from`-th one on until `release` (a loop
// busy elsewhere).
class FakeConnection final : public context::ConnectionHandle {
 public:
  // The subscription set is fixed at construction, so is_subscribed reads it without the mutex.
  explicit FakeConnection(std::set<std::pair<std::int64_t, std::int64_t>> subs) : subscriptions_(std::move(subs)) {}

  bool is_subscribed(std::int64_t aid, std::int64_t iid) const override {
    return subscriptions_.contains({aid, iid});
  }

  tl::expected<void, std::string> queue_event(std::shared_ptr<const HttpResponse> event,
                                              context::EventDelivery) override {
    std::unique_lock lock(mutex_);
    // A closed connection records nothing and returns an error, which the bridge is expected to
    // log.
    if (closed_) return tl::unexpected(std::string("channel closed"));
    // Every notification the bridge queues must be an EVENT/1.0 response.
    EXPECT_EQ(event->version(), "EVENT/1.0");
    queued_.emplace_back(event->body().begin(), event->body().end());
    // The body is recorded before any hold, so drain sees it. With hold_from(2), the first call
    // returns at once, and the second is recorded and then blocks the calling thread until
    // release. The wait releases the mutex, so drain and release stay callable.
    if (hold_from_ && queued_.size() >= *hold_from_) released_.wait(lock, [&] { return !hold_from_; });
    return {};
  }

  // The bodies of the notifications queued since the last call.
  std::vector<std::string> drain() {
    std::lock_guard lock(mutex_);
    return std::exchange(queued_, {});
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // This affects only calls that reach the check after it; a call already past the check is not
  // held.
  void hold_from(std::size_t n) {
    std::lock_guard lock(mutex_);
    hold_from_ = n;
  }
  void release() {
    std::lock_guard lock(mutex_);
    // The reset must come before the notify so that a woken waiter finds its predicate true.
    hold_from_.reset();
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::vector<std::string> queued_;
  std::optional<std::size_t> hold_from_;
  bool closed_ = false;
  std::set<std::pair<std::int64_t, std::int64_t>> subscriptions_;
};

// The expected EVENT body as exact text, with keys in the order iid, aid, value. `value` is pasted
// in raw, so callers pass JSON text such as "true" or "\"nobody\"".
std::string body(std::int64_t aid, std::int64_t iid, const std::string& value) {
  return "{\"characteristics\":[{\"iid\":" + std::to_string(iid) + ",\"aid\":" + std::to_string(aid) +
         ",\"value\":" + value + "}]}";
}

// Sets up a running bridge for id 7 on a CoreServices pool, with a fixed configuration and a
// FakeMdns that records what the bridge advertises.
class BridgeLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    // These fixed values are the ones the expected TXT records name: the name appears as md, the
    // setup hash as sh, the category as ci.
    auto config = storage::config::Config::make_default();
    config.name = "Qarno Test Bridge";
    config.port = 21064;
    config.setup_hash = "Oc3PjA==";
    config.category = 2;
    // The tests keep this pointer and later store into configuration_number through it; the
    // responder reads the new value on its next update.
    config_ = std::make_shared<const storage::config::Config>(config);
    mdns_ = std::make_shared<FakeMdns>();
    bridge_.emplace(core_.context(7, config), nullptr, HapMdnsResponder(config_, mdns_));
  }

  // Drops the bridge while core_'s io threads still run.
  void TearDown() override { bridge_.reset(); }

  // Starts the bridge's event loop on the core executor and returns a handle whose finished()
  // reports when the loop ended. Tests publish only after this, because a bus drops events
  // published before anyone subscribed.
  bridge::EventLoopHandle start() { return bridge_->handle_hap_event(core_.executor()); }
  const BridgeContext& ctx() const { return bridge_->context(); }
  void publish(Event e) const { ctx().event_bus.publish(std::move(e)); }

  // Adds a FakeConnection to the bridge's connection table under `address`; `subs` are the (aid,
  // iid) pairs it reports as subscribed.
  std::shared_ptr<FakeConnection> connect(const std::string& address,
                                          std::set<std::pair<std::int64_t, std::int64_t>> subs) {
    auto c = std::make_shared<FakeConnection>(std::move(subs));
    ctx().connections->insert(address, c);
    return c;
  }

  // Only the first byte of the id is set, so different n give different pairing ids.
  static event::PairingCreated pairing_created(std::uint8_t n) {
    types::pairing::Pairing p;
    p.id.data[0] = n;
    p.permissions = types::pairing::Permissions::Admin;
    return {p};
  }

  test::CoreServices core_;
  std::shared_ptr<const storage::config::Config> config_;
  std::shared_ptr<FakeMdns> mdns_;
  std::optional<HapBridge> bridge_;
};

// A server start leads to exactly one registration, carrying all nine TXT entries, with c# at "1"
// and sf at "1" before any pairing.
TEST_F(BridgeLoop, ServerStartRegistersTheFullAdvertisement) {
  qarno::testing::LogCapture logs;
  start();
  publish(event::TcpServerStarted{{asio::ip::make_address("0.0.0.0"), 21064}});
  ASSERT_TRUE(eventually([&] { return mdns_->count() == 1; }));
  const auto r = mdns_->registrations()[0];
  EXPECT_EQ(r.type, "_hap._tcp");
  EXPECT_EQ(r.name, "Qarno Test Bridge");
  EXPECT_EQ(r.port, 21064);
  EXPECT_EQ(r.txt, (TxtMap{{"c#", "1"}, {"ff", "0"}, {"id", config_->device_id_text()}, {"md", "Qarno Test Bridge"},
                           {"pv", "1.1"}, {"s#", "1"}, {"sf", "1"}, {"sh", "Oc3PjA=="}, {"ci", "2"}}));
  // The log line can trail the registration, so the test waits for it before checking the ordered
  // bridge lines.
  ASSERT_TRUE(eventually([&] { return logs.count("attempting to set mDNS records") == 1; }));
  EXPECT_THAT(logs.lines_of("qarno_hap::accessory::bridge"),
              ElementsAre("INFO TCP server started", "INFO Mdns refresh command received"));
}

TEST_F(BridgeLoop, PairingEventsKeepTheStatusFlagForLaterRefreshes) {
  qarno::testing::LogCapture logs;
  start();
  publish(event::TcpServerStarted{{asio::ip::make_address("0.0.0.0"), 21064}});
  publish(pairing_created(1));
  // Two registrations: one for the server start, one for the pairing, which switches sf to "0".
  ASSERT_TRUE(eventually([&] { return mdns_->count() == 2; }));
  EXPECT_EQ(mdns_->registrations()[1].txt.at("sf"), "0");

  // A raised configuration number, then a refresh: still paired.
  config_->configuration_number->store(5);
  // The refresh reads c# from the configuration ("5") but keeps the sf the pairing set.
  publish(event::MdnsRefreshCmd{});
  ASSERT_TRUE(eventually([&] { return mdns_->count() == 3; }));
  EXPECT_EQ(mdns_->registrations()[2].txt.at("sf"), "0");
  EXPECT_EQ(mdns_->registrations()[2].txt.at("c#"), "5");

  // One of two removed: still paired; the last removed: not paired, and so
  // is every refresh after it.
  publish(event::PairingRemoved{pairing_created(1).pairing.id, 1});
  publish(event::PairingRemoved{pairing_created(2).pairing.id, 0});
  publish(event::MdnsRefreshCmd{});
  ASSERT_TRUE(eventually([&] { return mdns_->count() == 6; }));
  const auto all = mdns_->registrations();
  EXPECT_EQ(all[3].txt.at("sf"), "0");
  EXPECT_EQ(all[4].txt.at("sf"), "1");
  EXPECT_EQ(all[5].txt.at("sf"), "1");
  EXPECT_EQ(config_->status_flag->load(), 1);
  // The TXT record always has nine entries, whatever the pairing state.
  for (const auto& r : all) EXPECT_EQ(r.txt.size(), 9u);

  // Waits for both removal lines before counting exact texts, since logging is asynchronous.
  ASSERT_TRUE(eventually([&] { return logs.count_prefix("Pairing removed: ") == 2; }));
  EXPECT_EQ(logs.count("Pairing created: " + pairing_created(1).pairing.debug_string()), 1u);
  EXPECT_EQ(logs.count("Pairing removed: " + types::pairing::uuid_text(pairing_created(2).pairing.id) +
                       ", pairings_remaining=0"),
            1u);
}

// CharValueChanged is {cid, aid, value} and matches the subscription (aid, cid). {10, 1, ...}
// reaches a and b, {10, 2, 42} reaches only b, and {12, 1, ...} reaches nobody, so c, subscribed
// to (1, 11), gets nothing.
TEST_F(BridgeLoop, CharacteristicChangesReachOnlySubscribedConnectionsInOrder) {
  qarno::testing::LogCapture logs;
  auto a = connect("127.0.0.1:50001", {{1, 10}});
  auto b = connect("127.0.0.1:50002", {{1, 10}, {2, 10}});
  auto c = connect("127.0.0.1:50003", {{1, 11}});  // another characteristic of the same accessory
  start();
  publish(event::CharValueChanged{10, 1, true});
  publish(event::CharValueChanged{10, 1, false});
  publish(event::CharValueChanged{10, 2, 42});
  publish(event::CharValueChanged{12, 1, "nobody"});
  // Events are handled in publish order, so once the last one is logged, all earlier notifications
  // have been queued.
  ASSERT_TRUE(eventually([&] { return logs.count_prefix("Received CharValueChanged event: \"nobody\"") == 1; }));
  EXPECT_THAT(a->drain(), ElementsAre(body(1, 10, "true"), body(1, 10, "false")));
  EXPECT_THAT(b->drain(), ElementsAre(body(1, 10, "true"), body(1, 10, "false"), body(2, 10, "42")));
  EXPECT_TRUE(c->drain().empty());
  // client_senders counts every connection in the table (3), not only the subscribers.
  EXPECT_EQ(logs.count("Received CharValueChanged event: true cid: 10 aid: 1 client_senders:3"), 1u);
  EXPECT_EQ(logs.count("Received CharValueChanged event: true sendTo:127.0.0.1:50001"), 1u);
  EXPECT_EQ(logs.count("Received CharValueChanged event: \"nobody\" cid: 12 aid: 1 client_senders:3"), 1u);
  EXPECT_EQ(logs.count_prefix("Received CharValueChanged event: \"nobody\" sendTo:"), 0u);
}

// A connection whose queueing fails is logged with its quoted address, and the other subscriber is
// still served.
TEST_F(BridgeLoop, AClosedQueueIsLoggedAndSkipped) {
  qarno::testing::LogCapture logs;
  auto gone = connect("127.0.0.1:50001", {{1, 10}});
  auto alive = connect("127.0.0.1:50002", {{1, 10}});
  gone->close();
  start();
  publish(event::CharValueChanged{10, 1, 1});
  ASSERT_TRUE(eventually([&] { return alive->drain().size() == 1; }));
  ASSERT_TRUE(eventually([&] { return logs.count_prefix("Error sending event to \"127.0.0.1:50001\": ") == 1; }));
}

// slow blocks the loop inside its second notification. Meanwhile 1100 ClientConnected events and
// one refresh (1101 unread) are published into a ring of 1024. The oldest 77 are lost, and the
// refresh, being the newest, survives.
TEST_F(BridgeLoop, AnEventLoopThatFellBehindLogsTheLossAndGoesOn) {
  qarno::testing::LogCapture logs;
  auto slow = connect("127.0.0.1:50001", {{1, 10}});
  slow->hold_from(2);
  start();
  publish(event::CharValueChanged{10, 1, 0});
  publish(event::CharValueChanged{10, 1, 1});  // the loop is held with this one
  // Waits until the loop is actually held in the second notification before flooding the bus.
  ASSERT_TRUE(eventually([&] { return logs.count_prefix("Received CharValueChanged event: 1 sendTo:") == 1; }));
  for (int i = 0; i < 1100; ++i) publish(event::ClientConnected{});
  publish(event::MdnsRefreshCmd{});
  slow->release();
  std::vector<std::string> got;
  // Drains inside the predicate, collecting notifications until the surviving refresh has
  // registered; only the two notifications queued before the flood arrive.
  ASSERT_TRUE(eventually([&] {
    for (auto& s : slow->drain()) got.push_back(s);
    return mdns_->count() == 1;
  }));
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(logs.count("Error receiving event: Lagged(77)"), 1u);  // 1101 behind a ring of 1024
}

// ClientConnected is logged and causes no registration.
TEST_F(BridgeLoop, ClientConnectedIsOnlyLogged) {
  qarno::testing::LogCapture logs;
  start();
  publish(event::ClientConnected{});
  ASSERT_TRUE(eventually([&] { return logs.count("Received event: ClientConnected") == 1; }));
  EXPECT_EQ(mdns_->count(), 0u);
}

// After stop, the loop finishes, the context's token is cancelled, and a later refresh gets no
// registration.
TEST_F(BridgeLoop, StopEndsTheLoop) {
  qarno::testing::LogCapture logs;
  auto loop = start();
  bridge_->stop();
  ASSERT_TRUE(eventually([&] { return loop.finished(); }));
  publish(event::MdnsRefreshCmd{});
  // Time is the point: nothing answers the command within a span.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(mdns_->count(), 0u);
  EXPECT_THAT(logs.lines_of("qarno_hap::accessory::bridge"),
              ElementsAre("INFO Stopping bridge", "INFO HapBridge event loop cancelled"));
  EXPECT_TRUE(ctx().token.is_cancelled());
}

// Copies of HapBridge share one bridge. Dropping a copy while another remains does not cancel it;
// dropping the last cancels the token, logs the bridge id (bid7), and ends the loop.
TEST_F(BridgeLoop, DroppingTheLastHandleCancelsTheBridge) {
  qarno::testing::LogCapture logs;
  auto loop = start();
  auto token = ctx().token;
  {
    auto copy = *bridge_;
    bridge_.reset();
    EXPECT_FALSE(token.is_cancelled());  // another handle still holds the bridge
  }
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(logs.count("Dropping HapBridge bid7"), 1u);
  ASSERT_TRUE(eventually([&] { return loop.finished(); }));
  EXPECT_EQ(logs.count("HapBridge event loop cancelled"), 1u);
  // The loop held the last copy of the responder.
  ASSERT_TRUE(eventually([&] { return logs.count("dropping mDNS responder") == 1; }));
}

// Only the name and port are set, so the other configuration fields (sf "1", ci "1", c# "1") keep
// their defaults.
class ResponderTest : public ::testing::Test {
 protected:
  std::shared_ptr<const storage::config::Config> config_ = [] {
    auto c = storage::config::Config::make_default();
    c.name = "Responder Bridge";
    c.port = 21070;
    return std::make_shared<const storage::config::Config>(c);
  }();
};

// The override sends sf "0" once without storing it, so the configuration's status flag stays 1
// and the next plain update sends sf "1" again, together with the new c# "9". The inner block
// makes the responder's drop line the last log line.
TEST_F(ResponderTest, StatusFlagOverrideLeavesTheConfigurationAsItIs) {
  auto mdns = std::make_shared<FakeMdns>();
  qarno::testing::LogCapture logs;
  {
    HapMdnsResponder responder(config_, mdns);
    responder.update_records_with_status_flag(BonjourStatusFlag::Zero);
    config_->configuration_number->store(9);
    responder.update_records();
  }
  const auto r = mdns->registrations();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].txt.at("sf"), "0");
  EXPECT_EQ(r[0].txt.at("c#"), "1");
  EXPECT_EQ(r[1].txt.at("sf"), "1");
  EXPECT_EQ(r[1].txt.at("c#"), "9");
  EXPECT_EQ(config_->status_flag->load(), 1);
  const std::string txt_debug = proto::mdns::hap_responder::debug_string(r[1].txt);
  EXPECT_THAT(logs.lines_of("qarno_hap::proto::mdns::hap_responder"),
              ElementsAre("INFO attempting to set mDNS records with sf=Zero",
                          "DEBUG setting mDNS records: " + proto::mdns::hap_responder::debug_string(r[0].txt),
                          "INFO attempting to set mDNS records", "DEBUG setting mDNS records: " + txt_debug,
                          "INFO dropping mDNS responder"));
  // TxtMap is a std::map, so the debug text lists keys in sorted order: c#, ci, ff, id.
  EXPECT_THAT(txt_debug, ::testing::StartsWith("{\"c#\": \"9\", \"ci\": \"1\", \"ff\": \"0\", \"id\": \""));
}

// HapCoreMdnsRegister passes the advertisement to CoreMdns. The service type gains ".local.", the
// host is "qarno.local.", and the properties equal the configuration's txt_record_map. Success
// logs nothing; a refused registration logs one error carrying the daemon's message.
TEST_F(ResponderTest, CoreRegistrarAnnouncesOnTheSharedService) {
  auto daemon = std::make_shared<core::mdns::RecordingMdnsDaemon>();
  auto core = std::make_shared<core::mdns::CoreMdns>(
      daemon, []() -> tl::expected<std::vector<core::mdns::InterfaceAddress>, std::string> {
        return std::vector<core::mdns::InterfaceAddress>{
            {"eth9", 2, true, false, true, asio::ip::make_address("192.168.7.20"), 24}};
      });
  auto registrar = std::make_shared<proto::mdns::HapCoreMdnsRegister>(core);
  HapMdnsResponder responder(config_, registrar);
  qarno::testing::LogCapture logs;
  responder.update_records();
  auto registered = daemon->registrations();
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].service_type, "_hap._tcp.local.");
  EXPECT_EQ(registered[0].instance_name, "Responder Bridge");
  EXPECT_EQ(registered[0].host, "qarno.local.");
  EXPECT_EQ(registered[0].port, 21070);
  EXPECT_EQ(registered[0].properties, config_->txt_record_map());
  EXPECT_EQ(logs.lines_of("qarno_hap::proto::mdns::impls::core_mdns").size(), 0u);

  daemon->refuse_with("daemon gone");
  responder.update_records();
  EXPECT_THAT(logs.lines_of("qarno_hap::proto::mdns::impls::core_mdns"),
              ElementsAre("ERROR Failed to register service: Mdns error: daemon gone"));
}

TEST_F(ResponderTest, CoreRegistrarAnnouncesTheBoundAddressOnly) {
  auto daemon = std::make_shared<core::mdns::RecordingMdnsDaemon>();
  auto core = std::make_shared<core::mdns::CoreMdns>(
      daemon, []() -> tl::expected<std::vector<core::mdns::InterfaceAddress>, std::string> {
        return std::vector<core::mdns::InterfaceAddress>{
            {"eth9", 2, true, false, true, asio::ip::make_address("192.168.7.20"), 24},
            {"eth8", 3, true, false, true, asio::ip::make_address("10.0.0.4"), 8}};
      });
  const std::vector<std::pair<std::optional<asio::ip::address>, std::vector<std::string>>> cases = {
      {std::nullopt, {"10.0.0.4", "192.168.7.20"}},
      {asio::ip::make_address("0.0.0.0"), {"10.0.0.4", "192.168.7.20"}},
      {asio::ip::make_address("10.0.0.4"), {"10.0.0.4"}},
  };
  for (const auto& [bound, announced] : cases) {
    // Each case uses a fresh responder and registrar on the same daemon, whose registrations
    // accumulate, so back() is this case's.
    HapMdnsResponder(config_, std::make_shared<proto::mdns::HapCoreMdnsRegister>(core, bound)).update_records();
    const auto registered = daemon->registrations();
    std::vector<std::string> addresses;
    for (const auto& a : registered.back().addresses) addresses.push_back(a.to_string());
    EXPECT_EQ(addresses, announced);
  }
}

// Copies of a HapEventBus share one bus: a subscriber taken on either copy sees events published
// on either, in publish order, and then reads Empty. Publishing with no subscribers is silently
// dropped.
TEST(HapEventBus, EverySubscriberSeesEveryLaterEventInOrder) {
  HapEventBus bus;
  bus.publish(event::MdnsRefreshCmd{});  // before anyone subscribed: nobody sees it, nothing fails
  auto first = bus.subscribe();
  auto copy = bus;
  auto second = copy.subscribe();
  bus.publish(event::ClientConnected{});
  copy.publish(event::CharValueChanged{3, 4, 5});
  for (auto* rx : {&first, &second}) {
    EXPECT_EQ(event::debug_string(rx->try_recv().value()), "ClientConnected");
    EXPECT_EQ(event::debug_string(rx->try_recv().value()), "CharValueChanged { cid: 3, aid: 4, value: 5 }");
    EXPECT_EQ(rx->try_recv().error().kind, core::eventbus::RecvError::Kind::Empty);
  }
  // The debug text of TcpServerStarted names the host and the port.
  EXPECT_EQ(event::debug_string(event::TcpServerStarted{{asio::ip::make_address("0.0.0.0"), 21064}}),
            "TcpServerStarted(ServerInfo { host: 0.0.0.0, port: 21064 })");
}

}  // namespace
}  // namespace qarno::hap::accessory
