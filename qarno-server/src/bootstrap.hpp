#pragma once
#include "qarno-common/src/application_toml.hpp"

#include <tl/expected.hpp>

namespace qarno::server {

// Makes sure application.toml exists beside the configuration file and holds
// an instance id, before the configuration is first read.
tl::expected<void, qarno::common::application_toml::IoError> bootstrap_application_toml();

}  // namespace qarno::server
