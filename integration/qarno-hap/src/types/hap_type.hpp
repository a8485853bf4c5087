/*
 * Declares one catalogue as an X-macro list and expands it several times, so the enum, the type
 * count and the name/code/group table in the source file always agree. A HapType is a Kind plus a
 * 16-byte UUID that only Custom uses. Callers build one from a Kind, from custom() or from
 * from_str. They read it back as a name, a wire code (to_code, which to_json also uses) or a group
 * test. VariantNotFound is the empty failure value of from_str.
 */
#pragma once
// HapType: the closed catalogue of HomeKit service and characteristic types.
//
// A type has two text forms that are never mixed: its name (`PowerState`),
// used in every file and request of the system and read by `from_str`, and its
// code (`25`), the short form of its HAP UUID, used only on the HAP wire and
// made by `to_code`. Nothing reads a code back.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

// The catalogue, one entry per line: X(group, Name, "code").
//   group  Characteristic or Service;
//   Name   the type's name, also the enumerator's name;
//   code   the first eight hex digits of the type's UUID (base UUID
//          ...-0000-1000-8000-0026BB765291), upper case, leading zeros removed.
// The characteristics come first, then the services; the order is the
// declaration order of HapType::Kind, and no stored form depends on it.
#define QARNO_HAP_TYPE_CATALOGUE(X) \
  X(Characteristic, AccessCodeControlPoint, "262")                              \
  X(Characteristic, AccessCodeSupportedConfiguration, "261")                    \
  X(Characteristic, AccessControlLevel, "E5")                                   \
  X(Characteristic, AccessoryFlags, "A6")                                       \
  X(Characteristic, AccessoryIdentifier, "57")                                  \
  X(Characteristic, Active, "B0")                                               \
  X(Characteristic, ActiveIdentifier, "E7")                                     \
  X(Characteristic, ActivityInterval, "23B")                                    \
  X(Characteristic, AdministratorOnlyAccess, "1")                               \
  X(Characteristic, AirParticulateDensity, "64")                                \
  X(Characteristic, AirParticulateSize, "65")                                   \
  X(Characteristic, AirplayEnable, "25B")                                       \
  X(Characteristic, ApplicationMatchingIdentifier, "A4")                        \
  X(Characteristic, AssetUpdateReadiness, "269")                                \
  X(Characteristic, AudioFeedback, "5")                                         \
  X(Characteristic, BatteryLevel, "68")                                         \
  X(Characteristic, Brightness, "8")                                            \
  X(Characteristic, ButtonEvent, "126")                                         \
  X(Characteristic, CcaEnergyDetectThreshold, "246")                            \
  X(Characteristic, CcaSignalDetectThreshold, "245")                            \
  X(Characteristic, CameraOperatingModeIndicator, "21D")                        \
  X(Characteristic, CarbonDioxideDetected, "92")                                \
  X(Characteristic, CarbonDioxideLevel, "93")                                   \
  X(Characteristic, CarbonDioxidePeakLevel, "94")                               \
  X(Characteristic, CarbonMonoxideDetected, "69")                               \
  X(Characteristic, CarbonMonoxideLevel, "90")                                  \
  X(Characteristic, CarbonMonoxidePeakLevel, "91")                              \
  X(Characteristic, CharacteristicValueActiveTransitionCount, "24B")            \
  X(Characteristic, CharacteristicValueTransitionControl, "143")                \
  X(Characteristic, ChargingState, "8F")                                        \
  X(Characteristic, ClosedCaptions, "DD")                                       \
  X(Characteristic, CloudRelayControlPoint, "5E")                               \
  X(Characteristic, CloudRelayCurrentState, "5C")                               \
  X(Characteristic, CloudRelayEnableStatus, "5B")                               \
  X(Characteristic, ColorTemperature, "CE")                                     \
  X(Characteristic, ConfigurationState, "263")                                  \
  X(Characteristic, ConfiguredName, "E3")                                       \
  X(Characteristic, ContactSensorState, "6A")                                   \
  X(Characteristic, CoolingThresholdTemperature, "D")                           \
  X(Characteristic, CurrentAirPurifierState, "A9")                              \
  X(Characteristic, CurrentAirQuality, "95")                                    \
  X(Characteristic, CurrentDoorState, "E")                                      \
  X(Characteristic, CurrentFanState, "AF")                                      \
  X(Characteristic, CurrentHeaterCoolerState, "B1")                             \
  X(Characteristic, CurrentHeatingCoolingState, "F")                            \
  X(Characteristic, CurrentHorizontalTiltAngle, "6C")                           \
  X(Characteristic, CurrentHumidifierDehumidifierState, "B3")                   \
  X(Characteristic, CurrentLightLevel, "6B")                                    \
  X(Characteristic, CurrentMediaState, "E0")                                    \
  X(Characteristic, CurrentPosition, "6D")                                      \
  X(Characteristic, CurrentRelativeHumidity, "10")                              \
  X(Characteristic, CurrentSlatState, "AA")                                     \
  X(Characteristic, CurrentTemperature, "11")                                   \
  X(Characteristic, CurrentTiltAngle, "C1")                                     \
  X(Characteristic, CurrentTransport, "22B")                                    \
  X(Characteristic, CurrentVerticalTiltAngle, "6E")                             \
  X(Characteristic, CurrentVisibilityState, "135")                              \
  X(Characteristic, CurrentWaterLevel, "B5")                                    \
  X(Characteristic, DataStreamHapTransport, "138")                              \
  X(Characteristic, DataStreamHapTransportInterrupt, "139")                     \
  X(Characteristic, DigitalZoom, "11D")                                         \
  X(Characteristic, DisplayOrder, "136")                                        \
  X(Characteristic, EventRetransmissionMaximum, "23D")                          \
  X(Characteristic, EventSnapshotsActive, "223")                                \
  X(Characteristic, EventTransmissionCounters, "23E")                           \
  X(Characteristic, FilterChangeIndication, "AC")                               \
  X(Characteristic, FilterLifeLevel, "AB")                                      \
  X(Characteristic, FilterResetChangeIndication, "AD")                          \
  X(Characteristic, FirmwareRevision, "52")                                     \
  X(Characteristic, FirmwareUpdateReadiness, "234")                             \
  X(Characteristic, FirmwareUpdateStatus, "235")                                \
  X(Characteristic, HardwareFinish, "26C")                                      \
  X(Characteristic, HardwareRevision, "53")                                     \
  X(Characteristic, HeartBeat, "24A")                                           \
  X(Characteristic, HeatingThresholdTemperature, "12")                          \
  X(Characteristic, HoldPosition, "6F")                                         \
  X(Characteristic, HomekitCameraActive, "21B")                                 \
  X(Characteristic, Hue, "13")                                                  \
  X(Characteristic, Identifier, "E6")                                           \
  X(Characteristic, Identify, "14")                                             \
  X(Characteristic, ImageMirroring, "11F")                                      \
  X(Characteristic, ImageRotation, "11E")                                       \
  X(Characteristic, InUse, "D2")                                                \
  X(Characteristic, InputDeviceType, "DC")                                      \
  X(Characteristic, InputSourceType, "DB")                                      \
  X(Characteristic, IsConfigured, "D6")                                         \
  X(Characteristic, LabelIndex, "CB")                                           \
  X(Characteristic, LabelNamespace, "CD")                                       \
  X(Characteristic, LeakDetected, "70")                                         \
  X(Characteristic, ListPairings, "50")                                         \
  X(Characteristic, LockControlPoint, "19")                                     \
  X(Characteristic, LockCurrentState, "1D")                                     \
  X(Characteristic, LockLastKnownAction, "1C")                                  \
  X(Characteristic, LockManagementAutoSecurityTimeout, "1A")                    \
  X(Characteristic, LockPhysicalControls, "A7")                                 \
  X(Characteristic, LockTargetState, "1E")                                      \
  X(Characteristic, Logs, "1F")                                                 \
  X(Characteristic, MacRetransmissionMaximum, "247")                            \
  X(Characteristic, MacTransmissionCounters, "248")                             \
  X(Characteristic, ManagedNetworkEnable, "215")                                \
  X(Characteristic, ManuallyDisabled, "227")                                    \
  X(Characteristic, Manufacturer, "20")                                         \
  X(Characteristic, MaximumTransmitPower, "243")                                \
  X(Characteristic, Model, "21")                                                \
  X(Characteristic, MotionDetected, "22")                                       \
  X(Characteristic, MultifunctionButton, "26B")                                 \
  X(Characteristic, Mute, "11A")                                                \
  X(Characteristic, NfcAccessControlPoint, "264")                               \
  X(Characteristic, NfcAccessSupportedConfiguration, "265")                     \
  X(Characteristic, Name, "23")                                                 \
  X(Characteristic, NetworkAccessViolationControl, "21F")                       \
  X(Characteristic, NetworkClientControl, "20C")                                \
  X(Characteristic, NetworkClientStatusControl, "20D")                          \
  X(Characteristic, NightVision, "11B")                                         \
  X(Characteristic, NitrogenDioxideDensity, "C4")                               \
  X(Characteristic, ObstructionDetected, "24")                                  \
  X(Characteristic, OccupancyDetected, "71")                                    \
  X(Characteristic, OperatingStateResponse, "232")                              \
  X(Characteristic, OpticalZoom, "11C")                                         \
  X(Characteristic, OutletInUse, "26")                                          \
  X(Characteristic, OzoneDensity, "C3")                                         \
  X(Characteristic, Pm10Density, "C7")                                          \
  X(Characteristic, Pm2_5Density, "C6")                                         \
  X(Characteristic, PairSetup, "4C")                                            \
  X(Characteristic, PairVerify, "4E")                                           \
  X(Characteristic, PairingFeatures, "4F")                                      \
  X(Characteristic, PasswordSetting, "E4")                                      \
  X(Characteristic, PeriodicSnapshotsActive, "225")                             \
  X(Characteristic, PictureMode, "E2")                                          \
  X(Characteristic, Ping, "23C")                                                \
  X(Characteristic, PositionState, "72")                                        \
  X(Characteristic, PowerModeSelection, "DF")                                   \
  X(Characteristic, PowerState, "25")                                           \
  X(Characteristic, ProductData, "220")                                         \
  X(Characteristic, ProgramMode, "D1")                                          \
  X(Characteristic, ProgrammableSwitchEvent, "73")                              \
  X(Characteristic, ProgrammableSwitchOutputState, "74")                        \
  X(Characteristic, ReceivedSignalStrengthIndication, "23F")                    \
  X(Characteristic, ReceiverSensitivity, "244")                                 \
  X(Characteristic, RelativeHumidityDehumidifierThreshold, "C9")                \
  X(Characteristic, RelativeHumidityHumidifierThreshold, "CA")                  \
  X(Characteristic, RemainingDuration, "D4")                                    \
  X(Characteristic, RemoteKey, "E1")                                            \
  X(Characteristic, RotationDirection, "28")                                    \
  X(Characteristic, RotationSpeed, "29")                                        \
  X(Characteristic, RouterStatus, "20E")                                        \
  X(Characteristic, Saturation, "2F")                                           \
  X(Characteristic, SecuritySystemAlarmType, "8E")                              \
  X(Characteristic, SecuritySystemCurrentState, "66")                           \
  X(Characteristic, SecuritySystemTargetState, "67")                            \
  X(Characteristic, SelectedAudioStreamConfiguration, "128")                    \
  X(Characteristic, SelectedCameraRecordingConfiguration, "209")                \
  X(Characteristic, SelectedDiagnosticsModes, "24D")                            \
  X(Characteristic, SelectedStreamConfiguration, "117")                         \
  X(Characteristic, SerialNumber, "30")                                         \
  X(Characteristic, ServiceSignature, "A5")                                     \
  X(Characteristic, SetDuration, "D3")                                          \
  X(Characteristic, SetupDataStreamTransport, "131")                            \
  X(Characteristic, SetupEndpoint, "118")                                       \
  X(Characteristic, SetupTransferTransport, "201")                              \
  X(Characteristic, SignalToNoiseRatio, "241")                                  \
  X(Characteristic, SiriEnable, "255")                                          \
  X(Characteristic, SiriEndpointSessionStatus, "254")                           \
  X(Characteristic, SiriEngineVersion, "25A")                                   \
  X(Characteristic, SiriInputType, "132")                                       \
  X(Characteristic, SiriLightOnUse, "258")                                      \
  X(Characteristic, SiriListening, "256")                                       \
  X(Characteristic, SiriTouchToUse, "257")                                      \
  X(Characteristic, SlatType, "C0")                                             \
  X(Characteristic, SleepDiscoveryMode, "E8")                                   \
  X(Characteristic, SleepInterval, "23A")                                       \
  X(Characteristic, SmokeDetected, "76")                                        \
  X(Characteristic, SoftwareRevision, "54")                                     \
  X(Characteristic, StagedFirmwareVersion, "249")                               \
  X(Characteristic, StatusActive, "75")                                         \
  X(Characteristic, StatusFault, "77")                                          \
  X(Characteristic, StatusJammed, "78")                                         \
  X(Characteristic, StatusLowBattery, "79")                                     \
  X(Characteristic, StatusTampered, "7A")                                       \
  X(Characteristic, StreamingStatus, "120")                                     \
  X(Characteristic, SulphurDioxideDensity, "C5")                                \
  X(Characteristic, SupportedAssetTypes, "268")                                 \
  X(Characteristic, SupportedAudioRecordingConfiguration, "207")                \
  X(Characteristic, SupportedAudioStreamConfiguration, "115")                   \
  X(Characteristic, SupportedCameraRecordingConfiguration, "205")               \
  X(Characteristic, SupportedCharacteristicValueTransitionConfiguration, "144") \
  X(Characteristic, SupportedDataStreamTransportConfiguration, "130")           \
  X(Characteristic, SupportedDiagnosticsModes, "24C")                           \
  X(Characteristic, SupportedDiagnosticsSnapshot, "238")                        \
  X(Characteristic, SupportedFirmwareUpdateConfiguration, "233")                \
  X(Characteristic, SupportedRtpConfiguration, "116")                           \
  X(Characteristic, SupportedRouterConfiguration, "210")                        \
  X(Characteristic, SupportedTargetConfiguration, "123")                        \
  X(Characteristic, SupportedTransferTransportConfiguration, "202")             \
  X(Characteristic, SupportedVideoRecordingConfiguration, "206")                \
  X(Characteristic, SupportedVideoStreamConfiguration, "114")                   \
  X(Characteristic, SwingMode, "B6")                                            \
  X(Characteristic, TargetAirPurifierState, "A8")                               \
  X(Characteristic, TargetDoorState, "32")                                      \
  X(Characteristic, TargetFanState, "BF")                                       \
  X(Characteristic, TargetHeaterCoolerState, "B2")                              \
  X(Characteristic, TargetHeatingCoolingState, "33")                            \
  X(Characteristic, TargetHorizontalTiltAngle, "7B")                            \
  X(Characteristic, TargetHumidifierDehumidifierState, "B4")                    \
  X(Characteristic, TargetListConfiguration, "124")                             \
  X(Characteristic, TargetMediaState, "137")                                    \
  X(Characteristic, TargetPosition, "7C")                                       \
  X(Characteristic, TargetRelativeHumidity, "34")                               \
  X(Characteristic, TargetTemperature, "35")                                    \
  X(Characteristic, TargetTiltAngle, "C2")                                      \
  X(Characteristic, TargetVerticalTiltAngle, "7D")                              \
  X(Characteristic, TargetVisibilityState, "134")                               \
  X(Characteristic, TemperatureDisplayUnits, "36")                              \
  X(Characteristic, ThirdPartyCameraActive, "21C")                              \
  X(Characteristic, ThreadControlPoint, "704")                                  \
  X(Characteristic, ThreadNodeCapabilities, "702")                              \
  X(Characteristic, ThreadOpenthreadVersion, "706")                             \
  X(Characteristic, ThreadStatus, "703")                                        \
  X(Characteristic, TransmitPower, "242")                                       \
  X(Characteristic, ValveType, "D5")                                            \
  X(Characteristic, Version, "37")                                              \
  X(Characteristic, VideoAnalysisActive, "229")                                 \
  X(Characteristic, VolatileOrganicCompoundDensity, "C8")                       \
  X(Characteristic, Volume, "119")                                              \
  X(Characteristic, VolumeControlType, "E9")                                    \
  X(Characteristic, VolumeSelector, "EA")                                       \
  X(Characteristic, WanConfigurationList, "211")                                \
  X(Characteristic, WanStatusList, "212")                                       \
  X(Characteristic, WakeConfiguration, "222")                                   \
  X(Characteristic, WiFiCapabilities, "22C")                                    \
  X(Characteristic, WiFiConfigurationControl, "22D")                            \
  X(Characteristic, WiFiSatelliteStatus, "21E")                                 \
  X(Characteristic, RecordingAudioActive, "226")                                \
  X(Service, AccessCode, "260")                                                 \
  X(Service, AccessControl, "DA")                                               \
  X(Service, AccessoryInformation, "3E")                                        \
  X(Service, AccessoryMetrics, "270")                                           \
  X(Service, AccessoryRuntimeInformation, "239")                                \
  X(Service, AirPurifier, "BB")                                                 \
  X(Service, AirQualitySensor, "8D")                                            \
  X(Service, AssetUpdate, "267")                                                \
  X(Service, Assistant, "26A")                                                  \
  X(Service, AudioStreamManagement, "127")                                      \
  X(Service, Battery, "96")                                                     \
  X(Service, CameraOperatingMode, "21A")                                        \
  X(Service, CameraRecordingManagement, "204")                                  \
  X(Service, CameraStreamManagement, "110")                                     \
  X(Service, CarbonDioxideSensor, "97")                                         \
  X(Service, CarbonMonoxideSensor, "7F")                                        \
  X(Service, CloudRelay, "5A")                                                  \
  X(Service, ContactSensor, "80")                                               \
  X(Service, DataStreamTransportManagement, "129")                              \
  X(Service, Diagnostics, "237")                                                \
  X(Service, Door, "81")                                                        \
  X(Service, Doorbell, "121")                                                   \
  X(Service, Fan, "40")                                                         \
  X(Service, FanV2, "B7")                                                       \
  X(Service, Faucet, "D7")                                                      \
  X(Service, FilterMaintenance, "BA")                                           \
  X(Service, GarageDoorOpener, "41")                                            \
  X(Service, HeaterCooler, "BC")                                                \
  X(Service, HumidifierDehumidifier, "BD")                                      \
  X(Service, HumiditySensor, "82")                                              \
  X(Service, InputSource, "D9")                                                 \
  X(Service, IrrigationSystem, "CF")                                            \
  X(Service, Label, "CC")                                                       \
  X(Service, LeakSensor, "83")                                                  \
  X(Service, LightSensor, "84")                                                 \
  X(Service, Lightbulb, "43")                                                   \
  X(Service, LockManagement, "44")                                              \
  X(Service, LockMechanism, "45")                                               \
  X(Service, Microphone, "112")                                                 \
  X(Service, MotionSensor, "85")                                                \
  X(Service, NfcAccessService, "266")                                           \
  X(Service, OccupancySensor, "86")                                             \
  X(Service, Outlet, "47")                                                      \
  X(Service, Pairing, "55")                                                     \
  X(Service, PowerManagement, "221")                                            \
  X(Service, ProtocolInformation, "A2")                                         \
  X(Service, SecuritySystem, "7E")                                              \
  X(Service, Siri, "133")                                                       \
  X(Service, SiriEndpoint, "253")                                               \
  X(Service, Slats, "B9")                                                       \
  X(Service, SmartSpeaker, "228")                                               \
  X(Service, SmokeSensor, "87")                                                 \
  X(Service, Speaker, "113")                                                    \
  X(Service, StatefulProgrammableSwitch, "88")                                  \
  X(Service, StatelessProgrammableSwitch, "89")                                 \
  X(Service, Switch, "49")                                                      \
  X(Service, TargetControl, "125")                                              \
  X(Service, TargetControlManagement, "122")                                    \
  X(Service, Television, "D8")                                                  \
  X(Service, TemperatureSensor, "8A")                                           \
  X(Service, Thermostat, "4A")                                                  \
  X(Service, ThreadTransport, "701")                                            \
  X(Service, TransferTransportManagement, "203")                                \
  X(Service, Valve, "D0")                                                       \
  X(Service, WiFiRouter, "20A")                                                 \
  X(Service, WiFiSatellite, "20F")                                              \
  X(Service, WiFiTransport, "22A")                                              \
  X(Service, Window, "8B")                                                      \
  X(Service, WindowCovering, "8C")

namespace qarno::hap::types {

// The failure of HapType::from_str: the text names no type. It carries
// nothing; callers wrap it (HapError's EnumParseError) or replace it with a
// message of their own.
struct VariantNotFound {
  // Points at static storage, so the view returned by to_string never dangles.
  static constexpr std::string_view kText = "Matching variant not found";
  std::string_view to_string() const noexcept { return kText; }
  // The struct has no members, so the defaulted equality always returns true: any two
  // VariantNotFound values are equal.
  friend bool operator==(VariantNotFound, VariantNotFound) = default;
};

// Holds only a Kind and a 16-byte array, so it is a plain value with no heap state. Copies and
// comparisons work member by member. All text lookups go through the kEntries table, indexed by
// the Kind's numeric value.
class HapType {
 public:
  // The underlying type is uint16_t because there are 304 values (2 + 233 characteristics + 69
  // services, as the source file's static_asserts check). That does not fit in 8 bits.
  enum class Kind : std::uint16_t {
    // Value 0 and the value a default-constructed HapType holds. Its table code is the literal
    // text "unknown", and to_code returns it unchanged.
    Unknown,  // no type; code "unknown"
    // Value 1. Its table code is empty and never read: to_code and debug_string print uuid_ for it
    // instead.
    Custom,   // outside the catalogue; carries a 128-bit UUID, which is its code
// Each catalogue line expands to its Name alone; group and code are ignored here and read by the
// kEntries table instead. The first catalogue entry, AccessCodeControlPoint, therefore gets value
// 2, and each later line gets the next value.
#define QARNO_HAP_TYPE_KIND(group, name, code) name,
    QARNO_HAP_TYPE_CATALOGUE(QARNO_HAP_TYPE_KIND)
#undef QARNO_HAP_TYPE_KIND
  };
  // Lets callers write HapType::PowerState.
  using enum Kind;

  // Every value of Kind, Unknown and Custom included; Kind's values are
  // 0 .. kCount-1.
#define QARNO_HAP_TYPE_ONE(group, name, code) +1
  // Each catalogue line expands to "+1", so the expression reads 2 +1 +1 ... once per line. With
  // 233 characteristics and 69 services, that is 304. This count sizes kEntries and kByName, and
  // the valid Kind values are 0 .. 303.
  static constexpr std::size_t kCount = 2 QARNO_HAP_TYPE_CATALOGUE(QARNO_HAP_TYPE_ONE);
#undef QARNO_HAP_TYPE_ONE

  // The UUID of a Custom type, bytes in the order of its text form.
  using Uuid = std::array<std::uint8_t, 16>;

  // The member initializers make this Unknown with the all-zero UUID, equal to
  // HapType(Kind::Unknown).
  constexpr HapType() noexcept = default;
  // `kind` must be a declared enumerator. A Custom made this way carries the
  // all-zero UUID.
  constexpr HapType(Kind kind) noexcept : kind_(kind) {}  // NOLINT: implicit on purpose
  // Accepts any 16 bytes. A Custom compares unequal to every catalogue kind, even when its bytes
  // match that type's UUID, because equality compares kind_ first.
  static constexpr HapType custom(const Uuid& uuid) noexcept {
    // Goes through the Kind constructor, so uuid_ is zeroed first and then replaced.
    HapType t(Kind::Custom);
    t.uuid_ = uuid;
    return t;
  }

  // The type whose name equals `text` byte for byte: no trimming, no case
  // folding, no alias; codes and UUID texts are not names. "Custom" gives
  // Custom with the all-zero UUID.
  static tl::expected<HapType, VariantNotFound> from_str(std::string_view text) noexcept;

  // For Custom, the kind alone does not identify the type; uuid() is needed as well.
  constexpr Kind kind() const noexcept { return kind_; }
  // All zero for every kind but Custom.
  constexpr const Uuid& uuid() const noexcept { return uuid_; }

  // The name ("PowerState"); static storage.
  std::string_view name() const noexcept;
  // "unknown" for Unknown, the hyphenated lower-case UUID for Custom
  // (36 characters), the fixed code otherwise ("25", "B7").
  std::string to_code() const;
  // The name; for Custom the name and the hyphenated UUID in parentheses.
  std::string debug_string() const;

  // Reads the group from the kEntries table: true for the 233 catalogue characteristics, false for
  // services, Unknown and Custom.
  bool is_characteristic() const noexcept;
  // True for the 69 catalogue services only; no kind answers true to both this and
  // is_characteristic.
  bool is_service() const noexcept;

  // Compares kind_ and then uuid_ byte by byte. Two Custom values are equal only when their UUIDs
  // match. Other kinds compare by kind alone, because their UUID stays zero.
  friend constexpr bool operator==(const HapType&, const HapType&) = default;

 private:
  // Defaults to Unknown, so HapType{} and HapType(Unknown) compare equal.
  Kind kind_ = Kind::Unknown;
  // Zero-initialized and written only by custom(), so it stays all zero for every other kind. The
  // uuid() contract and equality rely on that.
  Uuid uuid_{};
};

// JSON form: a string holding to_code() (the value of every "type" key of
// the HAP JSON).
void to_json(nlohmann::json& j, const HapType& type);

}  // namespace qarno::hap::types
