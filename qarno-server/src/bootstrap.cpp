/*
 * Hands the server's application.toml setup to the common helper and returns its result, error
 * included, unchanged.
 */
#include "qarno-server/src/bootstrap.hpp"

namespace qarno::server {

tl::expected<void, qarno::common::application_toml::IoError> bootstrap_application_toml() {
  return qarno::common::application_toml::ensure_application_toml();
}

}  // namespace qarno::server
