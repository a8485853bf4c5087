#include "integration/qarno-hap/src/types/setup.hpp"
#include "integration/qarno-hap/tests/test_util.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <vector>

namespace qarno::hap::types::setup {
namespace {

using test::ScriptedRandom;

// Reference values computed outside this code base (Python hashlib/base64).
TEST(SetupHash, KnownAnswers) {
  struct Row {
    std::string setup_id, device_id, hash;
  };
  const Row rows[] = {
      {"7OSX", "0E:B2:2D:4B:8E:9A", "Oc3PjA=="},
      {"ABCD", "AB:CD:EF:01:23:45", "cH4S9Q=="},
      {"ABCD", "ab:cd:ef:01:23:45", "cH4S9Q=="},  // the device id is upper-cased first
      {"0000", "00:00:00:00:00:00", "pGOrkw=="},
      {"Z9Y8", "FF:FF:FF:FF:FF:FF", "cozobA=="},
      {"", "", "z4PhNQ=="},                     // SHA-512 of nothing starts cf 83 e1 35
      {"1A2B", "\xC3\xA9" "1:bz", "lnRDHw=="},  // only ASCII letters change case
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.setup_id + " " + row.device_id);
    EXPECT_EQ(compute_setup_hash(row.setup_id, row.device_id), row.hash);
  }
}

TEST(SetupHash, SetupIdIsNotUpperCased) {
  EXPECT_NE(compute_setup_hash("abcd", "AB:CD:EF:01:23:45"), compute_setup_hash("ABCD", "AB:CD:EF:01:23:45"));
}

TEST(SetupHash, AlwaysEightCharactersEndingInPadding) {
  for (int i = 0; i < 50; ++i) {
    const auto id = rand_mac_addr();
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", id[0], id[1], id[2], id[3], id[4], id[5]);
    const auto hash = compute_setup_hash(rand_setup_id(), text);
    ASSERT_EQ(hash.size(), 8u) << hash;
    EXPECT_EQ(hash.substr(6), "==");
  }
}

// Reference payload numbers and URIs computed outside this code base.
TEST(SetupUri, KnownAnswers) {
  struct Row {
    SetupPayload payload;
    std::uint64_t number;
    std::string uri;
  };
  const Row rows[] = {
      {{"1QJ8", 2, 12345678, 0, 0, 2}, 4575748430, "X-HM://0023OA6321QJ8"},
      {{"ABCD", 5, 31415927, 0, 0, 2}, 11037269623, "X-HM://0052JAZQVABCD"},
      {{"7OSX", 2, 0, 0, 0, 2}, 4563402752, "X-HM://0023GXK3K7OSX"},
      {{"0000", 0, 0, 0, 0, 0}, 0, "X-HM://0000000000000"},
      // Every field at its widest: the top digit is in use.
      {{"WXYZ", 255, 99999999, 7, 15, 15}, 70368709959935, "X-HM://OXYXT1KVZWXYZ"},
      // Version, reserved and flags are masked to 3, 4 and 4 bits.
      {{"TEST", 36, 11122333, 8, 16, 16}, 77320533661, "X-HM://00ZIQNDLPTEST"},
      // The setup code keeps 31 bits: 2^27 reaches the flags, 2^31 is cut off.
      {{"CODE", 2, 1ULL << 27, 0, 0, 0}, 4429185024, "X-HM://002190T1CCODE"},
      {{"CODE", 2, (1ULL << 31) + 5, 0, 0, 0}, 4294967301, "X-HM://001Z141Z9CODE"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.uri);
    EXPECT_EQ(setup_payload_number(row.payload), row.number);
    EXPECT_EQ(gen_homekit_setup_uri(row.payload), row.uri);
  }
}

TEST(SetupUri, BridgeOverIpLayout) {
  // Category 2 (bridge), flags 2 (IP), version and reserved 0.
  for (std::uint64_t code : {0ULL, 1ULL, 12345678ULL, 99999999ULL}) {
    const SetupPayload payload{"XY12", 2, code, 0, 0, 2};
    EXPECT_EQ(setup_payload_number(payload), 2ULL * (1ULL << 31) + 2ULL * (1ULL << 27) + code);
    const auto uri = gen_homekit_setup_uri(payload);
    ASSERT_EQ(uri.size(), 7u + 13u);
    EXPECT_EQ(uri.substr(0, 7), "X-HM://");
    EXPECT_EQ(uri.substr(16), "XY12");
    // The nine digits read back as the payload.
    std::uint64_t n = 0;
    for (char c : uri.substr(7, 9)) n = n * 36 + kSetupIdAlphabet.find(c);
    EXPECT_EQ(n, setup_payload_number(payload));
  }
}

TEST(SetupId, RejectsBytesThatWouldBiasTheAlphabet) {
  // 252..255 are drawn again; 251 = 6*36 + 35 is the last accepted byte.
  ScriptedRandom random({255, 252, 0, 35, 253, 36, 251});
  EXPECT_EQ(rand_setup_id(random.fill()), "0Z0Z");
  EXPECT_EQ(random.left(), 0u);
  ScriptedRandom letters({10, 46, 82, 118});
  EXPECT_EQ(rand_setup_id(letters.fill()), "AAAA");
}

TEST(SetupId, SystemGeneratorCoversTheAlphabet) {
  std::set<char> seen;
  for (int i = 0; i < 500; ++i) {
    const auto id = rand_setup_id();
    ASSERT_EQ(id.size(), 4u);
    for (char c : id) {
      ASSERT_NE(kSetupIdAlphabet.find(c), std::string_view::npos) << id;
      seen.insert(c);
    }
  }
  // 2000 uniform draws miss one of 36 characters with probability ~1e-23.
  EXPECT_EQ(seen.size(), 36u);
}

TEST(DeviceId, TakesTheLowByteOfEachRandomWord) {
  std::vector<std::uint8_t> bytes;
  for (std::uint8_t i = 0; i < 24; ++i) bytes.push_back(i);
  ScriptedRandom random(bytes);
  EXPECT_EQ(rand_mac_addr(random.fill()), (DeviceId{0, 4, 8, 12, 16, 20}));
  EXPECT_EQ(random.left(), 0u);
}

TEST(DeviceId, SystemGeneratorForcesNoBits) {
  std::set<DeviceId> ids;
  std::uint8_t ones = 0, zeros = 0;
  for (int i = 0; i < 64; ++i) {
    const auto id = rand_mac_addr();
    ids.insert(id);
    ones |= id[0];
    zeros |= static_cast<std::uint8_t>(~id[0]);
  }
  EXPECT_EQ(ids.size(), 64u);
  // The multicast (bit 0) and locally-administered (bit 1) bits vary.
  EXPECT_EQ(ones & 0x03, 0x03);
  EXPECT_EQ(zeros & 0x03, 0x03);
}

}  // namespace
}  // namespace qarno::hap::types::setup
