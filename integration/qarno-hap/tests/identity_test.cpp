// A bridge's identity: setup codes, pairings and their stored JSON, the
// configuration and its TXT record, and the bridge categories.

#include "integration/qarno-hap/src/db/types/bridge_category.hpp"
#include "integration/qarno-hap/src/storage/config.hpp"
#include "integration/qarno-hap/src/types/pairing.hpp"
#include "integration/qarno-hap/src/types/pin.hpp"
#include "integration/qarno-hap/tests/test_util.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

namespace qarno::hap::types {
namespace {

using pairing::Pairing;
using pairing::Permissions;
using pin::Pin;
using test::ScriptedRandom;

TEST(Pin, ParsesExactlyEightDigitsAndRefusesEverythingElse) {
  struct Case {
    std::string text;
    std::optional<HapError::Kind> error;  // none: parses
  };
  const Case cases[] = {
      {"03145154", std::nullopt},
      {"98765432", std::nullopt},
      {"00000001", std::nullopt},
      {"031-45-154", HapError::Kind::InvalidPin},  // only the bare digits are a code
      {"0314 5154", HapError::Kind::InvalidPin},
      {"1234567", HapError::Kind::InvalidPin},
      {"123456789", HapError::Kind::InvalidPin},
      {"+1234567", HapError::Kind::InvalidPin},
      {"-1234567", HapError::Kind::InvalidPin},
      {"1234567a", HapError::Kind::InvalidPin},
      {"", HapError::Kind::InvalidPin},
      {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96\xEF\xBC\x97\xEF\xBC\x98",
       HapError::Kind::InvalidPin},  // full-width digits
      {"00000000", HapError::Kind::PinTooEasy},
      {"55555555", HapError::Kind::PinTooEasy},
      {"99999999", HapError::Kind::PinTooEasy},
      {"12345678", HapError::Kind::PinTooEasy},
      {"87654321", HapError::Kind::PinTooEasy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto pin = Pin::from_str(c.text);
    if (!c.error) {
      ASSERT_TRUE(pin.has_value());
      // Round trip: a code that parses gives back exactly the eight digits it was given, leading
      // zeros included, as "00000001" shows.
      EXPECT_EQ(pin->digit_string(), c.text);
    } else {
      // ASSERT_FALSE ends the whole test if a bad code parsed, so error() is never read from a
      // value.
      ASSERT_FALSE(pin.has_value());
      EXPECT_EQ(pin.error().kind(), *c.error);
    }
  }
  // to_string groups the digits 3-2-3 with dashes, so "03145154" becomes "031-45-154". The parser
  // above refuses that dashed form.
  EXPECT_EQ(Pin::from_str("03145154")->to_string(), "031-45-154");
}

// Each digit here comes out as its byte modulo 10, so 18 gives 8 and 249 gives 9. Bytes 1..7 and
// 18 make 12345678, which is refused. Bytes 13, 20, 33, 41, 54, 69, 70 and 249 then give 3, 0, 3,
// 1, 4, 9, 0, 9. Dropping 250..255 leaves 25 byte values for each digit.
TEST(Pin, RandomCodesAreUniformDigitsAndNeverARefusedOne) {
  // 250..255 would bias the digits and are drawn again; a drawn 12345678 is
  // refused and the whole code drawn again.
  ScriptedRandom random({250, 1, 2, 3, 4, 5, 6, 7, 255, 18,  // 12345678
                         13, 20, 33, 41, 54, 69, 70, 249});   // 30314909
  // random.fill() yields a source that hands out the scripted bytes in order.
  auto pin = Pin::random(random.fill());
  EXPECT_EQ(pin.digit_string(), "30314909");
  // Zero bytes left shows that the two skipped bytes and the whole refused code were each drawn
  // and discarded, no more and no fewer.
  EXPECT_EQ(random.left(), 0u);

  // With no script, 200 codes from the real source must never be refused codes. At least 196
  // distinct values loosely guards against a stuck or narrow generator, since repeats among 200
  // draws from 10^8 codes are rare.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto p = Pin::random();
    EXPECT_FALSE(pin::is_refused_code(p.digits()));
    seen.insert(p.digit_string());
  }
  EXPECT_GT(seen.size(), 195u);
}

// Builds a fixed pairing that differs only by permission. The key bytes count up from 0xE0, which
// matches kSampleKeyHex for a 32-byte key.
Pairing sample_pairing(Permissions permissions) {
  Pairing p;
  // The id is given in uppercase, but every expected output below is lowercase, so the stored id
  // does not keep the input's case.
  p.id = *pairing::parse_uuid("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
  p.permissions = permissions;
  for (std::size_t i = 0; i < p.public_key.size(); ++i) p.public_key[i] = static_cast<std::uint8_t>(0xE0 + i);
  return p;
}

constexpr const char* kSampleKeyHex = "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

TEST(Pairing, JsonFormAndDebugForm) {
  const auto admin = sample_pairing(Permissions::Admin);
  const std::string text = pairing::pairings_to_json({admin, sample_pairing(Permissions::User)});
  // The stored form has no whitespace and keeps keys in the order id, permissions, public_key.
  // Admin is written as the string "0x01" and User as "0x00", and the key is lowercase hex.
  EXPECT_EQ(text, std::string("[{\"id\":\"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9\",\"permissions\":\"0x01\",\"public_key\":\"") +
                      kSampleKeyHex +
                      "\"},{\"id\":\"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9\",\"permissions\":\"0x00\",\"public_key\":\"" +
                      kSampleKeyHex + "\"}]");
  // Parsing the written text must give back an equal list in the same order.
  auto back = pairing::parse_pairings(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, (std::vector<Pairing>{admin, sample_pairing(Permissions::User)}));
  EXPECT_EQ(pairing::pairings_to_json({}), "[]");
  // The debug form names the permission rather than printing its hex code, and quotes the key hex.
  EXPECT_EQ(admin.debug_string(), std::string("Pairing { id: 0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9, permissions: "
                                              "Admin, public_key: \"") +
                                      kSampleKeyHex + "\" }");
}

// Unknown extra fields and a braced uppercase id are accepted. Permissions must be exactly the
// string "0x00" or "0x01", so "0X01", "0x02" and the number 1 all fail. The key must be exactly 64
// hex digits, so 62, 66 or non-hex fail. A missing or duplicated id fails, as does anything but an
// array of pairing objects, empty text, or trailing text.
TEST(Pairing, ReadingRefusesWhatIsNotAPairingList) {
  const std::string key = kSampleKeyHex;
  const std::string id = "\"id\":\"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9\"";
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"[{" + id + ",\"permissions\":\"0x01\",\"public_key\":\"" + key + "\",\"extra\":1}]", true},
      {"[{\"id\":\"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}\",\"permissions\":\"0x00\",\"public_key\":\"" + key + "\"}]",
       true},
      {"[{" + id + ",\"permissions\":\"0x02\",\"public_key\":\"" + key + "\"}]", false},
      {"[{" + id + ",\"permissions\":\"0X01\",\"public_key\":\"" + key + "\"}]", false},
      {"[{" + id + ",\"permissions\":1,\"public_key\":\"" + key + "\"}]", false},
      {"[{" + id + ",\"permissions\":\"0x01\",\"public_key\":\"" + key.substr(2) + "\"}]", false},
      {"[{" + id + ",\"permissions\":\"0x01\",\"public_key\":\"" + key + "00\"}]", false},
      {"[{" + id + ",\"permissions\":\"0x01\",\"public_key\":\"zz" + key.substr(2) + "\"}]", false},
      {"[{\"id\":\"not-a-uuid\",\"permissions\":\"0x01\",\"public_key\":\"" + key + "\"}]", false},
      {"[{\"permissions\":\"0x01\",\"public_key\":\"" + key + "\"}]", false},
      {"[{" + id + "," + id + ",\"permissions\":\"0x01\",\"public_key\":\"" + key + "\"}]", false},
      {"{}", false},
      {"[1]", false},
      {"", false},
      {"[] x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pairing::parse_pairings(c.text).has_value(), c.ok);
  }
  // The permission error text is matched exactly, so rewording it breaks this test.
  EXPECT_EQ(pairing::parse_permissions("0x02").error(), "unknown variant `0x02`, expected `0x00` or `0x01`");
}

// Hyphenated text in either case, bare 32 hex digits, a braced form and a urn:uuid: prefix all
// parse. Each prints back as lowercase hyphenated text.
TEST(Pairing, UuidTextForms) {
  const std::string canonical = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
  for (const char* text : {"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9",
                           "0a1b2c3d4e5f60718293a4b5c6d7e8f9", "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}",
                           "urn:uuid:0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"}) {
    auto id = pairing::parse_uuid(text);
    ASSERT_TRUE(id.has_value()) << text;
    EXPECT_EQ(pairing::uuid_text(*id), canonical);
  }
  // Refused: 31 digits, a hyphen in the wrong place, a non-hex digit, empty text, and braces
  // around the unhyphenated form.
  for (const char* text : {"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f", "0a1b2c3d-4e5f-6071-8293a-4b5c6d7e8f9",
                           "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fg", "", "{0a1b2c3d4e5f60718293a4b5c6d7e8f9}"}) {
    EXPECT_FALSE(pairing::parse_uuid(text).has_value()) << text;
  }
}

// A default config advertises exactly these nine keys. "sh" is present but empty, and "id" is the
// same text as device_id_text.
TEST(Config, DefaultTxtRecord) {
  const auto c = storage::config::Config::make_default();
  const auto txt = c.txt_record_map();
  EXPECT_EQ(txt.size(), 9u);
  EXPECT_EQ(txt.at("c#"), "1");
  EXPECT_EQ(txt.at("s#"), "1");
  EXPECT_EQ(txt.at("ff"), "0");
  EXPECT_EQ(txt.at("sf"), "1");
  EXPECT_EQ(txt.at("ci"), "1");
  EXPECT_EQ(txt.at("pv"), "1.1");
  EXPECT_EQ(txt.at("md"), "Accessory");
  EXPECT_EQ(txt.at("sh"), "");
  EXPECT_EQ(txt.at("id"), c.device_id_text());
  EXPECT_EQ(c.host.to_string(), "0.0.0.0");
  EXPECT_EQ(c.port, 32000);
  EXPECT_FALSE(c.max_peers.has_value());
}

// The script is 8 + 8 + 24 + 32 = 72 bytes. Each device-id draw is laid out as {b, 0xEE, 0xEE,
// 0xEE}, and only b survives, so the id byte is taken from the first byte of each four-byte group.
TEST(Config, DefaultIdentityIsDrawnFreshEveryTime) {
  // Device id: the low byte of each of six 32-bit draws; then the key seed;
  // the setup code is drawn first.
  std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8};  // setup code 12345678 is refused...
  for (std::uint8_t b : {3, 0, 3, 4, 1, 0, 9, 9}) bytes.push_back(b);  // ...so 30341099
  for (std::uint8_t b : {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}) bytes.insert(bytes.end(), {b, 0xEE, 0xEE, 0xEE});
  for (int i = 0; i < 32; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  ScriptedRandom random(bytes);
  const auto c = storage::config::Config::make_default(random.fill());
  // Every scripted byte is used, which pins down the order: setup code, device id, then key seed.
  EXPECT_EQ(random.left(), 0u);
  EXPECT_EQ(c.pin.digit_string(), "30341099");
  EXPECT_EQ(c.txt_record_map().at("id"), "0A:1B:2C:3D:4E:5F");
  std::array<std::uint8_t, 32> seed{};
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(i);
  // Comparing public keys shows the stored key pair is the one derived from seed bytes 0..31.
  EXPECT_EQ(c.device_ed25519_keypair->public_key(), crypto::Ed25519KeyPair::from_seed(seed)->public_key());

  // Two unscripted defaults must differ in code, id and key, so a default is never a fixed
  // identity.
  const auto a = storage::config::Config::make_default();
  const auto b = storage::config::Config::make_default();
  EXPECT_NE(a.pin, b.pin);
  EXPECT_NE(a.device_id, b.device_id);
  EXPECT_NE(a.device_ed25519_keypair->public_key(), b.device_ed25519_keypair->public_key());
}

TEST(Config, TxtRecordFollowsTheSharedCells) {
  auto c = storage::config::Config::make_default();
  // clone shares the counter and flag cells with the original, so stores made through c show up
  // when reading copy.
  const auto copy = c.clone();
  c.configuration_number->store(0);
  // A stored configuration number of 0 is still advertised as "1".
  EXPECT_EQ(copy.txt_record_map().at("c#"), "1");  // 0 is advertised as 1
  c.configuration_number->store(42);
  c.state_number->store(7);
  c.status_flag->store(0);
  EXPECT_EQ(copy.txt_record_map().at("c#"), "42");
  EXPECT_EQ(copy.txt_record_map().at("s#"), "7");
  EXPECT_EQ(copy.txt_record_map().at("sf"), "0");
  // The override sets "sf" only in the returned map and leaves the shared flag cell untouched.
  EXPECT_EQ(copy.txt_record_map_with_status_flag(1).at("sf"), "1");
  EXPECT_EQ(c.status_flag->load(), 0);  // not changed by the override
}

TEST(Config, DebugFormHidesTheSecrets) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(0xAB);
  auto c = storage::config::Config::make_default();
  // A key pair from a known seed of 0xAB bytes makes any leak of the seed findable as "abababab".
  c.device_ed25519_keypair =
      std::make_shared<const storage::config::KeyPair>(*crypto::Ed25519KeyPair::from_seed(seed));
  c.pin = *Pin::from_str("03145154");
  const std::string debug = c.debug_string();
  // The code must be hidden in both its bare and dashed forms, while the device id stays visible.
  EXPECT_THAT(debug, ::testing::HasSubstr("pin: <redacted>"));
  EXPECT_THAT(debug, ::testing::Not(::testing::HasSubstr("03145154")));
  EXPECT_THAT(debug, ::testing::Not(::testing::HasSubstr("031-45-154")));
  EXPECT_THAT(debug, ::testing::Not(::testing::HasSubstr("abababab")));
  EXPECT_THAT(debug, ::testing::HasSubstr("device_id: " + c.device_id_text()));
}

TEST(Config, DeviceIdTextForms) {
  // Formatting is uppercase hex pairs joined by colons.
  EXPECT_EQ(storage::config::format_device_id({0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}), "0A:1B:2C:3D:4E:5F");
  const storage::config::DeviceId id = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
  // Parsing accepts either case and either colons or hyphens, but one separator must be used
  // throughout.
  for (const char* text : {"0A:1B:2C:3D:4E:5F", "0a:1b:2c:3d:4e:5f", "0A-1B-2C-3D-4E-5F"})
    EXPECT_EQ(storage::config::parse_device_id(text), id) << text;
  // Refused: five groups, a trailing separator, mixed separators, a non-hex digit, no separators,
  // and empty text.
  for (const char* text : {"0A:1B:2C:3D:4E", "0A:1B:2C:3D:4E:5F:", "0A:1B-2C:3D:4E:5F", "0A:1B:2C:3D:4E:5G",
                           "0A1B2C3D4E5F", ""})
    EXPECT_FALSE(storage::config::parse_device_id(text).has_value()) << text;
}

TEST(BridgeCategory, NamesAndHapIdentifiers) {
  using db::types::bridge_category::BridgeCategory;
  using db::types::bridge_category::hap_category_id;
  using db::types::bridge_category::name;
  using db::types::bridge_category::parse_bridge_category;
  // Table rows are in enum order. The HAP identifiers run from 1 to 36 but skip 25, so an
  // identifier is not simply the index plus one.
  const std::vector<std::pair<std::string, int>> expected = {
      {"Other", 1},           {"Bridge", 2},           {"Fan", 3},
      {"GarageDoorOpener", 4}, {"Lightbulb", 5},       {"DoorLock", 6},
      {"Outlet", 7},          {"Switch", 8},           {"Thermostat", 9},
      {"Sensor", 10},         {"SecuritySystem", 11},  {"Door", 12},
      {"Window", 13},         {"WindowCovering", 14},  {"ProgrammableSwitch", 15},
      {"RangeExtender", 16},  {"IpCamera", 17},        {"VideoDoorbell", 18},
      {"AirPurifier", 19},    {"AirHeater", 20},       {"AirConditioner", 21},
      {"AirHumidifier", 22},  {"AirDehumidifier", 23}, {"AppleTv", 24},
      {"Speaker", 26},        {"Airport", 27},         {"Sprinkler", 28},
      {"Faucet", 29},         {"ShowerHead", 30},      {"Television", 31},
      {"TargetController", 32}, {"WiFiRouter", 33},    {"AudioReceiver", 34},
      {"TelevisionSetTopBox", 35}, {"TelevisionStreamingStick", 36},
  };
  // Matching the count first means an enum value added without a table row fails here, before any
  // row is checked.
  ASSERT_EQ(expected.size(), db::types::bridge_category::kBridgeCategoryCount);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Casting i to the enum assumes the enum values run 0 to count−1 in table order.
    const auto c = static_cast<BridgeCategory>(i);
    EXPECT_EQ(name(c), expected[i].first);
    EXPECT_EQ(hap_category_id(c), expected[i].second) << expected[i].first;
    EXPECT_EQ(parse_bridge_category(expected[i].first), c);
    // JSON conversion uses the same names as name() and parse_bridge_category, in both directions.
    EXPECT_EQ(nlohmann::json(c), expected[i].first);
    EXPECT_EQ(nlohmann::json(expected[i].first).get<BridgeCategory>(), c);
  }
  // Name parsing is exact: no case folding, no trimming, and no numeric text. The error message
  // quotes the input, and JSON conversion throws instead of returning an error.
  for (const char* text : {"bridge", "BRIDGE", " Bridge", "Bridge ", "", "2"}) {
    EXPECT_EQ(parse_bridge_category(text).error(), std::string("unexpected value for BridgeCategory enum: ") + text);
    EXPECT_THROW(nlohmann::json(text).get<BridgeCategory>(), nlohmann::json::exception);
  }
  // A JSON number is refused even when it is a valid HAP identifier, because only the name string
  // converts.
  EXPECT_THROW(nlohmann::json(2).get<BridgeCategory>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace qarno::hap::types
