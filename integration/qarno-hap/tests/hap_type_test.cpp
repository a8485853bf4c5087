/*
 * Tests the HapType catalogue: every kind is visited by casting its index, and each one must parse
 * back from its own name, print a unique hex short code and appear in JSON as that code. Further
 * tests check a sample of rows and where the groups start and end, that anything but an exact name
 * is refused, the special codes of Unknown and Custom, and that the JSON form stays a string.
 */
#include "integration/qarno-hap/src/types/hap_type.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace qarno::hap::types {
namespace {

constexpr std::string_view kZeroUuid = "00000000-0000-0000-0000-000000000000";

// Accepts one to eight digits 0-9 or A-F with no leading zero. For example "23B" passes, while
// "023B", "e5" (lowercase) and "" fail.
bool is_short_code(const std::string& code) {
  if (code.empty() || code.size() > 8 || code[0] == '0') return false;
  for (char c : code) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Indices run from 0 to kCount - 1. Indices 0 and 1 are Unknown and Custom, which have no short
// code, so only the other entries are checked for unique, well-formed codes.
TEST(HapType, EveryEntryRoundTripsByNameAndHasItsOwnCode) {
  std::set<std::string> codes;
  std::set<std::string, std::less<>> names;
  std::size_t characteristics = 0, services = 0;
  for (std::size_t i = 0; i < HapType::kCount; ++i) {
    const HapType type(static_cast<HapType::Kind>(i));
    const std::string name(type.name());
    // Each failure inside the loop carries the entry's name, so a bad entry among the 304 can be
    // found.
    SCOPED_TRACE(name);
    EXPECT_TRUE(names.insert(name).second) << "duplicate name";

    auto parsed = HapType::from_str(name);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, type);
    EXPECT_EQ(parsed->kind(), type.kind());
    // Only Custom's debug string differs from its name: a Custom made from its kind alone holds
    // the all-zero uuid, so it prints "Custom(" followed by kZeroUuid and ")".
    EXPECT_EQ(type.debug_string(), i == 1 ? "Custom(" + std::string(kZeroUuid) + ")" : name);

    const std::string code = type.to_code();
    // The JSON form must equal the code as a JSON string, including for Unknown and Custom.
    EXPECT_EQ(nlohmann::json(type), nlohmann::json(code));
    if (i < 2) continue;  // Unknown and Custom have no short code
    EXPECT_TRUE(is_short_code(code)) << code;
    EXPECT_TRUE(codes.insert(code).second) << "duplicate code " << code;
    // A code is never a name: from_str never reads codes.
    EXPECT_FALSE(HapType::from_str(code).has_value()) << code;

    // Characteristics first, services after them.
    if (type.is_characteristic()) {
      // Once any service has been counted, no characteristic may follow. This holds the
      // declaration order of the enum: all characteristics first, then all services.
      EXPECT_EQ(services, 0u);
      ++characteristics;
    } else {
      EXPECT_TRUE(type.is_service());
      ++services;
    }
  }
  // The totals must add up: 2 special entries + 233 characteristics + 69 services = 304.
  EXPECT_EQ(HapType::kCount, 304u);
  EXPECT_EQ(characteristics, 233u);
  EXPECT_EQ(services, 69u);
  // Unknown belongs to neither group. Custom is skipped at the `i < 2` check, so its group is
  // never checked here.
  EXPECT_FALSE(HapType(HapType::Unknown).is_characteristic() || HapType(HapType::Unknown).is_service());
}

// Each row ties a name to its kind, its code and its group. Codes here are one to three hex
// digits, e.g. "1", "E5", "23B".
TEST(HapType, SpotChecksAgainstTheCatalogue) {
  struct Row {
    const char* name;
    HapType::Kind kind;
    const char* code;
    bool service;
  };
  const Row rows[] = {
      {"PowerState", HapType::PowerState, "25", false},
      {"AdministratorOnlyAccess", HapType::AdministratorOnlyAccess, "1", false},
      {"AccessControlLevel", HapType::AccessControlLevel, "E5", false},
      {"ActivityInterval", HapType::ActivityInterval, "23B", false},
      {"Pm2_5Density", HapType::Pm2_5Density, "C6", false},
      {"Pm10Density", HapType::Pm10Density, "C7", false},
      {"HomekitCameraActive", HapType::HomekitCameraActive, "21B", false},
      {"AccessCodeControlPoint", HapType::AccessCodeControlPoint, "262", false},
      {"AccessCodeSupportedConfiguration", HapType::AccessCodeSupportedConfiguration, "261", false},
      {"ServiceSignature", HapType::ServiceSignature, "A5", false},
      {"ThreadControlPoint", HapType::ThreadControlPoint, "704", false},
      {"WiFiSatelliteStatus", HapType::WiFiSatelliteStatus, "21E", false},
      {"RecordingAudioActive", HapType::RecordingAudioActive, "226", false},
      {"AccessCode", HapType::AccessCode, "260", true},
      {"AccessoryInformation", HapType::AccessoryInformation, "3E", true},
      {"FanV2", HapType::FanV2, "B7", true},
      {"Fan", HapType::Fan, "40", true},
      {"Lightbulb", HapType::Lightbulb, "43", true},
      {"NfcAccessService", HapType::NfcAccessService, "266", true},
      {"SmartSpeaker", HapType::SmartSpeaker, "228", true},
      {"Speaker", HapType::Speaker, "113", true},
      {"ThreadTransport", HapType::ThreadTransport, "701", true},
      {"WindowCovering", HapType::WindowCovering, "8C", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = HapType::from_str(row.name);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, HapType(row.kind));
    // The code comes from the parsed value, so a name that parsed to the wrong kind shows up as a
    // wrong code.
    EXPECT_EQ(parsed->to_code(), row.code);
    EXPECT_EQ(parsed->is_service(), row.service);
    // Every row must belong to exactly one of the two groups.
    EXPECT_EQ(parsed->is_characteristic(), !row.service);
  }
  // First and last of each group, by declaration order.
  EXPECT_EQ(static_cast<int>(HapType::AccessCodeControlPoint), 2);
  // RecordingAudioActive at 234 and AccessCode at 235 mark the border. Characteristics fill
  // indices 2..234 (233 of them) and services fill 235..303 (69 of them).
  EXPECT_EQ(static_cast<int>(HapType::RecordingAudioActive), 234);
  EXPECT_EQ(static_cast<int>(HapType::AccessCode), 235);
  EXPECT_EQ(static_cast<int>(HapType::WindowCovering), 303);
}

// Case changes, surrounding whitespace, near-miss spellings, short codes, a full uuid, empty text,
// bytes that are not text and a 4096-character string must all fail. "PowerState\0"s keeps its
// trailing NUL, so the text is 11 characters; a plain C string would stop at the NUL and match.
TEST(HapType, RefusesEverythingButAnExactName) {
  using namespace std::string_literals;
  const std::string refused[] = {
      "On", "on", "powerstate", "POWERSTATE", " PowerState", "PowerState ", "PowerState\n", "PowerStat",
      "PowerStatee", "PowerState\0"s, "Fanv2", "fanV2", "Pm2.5Density", "HomeKitCameraActive", "unknown", "custom",
      "CUSTOM", "25", "B7", "0x25", "00000025-0000-1000-8000-0026BB765291", "", "\xff\xfe", std::string(4096, 'A'),
  };
  for (const auto& text : refused) {
    auto parsed = HapType::from_str(text);
    ASSERT_FALSE(parsed.has_value()) << '"' << text << '"';
    // Every refusal carries the same error text, whatever the input.
    EXPECT_EQ(parsed.error().to_string(), "Matching variant not found");
  }
}

TEST(HapType, UnknownAndCustomHaveTheirOwnCodes) {
  auto unknown = HapType::from_str("Unknown");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(*unknown, HapType());
  // Unknown's code is the word "unknown", not a hex number, which is why is_short_code is skipped
  // for it.
  EXPECT_EQ(unknown->to_code(), "unknown");

  auto custom = HapType::from_str("Custom");
  ASSERT_TRUE(custom.has_value());
  EXPECT_EQ(custom->kind(), HapType::Custom);
  // Parsing "Custom" yields a zeroed uuid, and its code is that uuid as text.
  EXPECT_EQ(custom->uuid(), HapType::Uuid{});
  EXPECT_EQ(custom->to_code(), kZeroUuid);

  const HapType::Uuid uuid = {0x12, 0x3E, 0x45, 0x67, 0xE8, 0x9B, 0x12, 0xD3,
                              0xA4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0xFF};
  const HapType other = HapType::custom(uuid);
  EXPECT_EQ(other.to_code(), "123e4567-e89b-12d3-a456-4266141740ff");
  EXPECT_EQ(other.debug_string(), "Custom(123e4567-e89b-12d3-a456-4266141740ff)");
  EXPECT_EQ(nlohmann::json(other).dump(), "\"123e4567-e89b-12d3-a456-4266141740ff\"");
  // Two Custom values with different uuids compare unequal, so equality takes the uuid into
  // account as well as the kind. Two default Customs compare equal.
  EXPECT_NE(other, *custom);
  EXPECT_EQ(*custom, HapType(HapType::Custom));
}

// Each name must parse and come back unchanged from name(), so the names round-trip exactly.
TEST(HapType, NamesOfTheMappingFileAndTemplatesParse) {
  const char* names[] = {
      "AccessoryInformation", "Active", "AirParticulateDensity", "AirPurifier", "Brightness",
      "CharacteristicValueActiveTransitionCount", "CharacteristicValueTransitionControl", "ColorTemperature",
      "CoolingThresholdTemperature", "CurrentFanState", "CurrentHeaterCoolerState", "CurrentPosition",
      "CurrentRelativeHumidity", "CurrentTemperature", "FanV2", "HeaterCooler", "HeatingThresholdTemperature",
      "HoldPosition", "Hue", "HumiditySensor", "Identify", "Lightbulb", "LockPhysicalControls", "Manufacturer",
      "Model", "Name", "Outlet", "OutletInUse", "PositionState", "PowerState", "RotationSpeed", "Saturation",
      "SerialNumber", "StatusActive", "StatusFault", "StatusLowBattery", "StatusTampered",
      "SupportedCharacteristicValueTransitionConfiguration", "SwingMode", "TargetFanState",
      "TargetHeaterCoolerState", "TargetPosition", "TemperatureDisplayUnits", "TemperatureSensor", "WindowCovering",
  };
  for (const char* name : names) {
    auto parsed = HapType::from_str(name);
    ASSERT_TRUE(parsed.has_value()) << name;
    EXPECT_EQ(parsed->name(), name);
  }
}

TEST(HapType, JsonFormIsAStringEvenWhereTheCodeLooksNumeric) {
  nlohmann::json service = {{"type", HapType(HapType::Lightbulb)}, {"iid", 7}};
  // nlohmann's default object keeps its keys sorted, which puts "iid" before "type". The code "43"
  // stays a quoted string and is not turned into a number.
  EXPECT_EQ(service.dump(), R"({"iid":7,"type":"43"})");
  EXPECT_EQ(nlohmann::json(HapType(HapType::AdministratorOnlyAccess)).dump(), R"("1")");
  EXPECT_EQ(nlohmann::json(HapType()).dump(), R"("unknown")");
}

}  // namespace
}  // namespace qarno::hap::types
