#include "qarno-core/src/state/state_machine.hpp"

#include "qarno-common/src/json.hpp"
#include "qarno-core/tests/support/async.hpp"
#include "qarno-core/tests/support/core_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/waiting.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace qarno::core::state {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using eventbus::AttrReportEvent;
using eventbus::AttrValueChangeCmdEvent;
using eventbus::AttrValueChangedEvent;
using eventbus::AttrValueChangeResp;
using eventbus::AttrValueReadCmdEvent;
using eventbus::AttrValueReadRespEvent;
using eventbus::CoreEvent;
using nlohmann::json;
using qarno::testing::eventually;
using qarno::testing::LogCapture;
using testing::AsyncRunner;
using testing::FakeIntegration;
using testing::TestStore;

// The error of a write, or none for success.
std::optional<WriteError> failure(const tl::expected<void, WriteError>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// Answers read commands from a table of device values (ids without an entry
// get a pair without a value) and change commands with `write_ok`.
FakeIntegration::Policy device_values(std::map<std::string, json> values, bool write_ok = true) {
  return [values, write_ok](const CoreEvent& cmd) -> std::optional<CoreEvent> {
    if (auto* r = std::get_if<AttrValueReadCmdEvent>(&cmd)) {
      AttrValueReadRespEvent::Values pairs;
      for (auto& id : r->attr_ids) {
        auto it = values.find(id);
        pairs.emplace_back(id, it == values.end() ? std::nullopt : std::optional<json>(it->second));
      }
      return AttrValueReadRespEvent::create(r->cmd_id, "", std::nullopt, true, std::move(pairs));
    }
    return AttrValueChangeResp{write_ok};
  };
}

class StateMachineTest : public ::testing::Test {
 protected:
  StateMachine make(std::chrono::nanoseconds timeout = StateMachine::kDefaultTimeout) {
    return StateMachine::create(rt_.executor(), bus_, store_.state(), timeout);
  }
  std::shared_ptr<FakeIntegration> integration(FakeIntegration::Policy p) {
    return FakeIntegration::start(rt_.executor(), bus_, std::move(p));
  }
  // States for `attrs` (id, value) without going through the device.
  void seed(StateMachine& sm, const std::vector<std::pair<std::string, json>>& attrs) {
    std::vector<model::attribute::AttributePtr> list;
    for (auto& [id, v] : attrs) {
      ASSERT_TRUE(store_.state().upsert(id, v));
      list.push_back(std::make_shared<testing::TestAttribute>(id));
    }
    rt_.run(sm.init_state("dev", list));
  }

  LogCapture logs_;
  AsyncRunner rt_{4};
  TestStore store_;
  eventbus::Eventbus bus_ = eventbus::Eventbus::create();
};

TEST_F(StateMachineTest, InitTakesStoredValuesThenAsksTheDeviceOnceForTheRest) {
  auto sm = make();
  auto fake = integration(device_values({{"d.attr.2.2", json(5)}, {"d.attr.2.4", json("on")}}));
  ASSERT_TRUE(store_.state().upsert("d.attr.2.1", json(1.0)));
  store_.set_raw("d.attr.2.4", "{not json");  // unreadable row: treated as missing

  auto device = testing::make_device("d", {{"d.attr.2.1", json(9)},
                                           {"d.attr.2.2", json(9)},
                                           {"d.attr.2.3", json(9)},
                                           {"d.attr.2.4", json(9)}});
  rt_.run(sm.init_state("d", device->attributes()));

  // The stored value keeps its number kind (1.0, not 1).
  auto v1 = sm.read_attr("d.attr.2.1");
  ASSERT_TRUE(v1);
  EXPECT_TRUE(common::json_equal(*v1, json(1.0)));
  EXPECT_EQ(sm.read_attr("d.attr.2.2"), json(5));
  // The device gave no value for 2.3: null (the answer has a value per id).
  EXPECT_EQ(sm.read_attr("d.attr.2.3"), json(nullptr));
  EXPECT_EQ(sm.read_attr("d.attr.2.4"), json("on"));

  auto cmds = fake->commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(std::get<AttrValueReadCmdEvent>(cmds[0]).attr_ids,
            (std::vector<std::string>{"d.attr.2.2", "d.attr.2.3", "d.attr.2.4"}));
  EXPECT_EQ(logs_.count("State not found: d.attr.2.2 init, will try read or default"), 1u);
  EXPECT_EQ(logs_.count_prefix("State not found: d.attr.2.1"), 0u);
}

TEST_F(StateMachineTest, InitWithEveryValueStoredSendsNoCommand) {
  auto sm = make();
  auto probe = bus_.subscribe();
  ASSERT_TRUE(store_.state().upsert("d.attr.1", json(true)));
  ASSERT_TRUE(store_.state().upsert("d.attr.2", json(nullptr)));  // a stored null is a value
  auto device = testing::make_device("d", {{"d.attr.1", json(false)}, {"d.attr.2", json(3)}});
  rt_.run(sm.init_state("d", device->attributes()));
  EXPECT_EQ(sm.read_attr("d.attr.1"), json(true));
  EXPECT_EQ(sm.read_attr("d.attr.2"), json(nullptr));
  EXPECT_EQ(probe.try_recv().error().kind, eventbus::RecvError::Kind::Empty);
}

TEST_F(StateMachineTest, InitThatNobodyAnswersGivesNullNotTheDefault) {
  auto sm = make(100ms);
  auto device = testing::make_device("d", {{"d.attr.1", json(42)}});
  rt_.run(sm.init_state("d", device->attributes()));
  EXPECT_EQ(sm.read_attr("d.attr.1"), json(nullptr));
  EXPECT_EQ(bus_.pending_count(), 0u);

  // Registering again replaces the state (the store now has nothing either).
  auto fake = integration(device_values({{"d.attr.1", json(7)}}));
  rt_.run(sm.init_state("d", device->attributes()));
  EXPECT_EQ(sm.read_attr("d.attr.1"), json(7));
}

TEST_F(StateMachineTest, InitFromDefaultsKeepsStoredValuesAndAsksNoDevice) {
  auto sm = make();
  auto probe = bus_.subscribe();
  ASSERT_TRUE(store_.state().upsert("v.1", json(true)));
  auto device = testing::make_device("v", {{"v.1", json(false)}, {"v.2", json(42)}, {"v.3", json(nullptr)}});
  rt_.run(sm.init_state("v", device->attributes(), MissingValue::DefaultValue));
  EXPECT_EQ(sm.read_attr("v.1"), json(true));
  EXPECT_EQ(sm.read_attr("v.2"), json(42));
  EXPECT_EQ(sm.read_attr("v.3"), json(nullptr));
  EXPECT_EQ(probe.try_recv().error().kind, eventbus::RecvError::Kind::Empty);
  EXPECT_EQ(bus_.pending_count(), 0u);
}

TEST_F(StateMachineTest, CacheReadsAnswerStateNotFoundWithTheId) {
  auto sm = make();
  EXPECT_FALSE(sm.read_attr("nope"));
  auto r = sm.read_attribute("mijia.1.attr.2.1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::state_not_found("mijia.1.attr.2.1"));
  EXPECT_EQ(r.error().to_string(), "State not found mijia.1.attr.2.1");
  seed(sm, {{"a", json("x")}});
  EXPECT_EQ(*sm.read_attribute("a"), json("x"));
}

TEST_F(StateMachineTest, ReadWithNoIdsAnswersEmptyAndSendsNothing) {
  auto sm = make();
  auto probe = bus_.subscribe();
  EXPECT_TRUE(rt_.run(sm.read_attributes_sync({})).empty());
  EXPECT_EQ(probe.try_recv().error().kind, eventbus::RecvError::Kind::Empty);
}

// Which answers are taken from the device and which fall back to the cache.
TEST_F(StateMachineTest, ReadFallsBackToTheCacheUnlessTheAnswerFits) {
  auto sm = make();
  seed(sm, {{"a", json(1)}, {"b", json(2)}});
  const std::vector<std::string> ids = {"a", "b", "c"};
  const std::vector<json> cached = {json(1), json(2), json(nullptr)};

  using Pairs = AttrValueReadRespEvent::Values;
  struct Case {
    const char* label;
    std::optional<CoreEvent> (*answer)(std::uint64_t id);
    std::vector<json> expected;
  };
  const Case cases[] = {
      {"three pairs, ids in another order: by position",
       [](std::uint64_t id) -> std::optional<CoreEvent> {
         return AttrValueReadRespEvent::create(id, "", std::nullopt, true,
                                               Pairs{{"c", json(30)}, {"a", std::nullopt}, {"b", json(1.5)}});
       },
       {json(30), json(nullptr), json(1.5)}},
      {"two pairs for three ids",
       [](std::uint64_t id) -> std::optional<CoreEvent> {
         return AttrValueReadRespEvent::create(id, "", std::nullopt, true, Pairs{{"a", json(10)}, {"b", json(20)}});
       },
       cached},
      {"success false",
       [](std::uint64_t id) -> std::optional<CoreEvent> {
         return AttrValueReadRespEvent::create(id, "", std::nullopt, false,
                                               Pairs{{"a", json(10)}, {"b", json(20)}, {"c", json(30)}});
       },
       cached},
      {"values absent",
       [](std::uint64_t id) -> std::optional<CoreEvent> {
         return AttrValueReadRespEvent::create(id, "", json(5), true, std::nullopt);
       },
       cached},
      {"another kind of answer",
       [](std::uint64_t) -> std::optional<CoreEvent> { return AttrValueChangeResp{true}; }, cached},
      {"no answer", [](std::uint64_t) -> std::optional<CoreEvent> { return std::nullopt; }, cached},
  };
  for (const auto& c : cases) {
    auto fake = integration([&c](const CoreEvent& cmd) { return c.answer(std::get<AttrValueReadCmdEvent>(cmd).cmd_id); });
    auto values = rt_.run(sm.read_attributes_sync_timeout(100ms, ids));
    ASSERT_EQ(values.size(), c.expected.size()) << c.label;
    for (std::size_t i = 0; i < values.size(); ++i)
      EXPECT_TRUE(common::json_equal(values[i], c.expected[i])) << c.label << " #" << i << ": " << values[i].dump();
    fake->stop();
    // Let the stopped responder consume nothing more: the next case has its own.
    bus_.publish(AttrReportEvent{"unrelated", json(0), 0});
  }
  EXPECT_EQ(bus_.pending_count(), 0u);
}

// The executing side learns when the requester stops waiting: the command
// carries that moment (at or before the bus's own deadline), and a read
// without a representable deadline carries none.
TEST_F(StateMachineTest, ReadCommandCarriesTheRequestersDeadline) {
  auto sm = make();
  struct Case {
    const char* label;
    std::chrono::nanoseconds timeout;
    bool bounded;
  };
  const Case cases[] = {{"a named time-out", 150ms, true},
                        {"the default time-out", StateMachine::kDefaultTimeout, true},
                        {"too large for the clock", std::chrono::nanoseconds::max(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<std::chrono::steady_clock::time_point> seen;
    auto fake = integration([&](const CoreEvent& cmd) -> std::optional<CoreEvent> {
      const auto& read = std::get<AttrValueReadCmdEvent>(cmd);
      seen = read.deadline;
      return AttrValueReadRespEvent::create(read.cmd_id, "", std::nullopt, true,
                                            AttrValueReadRespEvent::Values{{"a", json(1)}});
    });
    const auto before = std::chrono::steady_clock::now();
    (void)rt_.run(sm.read_attributes_sync_timeout(c.timeout, {"a"}));
    const auto after = std::chrono::steady_clock::now();
    fake->stop();
    ASSERT_TRUE(seen.has_value());
    if (c.bounded) {
      EXPECT_GE(*seen, before + c.timeout);
      EXPECT_LE(*seen, after + c.timeout);
    } else {
      EXPECT_EQ(*seen, std::chrono::steady_clock::time_point::max());
    }
  }
}

TEST_F(StateMachineTest, WriteOutcomes) {
  struct Case {
    const char* label;
    FakeIntegration::Policy policy;
    std::optional<WriteError> expected;
    const char* error_log;  // expected "Error writing attribute" line, if any
  };
  const Case cases[] = {
      {"accepted", [](const CoreEvent&) -> std::optional<CoreEvent> { return AttrValueChangeResp{true}; }, std::nullopt, nullptr},
      {"refused", [](const CoreEvent&) -> std::optional<CoreEvent> { return AttrValueChangeResp{false}; },
       WriteError::Refused, nullptr},
      {"wrong kind of answer",
       [](const CoreEvent&) -> std::optional<CoreEvent> {
         return AttrValueReadRespEvent::create(0, "", std::nullopt, true, std::nullopt);
       },
       WriteError::Refused, nullptr},
      {"silent", [](const CoreEvent&) -> std::optional<CoreEvent> { return std::nullopt; },
       WriteError::Timeout, "Error writing attribute: lamp.on,e:Timeout"},
  };
  for (const auto& c : cases) {
    auto sm = make(100ms);
    seed(sm, {{"lamp.on", json(false)}});
    auto fake = integration(c.policy);
    auto r = rt_.run(sm.write_attribute_sync("lamp.on", json(true), "hap"));
    EXPECT_EQ(failure(r), c.expected) << c.label;
    if (c.error_log) {
      EXPECT_EQ(logs_.count(c.error_log), 1u) << c.label;
    }

    auto cmds = fake->commands();
    ASSERT_EQ(cmds.size(), 1u) << c.label;
    const auto& cmd = std::get<AttrValueChangeCmdEvent>(cmds[0]);
    EXPECT_EQ(cmd.attr_id, "lamp.on");
    EXPECT_EQ(cmd.form, "hap");
    EXPECT_EQ(cmd.value, json(true));
    EXPECT_EQ(cmd.old_value, json(false));
    // Whatever the outcome, the state waits for the device's report.
    EXPECT_EQ(sm.read_attr("lamp.on"), json(false)) << c.label;
    EXPECT_EQ(bus_.pending_count(), 0u);
    fake->stop();
    bus_.publish(AttrReportEvent{"unrelated", json(0), 0});
  }
  EXPECT_EQ(logs_.count_prefix("write_attribute: attr_id=lamp.on value=true form=hap"), 4u);
}

TEST_F(StateMachineTest, WriteWithoutStateSendsNothing) {
  auto sm = make();
  auto probe = bus_.subscribe();
  auto r = rt_.run(sm.write_attribute_sync("ghost", json(1), "intent"));
  EXPECT_EQ(failure(r), WriteError::NoState);
  EXPECT_EQ(logs_.count("write_attribute: no state for attr_id=ghost (form=intent)"), 1u);
  EXPECT_EQ(probe.try_recv().error().kind, eventbus::RecvError::Kind::Empty);
}

// Collects the change events of the bus.
struct ChangeLog {
  explicit ChangeLog(const eventbus::Eventbus& bus) : sub(bus.subscribe()) {}
  std::vector<AttrValueChangedEvent> drain() {
    std::vector<AttrValueChangedEvent> out;
    for (;;) {
      auto e = sub.try_recv();
      if (!e) return out;
      if (auto* c = std::get_if<AttrValueChangedEvent>(&*e)) out.push_back(*c);
    }
  }
  eventbus::Subscriber sub;
};

TEST_F(StateMachineTest, ReportAnnouncesOnlyChangesAndAlwaysStores) {
  auto sm = make();
  seed(sm, {{"t", json(1)}});
  ChangeLog changes(bus_);

  // Equal value (1 parsed from text is unsigned, the stored 1 too): no change
  // event, but stored again, which repairs a row changed behind our back.
  store_.set_raw("t", "99");
  bus_.publish(AttrReportEvent{"t", json::parse("1"), 1});
  ASSERT_TRUE(eventually([&] { return store_.raw("t") == "1"; }));
  EXPECT_TRUE(changes.drain().empty());

  // 1.0 is not 1.
  bus_.publish(AttrReportEvent{"t", json(1.0), 2});
  ASSERT_TRUE(eventually([&] { return store_.raw("t") == "1.0"; }));
  auto seen = changes.drain();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(common::json_equal(seen[0].value, json(1.0)));
  ASSERT_TRUE(seen[0].old_value);
  EXPECT_TRUE(common::json_equal(*seen[0].old_value, json(1)));
  EXPECT_TRUE(common::json_equal(*sm.read_attr("t"), json(1.0)));
  EXPECT_EQ(logs_.count_prefix("State machine report: AttrReportEvent { attr_id: \"t\", value: 1.0, timestamp: 2 }"), 1u);
}

TEST_F(StateMachineTest, ReportWithoutStateIsAnnouncedButNotStored) {
  auto sm = make();
  ChangeLog changes(bus_);
  bus_.publish(AttrReportEvent{"stranger", json("x"), 1});
  ASSERT_TRUE(eventually([&] { return logs_.count("State not found: stranger") == 2; }));  // report and change task
  auto seen = changes.drain();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].attr_id, "stranger");
  EXPECT_FALSE(seen[0].old_value.has_value());
  EXPECT_FALSE(sm.read_attr("stranger"));
  EXPECT_FALSE(store_.raw("stranger"));
}

// Many attributes, each with a burst of reports published in order while the
// io_context runs on 8 threads. Each attribute's change events must come out
// in report order with matching old values, and the last report must be the
// value kept in memory and in the store.
TEST(StateMachineConcurrency, EventsOfOneAttributeApplyInPublishingOrder) {
  LogCapture quiet;  // keeps the per-report debug lines off the console
  AsyncRunner rt(8);
  TestStore store;
  auto bus = eventbus::Eventbus::create();
  auto sm = StateMachine::create(rt.executor(), bus, store.state());
  constexpr int kAttrs = 24, kReports = 150, kPublishers = 4;

  std::vector<model::attribute::AttributePtr> attrs;
  for (int a = 0; a < kAttrs; ++a) {
    auto id = "c.attr." + std::to_string(a);
    ASSERT_TRUE(store.state().upsert(id, json(-1)));
    attrs.push_back(std::make_shared<testing::TestAttribute>(id));
  }
  rt.run(sm.init_state("c", attrs));
  ChangeLog changes(bus);

  std::vector<std::jthread> publishers;
  for (int p = 0; p < kPublishers; ++p)
    publishers.emplace_back([&, p] {
      for (int i = 0; i < kReports; ++i)
        for (int a = p; a < kAttrs; a += kPublishers)
          bus.publish(AttrReportEvent{"c.attr." + std::to_string(a), json(i), std::uint64_t(i)});
    });
  for (auto& t : publishers) t.join();

  std::map<std::string, std::vector<AttrValueChangedEvent>> per_attr;
  ASSERT_TRUE(eventually([&] {
    for (auto& c : changes.drain()) per_attr[c.attr_id].push_back(c);
    for (int a = 0; a < kAttrs; ++a) {
      auto& v = per_attr["c.attr." + std::to_string(a)];
      if (v.empty() || v.back().value != json(kReports - 1)) return false;
    }
    return true;
  }));
  for (auto& [id, events] : per_attr) {
    ASSERT_EQ(events.size(), std::size_t{kReports}) << id;
    for (int i = 0; i < kReports; ++i) {
      EXPECT_EQ(events[i].value, json(i)) << id;
      ASSERT_TRUE(events[i].old_value) << id;
      EXPECT_EQ(*events[i].old_value, json(i - 1)) << id << " #" << i;
    }
  }
  const auto last = std::to_string(kReports - 1);
  ASSERT_TRUE(eventually([&] {
    for (int a = 0; a < kAttrs; ++a)
      if (store.raw("c.attr." + std::to_string(a)) != last) return false;
    return true;
  }));
  // Settled: the change tasks that follow the reports do not bring back an
  // older value (time is the point: nothing changes within a span).
  std::this_thread::sleep_for(50ms);
  for (int a = 0; a < kAttrs; ++a) {
    auto id = "c.attr." + std::to_string(a);
    EXPECT_EQ(sm.read_attr(id), json(kReports - 1)) << id;
    EXPECT_EQ(store.raw(id), last) << id;
  }
}

TEST(StateMachineLifecycle, DroppingTheLastHandleStopsTheEventTask) {
  LogCapture logs;
  AsyncRunner rt(2);
  TestStore store;
  auto bus = eventbus::Eventbus::create();
  {
    auto sm = StateMachine::create(rt.executor(), bus, store.state());
    // Pacing only: the event task should be waiting when the handle goes; a
    // task that starts after it ends the same way.
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(eventually([&] { return logs.count("State machine cancelled") == 1; }, 10s));
}

// An integration's loop may hold the last handle in a handler that is still
// queued when the state machine's own context is gone.
TEST(StateMachineLifecycle, TheLastHandleMayOutliveTheContextItRanOn) {
  LogCapture quiet;
  TestStore store;
  auto bus = eventbus::Eventbus::create();
  asio::io_context loop;
  {
    asio::io_context own;
    auto sm = StateMachine::create(own.get_executor(), bus, store.state());
    own.poll();  // the event task waits on the bus now
    bus.publish(AttrReportEvent{"a", json(2), 1});
    asio::post(loop, [sm] { (void)sm.timeout(); });
  }
}

}  // namespace
}  // namespace qarno::core::state
