// The scan for central gateways over the core's mDNS stand-in: the test plays
// the network through the browse's sender.

#include "integration/qarno-mijia/src/api/gateway_scan.hpp"
#include "qarno-core/src/mdns/recording_daemon.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/waiting.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace qarno::mijia::api::gateway {
namespace {

namespace asio = boost::asio;
namespace mdns = core::mdns;
using namespace std::chrono_literals;
using response::GatewayProfile;
using response::ScannedGatewayResponse;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Logger target of the scan code; the tests compare the lines captured under it.
constexpr std::string_view kTarget = "qarno_mijia::api::gateway";

// A profile of `size` bytes with the fields of the layout.
std::vector<std::uint8_t> profile_bytes(std::size_t size = 23) {
  // Bytes outside the decoded fields stay 0xEE filler, so a decode that read the wrong offset
  // would show it. The layout is: did at bytes 1–8, group at 9–16, role at 20 and suite at 22.
  std::vector<std::uint8_t> b(size, 0xEE);
  const std::uint8_t did[] = {0, 0, 0, 0, 0, 0, 1, 0};
  const std::uint8_t group[] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The `< size` bounds let short sizes such as 22 still be built: fields that would fall past the
  // end are simply not written.
  for (std::size_t i = 0; i < 8 && 1 + i < size; ++i) b[1 + i] = did[i];
  for (std::size_t i = 0; i < 8 && 9 + i < size; ++i) b[9 + i] = group[i];
  if (size > 20) b[20] = 0x5A;
  if (size > 22) b[22] = 0x02;
  return b;
}

// Standard padded base64, used to feed the scan's profile TXT property. For example, 23 bytes make
// seven full 3-byte groups of 4 characters each, then 2 leftover bytes make 3 characters and one
// '=', for 32 characters in all.
std::string base64(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  // With one byte left, only 12 bits are set, so two characters are written and then "==".
  if (const auto rest = bytes.size() - i; rest > 0) {
    const std::uint32_t n = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Builds a resolved event the way the daemon would report it: "a" becomes fullname
// "a._miot-central._tcp.local." and host "a.local.".
mdns::ServiceResolved resolved(const std::string& instance, std::vector<mdns::TxtProperty> txt) {
  mdns::ResolvedService s;
  s.service_type = std::string(kCentralGatewayService);
  s.fullname = instance + "." + std::string(kCentralGatewayService);
  s.host = instance + ".local.";
  s.port = 8883;
  // One IPv4 and one IPv6 address; the JSON dump checks that both appear in this order.
  s.addresses = {asio::ip::make_address("192.168.1.5"), asio::ip::make_address("fe80::1")};
  s.txt = std::move(txt);
  return mdns::ServiceResolved{std::move(s)};
}

// The expectations show how the decode reads the layout: did is read big-endian, {…,1,0} giving
// 256; the group bytes 01…08 come out as hex in reverse order; role 0x5A gives 5.
TEST(GatewayProfile, DecodesTheLayoutsFields) {
  EXPECT_EQ(decode_gateway_profile(profile_bytes()),
            (GatewayProfile{.did = "256", .group_id = "0807060504030201", .role = 5, .suite_mqtt = true}));
  auto bytes = profile_bytes(30);
  // A suite byte of 0x01 rather than 0x02 decodes to suite_mqtt false.
  bytes[22] = 0x01;
  EXPECT_FALSE(decode_gateway_profile(bytes)->suite_mqtt);
  std::fill(bytes.begin() + 1, bytes.begin() + 9, 0xFF);
  // An all-ones did prints as the largest 64-bit unsigned number.
  EXPECT_EQ(decode_gateway_profile(bytes)->did, "18446744073709551615");
  // 22 bytes end before the suite byte at offset 22, so the profile is rejected.
  EXPECT_EQ(decode_gateway_profile(profile_bytes(22)), std::nullopt);
}

TEST(GatewayScan, DurationDefaultsAndIsBounded) {
  // Zero selects the 10-second default, and anything above 300 is clamped to 300, including the
  // uint64 maximum.
  EXPECT_EQ(scan_duration(0), 10s);
  EXPECT_EQ(scan_duration(3), 3s);
  EXPECT_EQ(scan_duration(300), 300s);
  EXPECT_EQ(scan_duration(301), 300s);
  EXPECT_EQ(scan_duration(std::numeric_limits<std::uint64_t>::max()), 300s);
}

class GatewayScanTest : public ::testing::Test {
 protected:
  using Result = tl::expected<std::vector<ScannedGatewayResponse>, MIoTError>;

  // Starts a scan of `duration` on a thread of its own.
  std::future<Result> start(std::chrono::seconds duration) {
    // The coroutine is queued before run() starts, so run() has work and returns once the scan
    // finishes, ending the thread.
    auto f = asio::co_spawn(io_, scan_central_gateways(*mdns_, duration), asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
    return f;
  }
  // The sender of the scan's browse, once it has started.
  mdns::EventSender<mdns::ServiceEvent> browse_sender() {
    // The browse is registered from the io thread, so the test polls until it appears rather than
    // reading at once.
    EXPECT_TRUE(qarno::testing::eventually([&] { return !daemon_->browses().empty(); }));
    EXPECT_EQ(daemon_->browses().size(), 1u);
    EXPECT_EQ(daemon_->browses().at(0).name, kCentralGatewayService);
    return daemon_->browses().at(0).sender;
  }
  // Joining here comes before the members are destroyed, so the io thread cannot still be using
  // io_ or the daemon.
  ~GatewayScanTest() override {
    if (thread_.joinable()) thread_.join();
  }

  qarno::testing::LogCapture logs_{spdlog::level::debug};
  std::shared_ptr<mdns::RecordingMdnsDaemon> daemon_ = std::make_shared<mdns::RecordingMdnsDaemon>();
  // The interface lister reports no addresses, so no real network interface takes part.
  std::shared_ptr<mdns::CoreMdns> mdns_ = std::make_shared<mdns::CoreMdns>(
      daemon_, []() -> tl::expected<std::vector<mdns::InterfaceAddress>, std::string> {
        return std::vector<mdns::InterfaceAddress>{};
      });
  asio::io_context io_;
  std::thread thread_;
};

// Of the resolved instances, only the two "a" events carry a decodable profile. "bare", "b", "c"
// and "d" are each dropped with their own warning, and the scan ends on its 1s timeout.
TEST_F(GatewayScanTest, ListsEveryResolvedGatewayWithAUsableProfile) {
  auto scan = start(1s);
  auto sender = browse_sender();
  const std::string profile = base64(profile_bytes());
  sender.send(mdns::ServiceFound{std::string(kCentralGatewayService), "a." + std::string(kCentralGatewayService)});
  sender.send(resolved("a", {{"profile", profile}, {"ver", "2"}, {"flag", std::nullopt}}));
  sender.send(resolved("bare", {}));
  sender.send(resolved("b", {{"ver", "1"}}));
  sender.send(resolved("c", {{"profile", "not base64!!"}}));
  sender.send(resolved("d", {{"profile", base64(profile_bytes(22))}}));
  sender.send(resolved("a", {{"profile", profile}}));  // resolved again: listed again

  auto result = scan.get();
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->size(), 2u);
  // The dump shows that the TXT keys come out sorted, whatever order they were sent in, and that a
  // property with no value dumps as an empty string.
  qarno::common::OrderedJson first = (*result)[0];
  EXPECT_EQ(first.dump(),
            R"({"profile":{"did":"256","group_id":"0807060504030201","role":5,"suite_mqtt":true},)"
            R"("fullname":"a._miot-central._tcp.local.","host":"a.local.","port":8883,)"
            R"("addresses":["192.168.1.5","fe80::1"],"txt":{"flag":"","profile":")" + profile + R"(","ver":"2"}})");
  // The second entry is the repeated "a", whose TXT holds only its profile.
  ASSERT_TRUE((*result)[1].txt.has_value());
  EXPECT_EQ((*result)[1].txt->size(), 1u);

  EXPECT_THAT(logs_.lines_of(kTarget),
              ElementsAre("WARN mDNS 扫描: 收到非解析事件, 忽略 — SearchStarted(\"_miot-central._tcp.local.\")",
                          "WARN mDNS 扫描: 收到非解析事件, 忽略 — ServiceFound(\"_miot-central._tcp.local.\", "
                          "\"a._miot-central._tcp.local.\")",
                          "WARN mDNS 扫描: 设备 bare._miot-central._tcp.local. 无 txt profile 属性",
                          "WARN mDNS 扫描: 设备 b._miot-central._tcp.local. 无 txt profile 属性",
                          "WARN mDNS 扫描: 设备 c._miot-central._tcp.local. profile base64 解析失败 — "
                          "Invalid byte 32, offset 3.",
                          "WARN mDNS 扫描: 设备 d._miot-central._tcp.local. profile 长度不足",
                          "WARN mDNS 扫描: 总超时 (1s)"));
}

// With no events at all, the scan still answers successfully once the duration runs out.
TEST_F(GatewayScanTest, NothingFoundAnswersAnEmptyListAfterTheTime) {
  auto scan = start(1s);
  browse_sender();
  auto result = scan.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_THAT(*result, IsEmpty());
  EXPECT_EQ(logs_.lines_of(kTarget).back(), "WARN mDNS 扫描: 总超时 (1s)");
}

TEST_F(GatewayScanTest, AClosedStreamEndsTheScanWithWhatWasFound) {
  // The 300s duration is far longer than the 30s wait, so a ready future proves that closing the
  // channel, not the timer, ended the scan.
  auto scan = start(300s);
  auto sender = browse_sender();
  sender.send(resolved("a", {{"profile", base64(profile_bytes())}}));
  sender.close();
  ASSERT_EQ(scan.wait_for(30s), std::future_status::ready);
  auto result = scan.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->size(), 1u);
  EXPECT_EQ(logs_.lines_of(kTarget).back(), "WARN mDNS 扫描: 接收事件失败 — receiving on a closed channel");
}

TEST_F(GatewayScanTest, ABrowseThatCannotStartIsAnApiError) {
  // A refused browse becomes an ApiError whose message has "Mdns error: " put in front of the
  // daemon's text.
  daemon_->refuse_with("no socket");
  auto result = start(1s).get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), MIoTError::Kind::ApiError);
  EXPECT_EQ(result.error().response_message(), "Mdns error: no socket");
}

}  // namespace
}  // namespace qarno::mijia::api::gateway
