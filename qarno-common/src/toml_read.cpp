/*
 * Wraps toml++'s throwing parser so that a malformed document becomes an error text carrying its
 * line and column instead of an exception.
 */
#include "qarno-common/src/toml_read.hpp"

#include <exception>

namespace qarno::common::toml_read {

tl::expected<toml::table, std::string> parse_document(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return tl::unexpected(std::string(e.description()) + " at line " + std::to_string(at.line) + ", column " +
                          std::to_string(at.column));
  } catch (const std::exception& e) {
    // Any other exception, such as a failed allocation, becomes its what() text.
    return tl::unexpected(std::string(e.what()));
  }
}

}  // namespace qarno::common::toml_read
