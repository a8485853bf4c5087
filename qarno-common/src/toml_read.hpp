#pragma once
// Parsing a TOML document with toml++ into a value instead of an exception.

#include <tl/expected.hpp>
#include <toml++/toml.h>

#include <string>
#include <string_view>

namespace qarno::common::toml_read {

// The document's root table, or toml++'s description followed by
// " at line L, column C".
tl::expected<toml::table, std::string> parse_document(std::string_view text);

}  // namespace qarno::common::toml_read
