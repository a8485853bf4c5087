// The accessory endpoints (GET /accessories, GET and PUT /characteristics)
// over a real core (state machine, bus, store) whose devices are played by
// fakes that answer, refuse, stay silent or hold their answers on demand.
// The endpoints are called directly, one strand per connection, as the
// server calls them; the connection machinery has its own tests.

#include "integration/qarno-hap/src/accessory/accessory.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/context.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/dispatcher.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/handlers/get_characteristics.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/response.hpp"
#include "integration/qarno-hap/tests/endpoint_connection.hpp"
#include "integration/qarno-hap/tests/harness/loopback_bridge.hpp"
#include "integration/qarno-hap/tests/test_util.hpp"
#include "qarno-common/src/json.hpp"
#include "qarno-core/tests/support/core_fixture.hpp"
#include "qarno-core/tests/support/full_disk.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/waiting.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>

namespace qarno::hap::proto::tcp::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using accessory::Accessories;
using accessory::Accessory;
using accessory::objects::AccessoryObject;
using accessory::objects::CharacteristicsObjectInner;
using accessory::objects::ServiceObject;
using types::value_mode::ValueMode;
using core::eventbus::AttrValueReadCmdEvent;
using core::eventbus::AttrValueReadRespEvent;
using core::eventbus::CoreEvent;
using codec::http::HttpStatusCode;
using types::Format;
using types::HapType;
using types::Perm;
using Json = nlohmann::json;

// Handed to the loopback host as its command timeout, so reads and writes to silent devices give
// up within about this long and the tests stay short.
constexpr auto kCommandTimeout = 300ms;

using test::body_of;
using test::Connection;

// A characteristic built by hand: `perms`, bound to `attr_id` when given.
accessory::objects::CharacteristicsObject characteristic(std::int64_t iid, HapType type, Format format,
                                                         std::vector<Perm> perms, std::optional<std::string> attr_id,
                                                         Json default_value = nullptr) {
  // Built as a mutable inner object and returned as the shared CharacteristicsObject; a caller
  // that needs more fields later casts away const, as the read test does.
  auto c = std::make_shared<CharacteristicsObjectInner>();
  c->iid = iid;
  c->hap_type = type;
  c->format = format;
  c->perms = std::move(perms);
  c->attr_id = std::move(attr_id);
  c->default_value = std::move(default_value);
  // Only characteristics with the Events perm get an event_notifications flag. The others leave it
  // unset, and the listing then omits "ev" for them, as iids 12 to 14 show.
  if (c->has_perm(Perm::Events)) c->event_notifications = false;
  return c;
}

// Every accessory gets one primary Lightbulb service with iid 1, which matches the
// "iid":1,"primary":true,"type":"43" parts of the expected listings; mode is passed straight to
// Accessory::create.
Accessory accessory_of(std::int64_t aid, ValueMode mode, std::vector<accessory::objects::CharacteristicsObject> cs) {
  ServiceObject service;
  service.iid = 1;
  service.hap_type = HapType::Lightbulb;
  service.primary = true;
  service.characteristics = std::move(cs);
  return Accessory::create(aid, AccessoryObject{{std::move(service)}, aid}, mode);
}

class Endpoints : public ::testing::Test {
 protected:
  // The core store in memory, or in a file in `core_store_dir`.
  explicit Endpoints(std::filesystem::path core_store_dir = {})
      : host_(test::LoopbackHostOptions{2, kCommandTimeout, std::move(core_store_dir)}) {}

  // A core device "<did>" with attributes "<did>.attr.<n>" for n in `numbers`,
  // registered (its states read from the fake device's values).
  void add_device(const std::string& did, std::initializer_list<int> numbers) {
    // Registration runs on the core executor and get() blocks until it ends, so the state machine
    // has read the fake device's values before the test goes on. Any set_value must come before
    // add_device for its value to become stored state.
    std::vector<core::model::attribute::AttributePtr> attrs;
    for (int n : numbers)
      attrs.push_back(std::make_shared<core::testing::TestAttribute>(did + ".attr." + std::to_string(n)));
    auto device = std::make_shared<core::testing::TestDevice>(did, std::move(attrs));
    asio::co_spawn(host_.core().executor(), host_.core().devices().register_form_entity(device), asio::use_future)
        .get();
  }

  accessory::BridgeContext bridge_of(std::vector<Accessory> accessories) {
    auto map = std::make_shared<Accessories::AccessoryMap>();
    // Accessories are keyed by aid; emplace keeps the first of two accessories with the same aid.
    for (auto& a : accessories) map->emplace(a.aid(), a);
    // Each call builds a fresh context from the core with id 1 and config_, so several bridges in
    // one test share the core's state but not their accessory tables.
    auto ctx = host_.core().context(1, config_);
    ctx.accessories = Accessories::create(std::move(map));
    return ctx;
  }

  Json stored(const std::string& attr_id) { return host_.core().state_machine().read_attr(attr_id).value_or("<none>"); }

  storage::config::Config config_ = storage::config::Config::make_default();
  test::LoopbackHost host_;
};

// Holds the answers to read commands of attributes under `prefix` until
// `release`, then answers each with `value` for every id.
class HeldReads {
 public:
  HeldReads(test::LoopbackHost& host, std::string prefix, Json value)
      : bus_(host.core().bus()), prefix_(std::move(prefix)), value_(std::move(value)) {
    // The fake integration passes each bus event to hold. Returning nullopt gives no reply, so a
    // held read stays open on the bus until release completes it.
    fake_ = core::testing::FakeIntegration::start(host.core().executor(), bus_,
                                                  [this](const CoreEvent& e) { return hold(e); }, false);
  }
  ~HeldReads() {
    // Stopping the fake first means no new read can be held after the final release, so no held
    // read is left unanswered.
    fake_->stop();
    release();
  }
  std::size_t held() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  // held_ is swapped out under the lock and answered outside it, so complete_request never runs
  // while mutex_ is held. released_ makes any later read be answered at once in hold.
  void release() {
    std::vector<AttrValueReadCmdEvent> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
      released_ = true;
    }
    for (auto& r : held) bus_.complete_request(r.cmd_id, answer(r));
  }
  // Answers once `n` reads are held, all of them.
  void release_at(std::size_t n) { release_at_ = n; }

 private:
  // Every requested id gets the same value_, and the reply carries the request's cmd_id so the bus
  // matches it to its command.
  AttrValueReadRespEvent answer(const AttrValueReadCmdEvent& r) const {
    AttrValueReadRespEvent::Values values;
    for (const auto& id : r.attr_ids) values.emplace_back(id, value_);
    return AttrValueReadRespEvent::create(r.cmd_id, "", std::nullopt, true, std::move(values));
  }
  std::optional<CoreEvent> hold(const CoreEvent& e) {
    const auto* r = std::get_if<AttrValueReadCmdEvent>(&e);
    // Only read commands whose first attribute id starts with the prefix are held; other events
    // and reads with no ids are not answered here.
    if (!r || r->attr_ids.empty() || !r->attr_ids[0].starts_with(prefix_)) return std::nullopt;
    bool all_here = false;
    {
      std::lock_guard lock(mutex_);
      if (released_) return answer(*r);
      held_.push_back(*r);
      // With release_at(3), the third held read releases all three at once, so each device answers
      // only after every read is in flight.
      all_here = release_at_ != 0 && held_.size() >= release_at_;
    }
    // release takes mutex_ itself, so it is called after the lock is dropped; calling it under the
    // non-recursive std::mutex would deadlock.
    if (all_here) release();
    return std::nullopt;
  }

  core::eventbus::Eventbus bus_;
  std::string prefix_;
  Json value_;
  // Atomic because the test thread sets it through release_at while hold may read it on the
  // executor.
  std::atomic<std::size_t> release_at_{0};
  std::mutex mutex_;
  std::vector<AttrValueReadCmdEvent> held_;  // guarded by mutex_
  bool released_ = false;                    // guarded by mutex_
  std::shared_ptr<core::testing::FakeIntegration> fake_;
};

TEST_F(Endpoints, ListingShowsReadValuesShapedForTheirFormatsAndThisConnectionsEvFlags) {
  auto& devices = host_.devices();
  devices.set_value("lamp.attr.1", 1);     // bool: shown as true
  devices.set_value("lamp.attr.2", true);  // uint8: shown as 1
  // lamp.attr.3 has no value anywhere: its default is shown.
  add_device("lamp", {1, 2, 3, 4});
  add_device("virt", {1});
  // The State-mode accessory's value is put straight into the state machine; the listing shows 55
  // from there, not from any device.
  asio::co_spawn(host_.core().executor(), host_.core().state_machine().update_attr("virt.attr.1", 55, "test"),
                 asio::use_future)
      .get();
  auto bridge = bridge_of({
      accessory_of(2, ValueMode::SyncWrite,
                   {characteristic(10, HapType::PowerState, Format::Bool, {Perm::PairedRead, Perm::PairedWrite, Perm::Events},
                                   "lamp.attr.1"),
                    characteristic(11, HapType::Brightness, Format::UInt8, {Perm::PairedRead, Perm::Events}, "lamp.attr.2"),
                    characteristic(12, HapType::ColorTemperature, Format::Int32, {Perm::PairedRead}, "lamp.attr.3", 140),
                    characteristic(13, HapType::Identify, Format::Bool, {Perm::PairedWrite}, "lamp.attr.4"),
                    characteristic(14, HapType::Manufacturer, Format::String, {Perm::PairedRead}, std::nullopt, "Qarno")}),
      accessory_of(3, ValueMode::State,
                   {characteristic(10, HapType::Brightness, Format::Int32, {Perm::PairedRead, Perm::Events}, "virt.attr.1", 0)}),
  });
  Connection mine(host_, bridge, 40001);
  Connection other(host_, bridge, 40002);
  // Only mine subscribes to 2.10, so its listing shows ev true there while other's shows false.
  mine.subscriptions().insert(2, 10);

  auto r = mine.list();
  ASSERT_TRUE(r) << body_of(r);
  EXPECT_EQ(r->status(), HttpStatusCode::Ok);
  EXPECT_EQ(*r->find_header("Content-Type"), "application/hap+json");
  // Keys appear in alphabetical order within each object, characteristics keep their iid order,
  // and "ev" appears only where the characteristic has the Events perm.
  EXPECT_EQ(body_of(r),
            R"({"accessories":[{"aid":2,"services":[{"characteristics":[)"
            R"({"ev":true,"format":"bool","iid":10,"perms":["pr","pw","ev"],"type":"25","value":true},)"
            R"({"ev":false,"format":"uint8","iid":11,"perms":["pr","ev"],"type":"8","value":1},)"
            R"({"format":"int","iid":12,"perms":["pr"],"type":"CE","value":140},)"
            R"({"format":"bool","iid":13,"perms":["pw"],"type":"14"},)"
            R"({"format":"string","iid":14,"perms":["pr"],"type":"20","value":"Qarno"}],)"
            R"("hidden":false,"iid":1,"primary":true,"type":"43"}]},)"
            R"({"aid":3,"services":[{"characteristics":[)"
            R"({"ev":false,"format":"int","iid":10,"perms":["pr","ev"],"type":"8","value":55}],)"
            R"("hidden":false,"iid":1,"primary":true,"type":"43"}]}]})");

  // The other connection has its own flags; neither listing changed the
  // database.
  auto theirs = other.list();
  EXPECT_NE(body_of(theirs).find(R"({"ev":false,"format":"bool","iid":10)"), std::string::npos) << body_of(theirs);
  // The database copy of iid 10 still holds null: values read for a listing go only into the
  // reply.
  EXPECT_EQ(bridge.accessories.get_accessory(2)->get_characteristic(10).value()->value, Json(nullptr));
}

TEST_F(Endpoints, AnEmptyBridgeListsNoAccessory) {
  Connection c(host_, bridge_of({}));
  // An empty accessory map still yields the accessories array, just with nothing in it.
  EXPECT_EQ(body_of(c.list()), R"({"accessories":[]})");
}

TEST_F(Endpoints, TheListingReadsTheDevicesOfAllAccessoriesAtOnce) {
  // Each device answers its read only once all three reads have arrived: read
  // one after another, the first would time out and show the stored value.
  for (const char* did : {"slow1", "slow2", "slow3"}) {
    // Each device's value 1 becomes its stored state at registration; the fake device is then made
    // silent, so only HeldReads can answer with 7.
    host_.devices().set_value(std::string(did) + ".attr.1", 1);
    add_device(did, {1});  // stored: 1
    host_.devices().set_read_reply(did, test::ReadReply::Silent);
  }
  HeldReads held(host_, "slow", 7);
  held.release_at(3);
  auto bridge = bridge_of({
      accessory_of(2, ValueMode::Sync, {characteristic(10, HapType::Brightness, Format::Int32, {Perm::PairedRead}, "slow1.attr.1")}),
      accessory_of(3, ValueMode::Sync, {characteristic(10, HapType::Brightness, Format::Int32, {Perm::PairedRead}, "slow2.attr.1")}),
      accessory_of(4, ValueMode::SyncWrite,
                   {characteristic(10, HapType::Brightness, Format::Int32, {Perm::PairedRead}, "slow3.attr.1")}),
  });
  Connection c(host_, bridge);
  const std::string body = body_of(c.list());
  // No stored 1 may appear, and exactly three 7s must: all three characteristics got the held
  // reply and none fell back after a timeout.
  EXPECT_EQ(body.find(R"("value":1)"), std::string::npos) << body;
  std::size_t sevens = 0;
  // Each search starts one character past the last match, so no occurrence is counted twice.
  for (auto at = body.find(R"("value":7)"); at != std::string::npos; at = body.find(R"("value":7)", at + 1)) ++sevens;
  EXPECT_EQ(sevens, 3u) << body;
}

TEST_F(Endpoints, ASubscriptionChangeDoesNotWaitForAListingsDeviceReads) {
  add_device("held", {1});
  host_.devices().set_read_reply("held", test::ReadReply::Silent);
  HeldReads held(host_, "held", 1);
  auto bridge = bridge_of({accessory_of(
      2, ValueMode::Sync,
      {characteristic(10, HapType::PowerState, Format::Bool, {Perm::PairedRead, Perm::Events}, "held.attr.1", false)})});
  Connection c(host_, bridge);
  // start_list returns at once, and the listing stays suspended on its held device read while the
  // test goes on.
  auto listing = c.start_list();
  // Waits until the read is actually held on the bus, so the PUT below surely runs while the
  // listing waits.
  ASSERT_TRUE(qarno::testing::eventually([&] { return held.held() == 1; }));

  // Both requests share this connection's strand. The PUT finishing while the listing is suspended
  // shows that waiting for a device does not hold the strand.
  auto put = c.put(R"({"characteristics":[{"aid":2,"iid":10,"ev":true}]})");
  ASSERT_TRUE(put) << body_of(put);
  EXPECT_EQ(put->status(), HttpStatusCode::NoContent);
  EXPECT_EQ(listing.wait_for(0s), std::future_status::timeout) << "the listing was not waiting for its device";
  EXPECT_TRUE(c.subscriptions().contains(2, 10));

  held.release();
  ASSERT_EQ(listing.wait_for(10s), std::future_status::ready);
  // The listing shows the subscription made while it waited.
  EXPECT_NE(body_of(listing.get()).find(R"({"ev":true,"format":"bool","iid":10)"), std::string::npos);
}

TEST_F(Endpoints, DeviceWriteOutcomesAreTheItemStatuses) {
  struct Case {
    const char* did;
    test::WriteReply reply;
    std::optional<int> status;  // none: 204
  };
  // Each device gets its own write behaviour: refusal is expected as -70402 and silence as -70408,
  // while both accepting replies give 204.
  const Case cases[] = {
      {"accepts", test::WriteReply::AcceptAndReport, std::nullopt},
      {"quiet", test::WriteReply::Accept, std::nullopt},
      {"refuses", test::WriteReply::Refuse, -70402},
      {"silent", test::WriteReply::Silent, -70408},
  };
  std::vector<Accessory> accessories;
  std::int64_t aid = 2;
  for (const auto& k : cases) {
    host_.devices().set_write_reply(k.did, k.reply);
    add_device(k.did, {1});
    // Aids are given out from 2 in case order, and the loop below counts from 2 again to address
    // the same accessories.
    accessories.push_back(accessory_of(aid++, ValueMode::SyncWrite,
                                       {characteristic(10, HapType::PowerState, Format::Bool,
                                                       {Perm::PairedRead, Perm::PairedWrite}, std::string(k.did) + ".attr.1")}));
  }
  // An attribute the core holds no state for: nothing can be sent.
  accessories.push_back(accessory_of(
      aid, ValueMode::SyncWrite,
      {characteristic(10, HapType::PowerState, Format::Bool, {Perm::PairedRead, Perm::PairedWrite}, "gone.attr.1")}));
  Connection c(host_, bridge_of(std::move(accessories)));

  aid = 2;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.did);
    // Doubled braces escape fmt's placeholders, so the body writes value 1 to item aid.10, and aid
    // then moves on.
    auto r = c.put(fmt::format(R"({{"characteristics":[{{"aid":{},"iid":10,"value":1}}]}})", aid++));
    ASSERT_TRUE(r) << body_of(r);
    if (!k.status) {
      EXPECT_EQ(r->status(), HttpStatusCode::NoContent);
      EXPECT_TRUE(r->headers().empty());
      EXPECT_TRUE(r->body().empty());
    } else {
      EXPECT_EQ(r->status(), HttpStatusCode::MultiStatus);
      // aid - 1 because the format call above has already advanced it.
      EXPECT_EQ(body_of(r), fmt::format(R"({{"characteristics":[{{"iid":10,"aid":{},"status":{}}}]}})", aid - 1, *k.status));
    }
    // Every case, refusal and silence included, reaches the device exactly once, with the value
    // shaped for the bool format and marked as coming from the "hap" form.
    auto writes = host_.devices().writes(std::string(k.did));
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].value, Json(true));  // 1 shaped for "bool"
    EXPECT_EQ(writes[0].form, "hap");
  }
  // With no core state for gone.attr.1, the item is refused with -70402.
  auto r = c.put(fmt::format(R"({{"characteristics":[{{"aid":{},"iid":10,"value":true}}]}})", aid));
  EXPECT_EQ(body_of(r), fmt::format(R"({{"characteristics":[{{"iid":10,"aid":{},"status":-70402}}]}})", aid));
}

TEST_F(Endpoints, AStateWriteIsStoredAndAnnouncedForEveryCharacteristicShowingTheAttribute) {
  add_device("virt", {1});
  add_device("dev", {1});
  const std::vector<Perm> rw_ev = {Perm::PairedRead, Perm::PairedWrite, Perm::Events};
  auto bridge = bridge_of({
      accessory_of(2, ValueMode::State, {characteristic(10, HapType::PowerState, Format::Bool, rw_ev, "virt.attr.1")}),
      accessory_of(3, ValueMode::State, {characteristic(20, HapType::PowerState, Format::Bool, rw_ev, "virt.attr.1")}),
      accessory_of(4, ValueMode::SyncWrite, {characteristic(10, HapType::PowerState, Format::Bool, rw_ev, "dev.attr.1")}),
  });
  // A controller subscribed to all three; announcements reach it directly.
  auto subscriber = test::RecordingConnection::subscribed(bridge, {{2, 10}, {3, 20}, {4, 10}});
  // The bridge's own bus is watched so that each changes() call can check that nothing was sent
  // over it.
  auto rx = bridge.event_bus.subscribe();
  Connection c(host_, bridge);
  auto changes = [&] {
    EXPECT_FALSE(rx.try_recv().has_value());  // nothing goes over the bridge's bus
    return subscriber->drain();
  };

  // The State write to 2.10 stores true, which is 1 shaped for bool. It is announced for both
  // characteristics bound to virt.attr.1, including 3.20, which the request never named, but not
  // for the device-backed 4.10.
  EXPECT_EQ(c.put(R"({"characteristics":[{"aid":2,"iid":10,"value":1}]})")->status(), HttpStatusCode::NoContent);
  EXPECT_EQ(stored("virt.attr.1"), Json(true));
  EXPECT_EQ(changes(), (std::vector<std::string>{"2.10=true", "3.20=true"}));
  EXPECT_TRUE(host_.devices().writes().empty());

  // The same value again changes nothing and announces nothing.
  c.put(R"({"characteristics":[{"aid":3,"iid":20,"value":true}]})");
  EXPECT_TRUE(changes().empty());

  // An attribute the core holds no state for cannot take a value.
  auto lost = bridge_of({accessory_of(
      5, ValueMode::State, {characteristic(10, HapType::PowerState, Format::Bool, rw_ev, "never.registered.1")})});
  Connection to_lost(host_, lost);
  EXPECT_EQ(body_of(to_lost.put(R"({"characteristics":[{"aid":5,"iid":10,"value":true}]})")),
            R"({"characteristics":[{"iid":10,"aid":5,"status":-70402}]})");

  // A device write is announced by the device's report, not by the write.
  host_.devices().set_write_reply("dev", test::WriteReply::Accept);
  c.put(R"({"characteristics":[{"aid":4,"iid":10,"value":true}]})");
  EXPECT_TRUE(changes().empty());
  EXPECT_EQ(host_.devices().writes("dev").size(), 1u);
}

// The volume goes before the core store whose file it holds.
struct FullDiskFirst {
  core::testing::FullDisk disk_;
};

// The endpoints over a core store on a volume the test fills and frees.
class EndpointsOnAFullDisk : protected FullDiskFirst, public Endpoints {
 protected:
  // FullDiskFirst is the first base, so disk_ already exists when its directory is passed to
  // Endpoints.
  EndpointsOnAFullDisk() : Endpoints(disk_.dir()) {}
};

// A value the store cannot keep is not acknowledged: the controller is told
// so for that item, and every read shows the value a restart would show.
TEST_F(EndpointsOnAFullDisk, AStateWriteTheStoreRefusesIsAnErrorAndReadsKeepTheValueBefore) {
  add_device("virt", {1});
  auto bridge = bridge_of({accessory_of(
      2, ValueMode::State,
      {characteristic(10, HapType::PowerState, Format::Bool, {Perm::PairedRead, Perm::PairedWrite, Perm::Events},
                      "virt.attr.1")})});
  auto subscriber = test::RecordingConnection::subscribed(bridge, {{2, 10}});
  Connection c(host_, bridge);
  // Captures error-level log lines, so the single line about the store failure can be checked.
  qarno::testing::LogCapture logs(spdlog::level::err);
  const auto shown = [&] { return body_of(c.get("/characteristics?id=2.10")); };
  // Reads the state repository rather than the state machine, so this is the persisted value.
  const auto kept = [&] { return host_.core().repositories()->qarno_state_repository.get_value("virt.attr.1").value(); };
  const std::string write_false = R"({"characteristics":[{"aid":2,"iid":10,"value":false}]})";

  // With room on the disk the write succeeds and is announced, which sets true as the baseline.
  EXPECT_EQ(c.put(R"({"characteristics":[{"aid":2,"iid":10,"value":true}]})")->status(), HttpStatusCode::NoContent);
  EXPECT_EQ(subscriber->drain(), std::vector<std::string>{"2.10=true"});

  disk_.fill();
  // One request mixes a subscription item and a write. The ev item succeeds with status 0 although
  // the write beside it fails, so the reply is 207 with both items.
  auto refused = c.put(R"({"characteristics":[{"aid":2,"iid":10,"ev":true},{"aid":2,"iid":10,"value":false}]})");
  ASSERT_TRUE(refused) << body_of(refused);
  EXPECT_EQ(refused->status(), HttpStatusCode::MultiStatus);
  EXPECT_EQ(body_of(refused), R"({"characteristics":[{"iid":10,"aid":2,"status":0},{"iid":10,"aid":2,"status":-70407}]})");
  // Both the served value and the persisted one stay true.
  EXPECT_EQ(shown(), R"({"characteristics":[{"iid":10,"aid":2,"value":true}]})");
  EXPECT_EQ(kept(), Json(true));
  EXPECT_TRUE(subscriber->drain().empty()) << "nothing changed, nothing is announced";
  // The store failure gives exactly one error line, and it counts 1 value not stored since the
  // previous such line.
  EXPECT_EQ(logs.lines_of("qarno_core::state::state_writer"),
            std::vector<std::string>{"ERROR Storing attribute values failed (full): database or disk is full; "
                                     "values not stored since the last such line: 1"});
  // A second write while the disk is still full is refused with the same item status.
  EXPECT_EQ(body_of(c.put(write_false)), R"({"characteristics":[{"iid":10,"aid":2,"status":-70407}]})");

  // Room again: the same write is done, without a restart.
  disk_.free();
  // After free the identical write succeeds with nothing reopened, and the new value is served,
  // persisted and announced.
  EXPECT_EQ(c.put(write_false)->status(), HttpStatusCode::NoContent);
  EXPECT_EQ(shown(), R"({"characteristics":[{"iid":10,"aid":2,"value":false}]})");
  EXPECT_EQ(kept(), Json(false));
  EXPECT_EQ(subscriber->drain(), std::vector<std::string>{"2.10=false"});
}

TEST_F(Endpoints, RefusedWriteItemsSendNothingAndSubscriptionsFollowEv) {
  add_device("lamp", {1, 2});
  auto bridge = bridge_of({accessory_of(
      2, ValueMode::SyncWrite,
      {characteristic(10, HapType::PowerState, Format::Bool, {Perm::PairedRead, Perm::PairedWrite, Perm::Events}, "lamp.attr.1"),
       characteristic(11, HapType::Name, Format::String, {Perm::PairedRead}, "lamp.attr.2")})});
  Connection c(host_, bridge);
  struct Case {
    const char* items;
    const char* reply;  // "" for 204
  };
  const Case cases[] = {
      {R"({"aid":2,"iid":10,"ev":true})", ""},
      {R"({"aid":2,"iid":11,"value":"x"})", R"({"iid":11,"aid":2,"status":-70404})"},
      {R"({"aid":2,"iid":11,"ev":true,"value":"x"})", R"({"iid":11,"aid":2,"status":-70406})"},
      {R"({"aid":2,"iid":10,"value":null})", R"({"iid":10,"aid":2,"status":-70410})"},
      {R"({"aid":2,"iid":99,"value":1},{"aid":9,"iid":10,"ev":true},{"aid":2,"iid":10,"ev":false,"remote":true,"authData":"x"})",
       R"({"iid":99,"aid":2,"status":-70409},{"iid":10,"aid":2,"status":0},{"iid":10,"aid":9,"status":-70409})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.items);
    auto r = c.put(std::string(R"({"characteristics":[)") + k.items + "]}");
    ASSERT_TRUE(r) << body_of(r);
    if (*k.reply == '\0') {
      EXPECT_EQ(r->status(), HttpStatusCode::NoContent);
    } else {
      EXPECT_EQ(r->status(), HttpStatusCode::MultiStatus);
      EXPECT_EQ(body_of(r), std::string(R"({"characteristics":[)") + k.reply + "]}");
    }
    // The subscription is checked right after case 1, because the last case removes it again.
    if (&k == &cases[0]) {
      EXPECT_TRUE(c.subscriptions().contains(2, 10));
    }
  }
  EXPECT_FALSE(c.subscriptions().contains(2, 10));  // the last case unsubscribed
  EXPECT_FALSE(c.subscriptions().contains(2, 11));
  // No case reached the device: refused items and items carrying only ev send nothing.
  EXPECT_TRUE(host_.devices().writes().empty());
}

TEST_F(Endpoints, BodiesThatAreNotWriteRequestsFailAsAWhole) {
  Connection c(host_, bridge_of({}));
  qarno::testing::LogCapture logs(spdlog::level::err);
  // A value nested past the shared reader's bound of 128 levels.
  const std::string deep_value = R"({"characteristics":[{"aid":1,"iid":1,"value":)" + std::string(126, '[') +
                                 std::string(126, ']') + "}]}";
  // Each body fails the whole request with a Json error: malformed or wrongly shaped JSON, a
  // missing iid, a fractional or overflowing iid, a non-bool ev, a duplicate key, an authData that
  // is not text, invalid UTF-8, or too deep a nesting.
  for (std::string body : {std::string("{"), std::string("[]"), std::string(R"({"characteristics":{}})"),
                           std::string(R"({"characteristics":[{"aid":1}]})"),
                           std::string(R"({"characteristics":[{"aid":1,"iid":1.0}]})"),
                           std::string(R"({"characteristics":[{"aid":1,"iid":9223372036854775808}]})"),
                           std::string(R"({"characteristics":[{"aid":1,"iid":1,"ev":1}]})"),
                           std::string(R"({"characteristics":[{"aid":1,"iid":1,"aid":2}]})"),
                           std::string(R"({"characteristics":[{"aid":1,"iid":1,"authData":5}]})"), std::string("\xff"),
                           deep_value}) {
    SCOPED_TRACE(body);
    auto r = c.put(body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), HapError::Kind::Json);
  }
  // Of these refusals, only the truncated body and the invalid UTF-8 body are checked in the log,
  // each once.
  EXPECT_EQ(logs.count(R"(put chars body json 解析错误:Ok("{"))"), 1u);
  EXPECT_EQ(logs.count("put chars body json 解析错误:Err(Utf8Error: invalid utf-8 sequence)"), 1u);
}

TEST(WriteRequest, RefusalsNameThePathAndNestingIsBounded) {
  const auto nested = [](std::size_t levels) {
    return R"({"characteristics":[{"aid":1,"iid":2,"value":)" + std::string(levels, '[') + std::string(levels, ']') +
           "}]}";
  };
  auto deepest = parse_write_request(nested(125));  // 128 levels with the body's own three
  ASSERT_TRUE(deepest.has_value()) << deepest.error();
  EXPECT_EQ(deepest->at(0).iid, 2);
  // One level more is refused with this exact message.
  EXPECT_EQ(parse_write_request(nested(126)).error(), "nesting deeper than 128 levels");

  struct Case {
    const char* body;
    const char* refusal;
  };
  // Refusal texts name the failing field and its path, with array indices; a missing top-level
  // field and a duplicate key inside a value carry no path.
  const Case cases[] = {
      {R"({"characteristics":[{"aid":1,"iid":1},{"aid":2}]})", "missing field `iid` at characteristics[1]"},
      {R"({"characteristics":[{"aid":1,"iid":"1"}]})",
       "invalid type: string \"1\", expected i64 at characteristics[0].iid"},
      {R"({"characteristics":[{"aid":1,"iid":1,"ev":"yes"}]})",
       "invalid type: string \"yes\", expected a boolean at characteristics[0].ev"},
      {R"({"characteristics":[7]})", "invalid type: integer `7`, expected struct WriteObject at characteristics[0]"},
      {R"({"items":[]})", "missing field `characteristics`"},
      {R"({"characteristics":[{"aid":1,"iid":1,"value":{"k":1,"k":2}}]})", "duplicate key \"k\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = parse_write_request(c.body);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.refusal);
  }
}

TEST(ReadQuery, FormEncodedPairsLaterKeysWinAndFlagsAreExactlyOne) {
  struct Case {
    const char* query;
    std::vector<std::pair<std::int64_t, std::int64_t>> ids;
    bool meta, perms, type, ev;
  };
  // Traced from the rows: ids are comma-separated, and a flag is set only by the exact value 1, so
  // true, 0 and empty all read as false. %2B decodes to + before the number is read. A repeated id
  // replaces the earlier list and keeps its duplicates, unknown keys and empty pairs are skipped,
  // and of two ev keys the later one, 2, wins and so is not set.
  const Case cases[] = {
      {"id=1.10,1.11", {{1, 10}, {1, 11}}, false, false, false, false},
      {"id=1.10&meta=1&perms=1&type=1&ev=1", {{1, 10}}, true, true, true, true},
      {"id=1.10&meta=true&ev=0&type=", {{1, 10}}, false, false, false, false},
      {"id=%2B1.10", {{1, 10}}, false, false, false, false},
      {"id=9.9&id=-2.3,2.3,-2.3&x=y&&", {{-2, 3}, {2, 3}, {-2, 3}}, false, false, false, false},
      {"ev=1&ev=2&id=1.1", {{1, 1}}, false, false, false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.query);
    auto q = handlers::parse_read_query(k.query);
    ASSERT_TRUE(q) << q.error().to_string();
    EXPECT_EQ(q->ids, k.ids);
    EXPECT_EQ((std::array{q->meta, q->perms, q->type, q->ev}), (std::array{k.meta, k.perms, k.type, k.ev}));
  }
}

TEST(ReadQuery, QueriesThatCannotBeReadFail) {
  struct Case {
    const char* query;
    HapError::Kind kind;
  };
  // Structural problems, such as no id, the wrong number of dots, a trailing comma or a bad
  // escape, fail as HttpStatus. A part that is present but not a valid integer, including a lone
  // sign, an overflow or a decoded leading space, fails as ParseInt.
  const Case cases[] = {
      {"", HapError::Kind::HttpStatus},
      {"meta=1", HapError::Kind::HttpStatus},
      {"id=1.10.2", HapError::Kind::HttpStatus},
      {"id=1", HapError::Kind::HttpStatus},
      {"id=1.10,", HapError::Kind::HttpStatus},
      {"id=%zz", HapError::Kind::HttpStatus},
      {"id=1.x", HapError::Kind::ParseInt},
      {"id=1.+", HapError::Kind::ParseInt},
      {"id=1.9223372036854775808", HapError::Kind::ParseInt},
      {"id=1.%201", HapError::Kind::ParseInt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.query);
    auto q = handlers::parse_read_query(k.query);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().kind(), k.kind);
  }
}

TEST_F(Endpoints, ReadsAnswerEveryItemWithAValueOrAStatus) {
  host_.devices().set_value("lamp.attr.1", 0);
  add_device("lamp", {1, 2});
  host_.devices().set_read_reply("lamp", test::ReadReply::Silent);  // reads fall back to stored values
  auto c10 = characteristic(10, HapType::Brightness, Format::Int32, {Perm::PairedRead, Perm::PairedWrite, Perm::Events},
                            "lamp.attr.1", 0);
  {
    // c10 is shared as const, so the unit and range are added through a const cast before any
    // bridge holds it.
    auto inner = std::const_pointer_cast<CharacteristicsObjectInner>(c10);
    inner->unit = types::Unit::Percentage;
    inner->min_value = 0;
    inner->max_value = 100;
    inner->step_value = 1;
  }
  auto bridge = bridge_of({accessory_of(
      2, ValueMode::SyncWrite,
      {c10, characteristic(11, HapType::Identify, Format::Bool, {Perm::PairedWrite}, "lamp.attr.2"),
       characteristic(12, HapType::Name, Format::String, {Perm::PairedRead}, std::nullopt, "Lamp")})});
  Connection c(host_, bridge);
  // This subscription is why the meta reply below shows "ev":true for 2.10.
  c.subscriptions().insert(2, 10);

  struct Case {
    const char* target;
    HttpStatusCode status;
    const char* body;
  };
  // When every item succeeds the reply is 200 with values only. Any failed item turns the whole
  // reply into 207, where every item carries a status and the good ones keep their value.
  // Write-only iid 11 gives -70405, unknown ids -70409, and aid 2's items come before 7.1 although
  // the query put 7.1 first.
  const Case cases[] = {
      {"/characteristics?id=2.10,2.12", HttpStatusCode::Ok,
       R"({"characteristics":[{"iid":10,"aid":2,"value":0},{"iid":12,"aid":2,"value":"Lamp"}]})"},
      {"/characteristics?id=2.10&meta=1&ev=1", HttpStatusCode::Ok,
       R"({"characteristics":[{"iid":10,"aid":2,"type":"8","format":"int","perms":["pr","pw","ev"],"ev":true,"value":0,)"
       R"("unit":"percentage","maxValue":100,"minValue":0,"minStep":1}]})"},
      {"/characteristics?id=2.12&perms=1&type=1&ev=1", HttpStatusCode::Ok,
       R"({"characteristics":[{"iid":12,"aid":2,"type":"23","perms":["pr"],"ev":false,"value":"Lamp"}]})"},
      {"/characteristics?id=2.10,2.11,2.99,7.1,2.12", HttpStatusCode::MultiStatus,
       R"({"characteristics":[{"iid":10,"aid":2,"status":0,"value":0},{"iid":11,"aid":2,"status":-70405},)"
       R"({"iid":99,"aid":2,"status":-70409},{"iid":12,"aid":2,"status":0,"value":"Lamp"},{"iid":1,"aid":7,"status":-70409}]})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    auto r = c.get(k.target);
    ASSERT_TRUE(r) << body_of(r);
    EXPECT_EQ(r->status(), k.status);
    EXPECT_EQ(body_of(r), k.body);
  }
  EXPECT_TRUE(host_.devices().writes().empty());

  // No query at all: 400 at once, with a length so the controller is not
  // left reading.
  auto bare = c.get("/characteristics");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status(), HttpStatusCode::BadRequest);
  EXPECT_EQ(*bare->find_header("Content-Length"), "0");
}

TEST(ReadResponseObject, AbsentFieldsAreLeftOut) {
  // Unset fields are left out, the quote inside the string value is escaped, and the negative aid
  // is printed as it is.
  ReadResponseObject r;
  r.iid = 3;
  r.aid = -1;
  r.value = Json("a\"b");
  r.max_len = 64;
  std::string out;
  r.append_json(out);
  EXPECT_EQ(out, R"({"iid":3,"aid":-1,"value":"a\"b","maxLen":64})");
}

}  // namespace
}  // namespace qarno::hap::proto::tcp::api
