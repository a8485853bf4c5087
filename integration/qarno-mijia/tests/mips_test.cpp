// The MIPS envelope of the local central gateway and the property records of
// the gateway client interface.

#include "integration/qarno-mijia/src/client/gateway/gateway_client.hpp"
#include "integration/qarno-mijia/src/client/mqtt/mips.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qarno::mijia::client {
namespace {

using mqtt::mips::MipsMessage;
using mqtt::mips::parse_string_with_null;
using Bytes = std::vector<std::uint8_t>;
using qarno::common::Json;

// Checks the MIPS envelope writer and reader byte for byte, and checks the JSON form of a gateway
// property. An envelope is a run of records, each a 32-bit little-endian length, a one-byte type
// and that many data bytes. The helpers below build such records by hand, so the reader can be fed
// layouts the writer never produces. The tests cover golden bytes for pack and unpack, round
// trips, the layouts the reader accepts, each reader error with its exact message, the
// NUL-terminated string parser, and the property's JSON conversion and equality.
Bytes bytes(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Joins the parts end to end, in the order given.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One record: 32-bit little-endian length, type, data.
Bytes record(std::uint32_t len, int type, const Bytes& data) {
  // The length is split into four bytes, lowest first, and the type byte follows. For example,
  // length 6 gives 06 00 00 00, then the type.
  Bytes out = bytes({static_cast<int>(len & 0xff), static_cast<int>((len >> 8) & 0xff),
                     static_cast<int>((len >> 16) & 0xff), static_cast<int>(len >> 24), type});
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The NUL is appended and counted in the length, so "x" becomes a record of length 2.
Bytes text_record(int type, const std::string& text) {
  Bytes data(text.begin(), text.end());
  data.push_back(0);
  return record(static_cast<std::uint32_t>(data.size()), type, data);
}

// A minimal valid payload record. The reader requires a payload, so cases that test other records
// add this one to stay readable.
const Bytes kPayloadX = text_record(2, "x");

TEST(MipsEnvelope, PackGoldenBytes) {
  MipsMessage m{.mid = 7, .payload = "{}", .msg_from = "local", .ret_topic = std::nullopt};
  // The id record has length 4 and holds mid in little-endian order. The sender comes before the
  // payload, and a nullopt ret_topic produces no record at all.
  EXPECT_EQ(m.pack(), bytes({0x04, 0, 0, 0, 0, 0x07, 0, 0, 0,                            //
                             0x06, 0, 0, 0, 0x03, 'l', 'o', 'c', 'a', 'l', 0,           //
                             0x03, 0, 0, 0, 0x02, '{', '}', 0}));
  // All four fields: mid, msg_from, ret_topic, payload, whatever the type numbers.
  MipsMessage full{.mid = 0x01020304, .payload = "p", .msg_from = "f", .ret_topic = "rt"};
  // The writer's order is id, sender (type 3), reply topic (type 1), then payload (type 2). The
  // mid 0x01020304 is written as 04 03 02 01.
  EXPECT_EQ(full.pack(), bytes({4, 0, 0, 0, 0, 0x04, 0x03, 0x02, 0x01,  //
                                2, 0, 0, 0, 3, 'f', 0,                   //
                                3, 0, 0, 0, 1, 'r', 't', 0,              //
                                2, 0, 0, 0, 2, 'p', 0}));
  // Empty texts are written without complaint.
  MipsMessage empty{.mid = 0, .payload = "", .msg_from = std::nullopt, .ret_topic = ""};
  // An empty text still gets a record of length 1 holding only its NUL, while a nullopt msg_from
  // gets no record. This gives id, ret_topic "", then payload "".
  EXPECT_EQ(empty.pack(), bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 2, 0}));
}

TEST(MipsEnvelope, UnpackGoldenBytes) {
  auto m = MipsMessage::unpack(bytes({0x04, 0, 0, 0, 0, 0x07, 0, 0, 0, 0x06, 0, 0, 0, 0x03, 'l', 'o', 'c', 'a', 'l', 0,
                                      0x03, 0, 0, 0, 0x02, '{', '}', 0}));
  ASSERT_TRUE(m.has_value()) << m.error().debug_string();
  EXPECT_EQ(*m, (MipsMessage{.mid = 7, .payload = "{}", .msg_from = "local", .ret_topic = std::nullopt}));
  // The debug form prints optional fields as Some("...") or None.
  EXPECT_EQ(m->debug_string(), R"(MipsMessage { mid: 7, payload: "{}", msg_from: Some("local"), ret_topic: None })");
}

TEST(MipsEnvelope, RoundTrip) {
  // The 70000-byte payload needs more than a 16-bit length, so the round trip exercises the upper
  // length bytes. The "大" payload carries multibyte UTF-8 through the reader's UTF-8 check.
  const MipsMessage cases[] = {
      {.mid = 0, .payload = "{\"a\":1}", .msg_from = std::nullopt, .ret_topic = std::nullopt},
      {.mid = 0xffffffff, .payload = "大", .msg_from = "local", .ret_topic = "master/proxy/rpcReq"},
      {.mid = 42, .payload = std::string(70000, 'z'), .msg_from = std::nullopt, .ret_topic = "t"},
  };
  for (const auto& m : cases) {
    auto back = MipsMessage::unpack(m.pack());
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, m);
  }
}

TEST(MipsEnvelope, ReaderAcceptsTheseLayouts) {
  struct Case {
    const char* name;
    Bytes input;
    MipsMessage expected;
  };
  // Fields that are missing keep their defaults, such as mid 0. Records of unknown type are
  // skipped even when empty. A later id or payload record replaces an earlier one, and text stops
  // at the first NUL whether or not one is present.
  const Case cases[] = {
      {"payload only", kPayloadX, {.mid = 0, .payload = "x"}},
      {"unknown types skipped anywhere",
       cat({record(2, 4, bytes({9, 9})), record(4, 0, bytes({1, 0, 0, 0})), record(0, 255, {}), kPayloadX,
            record(1, 77, bytes({0}))}),
       {.mid = 1, .payload = "x"}},
      {"second id and payload win",
       cat({record(4, 0, bytes({1, 0, 0, 0})), text_record(2, "first"), record(4, 0, bytes({2, 0, 0, 0})),
            text_record(2, "second")}),
       {.mid = 2, .payload = "second"}},
      {"bytes after the first NUL ignored", record(5, 2, bytes({'a', 'b', 0, 'c', 'd'})), {.payload = "ab"}},
      {"missing terminator accepted", record(2, 2, bytes({'a', 'b'})), {.payload = "ab"}},
      {"reply topic and sender", cat({text_record(1, "rt"), text_record(3, "gw"), kPayloadX}),
       {.payload = "x", .msg_from = "gw", .ret_topic = "rt"}},
  };
  for (const auto& c : cases) {
    auto m = MipsMessage::unpack(c.input);
    ASSERT_TRUE(m.has_value()) << c.name << ": " << m.error().message();
    EXPECT_EQ(*m, c.expected) << c.name;
  }
}

TEST(MipsEnvelope, ReaderErrors) {
  struct Case {
    const char* name;
    Bytes input;
    std::string message;
  };
  // Messages are matched exactly. An empty input and an input without a payload both fail on the
  // missing payload. Fewer than five trailing bytes cannot form a header. An id record of length 0
  // or 8 is refused. A zero-length string record and a record whose text before the NUL is empty
  // fail with different messages. The reader stops at the first bad record.
  const Case cases[] = {
      {"empty input", {}, "payload is required"},
      {"no payload record", record(4, 0, bytes({1, 0, 0, 0})), "payload is required"},
      {"1 byte after the last record", cat({kPayloadX, bytes({0})}), "insufficient data for header"},
      {"4 bytes after the last record", cat({kPayloadX, bytes({1, 0, 0, 0})}), "insufficient data for header"},
      {"data runs past the end", cat({kPayloadX, record(3, 2, bytes({'a', 0}))}), "insufficient data for payload"},
      // In 32 bits, 5 + 0xfffffffc would wrap to 1 and pass the bound check.
      {"length near 2^32 not wrapped", record(0xfffffffcu, 2, bytes({'a', 0})), "insufficient data for payload"},
      {"length 2^32-1", record(0xffffffffu, 9, {}), "insufficient data for payload"},
      {"id of length 0", cat({record(0, 0, {}), kPayloadX}), "invalid ID length: 0"},
      {"id of length 8", cat({record(8, 0, Bytes(8, 1)), kPayloadX}), "invalid ID length: 8"},
      {"string record of length 0", record(0, 2, {}), "string data is empty"},
      {"empty sender", cat({record(1, 3, bytes({0})), kPayloadX}), "string content is empty"},
      {"empty reply topic", cat({kPayloadX, record(1, 1, bytes({0}))}), "string content is empty"},
      {"empty payload", record(1, 2, bytes({0})), "string content is empty"},
      {"bad UTF-8", record(3, 2, bytes({'a', 0xff, 0})), "invalid UTF-8 sequence: invalid utf-8 sequence of 1 bytes from index 1"},
      {"truncated UTF-8", record(2, 2, bytes({0xe5, 0xa4})), "invalid UTF-8 sequence: incomplete utf-8 byte sequence from index 0"},
      {"first failure wins", cat({record(0, 0, {}), record(0, 2, {})}), "invalid ID length: 0"},
  };
  for (const auto& c : cases) {
    auto m = MipsMessage::unpack(c.input);
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_EQ(m.error().message(), c.message) << c.name;
    // The debug form wraps the same message as InvalidData("...").
    EXPECT_EQ(m.error().debug_string(), "InvalidData(\"" + c.message + "\")") << c.name;
  }
  // What the writer accepts but the reader refuses.
  MipsMessage empty_from{.mid = 1, .payload = "x", .msg_from = ""};
  // The writer writes an empty msg_from as a NUL-only record, which the reader refuses, so pack
  // followed by unpack is not a round trip when a text is empty.
  auto back = MipsMessage::unpack(empty_from.pack());
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().message(), "string content is empty");
}

TEST(MipsEnvelope, ParseStringWithNull) {
  // Reading stops at the first NUL. No data at all and a leading NUL are reported as different
  // errors.
  EXPECT_EQ(parse_string_with_null(bytes({'h', 'i', 0})).value(), "hi");
  EXPECT_EQ(parse_string_with_null({}).error().message(), "string data is empty");
  EXPECT_EQ(parse_string_with_null(bytes({0, 'a'})).error().message(), "string content is empty");
}

TEST(MiotPropertyJson, WritesAndReadsBack) {
  gateway::MiotProperty p{.siid = 2, .piid = 1, .value = true};
  // The compact dump lists the keys as piid, siid, value.
  EXPECT_EQ(qarno::common::dump_compact(p.to_json()), R"({"piid":1,"siid":2,"value":true})");
  auto back = gateway::MiotProperty::from_json(p.to_json());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, p);
  EXPECT_EQ(p.debug_string(), "MiotProperty { siid: 2, piid: 1, value: true }");

  // A JSON null value is accepted and kept as null rather than treated as missing.
  auto null_value = gateway::MiotProperty::from_json(Json::parse(R"({"siid":1,"piid":2,"value":null})"));
  ASSERT_TRUE(null_value.has_value());
  EXPECT_TRUE(null_value->value.is_null());

  // Number kinds stay apart: a whole float id is not an integer, and 1 != 1.0.
  EXPECT_FALSE(gateway::MiotProperty::from_json(Json::parse(R"({"siid":2.0,"piid":1,"value":1})")).has_value());
  // A missing value is refused, and so is input that is not an object.
  EXPECT_FALSE(gateway::MiotProperty::from_json(Json::parse(R"({"siid":2,"piid":1})")).has_value());
  EXPECT_FALSE(gateway::MiotProperty::from_json(Json::parse("[]")).has_value());
  // Values compare by JSON number kind as well as by number, so integer 1 and float 1.0 are not
  // equal.
  EXPECT_NE((gateway::MiotProperty{.siid = 1, .piid = 1, .value = 1}),
            (gateway::MiotProperty{.siid = 1, .piid = 1, .value = 1.0}));
}

}  // namespace
}  // namespace qarno::mijia::client
