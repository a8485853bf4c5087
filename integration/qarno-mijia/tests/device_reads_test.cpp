// Device reads of the core's commands against the fake central gateway:
// they end at their requester's deadline and release what they held, merge
// while they overlap, and a gateway's outstanding reads are capped.

#include "integration/qarno-mijia/src/client/mqtt/mips.hpp"
#include "integration/qarno-mijia/src/client/mqtt/mips_local_client.hpp"
#include "integration/qarno-mijia/tests/runtime_fixture.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace qarno::mijia::testing {
namespace {

using namespace std::chrono_literals;
using qarno::common::Json;
using Clock = std::chrono::steady_clock;

std::string power_of(const std::string& did) { return "mijia." + did + ".attr.2.1"; }

std::size_t get_requests(FakeCentralGateway& central) {
  std::size_t n = 0;
  for (const auto& text : central.requests())
    if (Json::parse(text, nullptr, false).value("/rpc/method"_json_pointer, "") == "get_properties") ++n;
  return n;
}

// Answers every asked property from `values` ("siid.piid" -> value), after
// `delay`.
FakeCentralGateway::Responder answer_after(std::map<std::string, Json> values, std::chrono::milliseconds delay) {
  return [values, delay](const Json& request) {
    Json result = Json::array();
    for (const auto& p : request["rpc"]["params"]) {
      const auto key = std::to_string(p["siid"].get<int>()) + "." + std::to_string(p["piid"].get<int>());
      result.push_back({{"siid", p["siid"]}, {"piid", p["piid"]}, {"code", 0}, {"value", values.at(key)}});
    }
    return FakeCentralGateway::Reply{Json{{"id", request["rpc"]["id"]}, {"result", result}}, delay};
  };
}

// The state machine's read of `attr` for a requester that waits `wait` from
// when the read starts, but not past `latest`.
boost::asio::awaitable<std::vector<Json>> read_until(qarno::core::state::StateMachine states,
                                                     std::chrono::milliseconds wait, Clock::time_point latest,
                                                     std::string attr) {
  const auto left = std::max(Clock::duration::zero(), std::min<Clock::duration>(wait, latest - Clock::now()));
  std::vector<std::string> ids{std::move(attr)};
  // See the g++ 12 rule in docs/architecture.md.
  auto read = states.read_attributes_sync_timeout(left, std::move(ids));
  co_return co_await std::move(read);
}

std::shared_ptr<client::mqtt::mips_local_client::LocalMipsMqttClient> mqtt_of(Runtime& rt) {
  return rt.client()->get_gateway(kVdid)->local()->mqtt();
}

// A gateway that keeps its connection and answers nothing: 10,000 reads of
// 40 devices end at their deadline with the stored values; at most the cap
// of requests is outstanding at any time (the reads beyond are answered at
// once from the stored values, with one warning), overlapping reads of a
// device share one request, and once the deadline has passed nothing of
// them is left: no pending request or reply slot in the MQTT client or on
// the bus, no outstanding read, every request given up quietly.
TEST(MijiaDeviceReads, ReadsAtAGatewayThatNeverAnswersAreReleasedAtTheirDeadline) {
  qarno::testing::LogCapture logs;
  constexpr int kDevices = 40;
  constexpr std::size_t kCap = 16;
  constexpr int kReads = 10000;
  Runtime rt({.read_cap = kCap});
  std::vector<std::string> dids{kDid};
  for (int i = 1; i < kDevices; ++i) {
    dids.push_back(std::to_string(2000 + i));
    rt.central().set_value(dids.back(), 2, 1, i % 2 == 0);
    ASSERT_TRUE(rt.repository()->device.insert(rt.device_row(dids.back())).has_value());
  }
  rt.start();
  ASSERT_TRUE(eventually([&] {
    for (const auto& did : dids)
      if (!rt.states().read_attr(power_of(did))) return false;
    return true;
  }));
  auto reads = rt.client()->device_reads();
  auto mqtt = mqtt_of(rt);
  rt.central().set_responder([](const Json&) { return FakeCentralGateway::Reply{std::nullopt}; });
  const auto requests_before = get_requests(rt.central());
  const auto stats_before = reads->stats();

  std::vector<std::future<std::vector<Json>>> answers;
  answers.reserve(kReads);
  const auto started = Clock::now();
  // Each read waits 1.5 s from when it starts, but none past `latest`: the
  // requests, all sent after `started`, then reach the gateway's own
  // time-out only after every requester has stopped waiting. On a loaded
  // machine the 10,000 reads take longer than that time-out to start, and
  // a read that joined a request late would rightly keep it waiting until
  // it timed out.
  const auto latest = started + client::mqtt::mips_local_client::kRequestTimeout - 1500ms;
  for (int i = 0; i < kReads; ++i)
    answers.push_back(boost::asio::co_spawn(
        rt.executor(), read_until(rt.states(), 1500ms, latest, power_of(dids[i % kDevices])), boost::asio::use_future));
  std::size_t most = 0;
  for (auto& a : answers) {
    while (a.wait_for(2ms) != std::future_status::ready) most = std::max(most, reads->outstanding(kVdid));
  }
  const auto waited = Clock::now() - started;
  for (int i = 0; i < kReads; ++i) {
    auto values = answers[i].get();
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0], rt.states().read_attr(power_of(dids[i % kDevices]))) << i;
  }
  // Reads that waited their turn one after another would take some 900 s
  // (10,000 / 16 x 1.5 s); the bound leaves a busy machine room.
  EXPECT_LT(waited, 60s);
  EXPECT_LE(most, kCap);
  EXPECT_EQ(reads->peak(kVdid), kCap);

  // Past every deadline nothing is held (the gateway's own time-out would
  // hold each request for five seconds; the bound stays well below that).
  EXPECT_TRUE(eventually([&] { return reads->in_flight() == 0; }, 2500ms));
  EXPECT_EQ(reads->outstanding(kVdid), 0u);
  EXPECT_EQ(mqtt->pending(), 0u);
  EXPECT_EQ(rt.bus().pending_count(), 0u);
  const auto stats = reads->stats();
  const auto sent = stats.sent - stats_before.sent;
  EXPECT_EQ(stats.sent + stats.merged + stats.busy + stats.too_late -
                (stats_before.sent + stats_before.merged + stats_before.busy + stats_before.too_late),
            static_cast<std::uint64_t>(kReads));
  EXPECT_EQ(stats.expired - stats_before.expired, stats.sent + stats.merged - stats_before.sent - stats_before.merged)
      << "every read that waited for the gateway waited until its deadline";
  EXPECT_GE(sent, kCap);
  EXPECT_GT(stats.busy, stats_before.busy);
  EXPECT_GT(stats.merged, stats_before.merged);
  EXPECT_TRUE(eventually([&] { return get_requests(rt.central()) - requests_before == sent; }));
  EXPECT_EQ(mqtt->given_up(), sent);
  EXPECT_EQ(logs.count("网关 gw1 待答请求已达上限 16，读取改由已存值应答"), 1u);
  EXPECT_EQ(logs.count_prefix("网关 gw1 待答请求回落到 "), 1u) << logs.all();
  EXPECT_EQ(logs.count_prefix("mqtt请求超时"), 0u);
  EXPECT_EQ(logs.count_prefix("批量读取属性失败"), 0u);

  // The next burst warns again.
  std::vector<std::future<std::vector<Json>>> again;
  for (int i = 0; i < kDevices; ++i)
    again.push_back(boost::asio::co_spawn(rt.executor(), rt.states().read_attributes_sync_timeout(300ms, {power_of(dids[i])}),
                                          boost::asio::use_future));
  for (auto& a : again) a.get();
  EXPECT_EQ(logs.count("网关 gw1 待答请求已达上限 16，读取改由已存值应答"), 2u);
  EXPECT_TRUE(eventually([&] { return reads->in_flight() == 0 && mqtt->pending() == 0; }));
}

// Reads of one device that overlap share one request: a read of a subset of
// the properties of a request still waiting joins it, and the request lasts
// until the last of its requesters gives up. A read of other properties
// sends a request of its own.
TEST(MijiaDeviceReads, OverlappingReadsOfADeviceShareOneRequest) {
  Runtime rt;
  rt.start();
  auto reads = rt.client()->device_reads();
  auto mqtt = mqtt_of(rt);
  const auto cached = std::vector<Json>{*rt.states().read_attr(kPower), *rt.states().read_attr(kBrightness),
                                        *rt.states().read_attr(kColorTemp)};
  // The first read gives up after a second (time enough for the others to
  // join it, however slow the machine), the answer comes well after that.
  constexpr auto kFirstGivesUp = 1s;
  constexpr auto kAnswerAfter = 3s;
  rt.central().set_responder(answer_after({{"2.1", true}, {"2.2", 80}, {"2.3", 5000}}, kAnswerAfter));
  auto read = [&](std::chrono::milliseconds timeout, std::vector<std::string> ids) {
    return boost::asio::co_spawn(rt.executor(), rt.states().read_attributes_sync_timeout(timeout, std::move(ids)),
                                 boost::asio::use_future);
  };
  const auto requests = get_requests(rt.central());
  const auto before = reads->stats();

  // The four reads that join the first wait longer than it, so the request
  // goes on until the answer comes.
  // Counted before the read starts: its request may reach the gateway
  // before this thread looks again.
  auto seen = rt.central().requests().size();
  const auto t0 = Clock::now();
  auto first = read(kFirstGivesUp, {kPower, kBrightness, kColorTemp});
  ASSERT_TRUE(rt.central().wait_requests(seen + 1, qarno::testing::kPatience));
  std::vector<std::future<std::vector<Json>>> joined;
  for (int i = 0; i < 3; ++i) joined.push_back(read(20s, {kPower}));
  joined.push_back(read(20s, {kColorTemp, kBrightness}));
  EXPECT_EQ(first.get(), cached);
  EXPECT_LT(Clock::now() - t0, kAnswerAfter - 10ms) << "the first read waited past its deadline";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(joined[i].get(), std::vector<Json>{Json(true)});
  EXPECT_EQ(joined[3].get(), (std::vector<Json>{Json(200), Json(80)}));  // 5000 K is 200 mired
  EXPECT_GE(Clock::now() - t0, kAnswerAfter - 10ms);
  EXPECT_EQ(get_requests(rt.central()) - requests, 1u);
  EXPECT_EQ(reads->stats().merged - before.merged, 4u);
  EXPECT_EQ(mqtt->given_up(), 0u);

  // Other properties than those of the waiting request: a request of its own.
  rt.central().set_responder(answer_after({{"2.1", true}, {"2.2", 80}, {"2.3", 5000}}, 400ms));
  seen = rt.central().requests().size();
  auto power = read(20s, {kPower});
  ASSERT_TRUE(rt.central().wait_requests(seen + 1, qarno::testing::kPatience));
  auto brightness = read(20s, {kBrightness});
  EXPECT_EQ(power.get(), std::vector<Json>{Json(true)});
  EXPECT_EQ(brightness.get(), std::vector<Json>{Json(80)});
  EXPECT_EQ(get_requests(rt.central()) - requests, 3u);
  EXPECT_TRUE(eventually([&] { return reads->in_flight() == 0 && mqtt->pending() == 0; }));
}

// Reads are answered with the values of their arrival when the test lets
// each go (`FakeCentralGateway::release`); writes at once.
FakeCentralGateway::Responder held_reads(FakeCentralGateway& central) {
  return [&central](const Json& request) {
    auto reply = central.table_answer(request);
    reply.held = request["rpc"]["method"] == "get_properties";
    return reply;
  };
}

// A read asked after a write never joins a read sent before the write ended
// (its request may have been answered before the write was carried out),
// and joins one sent after it: the write's read-back goes to the gateway
// itself, and a read asked while the read-back waits shares its request.
TEST(MijiaDeviceReads, AReadAfterAWriteJoinsOnlyRequestsSentAfterIt) {
  Runtime rt;
  rt.start();
  auto reads = rt.client()->device_reads();
  ASSERT_EQ(rt.states().read_attr(kBrightness), Json(50));
  rt.central().set_responder(held_reads(rt.central()));
  auto read = [&] {
    return boost::asio::co_spawn(rt.executor(), rt.states().read_attributes_sync_timeout(20s, {kBrightness}),
                                 boost::asio::use_future);
  };
  const auto requests = get_requests(rt.central());
  const auto before = reads->stats();

  const auto first = rt.central().requests().size();
  auto older = read();
  ASSERT_TRUE(rt.central().wait_requests(first + 1, qarno::testing::kPatience));
  ASSERT_TRUE(rt.run(rt.states().write_attribute_sync(kBrightness, 13, "hap")).has_value());
  // The set, then the read-back.
  ASSERT_TRUE(rt.central().wait_requests(first + 3, qarno::testing::kPatience));
  auto later = read();
  ASSERT_TRUE(eventually([&] { return reads->stats().merged - before.merged == 1; }));

  rt.central().release(first);
  EXPECT_EQ(older.get(), std::vector<Json>{Json(50)}) << "answered as the device was when it was asked";
  rt.central().release(first + 2);
  EXPECT_EQ(later.get(), std::vector<Json>{Json(13)});
  EXPECT_EQ(get_requests(rt.central()) - requests, 2u);
  EXPECT_EQ(reads->stats().merged - before.merged, 1u);
  EXPECT_TRUE(eventually([&] { return rt.states().read_attr(kBrightness) == Json(13); }));
  EXPECT_TRUE(eventually([&] { return reads->in_flight() == 0; }));
}

// The values a read reports must not undo a write of the same property
// that ended while the read was on its way, in whatever order the gateway
// answers it and the write's read-back, and whoever asked (a read command
// or the client's own read): the state, the store and the changes
// published end on the written value until the device reports another.
// A read command answered after the read-back's value was taken carries
// that value, not the older answer.
TEST(MijiaDeviceReads, AnAnswerOlderThanAWriteDoesNotUndoIt) {
  enum class Asker { Command, Client };
  struct Case {
    const char* name;
    Asker asker;
    bool read_back_first;  // the gateway answers the write's read-back first
    int replied = 0;       // what a read command's requester gets
  };
  const Case cases[] = {
      {"a read command, answered before the read-back", Asker::Command, false, 50},
      {"a read command, answered after the read-back", Asker::Command, true, 13},
      {"the client's read, answered after the read-back", Asker::Client, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt;
    rt.start();
    ASSERT_EQ(rt.states().read_attr(kBrightness), Json(50));
    auto sub = rt.bus().subscribe();
    rt.central().set_responder(held_reads(rt.central()));

    const auto first = rt.central().requests().size();
    std::future<std::vector<Json>> by_command;
    std::future<tl::expected<std::vector<client::MiotProperty>, MIoTError>> by_client;
    if (c.asker == Asker::Command)
      by_command = boost::asio::co_spawn(rt.executor(), rt.states().read_attributes_sync_timeout(20s, {kBrightness}),
                                         boost::asio::use_future);
    else
      by_client = boost::asio::co_spawn(rt.executor(), rt.client()->get_properties("mijia." + std::string(kDid), {{2, 2}}),
                                        boost::asio::use_future);
    ASSERT_TRUE(rt.central().wait_requests(first + 1, qarno::testing::kPatience));
    ASSERT_TRUE(rt.run(rt.states().write_attribute_sync(kBrightness, 13, "hap")).has_value());
    // The set, then the read-back.
    ASSERT_TRUE(rt.central().wait_requests(first + 3, qarno::testing::kPatience));
    if (c.read_back_first) {
      rt.central().release(first + 2);
      ASSERT_TRUE(eventually([&] { return rt.states().read_attr(kBrightness) == Json(13); }));
    }
    rt.central().release(first);
    // Its requester hears of the answer after the answer's reports are queued.
    if (by_command.valid())
      EXPECT_EQ(by_command.get(), std::vector<Json>{Json(c.replied)});
    else
      EXPECT_TRUE(by_client.get().has_value());
    rt.central().release(first + 2);
    EXPECT_TRUE(eventually([&] { return rt.states().read_attr(kBrightness) == Json(13); }));
    EXPECT_TRUE(eventually([&] { return rt.store().raw(kBrightness) == std::optional<std::string>("13"); }));

    // Queued after anything the reads reported: the changes up to it show
    // whether an older value came back in between.
    ASSERT_TRUE(eventually([&] { return rt.central().answered() == rt.central().requests().size(); }));
    rt.central().notify(kDid, 2, 2, R"({"did":"1001","siid":2,"piid":2,"type":"","value":42,"timestamp":5})");
    std::vector<Json> changes;
    EXPECT_TRUE(eventually([&] {
      for (auto e = sub.try_recv(); e; e = sub.try_recv())
        if (auto* changed = std::get_if<qarno::core::eventbus::AttrValueChangedEvent>(&*e);
            changed && changed->attr_id == kBrightness && (changes.empty() || changes.back() != changed->value))
          changes.push_back(changed->value);
      return !changes.empty() && changes.back() == Json(42);
    }));
    EXPECT_EQ(changes, (std::vector<Json>{Json(13), Json(42)}));
    EXPECT_TRUE(eventually([&] { return rt.store().raw(kBrightness) == std::optional<std::string>("42"); }));
  }
}

// Whether a read of the light's brightness reached the gateway among its
// requests from the `seen`-th on (other requests may come meanwhile).
bool brightness_read_arrived(FakeCentralGateway& central, std::size_t seen) {
  return central.wait_requests(seen + 1, qarno::testing::kPatience) && eventually([&] {
    const auto texts = central.requests();
    for (std::size_t i = seen; i < texts.size(); ++i) {
      const Json r = Json::parse(texts[i], nullptr, false);
      if (r.value("/rpc/method"_json_pointer, "") != "get_properties") continue;
      for (const auto& p : r["rpc"]["params"])
        if (p.value("siid", 0) == 2 && p.value("piid", 0) == 2) return true;
    }
    return false;
  });
}

std::string brightness_report(int value) {
  return R"({"did":"1001","siid":2,"piid":2,"type":"","value":)" + std::to_string(value) + "}";
}

// The light's brightness values published as changes on `sub` until the
// light's own report of power `sentinel` is announced: sent after what the
// test waits for, its change comes after every value that was fed back
// before it. The report is sent again until it is heard (one sent while a
// new connection has not yet subscribed the light is lost).
std::optional<std::vector<Json>> brightness_changes_until(Runtime& rt, qarno::core::eventbus::Subscriber& sub,
                                                          bool sentinel) {
  std::vector<Json> changes;
  bool heard = false;
  const std::string power = std::string(R"({"did":"1001","siid":2,"piid":1,"type":"","value":)") +
                            (sentinel ? "true" : "false") + "}";
  const bool done = eventually([&] {
    if (!heard) rt.central().notify(kDid, 2, 1, power);
    for (auto e = sub.try_recv(); e; e = sub.try_recv()) {
      auto* changed = std::get_if<qarno::core::eventbus::AttrValueChangedEvent>(&*e);
      if (!changed) continue;
      if (changed->attr_id == kBrightness) changes.push_back(changed->value);
      if (changed->attr_id == kPower && changed->value == Json(sentinel)) heard = true;
    }
    return heard;
  });
  if (!done) return std::nullopt;
  return changes;
}

// A device's report heard after a read was sent is newer than what the read
// answers: the answer, however late it comes, does not bring the older
// value back, for any asker (a read command, the client's own read, a
// write's read-back), and a read command's requester gets the reported
// value. A read sent after the report is taken as usual.
TEST(MijiaDeviceReads, AnAnswerOlderThanAReportDoesNotUndoIt) {
  enum class Asker { Command, Client, ReadBack };
  struct Case {
    const char* name;
    Asker asker;
  };
  const Case cases[] = {
      {"a read command", Asker::Command},
      {"the client's read", Asker::Client},
      {"a write's read-back", Asker::ReadBack},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt;
    rt.start();
    ASSERT_EQ(rt.states().read_attr(kBrightness), Json(50));
    ASSERT_EQ(rt.states().read_attr(kPower), Json(false)) << "the sentinel below starts from off";
    auto sub = rt.bus().subscribe();
    // Reads are answered once the report has been taken.
    rt.central().set_responder(held_reads(rt.central()));

    const auto seen = rt.central().requests().size();
    std::future<std::vector<Json>> by_command;
    std::future<tl::expected<std::vector<client::MiotProperty>, MIoTError>> by_client;
    if (c.asker == Asker::Command) {
      by_command = boost::asio::co_spawn(rt.executor(), rt.states().read_attributes_sync_timeout(20s, {kBrightness}),
                                         boost::asio::use_future);
    } else if (c.asker == Asker::Client) {
      by_client = boost::asio::co_spawn(
          rt.executor(), rt.client()->get_properties("mijia." + std::string(kDid), {{2, 2}}), boost::asio::use_future);
    } else {
      ASSERT_TRUE(rt.run(rt.states().write_attribute_sync(kBrightness, 13, "hap")).has_value());
    }
    ASSERT_TRUE(brightness_read_arrived(rt.central(), seen));
    // The light changes and says so while the read waits.
    rt.central().notify(kDid, 2, 2, brightness_report(42));
    ASSERT_TRUE(eventually([&] { return rt.states().read_attr(kBrightness) == Json(42); }));
    rt.central().release_held();

    if (by_command.valid()) {
      EXPECT_EQ(by_command.get(), std::vector<Json>{Json(42)}) << "its requester got a value older than the hub's";
    }
    if (by_client.valid()) {
      EXPECT_TRUE(by_client.get().has_value());
    }
    ASSERT_TRUE(eventually([&] { return rt.central().answered() == rt.central().requests().size(); }));
    auto changes = brightness_changes_until(rt, sub, true);
    ASSERT_TRUE(changes.has_value());
    EXPECT_EQ(*changes, std::vector<Json>{Json(42)}) << "the answer brought the older value back";
    EXPECT_EQ(rt.states().read_attr(kBrightness), Json(42));
    EXPECT_TRUE(eventually([&] { return rt.store().raw(kBrightness) == std::optional<std::string>("42"); }));
  }

  // A read sent after the report speaks for a later moment: its answer is
  // taken (the light changed again without a report).
  Runtime rt;
  rt.start();
  rt.central().set_value(kDid, 2, 2, 42);
  rt.central().notify(kDid, 2, 2, brightness_report(42));
  ASSERT_TRUE(eventually([&] { return rt.states().read_attr(kBrightness) == Json(42); }));
  rt.central().set_value(kDid, 2, 2, 77);
  EXPECT_EQ(rt.run(rt.states().read_attributes_sync_timeout(20s, {kBrightness})), std::vector<Json>{Json(77)});
  EXPECT_TRUE(eventually([&] { return rt.states().read_attr(kBrightness) == Json(77); }));
}

// A write the gateway acknowledged reaches the state, the store and the
// changes published even when its read-back fails (the gateway restarts
// during it, the request times out, the gateway has the cap of outstanding
// reads), as a report of the written value would; a report heard after the
// write still wins, and a write the gateway refused (an item's code, or an
// error object instead of a result) changes nothing.
TEST(MijiaDeviceReads, AnAcknowledgedWriteReachesTheStateWhenItsReadBackFails) {
  enum class Fault { Restart, Timeout, Cap };
  struct Case {
    const char* name;
    Fault fault;
    const char* refusal = nullptr;       // the gateway's reply to the set, refusing it
    std::optional<int> reported{};       // the light reports this after the write
    std::vector<Json> changes;           // of brightness
  };
  const char* item_refused = R"({"id":1,"result":[{"siid":2,"piid":2,"code":-4}]})";
  const char* error_object = R"({"id":1,"error":{"code":-704042011,"message":"device offline"}})";
  const Case cases[] = {
      {"the gateway restarts during the read-back", Fault::Restart, nullptr, std::nullopt, {Json(13)}},
      {"the read-back times out", Fault::Timeout, nullptr, std::nullopt, {Json(13)}},
      {"the read-back is refused for the cap", Fault::Cap, nullptr, std::nullopt, {Json(13)}},
      {"the light reports after the write", Fault::Restart, nullptr, 42, {Json(42)}},
      {"the gateway refuses the write's item", Fault::Restart, item_refused, std::nullopt, {}},
      {"the gateway answers the write with an error object", Fault::Restart, error_object, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qarno::testing::LogCapture logs;
    Runtime rt({.read_cap = c.fault == Fault::Cap ? std::size_t{1} : client::device_reads::kOutstandingCap});
    rt.start();
    ASSERT_EQ(rt.states().read_attr(kBrightness), Json(50));
    ASSERT_EQ(rt.states().read_attr(kPower), Json(false));
    auto sub = rt.bus().subscribe();
    auto& central = rt.central();
    // Reads are answered late (the restart comes first) or never; sets at
    // once, or refused.
    auto late = central.late_reads([](std::size_t) { return 3s; });
    central.set_responder([late, fault = c.fault, refusal = c.refusal](const Json& request) {
      const bool set = request["rpc"]["method"] == "set_properties";
      if (set && refusal) return FakeCentralGateway::Reply{std::nullopt, 0ms, std::string(refusal)};
      if (!set && fault == Fault::Timeout) return FakeCentralGateway::Reply{std::nullopt};
      return late(request);
    });
    std::future<std::vector<Json>> held;
    if (c.fault == Fault::Cap) {
      // Holds the gateway's one slot for reads until well after the write.
      held = boost::asio::co_spawn(rt.executor(), rt.states().read_attributes_sync_timeout(20s, {kColorTemp}),
                                   boost::asio::use_future);
      ASSERT_TRUE(eventually([&] { return rt.client()->device_reads()->outstanding(kVdid) == 1; }));
    }

    const auto seen = central.requests().size();
    auto written = rt.run(rt.states().write_attribute_sync(kBrightness, 13, "hap"));
    EXPECT_EQ(written.has_value(), c.refusal == nullptr);
    // The set, and the read-back unless the cap kept it back.
    ASSERT_TRUE(central.wait_requests(seen + (c.fault == Fault::Cap ? 1 : 2), qarno::testing::kPatience));
    if (c.reported) {
      central.set_value(kDid, 2, 2, *c.reported);
      central.notify(kDid, 2, 2, brightness_report(*c.reported));
      ASSERT_TRUE(eventually([&] { return rt.states().read_attr(kBrightness) == Json(*c.reported); }));
    }
    if (c.fault == Fault::Restart) {
      ASSERT_TRUE(rt.run(rt.client()->restart_gateway(kVdid)).has_value());
    }
    const auto fed_back = c.refusal ? 0u : 1u;
    // Past the gateway's five seconds for the read-back that times out.
    EXPECT_TRUE(eventually([&] { return logs.count("属性回读失败，以写入值更新: mijia.1001") == fed_back; }, 10s))
        << logs.all();

    auto changes = brightness_changes_until(rt, sub, true);
    ASSERT_TRUE(changes.has_value()) << logs.all();
    EXPECT_EQ(*changes, c.changes);
    const Json last = c.changes.empty() ? Json(50) : c.changes.back();
    EXPECT_EQ(rt.states().read_attr(kBrightness), last);
    if (!c.changes.empty()) {
      EXPECT_TRUE(eventually([&] { return rt.store().raw(kBrightness) == std::optional<std::string>(last.dump()); }));
    }
    EXPECT_EQ(logs.count("属性回读失败，以写入值更新: mijia.1001"), fed_back);
    if (held.valid()) held.get();
  }
}

// How often the MIoT event loop handled a brightness value `value` of the
// light, taken or left out (its debug lines).
std::size_t brightness_handled(const qarno::testing::LogCapture& logs, int value) {
  std::size_t n = 0;
  for (const auto& r : logs.records_of("qarno_mijia::event::handler::hande_report"))
    if (r.text.rfind("attr:" + std::string(kBrightness) + ",", 0) == 0 &&
        r.text.find(", value: " + std::to_string(value) + ",") != std::string::npos)
      ++n;
  return n;
}

// A written value fed back when its write's read-back fails stands for the
// moment the write was sent: a report the light made while the write's
// acknowledgement was on its way wins over it, and so does a write sent
// after it and acknowledged first, whether that write's read-back fails too
// or is answered only after the earlier write ended (its answer is then
// kept out of the state; its written value, fed back behind it, is not).
TEST(MijiaDeviceReads, AWrittenValueFedBackStandsForTheMomentItsWriteWasSent) {
  enum class Later { Report, Write, WriteAnsweredLate };
  enum class Fault { Restart, Timeout };
  struct Case {
    const char* name;
    Later later;
    Fault fault;
    int last;  // the brightness everything ends on
  };
  const Case cases[] = {
      {"a report during the acknowledgement; a restart cuts the read-back", Later::Report, Fault::Restart, 94},
      {"a report during the acknowledgement; the read-back times out", Later::Report, Fault::Timeout, 94},
      {"a later write; a restart cuts both read-backs", Later::Write, Fault::Restart, 45},
      {"a later write; both read-backs time out", Later::Write, Fault::Timeout, 45},
      {"a later write answered after the earlier ended; a restart cuts the earlier's read-back",
       Later::WriteAnsweredLate, Fault::Restart, 45},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qarno::testing::LogCapture logs;
    // Time enough for the writes to wait for their acknowledgement.
    Runtime rt({.reply_timeout = 10s});
    rt.start();
    ASSERT_EQ(rt.states().read_attr(kBrightness), Json(50));
    ASSERT_EQ(rt.states().read_attr(kPower), Json(false));
    auto sub = rt.bus().subscribe();
    auto& central = rt.central();
    // The first set is acknowledged when the test lets it go, the others at
    // once (the gateway takes each as it comes). Reads are never answered,
    // but for the later write's read-back in the last case: it is let go
    // with the first set, and answered after it.
    auto sets = std::make_shared<std::atomic<int>>(0);
    auto reads = std::make_shared<std::atomic<int>>(0);
    central.set_responder([&central, sets, reads, later = c.later](const Json& request) {
      auto reply = central.table_answer(request);
      if (request["rpc"]["method"] == "set_properties") {
        reply.held = (*sets)++ == 0;
      } else if (later == Later::WriteAnsweredLate && (*reads)++ == 0) {
        reply.held = true;
        reply.delay = 300ms;
      } else {
        reply.payload.reset();
      }
      return reply;
    });

    const auto seen = central.requests().size();
    auto earlier = boost::asio::co_spawn(rt.executor(), rt.states().write_attribute_sync(kBrightness, 38, "hap"),
                                         boost::asio::use_future);
    ASSERT_TRUE(central.wait_requests(seen + 1, qarno::testing::kPatience));
    std::size_t requests = seen + 2;  // with the earlier write's read-back
    if (c.later == Later::Report) {
      central.set_value(kDid, 2, 2, 94);
      central.notify(kDid, 2, 2, brightness_report(94));
      ASSERT_TRUE(eventually([&] { return rt.states().read_attr(kBrightness) == Json(94); }));
    } else {
      EXPECT_TRUE(rt.run(rt.states().write_attribute_sync(kBrightness, 45, "hap")).has_value());
      ASSERT_TRUE(central.wait_requests(seen + 3, qarno::testing::kPatience));  // its set and read-back
      requests += 2;
    }
    central.release_held();
    EXPECT_TRUE(earlier.get().has_value());
    ASSERT_TRUE(central.wait_requests(requests, qarno::testing::kPatience));
    // The later write's read-back ends with its answer, before the restart.
    if (c.later == Later::WriteAnsweredLate) {
      ASSERT_TRUE(eventually([&] { return rt.client()->device_reads()->in_flight() == 1; }));
    }
    if (c.fault == Fault::Restart) {
      ASSERT_TRUE(rt.run(rt.client()->restart_gateway(kVdid)).has_value());
    }
    // Past the gateway's five seconds for read-backs that time out.
    ASSERT_TRUE(eventually([&] { return brightness_handled(logs, 38) == 1; }, 15s)) << logs.all();
    // Once there, nothing handled later may change it.
    EXPECT_TRUE(eventually([&] { return rt.states().read_attr(kBrightness) == Json(c.last); }, 15s));

    auto changes = brightness_changes_until(rt, sub, true);
    ASSERT_TRUE(changes.has_value()) << logs.all();
    EXPECT_EQ(*changes, std::vector<Json>{Json(c.last)});
    EXPECT_EQ(rt.states().read_attr(kBrightness), Json(c.last));
    EXPECT_TRUE(eventually([&] { return rt.store().raw(kBrightness) == std::optional<std::string>(std::to_string(c.last)); }));
  }
}

// A reply never carries a value older than the hub's: a read sent before
// the light reported, or before a write of the property was read back, is
// answered late with what the gateway held when it came; its requester,
// and one that joined the request after the report, get the value the hub
// took since (which a subscriber may have heard already).
TEST(MijiaDeviceReads, AReplyNeverCarriesAValueOlderThanTheHubs) {
  enum class Newer { Report, WriteReadBack };
  struct Case {
    const char* name;
    Newer newer;
    int value;
  };
  const Case cases[] = {
      {"the light reported while the read waited", Newer::Report, 42},
      {"a write was read back while the read waited", Newer::WriteReadBack, 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt;
    rt.start();
    auto device_reads = rt.client()->device_reads();
    ASSERT_EQ(rt.states().read_attr(kBrightness), Json(50));
    auto& central = rt.central();
    // The first read is answered, with the values of its arrival, when the
    // test lets it go; everything else at once.
    auto reads = std::make_shared<std::atomic<int>>(0);
    central.set_responder([&central, reads](const Json& request) {
      auto reply = central.table_answer(request);
      if (request["rpc"]["method"] == "get_properties" && (*reads)++ == 0) reply.held = true;
      return reply;
    });
    auto read = [&] {
      return boost::asio::co_spawn(rt.executor(), rt.states().read_attributes_sync_timeout(20s, {kBrightness}),
                                   boost::asio::use_future);
    };
    const auto seen = central.requests().size();
    const auto before = device_reads->stats();
    auto first = read();
    ASSERT_TRUE(central.wait_requests(seen + 1, qarno::testing::kPatience));
    if (c.newer == Newer::Report) {
      central.set_value(kDid, 2, 2, c.value);
      central.notify(kDid, 2, 2, brightness_report(c.value));
    } else {
      ASSERT_TRUE(rt.run(rt.states().write_attribute_sync(kBrightness, c.value, "hap")).has_value());
    }
    ASSERT_TRUE(eventually([&] { return rt.states().read_attr(kBrightness) == Json(c.value); }));
    // After a report it joins the first read; after a write it asks itself.
    auto second = read();
    if (c.newer == Newer::Report) {
      ASSERT_TRUE(eventually([&] { return device_reads->stats().merged == before.merged + 1; }));
    } else {
      EXPECT_EQ(second.get(), std::vector<Json>{Json(c.value)});
    }
    central.release_held();
    EXPECT_EQ(first.get(), std::vector<Json>{Json(c.value)}) << "the answer was older than the hub's value";
    if (second.valid()) {
      EXPECT_EQ(second.get(), std::vector<Json>{Json(c.value)});
    }
    ASSERT_TRUE(eventually([&] { return central.answered() == central.requests().size(); }));
    EXPECT_EQ(rt.states().read_attr(kBrightness), Json(c.value));
  }
}

// A reply that comes after its requesters gave up is dropped without a
// line and counted; a reply nobody asked for is still reported.
TEST(MijiaDeviceReads, ALateReplyIsDroppedQuietlyAndCounted) {
  qarno::testing::LogCapture logs;
  Runtime rt;
  rt.start();
  auto mqtt = mqtt_of(rt);
  const auto cached = rt.states().read_attr(kPower);
  // The reply comes long after the deadline, so that a request released by
  // the reply rather than at the deadline shows however slow the machine.
  rt.central().set_responder(answer_after({{"2.1", true}}, 3s));
  const auto values = rt.run(rt.states().read_attributes_sync_timeout(100ms, {kPower}));
  EXPECT_EQ(values, std::vector<Json>{*cached});
  // Both ends give up at the same moment, on their own threads.
  EXPECT_TRUE(eventually([&] { return mqtt->pending() == 0; }, 2s)) << "the request was not released at the deadline";
  EXPECT_EQ(mqtt->given_up(), 1u);
  ASSERT_TRUE(eventually([&] { return mqtt->late_replies() == 1; }));
  EXPECT_EQ(logs.count_prefix("Mqtt响应接受器不存在:"), 0u) << logs.all();
  EXPECT_EQ(logs.count_prefix("mqtt请求超时"), 0u);

  client::mqtt::mips::MipsMessage stray;
  stray.mid = 4242;
  stray.payload = R"({"id":1,"result":[]})";
  const auto bytes = stray.pack();
  rt.central().publish_raw(std::string(kVdid) + "/reply", std::string(bytes.begin(), bytes.end()));
  EXPECT_TRUE(eventually([&] { return logs.count("Mqtt响应接受器不存在:4242") == 1; })) << logs.all();
  EXPECT_EQ(mqtt->late_replies(), 1u);
}

}  // namespace
}  // namespace qarno::mijia::testing
