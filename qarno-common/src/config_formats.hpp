#pragma once
// Readers of the configuration file formats into `ConfigValue` trees.
#include "qarno-common/src/config_value.hpp"

#include <tl/expected.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qarno::common::config {

enum class FileFormat { Toml, Json, Yaml, Ini, Json5 };

struct FormatExtension {
  std::string_view extension;  // with the dot
  FileFormat format;
};

// The known extensions, in the order a path without one is tried with them.
inline constexpr std::array<FormatExtension, 6> kFormatExtensions{{
    {".toml", FileFormat::Toml},
    {".json", FileFormat::Json},
    {".yaml", FileFormat::Yaml},
    {".yml", FileFormat::Yaml},
    {".ini", FileFormat::Ini},
    {".json5", FileFormat::Json5},
}};

// The format an extension (".toml") names; compared exactly.
std::optional<FileFormat> format_for_extension(std::string_view extension);

// Nesting deeper than this is refused by every reader; real configurations
// are three levels deep.
inline constexpr int kMaxConfigDepth = 128;
// Values per document, bounding what YAML aliases can expand to.
inline constexpr std::size_t kMaxConfigValues = 100'000;

// The value of a decimal floating-point text already checked to be one
// (optional sign, "inf", "infinity" and "nan" in any case included); a value
// past the range of double becomes an infinity or zero.
double parse_float_text(std::string_view text);

// Parses one document. The root must be a table (an empty YAML document
// counts as an empty one). The error text says what is wrong and where.
tl::expected<ConfigValue, std::string> parse_config_text(FileFormat format, std::string_view text);

tl::expected<ConfigValue, std::string> parse_toml(std::string_view text);
tl::expected<ConfigValue, std::string> parse_json(std::string_view text);
tl::expected<ConfigValue, std::string> parse_yaml(std::string_view text);
tl::expected<ConfigValue, std::string> parse_ini(std::string_view text);
// In json5.cpp.
tl::expected<ConfigValue, std::string> parse_json5(std::string_view text);

}  // namespace qarno::common::config
