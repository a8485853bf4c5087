// The miIO LAN transport against a peer on 127.0.0.1 that plays a device:
// packet and cipher bytes for a fixed token (computed apart, with Python's
// MD5 and `openssl enc`), the handshake, request round trips, and what the
// receive task must not accept.

#include "integration/qarno-mijia/src/lan/miot_lan.hpp"
#include "integration/qarno-mijia/src/lan/reply.hpp"
#include "integration/qarno-mijia/src/lan/utils.hpp"
#include "integration/qarno-mijia/tests/lan_peer.hpp"
#include "integration/qarno-mijia/tests/mqtt_fixtures.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/waiting.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

namespace qarno::mijia::lan {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using miot_lan::MIoTLan;
using proto::message::Message;
using Bytes = std::vector<unsigned char>;
using Kind = event::MiotEvent::Kind;

// The device id used by the golden packets and by the fixture's default device table.
constexpr std::uint32_t kDid = 1234;
// The value the injected clock starts at. The tests move now_ relative to it: a request sent 10 s
// after a handshake with stamp 1000 goes out with stamp 1010.
constexpr std::uint64_t kHandshakeTime = 1'700'000'000;

using Peer = testing::LanPeer;

Bytes from_hex(std::string_view hex) { return testing::lan_from_hex(hex); }
proto::message::Token token() { return testing::lan_token(); }

// The request {"id":1,"method":"get_properties","params":[{"did":1234,"piid":1,"siid":2}]}
// to device 1234 with stamp 1010, and the device's reply
// {"id":1,"result":[{"siid":2,"piid":1,"value":true,"code":0}]} with stamp 1011.
constexpr std::string_view kGoldenRequest =
    "2131007000000000000004d2000003f2e16cbf9d9c60e1aaa2a0431542dcf184a5516ec6151955dc2bb2d43e7c84c183d0323c1dc33c264c"
    "befa960d6d193588641ac998505dd479255e702548fd5998ffcff3b594ce7b8aa61bf48f5dd4e24f0ebaff02c2136d19cfc6d9efbbfbbf2c";
// The receive path must accept these exact bytes as device 1234's reply to request id 1.
constexpr std::string_view kGoldenReply =
    "2131006000000000000004d2000003f3ded674d49e60cedb272b6d341832ce4395d444d970e45e453f755f0301fb09fdb9a09946305474ff"
    "6b5586fe8ef1c82e55e0439fdb7f15181358f5ba57df39bfe1dc265778202150bdf379ecd8a49358";

// Reply packets are made with the transport's own codec (whose bytes the
// golden test pins down).
Bytes reply_packet(std::uint32_t did, const std::string& json, const proto::message::Token& t = token()) {
  return testing::lan_reply_packet(did, json, t);
}
Bytes handshake(std::uint32_t did, std::uint32_t stamp) { return testing::lan_handshake(did, stamp); }

// Each test builds its transport with make, after any setup it needs, so that the device table can
// vary from test to test.
class LanTest : public ::testing::Test {
 protected:
  void make(std::vector<std::pair<std::uint32_t, proto::message::Token>> devices = {{kDid, token()}}) {
    // Binding to port 0 lets the system pick a free port; port_ reads the chosen port back for the
    // peers to send to.
    asio::ip::udp::socket socket(io_.executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    miot_lan::LanOptions options;
    options.devices = std::move(devices);
    // The clock is read from the transport's own threads, so now_ is atomic and tests can move it
    // while requests are being sent.
    options.clock = [this] { return now_.load(); };
    lan_ = MIoTLan::create(std::move(socket), sink_.sender(), std::move(options));
    // The transport is started before port_ is read and before any peer sends to it.
    lan_->init();
    port_ = lan_->local_endpoint().port();
  }
  // Waits for one more status event than before, not for a fixed total, so a test can shake hands
  // more than once.
  void shake(const Peer& peer, std::uint32_t did = kDid, std::uint32_t stamp = 1000) {
    const auto before = sink_.count(Kind::LanDeviceStatus);
    peer.send_to(port_, handshake(did, stamp));
    ASSERT_TRUE(sink_.wait_count(Kind::LanDeviceStatus, before + 1, qarno::testing::kPatience));
  }
  // Asks for siid 2, piid 1 on the fixture's threads and hands back a future, so the test thread
  // can play the device while the request waits.
  std::future<tl::expected<std::vector<mijia::types::MiotProperty>, MIoTError>> read(std::uint32_t did = kDid) {
    return asio::co_spawn(io_.executor(), lan_->get_properties(did, {{2, 1}}), asio::use_future);
  }

  testing::IoThreads io_;
  testing::EventSink sink_{io_.executor()};
  std::atomic<std::uint64_t> now_{kHandshakeTime};
  std::shared_ptr<MIoTLan> lan_;
  std::uint16_t port_ = 0;
};

TEST(LanPacket, CipherPacketAndRequestTextMatchIndependentlyComputedBytes) {
  // The key and IV are derived from the token alone; both must match bytes computed independently
  // with other tools.
  const auto k = utils::key_iv(token());
  EXPECT_EQ(Bytes(k.key.begin(), k.key.end()), from_hex("6e8311168ee16d6aa1aa48c64145003c"));
  EXPECT_EQ(Bytes(k.iv.begin(), k.iv.end()), from_hex("6f434fa9acd75da73e5fb999f641cda2"));

  const std::string text = miot_lan::request_text(1, "get_properties", qarno::common::Json::parse(R"([{"did":1234,"siid":2,"piid":1}])"));
  // Inside params, keys come out sorted (piid before siid, though the input gives siid first),
  // while the top level keeps id, method, params.
  EXPECT_EQ(text, R"({"id":1,"method":"get_properties","params":[{"did":1234,"piid":1,"siid":2}]})");
  EXPECT_EQ(miot_lan::request_text(5, "get_properties", qarno::common::Json::array()),
            R"({"id":5,"method":"get_properties","params":[]})");

  Message m;
  m.payload = utils::encrypt(token(), Bytes(text.begin(), text.end()));
  // The length field counts the 32-byte header plus the encrypted payload.
  m.length = static_cast<std::uint16_t>(32 + m.payload.size());
  m.did = kDid;
  m.stamp = 1010;
  m.checksum_with(token());
  EXPECT_EQ(m.pack_to_vec(), from_hex(kGoldenRequest));

  auto reply = Message::parse(from_hex(kGoldenReply));
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->checksum_matches(token()));
  auto plain = utils::decrypt(token(), reply->payload);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(std::string(plain->begin(), plain->end()), R"({"id":1,"result":[{"siid":2,"piid":1,"value":true,"code":0}]})");
  // Empty plaintext encrypts to nothing and empty ciphertext decrypts to nothing, but a 15-byte
  // ciphertext is refused.
  EXPECT_TRUE(utils::encrypt(token(), {}).empty());
  EXPECT_TRUE(utils::decrypt(token(), {})->empty());
  EXPECT_FALSE(utils::decrypt(token(), Bytes(15, 1)).has_value());
}

TEST(LanPacket, ParseRefusesShortAndInconsistentLengths) {
  // 31 bytes are one short of a header, so parsing fails before any field is read.
  EXPECT_FALSE(Message::parse(Bytes(31, 0)).has_value());
  auto header = handshake(1, 2);
  // The length is a big-endian field in bytes 2 and 3, so setting byte 3 alone makes the packet
  // claim 31 bytes.
  header[3] = 31;  // length field below the header
  EXPECT_FALSE(Message::parse(header).has_value());
  auto short_body = from_hex(kGoldenReply);
  short_body.resize(36);
  short_body[2] = 0;
  short_body[3] = 40;  // says 40, 36 arrived
  EXPECT_FALSE(Message::parse(short_body).has_value());
  auto longer = from_hex(kGoldenReply);
  longer.push_back(0xaa);  // bytes after the length are ignored
  auto parsed = Message::parse(longer);
  ASSERT_TRUE(parsed.has_value());
  // The payload is cut at the declared length: 0x60 - 32 = 64 bytes, with the appended byte left
  // out.
  EXPECT_EQ(parsed->payload.size(), 0x60u - 32);
}

// A data packet of a known device, read without the socket: each refusal
// for its reason and with the lines the receive task logs.
TEST(LanReply, ReadsTheReplyOrDropsWithTheLoggedReason) {
  using reply::ReplyDrop;
  // Signed with the token, but the single block does not decrypt to valid
  // padding.
  auto bad_padding = [] {
    // The last payload byte is flipped and the packet is then signed again, so the checksum passes
    // and only decryption fails.
    auto m = *Message::parse(reply_packet(kDid, R"({"id":1,"result":0})"));
    m.payload.back() ^= 0x5a;
    m.checksum_with(token());
    return m.pack_to_vec();
  };
  auto forged = reply_packet(kDid, R"({"id":1,"result":0})");
  // Flipping the last byte after signing leaves the checksum stale, so the packet is dropped
  // before any attempt to decrypt it.
  forged.back() ^= 0x01;
  struct Case {
    const char* what;
    Bytes packet;
    std::optional<ReplyDrop> drop;
    std::vector<std::string> lines;  // "<level>|<text>" of every record
  };
  // Every packet that decrypts logs its raw text at info level before it is checked further,
  // whether or not it is kept.
  const std::string raw = "info|收到消息raw str:";
  const Case cases[] = {
      {"a reply", reply_packet(kDid, R"({"extra":[],"result":{"a":1},"id":9})"), std::nullopt,
       {raw + R"("{\"extra\":[],\"result\":{\"a\":1},\"id\":9}")"}},
      {"payload changed after signing", forged, ReplyDrop::Checksum, {"warning|设备:1234的消息校验失败,已丢弃"}},
      {"another token", reply_packet(kDid, "{}", proto::message::Token{}), ReplyDrop::Checksum,
       {"warning|设备:1234的消息校验失败,已丢弃"}},
      {"bad padding", bad_padding(), ReplyDrop::Cipher, {"warning|设备:1234的消息解密失败: bad length or padding"}},
      {"not UTF-8: no error line", reply_packet(kDid, "{\"id\":1,\"result\":\"\xff\"}"), ReplyDrop::NotUtf8,
       {raw + R"("{\"id\":1,\"result\":\"�\"}")"}},
      {"not JSON", reply_packet(kDid, "{\"id\":1,"), ReplyDrop::Json, {}},
      {"a repeated key", reply_packet(kDid, R"({"id":1,"id":2,"result":0})"), ReplyDrop::Json, {}},
      {"an id that is no unsigned integer", reply_packet(kDid, R"({"id":-1,"result":0})"), ReplyDrop::Json, {}},
      {"no result", reply_packet(kDid, R"({"id":1})"), ReplyDrop::Json, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qarno::testing::LogCapture logs;
    auto m = Message::parse(c.packet);
    ASSERT_TRUE(m.has_value());
    auto r = reply::read_reply(kDid, token(), *m);
    std::vector<std::string> lines;
    for (const auto& rec : logs.records_of("qarno_mijia::lan::miot_lan"))
      lines.push_back(std::string(spdlog::level::to_string_view(rec.level).data()) + "|" + rec.text);
    // A reply keeps its id and its result; extra keys and the order of keys make no difference.
    if (!c.drop) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->id, 9u);
      EXPECT_EQ(r->result, qarno::common::Json::parse(R"({"a":1})"));
      EXPECT_EQ(lines, c.lines);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), *c.drop);
    // Each JSON drop logs the raw text and then an error line whose wording varies by case, so
    // only the prefixes are compared.
    if (*c.drop == ReplyDrop::Json) {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_TRUE(lines[0].starts_with(raw)) << lines[0];
      EXPECT_TRUE(lines[1].starts_with("error|json解析错误")) << lines[1];
    } else {
      EXPECT_EQ(lines, c.lines);
    }
  }
}

TEST_F(LanTest, HandshakeThenRequestRoundTripWithGoldenBytes) {
  make();
  Peer peer;
  shake(peer);
  // A handshake from a device in the table produces one status event.
  const auto status = sink_.events().back();
  EXPECT_EQ(*status.lan_device_status(), (event::LanDeviceStatusEvent{kDid, true, false}));

  now_ = kHandshakeTime + 10;  // stamp 1000 + 10 s
  auto result = read();
  auto sent = peer.receive();
  ASSERT_TRUE(sent.has_value());
  // The first request gets id 1 and stamp 1010, so its bytes equal the golden request.
  EXPECT_EQ(*sent, from_hex(kGoldenRequest));
  peer.send_to(port_, from_hex(kGoldenReply));
  auto got = result.get();
  ASSERT_TRUE(got.has_value()) << got.error().debug_string();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0], (mijia::types::MiotProperty{2, 1, true}));
  // A completed request is removed from the table of pending requests.
  EXPECT_EQ(lan_->waiting(), 0u);
}

TEST_F(LanTest, StampWrapsModulo32Bits) {
  make();
  Peer peer;
  shake(peer, kDid, 0xfffffffau);
  now_ = kHandshakeTime + 10;
  auto result = asio::co_spawn(io_.executor(), lan_->call_rpc_timeout(kDid, "x", qarno::common::Json::array(), 100ms),
                               asio::use_future);
  auto sent = peer.receive();
  ASSERT_TRUE(sent.has_value());
  auto m = Message::parse(*sent);
  ASSERT_TRUE(m.has_value());
  // 0xfffffffa + 10 = 0x1_00000004, so the 32-bit stamp wraps around to 4.
  EXPECT_EQ(m->stamp, 4u);
  // The peer never answers, so the call ends in a timeout after 100 ms instead of hanging.
  EXPECT_EQ(result.get().error().kind(), MIoTError::Kind::LanRpcTimeout);
}

TEST_F(LanTest, ForgedMisdirectedAndMalformedDatagramsAreSkipped) {
  make();
  qarno::testing::LogCapture logs;
  Peer peer;
  Peer stranger;
  shake(peer);
  auto result = read();
  ASSERT_TRUE(peer.receive().has_value());
  const std::string wrong = R"({"id":1,"result":[{"siid":2,"piid":1,"value":false}]})";

  auto forged = reply_packet(kDid, wrong);
  forged[20] ^= 0x01;  // checksum no longer made with the token
  peer.send_to(port_, forged);
  // The reply is valid, but it comes from a different port from the one the handshake came from.
  stranger.send_to(port_, reply_packet(kDid, wrong));  // valid, but not from the device's address
  peer.send_to(port_, reply_packet(kDid, wrong, proto::message::Token{}));  // another token
  peer.send_to(port_, Bytes(31, 0x21));
  auto inconsistent = reply_packet(kDid, wrong);
  inconsistent.resize(36);
  inconsistent[2] = 0;
  inconsistent[3] = 40;
  peer.send_to(port_, inconsistent);
  Bytes oversized = handshake(kDid, 1);
  oversized[2] = 0x04;  // claims 1100 bytes; the receive buffer keeps 1024
  oversized[3] = 0x4c;
  oversized.resize(1100, 0x55);
  peer.send_to(port_, oversized);
  peer.send_to(port_, reply_packet(kDid, R"({"id":1,"result":[{"siid":2,"piid":1,"value":42}]})"));

  auto got = result.get();
  ASSERT_TRUE(got.has_value()) << got.error().debug_string();
  // Only the last, valid reply completes the request: value 42, and not the false value carried by
  // the datagrams that were skipped.
  EXPECT_EQ((*got)[0].value, 42);
  // Three of the skipped datagrams log this prefix.
  EXPECT_EQ(logs.count_prefix("接受米家设备错误来源ip:127.0.0.1:"), 3u) << logs.all();
  // None of the skipped datagrams, including the oversized one that looks like a handshake, counts
  // as a new handshake.
  EXPECT_EQ(sink_.count(Kind::LanDeviceStatus), 1u);
}

TEST_F(LanTest, RepeatedHandshakeFromTheSameAddressChangesNothingANewPortReplacesIt) {
  make();
  qarno::testing::LogCapture logs;
  Peer first;
  shake(first);
  // A second handshake from the same address, even with a new stamp, sends no status event and
  // does not set the device up again.
  first.send_to(port_, handshake(kDid, 2000));
  // Datagrams are handled in order: once a malformed one sent after it is
  // reported, the handshake has been handled.
  first.send_to(port_, Bytes(31, 0x21));
  ASSERT_TRUE(qarno::testing::eventually([&] { return logs.count_prefix("接受米家设备错误来源ip:127.0.0.1:") == 1; }));
  EXPECT_EQ(sink_.count(Kind::LanDeviceStatus), 1u);
  EXPECT_EQ(logs.count("设备:1234已初始化"), 1u);

  Peer second;
  shake(second, kDid, 3000);
  // A handshake from a new port counts as a change: it sends a second event and takes over the
  // device's address.
  EXPECT_EQ(sink_.count(Kind::LanDeviceStatus), 2u);
  // Requests now go to the new address.
  auto result = read();
  EXPECT_TRUE(second.receive().has_value());
  // A short wait is enough here, because the request has already reached the new address.
  EXPECT_FALSE(first.receive(200ms).has_value());
  second.send_to(port_, reply_packet(kDid, R"({"id":1,"result":[]})"));
  EXPECT_TRUE(result.get().has_value());
}

TEST_F(LanTest, UnknownDeviceAndDeviceWithoutHandshake) {
  make({});
  // An empty device table makes the request fail at once with DeviceNotFound, with no network
  // traffic.
  auto missing = asio::co_spawn(io_.executor(), lan_->get_properties(kDid, {{2, 1}}), asio::use_future).get();
  EXPECT_EQ(missing.error().kind(), MIoTError::Kind::DeviceNotFound);

  qarno::testing::LogCapture logs;
  // The old transport is dropped before a new one is built. The log capture was started before
  // this, so the new transport's lines are caught.
  lan_.reset();
  make();
  Peer peer;
  peer.send_to(port_, handshake(999, 1));  // not in the table: no event
  auto silent = asio::co_spawn(io_.executor(), lan_->call_rpc_timeout(kDid, "get_properties", qarno::common::Json::array(), 150ms),
                               asio::use_future).get();
  EXPECT_EQ(silent.error().kind(), MIoTError::Kind::LanRpcTimeout);
  // A known device that never shook hands is reported as not set up, and its request waits out the
  // 150 ms and is logged with its id.
  EXPECT_EQ(logs.count("设备:1234未初始化"), 1u);
  EXPECT_EQ(logs.count("lan rpc await error:1234 await id:1"), 1u);
  EXPECT_EQ(sink_.count(Kind::LanDeviceStatus), 0u);
  // The request that timed out is removed from the pending table, just as a completed one is.
  EXPECT_EQ(lan_->waiting(), 0u);
}

TEST_F(LanTest, RepliesCompleteOnlyTheirOwnDevicesRequest) {
  constexpr std::uint32_t kOther = 5678;
  make({{kDid, token()}, {kOther, token()}});
  Peer device;
  Peer other;
  shake(device);
  shake(other, kOther, 50);

  auto first = read();
  auto second = read();
  auto a = device.receive();
  auto b = device.receive();
  ASSERT_TRUE(a && b);
  // Both requests carry distinct ids: 1 and 2, in either order.
  auto other_request = read(kOther);  // id 1 of the other device
  ASSERT_TRUE(other.receive().has_value());
  // The other device answers its id 1: device 1234's id 1 must not take it.
  other.send_to(port_, reply_packet(kOther, R"({"id":1,"result":[{"siid":2,"piid":1,"value":"other"}]})"));
  EXPECT_EQ(other_request.get()->at(0).value, "other");
  // Device 1234 answers out of order; each reply still completes the request with its own id.
  device.send_to(port_, reply_packet(kDid, R"({"id":2,"result":[{"siid":2,"piid":1,"value":2}]})"));
  device.send_to(port_, reply_packet(kDid, R"({"id":1,"result":[{"siid":2,"piid":1,"value":1}]})"));
  auto one = first.get();
  auto two = second.get();
  ASSERT_TRUE(one && two);
  // Which future got id 1 depends on scheduling; together they hold 1 and 2.
  std::set<int> values{(*one)[0].value.get<int>(), (*two)[0].value.get<int>()};
  EXPECT_EQ(values, (std::set<int>{1, 2}));
  EXPECT_EQ(lan_->waiting(), 0u);
}

}  // namespace
}  // namespace qarno::mijia::lan
