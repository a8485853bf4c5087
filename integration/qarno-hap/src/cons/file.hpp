#pragma once
// Names of the HomeKit side's files in its "hap" file storage.

#include <cstdint>
#include <string>

namespace qarno::hap::cons::file {

// "accessory/model_<aid>.toml", the aid in decimal (with '-' when negative).
inline std::string format_accessory_model_filename(std::int64_t aid) {
  return "accessory/model_" + std::to_string(aid) + ".toml";
}

}  // namespace qarno::hap::cons::file
