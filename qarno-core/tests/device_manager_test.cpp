/*
 * Tests the device manager with an event bus, a state machine over a test store, and a fake
 * integration that answers read commands on the bus. Registration is checked for replacing an
 * earlier device of the same id, announcing every registration in order, filling states from read
 * answers, listing the device before its reads finish, and holding up under many concurrent
 * registrations.
 */
#include "qarno-core/src/context.hpp"
#include "qarno-core/src/device_manager.hpp"

#include "qarno-core/tests/support/async.hpp"
#include "qarno-core/tests/support/core_fixture.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace qarno::core::device_manager {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using eventbus::AttrValueReadCmdEvent;
using eventbus::AttrValueReadRespEvent;
using eventbus::CoreEvent;
using eventbus::DeviceRegistered;
using nlohmann::json;
using qarno::testing::LogCapture;
using testing::AsyncRunner;
using testing::FakeIntegration;
using testing::TestStore;

// Answers every read with the number of the attribute id's last character.
std::optional<CoreEvent> answer_reads(const CoreEvent& cmd) {
  auto* r = std::get_if<AttrValueReadCmdEvent>(&cmd);
  if (!r) return std::nullopt;
  AttrValueReadRespEvent::Values pairs;
  // For "mijia.1.attr.2.3" the last character '3' gives 3; the character difference is an int, so
  // the value is a JSON integer.
  for (auto& id : r->attr_ids) pairs.emplace_back(id, json(id.back() - '0'));
  // The command's id goes back in the answer so that the answer can be matched to its command.
  return AttrValueReadRespEvent::create(r->cmd_id, "", std::nullopt, true, std::move(pairs));
}

class DeviceManagerTest : public ::testing::Test {
 protected:
  LogCapture logs_;
  // Four worker threads, so the concurrent registration test really runs registrations in
  // parallel.
  AsyncRunner rt_{4};
  TestStore store_;
  eventbus::Eventbus bus_ = eventbus::Eventbus::create();
  state::StateMachine sm_ = state::StateMachine::create(rt_.executor(), bus_, store_.state(), 500ms);
  DeviceManager dm_ = DeviceManager::create(store_.repositories(), bus_, sm_);
};

TEST_F(DeviceManagerTest, RegisterCreatesStatesAndAnnouncesEveryRegistration) {
  auto fake = FakeIntegration::start(rt_.executor(), bus_, answer_reads);
  auto probe = bus_.subscribe();
  auto first = testing::make_device("mijia.1", {{"mijia.1.attr.2.1", nullptr}});
  auto second = testing::make_device("mijia.1", {{"mijia.1.attr.2.3", nullptr}});
  auto other = testing::make_device("mijia.2", {{"mijia.2.attr.2.2", nullptr}});

  // Run one after another, so the announcements below must come in this order.
  rt_.run(dm_.register_form_entity(first));
  rt_.run(dm_.register_form_entity(other));
  rt_.run(dm_.register_form_entity(second));

  EXPECT_EQ(dm_.get_dev("mijia.1"), second);  // the later registration replaces
  EXPECT_EQ(dm_.get_dev("mijia.2"), other);
  EXPECT_EQ(dm_.get_dev("mijia.3"), nullptr);
  auto listed = dm_.list_devices();
  EXPECT_EQ(std::set(listed.begin(), listed.end()), (std::set<model::device::DevicePtr>{second, other}));

  EXPECT_EQ(sm_.read_attr("mijia.1.attr.2.1"), json(1));
  EXPECT_EQ(sm_.read_attr("mijia.1.attr.2.3"), json(3));
  // One log line per registration of mijia.1, the replacing one included.
  EXPECT_EQ(logs_.count("register device: mijia.1"), 2u);

  std::vector<model::device::DevicePtr> announced;
  // The probe subscribed before any registration; try_recv drains what it holds without waiting.
  while (auto e = probe.try_recv())
    if (auto* d = std::get_if<DeviceRegistered>(&*e)) announced.push_back(d->device);
  EXPECT_EQ(announced, (std::vector<model::device::DevicePtr>{first, other, second}));
}

TEST_F(DeviceManagerTest, DeviceIsFoundBeforeItsStatesExist) {
  std::promise<void> read_seen;
  auto seen = std::make_shared<std::atomic<bool>>(false);
  auto fake = FakeIntegration::start(rt_.executor(), bus_, [&read_seen, seen](const CoreEvent&) -> std::optional<CoreEvent> {
    // The exchange lets only the first command set the promise, which may be set just once.
    if (!seen->exchange(true)) read_seen.set_value();
    return std::nullopt;  // let the read time out
  });
  auto device = testing::make_device("slow", {{"slow.attr.1", json(5)}});
  // Started without waiting, so the test can look at the manager while the read is still
  // unanswered.
  auto done = asio::co_spawn(rt_.context(), dm_.register_form_entity(device), asio::use_future);
  ASSERT_EQ(read_seen.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(dm_.get_dev("slow"), device);
  EXPECT_FALSE(sm_.read_attr("slow.attr.1"));
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  // Once the read has timed out, the state exists with null, not with the 5 the device was made
  // with.
  EXPECT_EQ(sm_.read_attr("slow.attr.1"), json(nullptr));
}

TEST_F(DeviceManagerTest, ConcurrentRegistrationsFromManyThreadsAllLand) {
  auto fake = FakeIntegration::start(rt_.executor(), bus_, answer_reads);
  constexpr int kDevices = 64;
  std::vector<std::future<void>> done;
  for (int i = 0; i < kDevices; ++i) {
    auto did = "d" + std::to_string(i);
    // Each attribute id ends in 7, so answer_reads gives every state the value 7.
    done.push_back(asio::co_spawn(rt_.context(), dm_.register_form_entity(testing::make_device(did, {{did + ".a7", nullptr}})),
                                  asio::use_future));
  }
  for (auto& f : done) ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(dm_.list_devices().size(), std::size_t{kDevices});
  for (int i = 0; i < kDevices; ++i) EXPECT_EQ(sm_.read_attr("d" + std::to_string(i) + ".a7"), json(7));
}

TEST_F(DeviceManagerTest, ContextSharesTheSameObjects) {
  auto ctx = context::CoreContext::create(store_.repositories(), bus_, dm_, sm_, nullptr);
  // A copy of the context shares the device manager, so a device registered through the copy is
  // found through the original.
  auto copy = ctx;
  rt_.run(copy.device_manager().register_form_entity(testing::make_device("v", {})));
  EXPECT_NE(ctx.device_manager().get_dev("v"), nullptr);
  EXPECT_EQ(ctx.repositories(), store_.repositories());
  EXPECT_EQ(&ctx.scheduler(), &copy.scheduler());
}

}  // namespace
}  // namespace qarno::core::device_manager
