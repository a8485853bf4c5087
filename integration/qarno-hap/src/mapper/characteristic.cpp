/*
 * Builds the accessory-information characteristics from device information. Text values go through
 * one helper that makes a paired-read string capped at 64. Firmware, hardware and software
 * revision pass through a wrapper that yields nothing when the value is absent. Manufacturer,
 * model, name and serial number always yield a characteristic. Identify is a write-only boolean,
 * and product data is a read-only Data value.
 */
#include "integration/qarno-hap/src/mapper/characteristic.hpp"

#include <string>

namespace qarno::hap::mapper::characteristic {
namespace {

using types::Format;
using types::Perm;

// Used as max_len for every read-only text characteristic built in this file.
constexpr std::uint16_t kTextMaxLen = 64;

CharacteristicModel read_only_text(std::int64_t iid, const char* hap_type, const std::string& value) {
  CharacteristicModel c;
  c.iid = iid;
  c.hap_type = hap_type;
  c.format = Format::String;
  c.perms = {Perm::PairedRead};
  c.default_value = value;
  c.max_len = kTextMaxLen;
  return c;
}

// Nothing when the value is absent; otherwise the same characteristic read_only_text gives.
std::optional<CharacteristicModel> optional_text(std::int64_t iid, const char* hap_type,
                                                 const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return read_only_text(iid, hap_type, *value);
}

}  // namespace

// Always returns a model despite the optional return type. Its default comes from the caller, not
// from the device information.
std::optional<CharacteristicModel> identify::to_identify_model(std::int64_t iid, bool identify_default) {
  CharacteristicModel c;
  c.iid = iid;
  c.hap_type = "Identify";
  c.format = Format::Bool;
  // Only PairedWrite is set, so paired controllers can trigger it but cannot read it.
  c.perms = {Perm::PairedWrite};
  c.default_value = identify_default;
  return c;
}

std::optional<CharacteristicModel> manufacturer::to_manufacturer_model(std::int64_t iid, const DeviceInfo& info) {
  return read_only_text(iid, "Manufacturer", info.manufacturer);
}

std::optional<CharacteristicModel> model::to_model_model(std::int64_t iid, const DeviceInfo& info) {
  return read_only_text(iid, "Model", info.model);
}

std::optional<CharacteristicModel> name::to_name_model(std::int64_t iid, const DeviceInfo& info) {
  return read_only_text(iid, "Name", info.name);
}

std::optional<CharacteristicModel> serial_number::to_serial_number_model(std::int64_t iid, const DeviceInfo& info) {
  return read_only_text(iid, "SerialNumber", info.serial_number);
}

std::optional<CharacteristicModel> firmware_revision::to_firmware_revision_model(std::int64_t iid,
                                                                                 const DeviceInfo& info) {
  return optional_text(iid, "FirmwareRevision", info.firmware_revision);
}

std::optional<CharacteristicModel> hardware_revision::to_hardware_revision_model(std::int64_t iid,
                                                                                 const DeviceInfo& info) {
  return optional_text(iid, "HardwareRevision", info.hardware_revision);
}

// Follows the same absent-means-nothing rule as the optional text fields, but uses Data format and
// sets no max_len.
std::optional<CharacteristicModel> product_data::to_product_data_model(std::int64_t iid, const DeviceInfo& info) {
  if (!info.product_data) return std::nullopt;
  CharacteristicModel c;
  c.iid = iid;
  c.hap_type = "ProductData";
  c.format = Format::Data;
  c.perms = {Perm::PairedRead};
  c.default_value = *info.product_data;
  return c;
}

std::optional<CharacteristicModel> software_revision::to_software_revision_model(std::int64_t iid,
                                                                                 const DeviceInfo& info) {
  return optional_text(iid, "SoftwareRevision", info.software_revision);
}

}  // namespace qarno::hap::mapper::characteristic
