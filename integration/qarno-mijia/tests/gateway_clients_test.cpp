// The two MIPS clients and their gateway clients against Debian's mosquitto:
// the local central gateway (TLS with the client certificate the fake cloud
// signed, the broker's ACL on "<virtual_did>/#" keyed by the certificate's
// CN, a fake gateway answering RPCs) and the cloud broker (TLS verified
// against the test CA and the broker's name, the access token as password).

#include "integration/qarno-mijia/src/cert/miot_cert.hpp"
#include "integration/qarno-mijia/src/cert/miot_storage.hpp"
#include "integration/qarno-mijia/src/client/gateway/cloud_gateway.hpp"
#include "integration/qarno-mijia/src/client/gateway/local.hpp"
#include "integration/qarno-mijia/src/client/mqtt/mips_cloud_client.hpp"
#include "integration/qarno-mijia/src/client/mqtt/mips_local_client.hpp"
#include "integration/qarno-mijia/src/client/read_deadline.hpp"
#include "integration/qarno-mijia/src/utils/crypto.hpp"
#include "integration/qarno-mijia/tests/mqtt_fixtures.hpp"
#include "qarno-core/src/mdns/core_mdns.hpp"
#include "qarno-core/src/mdns/recording_daemon.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/mqtt_test_client.hpp"
#include "tests/support/tls_policy_cases.hpp"
#include "tests/support/waiting.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

namespace qarno::mijia::client {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cert::FileMiotStorage;
using cert::miot_cert::MiotCert;
using gateway::MiotProperty;
using gateway::PropertyAddress;
using gateway::cloud_gateway::MipsCloudGatewayClient;
using gateway::local::MipsLocalGatewayClient;
using mqtt::mips::MipsMessage;
using mqtt::mips_cloud_client::CloudBrokerSettings;
using mqtt::mips_cloud_client::MipsCloudMqtt;
using mqtt::mips_local_client::LocalClientSettings;
using mqtt::mips_local_client::LocalMipsMqttClient;
using qarno::common::Json;
using qarno::testing::eventually;
using qarno::testing::kPatience;
using qarno::testing::MqttTestClient;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Kind = event::MiotEvent::Kind;

constexpr const char* kVdid = "vdid1";
constexpr std::int64_t kUid = 123;
constexpr std::string_view kLocalMqtt = "qarno_mijia::client::mqtt::mips_local_client";
constexpr std::string_view kLocalGateway = "qarno_mijia::client::gateway::local";
constexpr std::string_view kCloudMqtt = "qarno_mijia::client::mqtt::mips_cloud_client";
constexpr std::string_view kLoop = "qarno_mijia::client::mqtt::mqtt_reconnect_loop";

std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string envelope_bytes(const MipsMessage& m) {
  const auto bytes = m.pack();
  return {bytes.begin(), bytes.end()};
}

// A broker with one TLS listener per case, each presenting that case's
// certificate; anyone may sign in.
std::unique_ptr<qarno::testing::MosquittoBroker> policy_broker(const std::vector<qarno::testing::TlsPolicyCase>& cases) {
  std::vector<qarno::testing::MosquittoListener> listeners;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto n = std::to_string(i);
    listeners.push_back({0, {"certfile {dir}/" + n + ".pem", "keyfile {dir}/" + n + ".key", "allow_anonymous true"}});
  }
  return std::make_unique<qarno::testing::MosquittoBroker>(listeners, [&](qarno::testing::MosquittoBroker& b) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      b.copy_in(cases[i].pki.server_cert, std::to_string(i) + ".pem");
      b.copy_in(cases[i].pki.server_key, std::to_string(i) + ".key");
    }
  });
}

// Builds a client's connection and polls it until the broker accepts it
// ("connected") or it fails (the error's debug form).
template <class Client>
std::string first_outcome(testing::IoThreads& io, std::shared_ptr<Client> client) {
  return io.sync_on(asio::make_strand(io.executor()), [](std::shared_ptr<Client> client) -> asio::awaitable<std::string> {
    auto built = co_await client->build_mqtt_connection();
    if (!built) co_return "build " + built.error().debug_string();
    auto& loop = built->second;
    for (int i = 0; i < 20; ++i) {
      auto event = co_await loop.poll();
      if (!event) co_return event.error().debug_string();
      auto* in = std::get_if<mqtt::mqtt_client::Incoming>(&*event);
      if (in && std::holds_alternative<mqtt::mqtt_client::ConnAck>(in->packet)) co_return "connected";
    }
    co_return "no outcome";
  }(std::move(client)));
}

// What one second of reconnect back-off lasts in the tests of refused
// sign-ins, and what an attempt may cost on top of its delay (the rebuild
// with its TLS context, the handshake, the broker's answer): 0.3 s at most
// measured on two cores kept busy four times over.
constexpr auto kRefusalUnit = 500ms;
constexpr auto kAttemptCost = 1s;

// The sign-ins the broker turned away, as its log tells them.
std::size_t refused_by_broker(const qarno::testing::MosquittoBroker& broker) {
  const std::string log = broker.log();
  std::size_t n = 0;
  for (auto at = log.find("disconnected, not authorised."); at != std::string::npos;
       at = log.find("disconnected, not authorised.", at + 1))
    ++n;
  return n;
}

// The attempts of a connection that the broker kept turning away, as the
// reconnect loop's lines tell them: from its first failure (a warn line
// starting with `error_prefix`) to the attempt the broker accepted (the line
// of that CONNACK, `accepted`). Each failure's line names the next delay,
// 1, 2, 4 ... seconds, and the next attempt's line comes that many units
// later (plus what an attempt costs). At least `refused` of the failures
// are refused sign-ins.
void expect_doubling_attempts(const qarno::testing::LogCapture& logs, const std::string& error_prefix,
                              const std::string& accepted, std::size_t refused) {
  std::vector<qarno::testing::LogRecord> attempts;
  for (auto& r : logs.records_of(kLoop)) {
    if (r.level == spdlog::level::warn && r.text.starts_with(error_prefix + " error = ")) {
      attempts.push_back(std::move(r));
    } else if (!attempts.empty() && r.text == accepted) {
      attempts.push_back(std::move(r));
      break;
    }
  }
  ASSERT_GE(attempts.size(), refused + 1) << logs.all();
  ASSERT_EQ(attempts.back().text, accepted) << logs.all();
  const std::string refusal = error_prefix + " error = ConnectionRefused(\"connection refused: Not authorized (135)\")";
  std::size_t refusals = 0;
  for (std::size_t i = 0; i + 1 < attempts.size(); ++i) {
    refusals += attempts[i].text.starts_with(refusal);
    const int delay = 1 << i;
    EXPECT_THAT(attempts[i].text, ::testing::EndsWith("，" + std::to_string(delay) + " 秒后重连")) << logs.all();
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(attempts[i + 1].at - attempts[i].at);
    EXPECT_GE(gap.count(), (delay * kRefusalUnit).count()) << "attempt " << i + 1;
    EXPECT_LT(gap.count(), (delay * kRefusalUnit + kAttemptCost).count()) << "attempt " << i + 1;
  }
  EXPECT_GE(refusals, refused) << logs.all();
}

// --- local central gateway ------------------------------------------------------

class LocalGatewayTest : public ::testing::Test {
 protected:
  LocalGatewayTest() {
    broker_.allow_local("mips." + std::to_string(kUid) + "." + utils::crypto::sha1(kVdid) + ".2", kVdid);
    cert_ = make_cert();
    mqtt_ = make_mqtt();
    client_ = MipsLocalGatewayClient::create(mqtt_, account_.client(), cert_, "group1");
    gateway_ = std::make_unique<testing::FakeCentralGateway>(broker_.plain_port());
  }
  ~LocalGatewayTest() override {
    client_.reset();
    mqtt_.reset();
    sink_.release_sender();
    sink_.wait_ended(5s);
  }

  std::shared_ptr<const MiotCert> make_cert() {
    auto c = MiotCert::create(FileMiotStorage((data_ / "mijia").string()), kUid, kVdid, "cn");
    EXPECT_TRUE(c.has_value());
    return std::make_shared<const MiotCert>(std::move(*c));
  }

  // Message and RPC ids count up from 1000, so request texts are known.
  std::shared_ptr<LocalMipsMqttClient> make_mqtt(std::string host = "127.0.0.1",
                                                 std::shared_ptr<const core::mdns::CoreMdns> mdns = nullptr,
                                                 int port = 0) {
    LocalClientSettings settings;
    settings.backoff_unit = backoff_unit_;
    settings.random = [this](std::span<unsigned char> out) {
      const std::uint32_t v = next_id_++;
      std::memcpy(out.data(), &v, std::min(out.size(), sizeof v));
      return true;
    };
    return LocalMipsMqttClient::create(kVdid, cert_, sink_.sender(), "local text", std::move(host),
                                       static_cast<std::uint16_t>(port ? port : broker_.local_port()),
                                       std::move(mdns), settings);
  }

  // Starts, subscribes what the MIoT event loop would, and waits until an
  // RPC goes through (the broker has our subscriptions then).
  void start_connected() {
    auto started = io_.sync(client_->start());
    ASSERT_TRUE(started.has_value()) << started.error().debug_string();
    ASSERT_TRUE(sink_.wait_count(Kind::MipsLocalConnected, 1, kPatience));
    ASSERT_TRUE(io_.sync(mqtt_->on_connect()).has_value());
    ASSERT_TRUE(io_.sync(client_->sub_property("dev1", std::nullopt, std::nullopt)).has_value());
    ASSERT_TRUE(eventually([&] {
      return io_.sync(mqtt_->request_timeout("proxy/rpcReq", R"({"did":"x","rpc":{"id":0,"method":"get_properties","params":[]}})", 300ms))
          .has_value();
    }));
  }

  // The kind of the build's failure; none when it built.
  std::optional<MIoTError::Kind> build_failure() {
    return io_.sync([](std::shared_ptr<LocalMipsMqttClient> m) -> asio::awaitable<std::optional<MIoTError::Kind>> {
      auto built = co_await m->build_mqtt_connection();
      if (built) co_return std::nullopt;
      co_return built.error().kind();
    }(mqtt_));
  }

  tl::expected<std::vector<MiotProperty>, MIoTError> get(std::vector<PropertyAddress> props) {
    return io_.sync(client_->get_properties("dev1", std::move(props)));
  }
  tl::expected<void, MIoTError> set(std::vector<MiotProperty> props) {
    return io_.sync(client_->set_properties("dev1", std::move(props)));
  }

  std::vector<event::PropertyReportEvent> reports() const {
    std::vector<event::PropertyReportEvent> out;
    for (const auto& e : sink_.events())
      if (auto* r = e.property_report()) out.push_back(*r);
    return out;
  }

  qarno::testing::LogCapture logs_;
  testing::IoThreads io_{2};
  testing::MiHomeBroker broker_;
  testing::CloudAccount account_{kVdid, kUid, broker_.pki()};
  qarno::testing::TempDir data_;
  std::chrono::milliseconds backoff_unit_ = 30ms;
  // What the MIoT event loop does with an event, when a test sets it
  // before the start.
  std::function<asio::awaitable<void>(const event::MiotEvent&)> on_event_;
  testing::EventSink sink_{io_.executor(), [this](const event::MiotEvent& e) -> asio::awaitable<void> {
                             if (on_event_) co_await on_event_(e);
                           }};
  std::atomic<std::uint32_t> next_id_{1000};
  std::shared_ptr<const MiotCert> cert_;
  std::shared_ptr<LocalMipsMqttClient> mqtt_;
  std::shared_ptr<MipsLocalGatewayClient> client_;
  std::unique_ptr<testing::FakeCentralGateway> gateway_;
};

TEST_F(LocalGatewayTest, GetAndSetTravelAsExactRpcJsonAndTheAnswersComeBack) {
  start_connected();
  gateway_->set_value("dev1", 2, 1, true);
  gateway_->set_value("dev1", 3, 1, 7);
  const auto before = gateway_->requests().size();
  const std::uint32_t rpc_id = next_id_.load();

  auto read = get({{2, 1}, {2, 1}, {3, 1}});
  ASSERT_TRUE(read.has_value()) << read.error().debug_string();
  EXPECT_THAT(*read, ElementsAre(MiotProperty{2, 1, true}, MiotProperty{3, 1, 7}));
  auto sent = gateway_->requests();
  ASSERT_EQ(sent.size(), before + 1);
  // Repeated pairs dropped; compact, keys sorted.
  EXPECT_EQ(sent.back(), R"({"did":"dev1","rpc":{"id":)" + std::to_string(rpc_id) +
                             R"(,"method":"get_properties","params":[{"did":"dev1","piid":1,"siid":2},)"
                             R"({"did":"dev1","piid":1,"siid":3}]}})");
  const auto envelope = gateway_->envelopes().back();
  EXPECT_EQ(envelope.mid, rpc_id + 1);
  EXPECT_EQ(envelope.msg_from, "local");
  EXPECT_EQ(envelope.ret_topic, "vdid1/reply");
  EXPECT_EQ(logs_.count("get_properties resp: [MiotProperty { siid: 2, piid: 1, value: true }, "
                        "MiotProperty { siid: 3, piid: 1, value: 7 }]"),
            1u);

  const std::uint32_t set_id = next_id_.load();
  ASSERT_TRUE(set({{2, 1, false}, {2, 1, false}}).has_value());
  const std::string set_text = R"({"did":"dev1","rpc":{"id":)" + std::to_string(set_id) +
                               R"(,"method":"set_properties","params":[{"did":"dev1","piid":1,"siid":2,"value":false},)"
                               R"({"did":"dev1","piid":1,"siid":2,"value":false}]}})";
  EXPECT_EQ(gateway_->requests().back(), set_text);
  EXPECT_EQ(logs_.count_prefix("set_properties req:" + set_text + " resp: MipsMessage { mid: " +
                               std::to_string(set_id + 1) + ", payload: "),
            1u);
  EXPECT_THAT(*get({{2, 1}}), ElementsAre(MiotProperty{2, 1, false}));
}

TEST_F(LocalGatewayTest, ItemCodesDecideWhatAReadKeepsAndWhetherAWriteSucceeded) {
  start_connected();
  gateway_->set_responder([](const Json& request) {
    Json id = request.at("rpc").at("id");
    if (request.at("rpc").at("method") == "set_properties")
      return testing::FakeCentralGateway::Reply{
          Json{{"id", id}, {"result", Json::array({{{"siid", 2}, {"piid", 1}, {"code", 0}},
                                                  {{"siid", 3}, {"piid", 1}, {"code", -4}}})}}};
    return testing::FakeCentralGateway::Reply{
        Json{{"id", 5},
             {"result", Json::array({{{"siid", 2}, {"piid", 1}, {"value", true}, {"code", 0}},
                                     {{"siid", 3}, {"piid", 1}, {"code", -4}},
                                     {{"siid", 4}, {"piid", 1}}})}}};
  });
  EXPECT_THAT(*get({{2, 1}, {3, 1}, {4, 1}}), ElementsAre(MiotProperty{2, 1, true}, MiotProperty{4, 1, nullptr}));
  auto refused = set({{2, 1, true}, {3, 1, 1}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), MIoTError::Kind::ApiError);
  EXPECT_EQ(refused.error().text(), "code=-4 message=set_properties failed");

  gateway_->set_responder([](const Json&) { return testing::FakeCentralGateway::Reply{Json{{"id", 1}}}; });
  auto unreadable = get({{2, 1}});
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind(), MIoTError::Kind::DecodeError);
  EXPECT_EQ(logs_.count(R"(get_properties json 解析失败 msg:{"id":1})"), 1u);
}

// Only a result list none of whose items failed tells of a written value;
// an error object, or anything else that does not read as a result list,
// fails the write (the hub would otherwise answer it as done and, were its
// read-back to fail, take the value as the device's).
TEST_F(LocalGatewayTest, AWriteSucceedsOnlyWhenTheReplyIsAResultListWithoutFailedItems) {
  start_connected();
  struct Case {
    const char* reply;
    std::optional<MIoTError::Kind> failure;  // none: written
    std::string text{};                      // the failure's text, for an ApiError
  };
  const Case cases[] = {
      {R"({"id":1,"result":[{"siid":2,"piid":1,"code":0}]})", std::nullopt},
      {R"({"id":1,"result":[{"siid":2,"piid":1}]})", std::nullopt},
      {R"({"id":1,"result":[]})", std::nullopt},
      {R"({"id":1,"error":{"code":-704042011,"message":"device offline"}})", MIoTError::Kind::ApiError,
       "code=-704042011 message=device offline"},
      {R"({"id":1,"error":{"code":-5}})", MIoTError::Kind::ApiError, "code=-5 message=set_properties failed"},
      {R"({"id":1,"error":"busy"})", MIoTError::Kind::ApiError, "code=-1 message=set_properties failed"},
      {R"({"id":1,"result":[{"siid":2,"piid":1,"code":0}],"error":{"code":-3,"message":"x"}})",
       MIoTError::Kind::ApiError, "code=-3 message=x"},
      {R"({"id":1})", MIoTError::Kind::DecodeError},
      {R"({"id":1,"result":{"siid":2,"piid":1}})", MIoTError::Kind::DecodeError},
      {R"({"id":1,"result":[5]})", MIoTError::Kind::DecodeError},
      {R"([{"siid":2,"piid":1,"code":0}])", MIoTError::Kind::DecodeError},
      {"not json", MIoTError::Kind::DecodeError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    gateway_->set_responder([text = std::string(c.reply)](const Json&) {
      return testing::FakeCentralGateway::Reply{std::nullopt, 0ms, text};
    });
    auto written = set({{2, 1, true}});
    ASSERT_EQ(written.has_value(), !c.failure) << (written ? "" : written.error().debug_string());
    if (!c.failure) continue;
    EXPECT_EQ(written.error().kind(), *c.failure);
    if (*c.failure == MIoTError::Kind::ApiError) {
      EXPECT_EQ(written.error().text(), c.text);
    }
    const bool logged = logs_.count(std::string("set_properties json 解析失败 msg:") + c.reply) == 1;
    EXPECT_EQ(logged, *c.failure == MIoTError::Kind::DecodeError) << logs_.all();
  }
}

TEST_F(LocalGatewayTest, ARequestWithoutAnswerTimesOutLeavingNothingPendingAndTheLateReplyIsLogged) {
  start_connected();
  gateway_->set_responder([](const Json& request) {
    return testing::FakeCentralGateway::Reply{Json{{"id", request.at("rpc").at("id")}, {"result", Json::array()}},
                                              600ms};
  });
  const std::uint32_t mid = next_id_.load();
  auto r = io_.sync(mqtt_->request_timeout("proxy/rpcReq", R"({"did":"dev1","rpc":{"id":1,"method":"get_properties","params":[]}})", 200ms));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), MIoTError::Kind::MqttTimeout);
  EXPECT_EQ(mqtt_->pending(), 0u);
  EXPECT_EQ(logs_.count("mqtt请求超时:did:dev1"), 1u) << logs_.all();
  EXPECT_TRUE(eventually([&] { return logs_.count("Mqtt响应接受器不存在:" + std::to_string(mid)) == 1; }));

  // The gateway's own 5 seconds.
  gateway_->set_responder([](const Json&) { return testing::FakeCentralGateway::Reply{}; });
  const auto started = std::chrono::steady_clock::now();
  auto silent = get({{2, 1}});
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().kind(), MIoTError::Kind::MqttTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4900ms);
  EXPECT_EQ(mqtt_->pending(), 0u);
}

// The requesters of a read stopped waiting long before the request's own
// time-out, but the executor it waits on, busy elsewhere, gets to it only
// after that time-out has passed: the deadline still ended it, so it is
// given up quietly and counted, not logged as the gateway's time-out.
TEST_F(LocalGatewayTest, ARequestWhoseDeadlineCameFirstIsGivenUpHoweverLateItsExecutorGetsThere) {
  start_connected();
  gateway_->set_responder([](const Json&) { return testing::FakeCentralGateway::Reply{}; });
  // The deadline leaves time for the request to go out; the time-out comes
  // after it.
  constexpr auto kTimeout = 1500ms;
  const auto deadline = std::make_shared<ReadDeadline>(std::chrono::steady_clock::now() + 1s);
  // The request waits on an executor that runs only when this thread runs it.
  asio::io_context executor;
  const auto seen = gateway_->requests().size();
  auto answer = asio::co_spawn(
      executor,
      mqtt_->request_timeout("proxy/rpcReq", R"({"did":"dev1","rpc":{"id":1,"method":"get_properties","params":[]}})",
                             kTimeout, deadline),
      asio::use_future);
  ASSERT_TRUE(eventually([&] {
    executor.restart();
    executor.poll();
    return gateway_->requests().size() > seen;
  }));
  // Its time-out counts from before the gateway had it, so it has passed by
  // then; until then the executor runs nothing, as if busy elsewhere.
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + kTimeout);
  executor.restart();
  executor.run_for(kPatience);
  ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
  auto r = answer.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), MIoTError::Kind::MqttTimeout);
  EXPECT_EQ(mqtt_->given_up(), 1u);
  EXPECT_EQ(logs_.count_prefix("mqtt请求超时"), 0u) << logs_.all();
  EXPECT_EQ(mqtt_->pending(), 0u);
}

TEST_F(LocalGatewayTest, NotificationsBecomeReportsStampedOnArrivalAndBadMessagesAreLoggedAndDropped) {
  start_connected();
  gateway_->notify("dev1", 2, 1, "not json");
  gateway_->publish_raw("master/appMsg/notify/iot/dev1/property/2.1", "abc");
  gateway_->publish_raw("vdid1/appMsg/devListChange", envelope_bytes({9, R"({"x":1})", std::nullopt, std::nullopt}));
  gateway_->publish_raw("vdid1/reply", envelope_bytes({77, "{}", std::nullopt, std::nullopt}));
  const auto before = now_seconds();
  gateway_->notify("dev1", 2, 1, R"({"did":"dev1","siid":2,"piid":1,"type":"bool","value":true,"timestamp":1})");
  ASSERT_TRUE(sink_.wait_count(Kind::PropertyReport, 1, kPatience));
  const auto r = reports().at(0);
  EXPECT_EQ(r.did, "dev1");
  EXPECT_EQ(r.siid, 2);
  EXPECT_EQ(r.piid, 1);
  EXPECT_FALSE(r.name.has_value());
  EXPECT_EQ(r.type, "bool");
  EXPECT_TRUE(r.value.is_boolean() && r.value.get<bool>());
  EXPECT_GE(r.timestamp, before);
  EXPECT_LE(r.timestamp, now_seconds());

  const auto lines = logs_.lines_of(kLocalMqtt);
  EXPECT_THAT(lines, Contains(::testing::StartsWith(
                         "WARN Mqtt消息解析错误 topic:master/appMsg/notify/iot/dev1/property/2.1 err:")));
  EXPECT_THAT(lines, Contains(::testing::EndsWith(" raw:not json")));
  EXPECT_THAT(lines, Contains("INFO 收到错误消息包 = InvalidData(\"insufficient data for header\")"));
  EXPECT_THAT(lines, Contains("INFO topic:vdid1/appMsg/devListChange,x = MipsMessage { mid: 9, payload: "
                              "\"{\\\"x\\\":1}\", msg_from: None, ret_topic: None }"));
  EXPECT_THAT(lines, Contains("WARN Mqtt响应接受器不存在:77"));
  EXPECT_EQ(reports().size(), 1u);
}

TEST_F(LocalGatewayTest, BeforeStartRequestsAndSubscriptionsFailAtOnce) {
  auto r = io_.sync(mqtt_->request("proxy/rpcReq", "{}"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), MIoTError::Kind::MqttNotConnected);
  EXPECT_EQ(mqtt_->pending(), 0u);
  auto s = io_.sync(client_->sub_property("dev1", 2, 1));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), MIoTError::Kind::MqttNotConnected);
  EXPECT_THAT(logs_.lines_of(kLocalMqtt), ElementsAre("INFO 开始订阅topic:master/appMsg/notify/iot/dev1/property/#"));
  auto own = io_.sync(mqtt_->on_connect());
  ASSERT_FALSE(own.has_value());
  // The device-list topic is not tried after the first failure.
  EXPECT_EQ(logs_.count("开始订阅topic:vdid1/appMsg/devListChange"), 0u);
}

TEST_F(LocalGatewayTest, ABuildNeedsTheCaBundleTheCertificateAndTheKey) {
  EXPECT_EQ(build_failure(), MIoTError::Kind::CaError);
  ASSERT_TRUE(io_.sync(cert_->verify_ca_cert_async()).has_value());
  EXPECT_EQ(build_failure(), MIoTError::Kind::CertError);
  ASSERT_TRUE(io_.sync(client_->refresh_user_cert()).has_value());
  EXPECT_EQ(build_failure(), std::nullopt);
  fs::remove(cert_->key_path());
  EXPECT_EQ(build_failure(), MIoTError::Kind::CertError);
}

// The one connection that accepts any certificate: every case of the shared
// policy, refused or not elsewhere, is accepted here.
TEST_F(LocalGatewayTest, TheGatewaysCertificateIsAcceptedWhateverItSays) {
  ASSERT_TRUE(io_.sync(client_->refresh_user_cert()).has_value());
  const auto cases = qarno::testing::make_tls_policy_cases(data_.path() / "policy", "gateway.qarno.test");
  auto broker = policy_broker(cases);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(first_outcome(io_, make_mqtt("127.0.0.1", nullptr, broker->port(i))), "connected") << cases[i].name;
  }
}

TEST_F(LocalGatewayTest, HostNamesAreResolvedThroughMdnsWithinTheirLimit) {
  auto daemon = std::make_shared<core::mdns::RecordingMdnsDaemon>();
  auto mdns = std::make_shared<const core::mdns::CoreMdns>(daemon);
  using mqtt::mips_local_client::resolve_connect_host;
  auto resolve = [&](std::string host) { return io_.sync(resolve_connect_host(std::move(host), mdns, 300ms)); };

  EXPECT_EQ(resolve("192.168.1.5").value(), "192.168.1.5");
  EXPECT_EQ(resolve("fe80::1").value(), "fe80::1");
  EXPECT_TRUE(daemon->resolutions().empty());

  auto silent = resolve("gw.local");
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().text(), "mDNS 解析超时: gw.local");
  ASSERT_EQ(daemon->resolutions().size(), 1u);
  EXPECT_EQ(daemon->resolutions()[0].timeout_ms, 300u);

  auto answered = asio::co_spawn(io_.executor(), resolve_connect_host("gw2.local", mdns, 2s), asio::use_future);
  ASSERT_TRUE(eventually([&] { return daemon->resolutions().size() == 2; }));
  daemon->resolutions()[1].sender.send(
      core::mdns::HostnameAddressesFound{"gw2.local", {asio::ip::make_address("10.0.0.7")}});
  EXPECT_EQ(answered.get().value(), "10.0.0.7");

  auto empty = asio::co_spawn(io_.executor(), resolve_connect_host("gw3.local", mdns, 2s), asio::use_future);
  ASSERT_TRUE(eventually([&] { return daemon->resolutions().size() == 3; }));
  daemon->resolutions()[2].sender.send(core::mdns::HostnameAddressesFound{"gw3.local", {}});
  EXPECT_EQ(empty.get().error().text(), "mDNS 未返回地址: gw3.local");

  daemon->refuse_with("no daemon");
  auto refused = resolve("gw4.local");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), MIoTError::Kind::ApiError);
  EXPECT_THAT(refused.error().text(), HasSubstr("no daemon"));
}

TEST_F(LocalGatewayTest, AFailedTokenCheckIsLoggedAndTheStartGoesOn) {
  ASSERT_TRUE(io_.sync(client_->refresh_user_cert()).has_value());  // a certificate valid for days
  testing::CloudAccount no_token{kVdid, kUid, broker_.pki(), false};
  auto client = MipsLocalGatewayClient::create(mqtt_, no_token.client(), cert_, "group1");
  auto started = io_.sync(client->start());
  ASSERT_TRUE(started.has_value()) << started.error().debug_string();
  EXPECT_THAT(logs_.lines_of(kLocalGateway), Contains("ERROR 检测token失败,请重新授权Token not init"));
  EXPECT_TRUE(sink_.wait_count(Kind::MipsLocalConnected, 1, kPatience));
}

TEST_F(LocalGatewayTest, AfterALossTheLocalEventsComeAndAStuckRebuildEndsInTheOldConnection) {
  start_connected();
  broker_.broker().stop();
  ASSERT_TRUE(sink_.wait_count(Kind::MipsLocalDisConnected, 1, kPatience));
  // The rebuild cannot read its certificate while the broker is away.
  const auto cert_pem = qarno::testing::read_file(cert_->cert_path());
  fs::remove(cert_->cert_path());
  ASSERT_TRUE(eventually([&] { return logs_.count_prefix("Mqtt 重连失败: CertError") >= 1; }));
  EXPECT_EQ(sink_.count(Kind::MipsReconnected), 0u);
  broker_.broker().start();
  // The old event loop connects again and stands in for the rebuild.
  ASSERT_TRUE(sink_.wait_count(Kind::MipsReconnected, 1, kPatience)) << logs_.all();
  EXPECT_GE(logs_.count("Mqtt 重连成功"), 1u);
  qarno::testing::write_file(cert_->cert_path(), cert_pem);
  gateway_ = std::make_unique<testing::FakeCentralGateway>(broker_.plain_port());
  ASSERT_TRUE(io_.sync(mqtt_->on_connect()).has_value());
  ASSERT_TRUE(eventually([&] { return get({{2, 1}}).has_value(); }));
  EXPECT_THAT(logs_.lines_of(kLoop), Contains(::testing::StartsWith("WARN Mqtt连接断开 error = ")));
}

TEST_F(LocalGatewayTest, DroppingTheClientLogsTheStopTextOnceAndSendsNoFurtherEvent) {
  start_connected();
  const auto events = sink_.events().size();
  client_.reset();
  mqtt_.reset();
  ASSERT_TRUE(eventually([&] { return logs_.count("LocalMipsMqttClient 销毁，断开 MQTT: vdid1") == 1; }));
  EXPECT_TRUE(broker_.broker().wait_for_log("Client vdid1 disconnected.", kPatience));
  sink_.release_sender();
  EXPECT_TRUE(sink_.wait_ended(kPatience));
  EXPECT_EQ(sink_.events().size(), events);
  EXPECT_EQ(logs_.count("LocalMipsMqttClient 销毁，断开 MQTT: vdid1"), 1u);
}

// A stop ends the client while it still has work: the request in flight is
// answered at once (no time-out), the connection is gone by the time the
// stop completes, so a successor under the same client id has the broker to
// itself, and the stopped client takes nothing more.
TEST_F(LocalGatewayTest, AStopAnswersTheRequestInFlightAtOnceAndLeavesTheBrokerToASuccessor) {
  start_connected();
  gateway_->set_responder([](const Json&) { return testing::FakeCentralGateway::Reply{}; });
  const auto asked = gateway_->requests().size();
  auto in_flight = asio::co_spawn(io_.executor(), client_->set_properties("dev1", {{2, 1, true}}), asio::use_future);
  ASSERT_TRUE(gateway_->wait_requests(asked + 1, kPatience));
  io_.sync(client_->stop());
  EXPECT_TRUE(mqtt_->stopped());
  EXPECT_FALSE(io_.sync(mqtt_->client_slot()->get()).has_value()) << "the stop left its connection in the slot";
  ASSERT_EQ(in_flight.wait_for(kPatience), std::future_status::ready);
  auto answered = in_flight.get();
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error().kind(), MIoTError::Kind::MqttNotConnected);
  EXPECT_EQ(mqtt_->pending(), 0u);
  auto later = set({{2, 1, false}});
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().kind(), MIoTError::Kind::MqttNotConnected);
  auto restarted = io_.sync(mqtt_->start());
  ASSERT_FALSE(restarted.has_value());
  EXPECT_EQ(restarted.error().kind(), MIoTError::Kind::MqttNotConnected);
  EXPECT_EQ(logs_.count("LocalMipsMqttClient 销毁，断开 MQTT: vdid1"), 1u);

  gateway_->set_responder({});
  mqtt_ = make_mqtt();
  client_ = MipsLocalGatewayClient::create(mqtt_, account_.client(), cert_, "group1");
  start_connected();
  EXPECT_TRUE(set({{2, 1, true}}).has_value());
  EXPECT_EQ(broker_.broker().log().find("already connected"), std::string::npos) << broker_.broker().log();
  EXPECT_EQ(logs_.count_prefix("Mqtt连接断开"), 0u) << logs_.all();
  EXPECT_EQ(logs_.count_prefix("mqtt请求超时"), 0u) << logs_.all();
}

// A gateway that turns the sign-in away (a CONNACK "Not authorized") is asked
// again after 1, 2, 4, 8 ... seconds like one that cannot be reached, not
// every second, and each warn line says the delay that follows; once it lets
// the client in, the subscriptions that follow the reconnected event go
// through and reports come again.
TEST_F(LocalGatewayTest, ARefusedSignInIsRetriedWithADoublingBackOffAndSubscribesOnceLetIn) {
  broker_.refuse_logins(true);
  backoff_unit_ = kRefusalUnit;
  mqtt_ = make_mqtt();
  client_ = MipsLocalGatewayClient::create(mqtt_, account_.client(), cert_, "group1");
  on_event_ = [mqtt = std::weak_ptr(mqtt_),
               client = std::weak_ptr(client_)](const event::MiotEvent& e) -> asio::awaitable<void> {
    if (e.kind() != Kind::MipsLocalConnected && e.kind() != Kind::MipsReconnected) co_return;
    auto m = mqtt.lock();
    auto c = client.lock();
    if (!m || !c) co_return;
    (void)co_await m->on_connect();
    (void)co_await c->sub_property("dev1", std::nullopt, std::nullopt);
  };
  auto started = io_.sync(client_->start());
  ASSERT_TRUE(started.has_value()) << started.error().debug_string();
  ASSERT_TRUE(eventually([&] { return logs_.count_prefix("Mqtt连接断开 error = ConnectionRefused(") >= 4; }))
      << logs_.all();
  broker_.refuse_logins(false);
  const std::string accepted = "Received = ConnAck(ConnAck { code: 0 })";
  ASSERT_TRUE(eventually([&] { return logs_.count(accepted) >= 1; })) << logs_.all();
  expect_doubling_attempts(logs_, "Mqtt连接断开", accepted, 4);
  EXPECT_GE(refused_by_broker(broker_.broker()), 4u);

  const std::string report = R"({"did":"dev1","siid":2,"piid":1,"type":"bool","value":true,"timestamp":1})";
  ASSERT_TRUE(eventually([&] {
    gateway_->notify("dev1", 2, 1, report);
    return sink_.wait_count(Kind::PropertyReport, 1, 100ms);
  })) << logs_.all();
  io_.sync(client_->stop());
}

// --- cloud broker ---------------------------------------------------------------------

class CloudGatewayTest : public ::testing::Test {
 protected:
  CloudGatewayTest() { broker_.set_cloud_user(std::to_string(testing::CloudAccount::kClientId), "ACCESS-0"); }
  ~CloudGatewayTest() override {
    client_.reset();
    sink_.release_sender();
    sink_.wait_ended(5s);
  }

  CloudBrokerSettings settings(const std::string& name = "broker.test",
                               std::chrono::milliseconds backoff_unit = 30ms) {
    CloudBrokerSettings s;
    s.broker_host = name + ":" + std::to_string(broker_.cloud_port());
    s.extra_ca_file = broker_.pki().ca_cert.string();
    s.connect_address = "127.0.0.1";
    s.backoff_unit = backoff_unit;
    return s;
  }

  std::shared_ptr<MipsCloudGatewayClient> make_client(testing::CloudAccount& account, CloudBrokerSettings s) {
    return MipsCloudGatewayClient::create("uuid1", "cn", testing::CloudAccount::kClientId, account.client(),
                                          sink_.sender(), std::move(s));
  }

  void start() {
    client_ = make_client(account_, settings());
    auto started = io_.sync(client_->mqtt()->start());
    ASSERT_TRUE(started.has_value()) << started.error().debug_string();
    ASSERT_TRUE(sink_.wait_count(Kind::MipsCloudConnected, 1, kPatience));
  }

  MqttTestClient peer() { return MqttTestClient({.client_id = "peer", .port = broker_.plain_port()}); }

  // Publishes a change of dev/2/1 until a report of `value` arrives.
  bool report_arrives(const std::string& did, int value, std::chrono::milliseconds limit = kPatience) {
    auto p = peer();
    const std::string payload = R"({"params":{"siid":2,"piid":1,"value":)" + std::to_string(value) + "}}";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      p.publish("device/" + did + "/up/properties_changed/2/1", payload);
      if (sink_.wait_until(
              [&](const std::vector<event::MiotEvent>& events) {
                for (const auto& e : events)
                  if (auto* r = e.property_report(); r && r->did == did && r->value == Json(value)) return true;
                return false;
              },
              100ms))
        return true;
    }
    return false;
  }

  qarno::testing::LogCapture logs_;
  testing::IoThreads io_{2};
  testing::MiHomeBroker broker_;
  testing::CloudAccount account_{kVdid, kUid, broker_.pki()};
  // What the MIoT event loop does with an event, when a test sets it
  // before the start.
  std::function<asio::awaitable<void>(const event::MiotEvent&)> on_event_;
  testing::EventSink sink_{io_.executor(), [this](const event::MiotEvent& e) -> asio::awaitable<void> {
                             if (on_event_) co_await on_event_(e);
                           }};
  std::shared_ptr<MipsCloudGatewayClient> client_;
};

TEST_F(CloudGatewayTest, SignsInWithTheTokenSubscribesDevicesAndTurnsChangesIntoReports) {
  start();
  EXPECT_EQ(client_->mqtt()->host(), "cn-broker.test");
  EXPECT_EQ(client_->mqtt()->client_id(), "ha.uuid1");
  EXPECT_EQ(sink_.events().front(), event::MiotEvent::mips_cloud_connected(kVdid));
  ASSERT_TRUE(io_.sync(client_->sub_property("dev1", std::nullopt, std::nullopt)).has_value());
  EXPECT_THAT(logs_.lines_of(kCloudMqtt),
              Contains("INFO Cloud MQTT 已订阅 property: device/dev1/up/properties_changed/#"));
  const auto before = now_seconds();
  ASSERT_TRUE(report_arrives("dev1", 20));
  event::PropertyReportEvent r;
  for (const auto& e : sink_.events())
    if (auto* p = e.property_report()) r = *p;
  EXPECT_EQ(r.did, "dev1");
  EXPECT_EQ(r.siid, 2);
  EXPECT_EQ(r.piid, 1);
  EXPECT_FALSE(r.name.has_value());
  EXPECT_EQ(r.type, "");
  EXPECT_GE(r.timestamp, before);
  EXPECT_THAT(logs_.all(), ::testing::Not(HasSubstr("ACCESS-0")));
}

// A stop closes the cloud connection before it completes: the successor
// under the same client id has the broker to itself, and the stopped client
// neither subscribes nor starts again.
TEST_F(CloudGatewayTest, AStopClosesTheConnectionBeforeItCompletesAndLeavesTheBrokerToASuccessor) {
  start();
  ASSERT_TRUE(io_.sync(client_->sub_property("dev1", std::nullopt, std::nullopt)).has_value());
  ASSERT_TRUE(report_arrives("dev1", 20));
  io_.sync(client_->stop());
  EXPECT_FALSE(io_.sync(client_->mqtt()->client_slot()->get()).has_value()) << "the stop left its connection in the slot";
  EXPECT_EQ(logs_.count("MipsCloudMqtt 销毁，断开 Cloud MQTT: " + std::string(kVdid)), 1u);
  auto subscribed = io_.sync(client_->sub_property("dev2", std::nullopt, std::nullopt));
  ASSERT_FALSE(subscribed.has_value());
  EXPECT_EQ(subscribed.error().kind(), MIoTError::Kind::MqttNotConnected);
  auto restarted = io_.sync(client_->mqtt()->start());
  ASSERT_FALSE(restarted.has_value());
  EXPECT_EQ(restarted.error().kind(), MIoTError::Kind::MqttNotConnected);

  client_ = make_client(account_, settings());
  auto started = io_.sync(client_->mqtt()->start());
  ASSERT_TRUE(started.has_value()) << started.error().debug_string();
  ASSERT_TRUE(io_.sync(client_->sub_property("dev1", std::nullopt, std::nullopt)).has_value());
  EXPECT_TRUE(report_arrives("dev1", 21));
  EXPECT_EQ(broker_.broker().log().find("already connected"), std::string::npos) << broker_.broker().log();
  EXPECT_EQ(logs_.count_prefix("Cloud MQTT 连接断开"), 0u) << logs_.all();
}

TEST_F(CloudGatewayTest, ReadsAndWritesUseTheHttpApiWithoutAnyMqttConnection) {
  account_.routes().on("/app/v2/miotspec/prop/get",
                       R"({"code":0,"result":[{"siid":2,"piid":1,"value":3}]})");
  account_.routes().on("/app/v2/miotspec/prop/set", R"({"code":0,"result":[{"code":0}]})");
  client_ = make_client(account_, settings());
  auto read = io_.sync(client_->get_properties("dev1", {{2, 1}}));
  ASSERT_TRUE(read.has_value()) << read.error().debug_string();
  EXPECT_THAT(*read, ElementsAre(MiotProperty{2, 1, 3}));
  EXPECT_TRUE(io_.sync(client_->set_properties("dev1", {{2, 1, 4}})).has_value());
  auto sub = io_.sync(client_->sub_property("dev1", std::nullopt, std::nullopt));
  ASSERT_FALSE(sub.has_value());
  EXPECT_EQ(sub.error().kind(), MIoTError::Kind::MqttNotConnected);
}

struct CloudMessageCase {
  const char* name;
  std::string topic;
  std::string payload;
  std::optional<std::string> did;  // a report for this did, or none
  std::string warning = "";        // the start of the warn line
};

TEST(CloudPublishHandler, TopicAndPayloadFormsAndWhatIsDroppedWithAWarning) {
  qarno::testing::LogCapture logs;
  testing::IoThreads io(1);
  testing::EventSink sink(io.executor());
  auto forwarder = mqtt::event_forwarder::EventForwarder::start(io.executor(), sink.sender(), kCloudMqtt);
  const CloudMessageCase cases[] = {
      {"all", "device/123/up/properties_changed/2/1", R"({"params":{"siid":2,"piid":1,"value":true},"x":1})", "123"},
      {"empty did", "device//up/properties_changed/2/1", R"({"params":{"siid":2,"piid":1,"value":null}})", ""},
      {"capital", "Device/123/up/properties_changed/2/1", "{}", std::nullopt,
       "Cloud MQTT 无法从 topic 解析 did: Device/123/up/properties_changed/2/1"},
      {"leading slash", "/device/123", "{}", std::nullopt, "Cloud MQTT 无法从 topic 解析 did: /device/123"},
      {"device alone", "device", "{}", std::nullopt, "Cloud MQTT 无法从 topic 解析 did: device"},
      {"not utf-8", "device/1/x", "\xff", std::nullopt,
       "Cloud MQTT payload 非 UTF-8 topic:device/1/x err:Utf8Error { valid_up_to: 0, error_len: Some(1) }"},
      {"no params", "device/1/x", R"({"siid":2})", std::nullopt, "Cloud MQTT JSON 解析失败 topic:device/1/x err:"},
      {"siid text", "device/1/x", R"({"params":{"siid":"2","piid":1,"value":1}})", std::nullopt,
       "Cloud MQTT JSON 解析失败 topic:device/1/x err:"},
      {"no value", "device/1/x", R"({"params":{"siid":2,"piid":1}})", std::nullopt,
       "Cloud MQTT JSON 解析失败 topic:device/1/x err:"},
      {"repeated key", "device/1/x", R"({"params":{"siid":2,"siid":3,"piid":1,"value":1}})", std::nullopt,
       "Cloud MQTT JSON 解析失败 topic:device/1/x err:"},
  };
  std::size_t expected_reports = 0;
  for (const auto& c : cases) {
    mqtt::mqtt_client::Publish p;
    p.topic = c.topic;
    p.payload = c.payload;
    const auto warned_before = c.warning.empty() ? 0 : logs.count_prefix(c.warning);
    io.sync(mqtt::mips_cloud_client::handle_cloud_publish(p, forwarder, 42));
    if (c.did) {
      ++expected_reports;
      ASSERT_TRUE(sink.wait_count(Kind::PropertyReport, expected_reports, kPatience)) << c.name;
      const auto last = sink.events().back();
      const auto* r = last.property_report();
      ASSERT_NE(r, nullptr) << c.name;
      EXPECT_EQ(r->did, *c.did) << c.name;
      EXPECT_EQ(r->timestamp, 42u) << c.name;
      EXPECT_EQ(r->type, "") << c.name;
      continue;
    }
    EXPECT_EQ(logs.count_prefix(c.warning), warned_before + 1) << c.name;
    if (c.warning.find("JSON") != std::string::npos) {
      EXPECT_THAT(logs.all(), HasSubstr(" raw:" + c.payload)) << c.name;
    }
  }
  forwarder->close();
  forwarder.reset();
  sink.release_sender();
  EXPECT_TRUE(sink.wait_ended(kPatience));
  EXPECT_EQ(sink.count(Kind::PropertyReport), expected_reports);
  EXPECT_EQ(mqtt::mips_cloud_client::MipsCloudMqtt::property_notify_topic("123", 2, 1),
            "device/123/up/properties_changed/2/1");
  EXPECT_EQ(mqtt::mips_cloud_client::MipsCloudMqtt::property_notify_topic("123", 2, std::nullopt),
            "device/123/up/properties_changed/#");
}

TEST_F(CloudGatewayTest, WithoutATokenTheStartFailsAndNothingRuns) {
  testing::CloudAccount no_token{kVdid, kUid, broker_.pki(), false};
  client_ = make_client(no_token, settings());
  auto started = io_.sync(client_->mqtt()->start());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind(), MIoTError::Kind::TokenNotInit);
  EXPECT_THAT(logs_.lines_of(kCloudMqtt), ElementsAre("INFO 开始连接 cloud mqtt"));
  // Time is the point: no event comes within a span.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(sink_.events().empty());
}

TEST_F(CloudGatewayTest, TheBrokersNameIsVerified) {
  client_ = make_client(account_, settings("elsewhere.test"));
  ASSERT_TRUE(io_.sync(client_->mqtt()->start()).has_value());
  ASSERT_TRUE(sink_.wait_count(Kind::MipsCloudDisConnected, 1, kPatience));
  EXPECT_THAT(logs_.lines_of(kLoop), Contains(::testing::StartsWith("WARN Cloud MQTT 连接断开 error = Tls(")));
}

TEST_F(CloudGatewayTest, TheBrokerIsCheckedByTheSharedTlsPolicy) {
  qarno::testing::TempDir dir;
  // The client dials "<cloud_server>-<broker host>": no IP literal.
  const auto cases = qarno::testing::make_tls_policy_cases(dir.path(), "cn-broker.qarno.test", false);
  auto broker = policy_broker(cases);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto s = settings();
    s.broker_host = "broker.qarno.test:" + std::to_string(broker->port(i));
    s.extra_ca_file = cases[i].pki.ca_cert.string();
    auto mqtt = MipsCloudMqtt::create("uuid1", "cn", testing::CloudAccount::kClientId, account_.client(), std::nullopt,
                                      sink_.sender(), s);
    ASSERT_EQ(mqtt->host(), cases[i].host);
    const auto outcome = first_outcome(io_, mqtt);
    if (cases[i].accepted)
      EXPECT_EQ(outcome, "connected") << cases[i].name;
    else
      EXPECT_THAT(outcome, ::testing::StartsWith("Tls(")) << cases[i].name;
  }
  // A trust store that cannot be loaded fails the build.
  auto s = settings();
  s.extra_ca_file = (dir.path() / "missing.pem").string();
  auto mqtt = MipsCloudMqtt::create("uuid1", "cn", testing::CloudAccount::kClientId, account_.client(), std::nullopt,
                                    sink_.sender(), s);
  const auto outcome = first_outcome(io_, mqtt);
  EXPECT_THAT(outcome, ::testing::StartsWith("build GeneralError"));
  EXPECT_THAT(outcome, HasSubstr("TLS config error: cannot load CA file " + *s.extra_ca_file + ": no such file"));
}

TEST_F(CloudGatewayTest, ARebuildSignsInWithTheTokenThatIsCurrentThen) {
  start();
  ASSERT_TRUE(io_.sync(client_->sub_property("dev1", std::nullopt, std::nullopt)).has_value());
  ASSERT_TRUE(report_arrives("dev1", 1));
  // The token is about to expire: the next build refreshes it, and the
  // broker only takes the new one from now on.
  account_.advance(std::chrono::hours(24 * 10));
  const std::string fresh = account_.next_token();
  broker_.set_cloud_user(std::to_string(testing::CloudAccount::kClientId), fresh);
  {
    // Another client with our id takes the session over: our connection drops.
    qarno::testing::MqttTestClientOptions o{.client_id = "ha.uuid1", .port = broker_.cloud_port()};
    o.username = std::to_string(testing::CloudAccount::kClientId);
    o.password = fresh;
    o.ca_file = broker_.pki().ca_cert;
    MqttTestClient taker(o);
    ASSERT_TRUE(sink_.wait_count(Kind::MipsCloudDisConnected, 1, kPatience));
  }
  ASSERT_TRUE(sink_.wait_count(Kind::MipsCloudReconnected, 1, kPatience));
  EXPECT_EQ(account_.requests_to("/app/v2/ha/oauth/get_token"), 1u);
  ASSERT_TRUE(io_.sync(client_->sub_property("dev1", std::nullopt, std::nullopt)).has_value());
  ASSERT_TRUE(report_arrives("dev1", 2));
  EXPECT_THAT(logs_.all(), ::testing::Not(HasSubstr(fresh)));
}

// The token the hub signs in with is no longer taken and the broker drops
// the session: every sign-in after that is refused, and tried again after
// 1, 2, 4, 8 ... seconds, not every second; once the broker takes the token
// again, the subscriptions that follow the reconnected event go through.
TEST_F(CloudGatewayTest, ARefusedTokenIsRetriedWithADoublingBackOffAndSubscribesOnceTakenAgain) {
  const std::string user = std::to_string(testing::CloudAccount::kClientId);
  client_ = make_client(account_, settings("broker.test", kRefusalUnit));
  on_event_ = [client = std::weak_ptr(client_)](const event::MiotEvent& e) -> asio::awaitable<void> {
    if (e.kind() != Kind::MipsCloudConnected && e.kind() != Kind::MipsCloudReconnected) co_return;
    if (auto c = client.lock()) (void)co_await c->sub_property("dev1", std::nullopt, std::nullopt);
  };
  auto started = io_.sync(client_->mqtt()->start());
  ASSERT_TRUE(started.has_value()) << started.error().debug_string();
  ASSERT_TRUE(report_arrives("dev1", 1));

  broker_.set_cloud_user(user, "REVOKED");
  {
    // Another client with our id and the password now in force takes the
    // session over: our connection drops and signs in again with its token.
    qarno::testing::MqttTestClientOptions o{.client_id = "ha.uuid1", .port = broker_.cloud_port()};
    o.username = user;
    o.password = "REVOKED";
    o.ca_file = broker_.pki().ca_cert;
    MqttTestClient taker(o);
    ASSERT_TRUE(sink_.wait_count(Kind::MipsCloudDisConnected, 1, kPatience));
  }
  ASSERT_TRUE(eventually([&] { return logs_.count_prefix("Cloud MQTT 连接断开 error = ConnectionRefused(") >= 3; }))
      << logs_.all();
  broker_.set_cloud_user(user, "ACCESS-0");
  const std::string accepted = "Cloud MQTT Received = ConnAck(ConnAck { code: 0 })";
  ASSERT_TRUE(eventually([&] { return logs_.count(accepted) >= 2; })) << logs_.all();
  // From the loss of the session on: the first retry after 1 second, the
  // refused ones after 2, 4 and 8.
  expect_doubling_attempts(logs_, "Cloud MQTT 连接断开", accepted, 3);
  EXPECT_GE(refused_by_broker(broker_.broker()), 3u);
  EXPECT_TRUE(report_arrives("dev1", 2)) << logs_.all();
  io_.sync(client_->stop());
}

TEST_F(CloudGatewayTest, MoreDevicesThanRequestSlotsResubscribeWhileReportsFlowAndNothingDeadlocks) {
  constexpr int kDevices = 40;
  std::atomic<int> subscribed{0};
  std::atomic<int> published{0};
  // The MIoT event loop's answer to a (re)connection: one subscription per
  // device, each waiting for room in the connection's 10 request slots.
  testing::EventSink sink(io_.executor(), [&](const event::MiotEvent& e) -> asio::awaitable<void> {
    if (e.kind() != Kind::MipsCloudConnected && e.kind() != Kind::MipsCloudReconnected) co_return;
    auto c = client_;
    for (int i = 0; i < kDevices; ++i) {
      auto r = co_await c->sub_property("dev" + std::to_string(i), std::nullopt, std::nullopt);
      if (r) subscribed++;
    }
  });
  client_ = MipsCloudGatewayClient::create("uuid1", "cn", testing::CloudAccount::kClientId, account_.client(),
                                           sink.sender(), settings());
  ASSERT_TRUE(io_.sync(client_->mqtt()->start()).has_value());
  ASSERT_TRUE(eventually([&] { return subscribed.load() == kDevices; }));

  std::jthread flood([&](std::stop_token stop) {
    // Publishes as fast as it can, across the broker's restart.
    for (int n = 0; !stop.stop_requested();) {
      try {
        auto p = peer();
        for (; !stop.stop_requested(); ++n) {
          p.publish("device/dev" + std::to_string(n % kDevices) + "/up/properties_changed/2/1",
                    R"({"params":{"siid":2,"piid":1,"value":0}})");
          ++published;
        }
      } catch (const std::exception&) {
        // Pacing only: the broker is away; try again in a moment.
        std::this_thread::sleep_for(20ms);
      }
    }
  });
  // The flood is under way when the broker goes.
  ASSERT_TRUE(eventually([&] { return published.load() >= 1000; }));
  subscribed = 0;
  broker_.broker().stop();
  broker_.broker().start();
  EXPECT_TRUE(eventually([&] { return subscribed.load() >= kDevices; }));
  flood.request_stop();
  flood.join();
  // Reports of the resubscribed devices arrive again.
  auto p = peer();
  EXPECT_TRUE(eventually(
      [&] {
        p.publish("device/dev39/up/properties_changed/2/1", R"({"params":{"siid":2,"piid":1,"value":99}})");
        return sink.wait_until(
            [](const std::vector<event::MiotEvent>& events) {
              for (const auto& e : events)
                if (auto* r = e.property_report(); r && r->did == "dev39" && r->value == Json(99)) return true;
              return false;
            },
            100ms);
      },
      10s));
  // Whatever was dropped on the way was counted and logged, one line each.
  EXPECT_EQ(logs_.count_prefix("MIoT 事件队列已满，丢弃属性上报"), client_->mqtt()->dropped_reports());
  client_.reset();
  sink.release_sender();
  sink.wait_ended(5s);
}

TEST_F(CloudGatewayTest, AStalledConsumerCostsReportsThatAreCountedAndLoggedNotTheConnection) {
  start();
  ASSERT_TRUE(io_.sync(client_->sub_property("dev1", std::nullopt, std::nullopt)).has_value());
  ASSERT_TRUE(report_arrives("dev1", 1));
  sink_.pause();
  auto p = peer();
  for (int i = 0; i < 1500; ++i)
    p.publish("device/dev1/up/properties_changed/2/1", R"({"params":{"siid":2,"piid":1,"value":5}})");
  // 32 in the queue, 1024 waiting in the connection's forwarder, one on its
  // way in each; the rest is dropped.
  ASSERT_TRUE(eventually([&] { return client_->mqtt()->dropped_reports() >= 1500 - 32 - 1024 - 2; }, 10s))
      << client_->mqtt()->dropped_reports();
  sink_.resume();
  ASSERT_TRUE(report_arrives("dev1", 7, 15s));
  EXPECT_EQ(logs_.count_prefix("MIoT 事件队列已满，丢弃属性上报"), client_->mqtt()->dropped_reports());
  EXPECT_EQ(sink_.count(Kind::MipsCloudDisConnected), 0u);
}

}  // namespace
}  // namespace qarno::mijia::client
