#include "qarno-common/src/config.hpp"
#include "qarno-repository/src/repository.hpp"

#include <string>
#include <type_traits>

namespace qarno::repository::repository {
namespace {

// Accepts a required key (text) or an optional one.
template <class T>
std::string text_of(const T& value) {
  if constexpr (requires { value.value_or(std::string()); }) {
    return std::string(value.value_or(std::string()));
  } else {
    return std::string(value);
  }
}

}  // namespace

StoreSettings store_settings_from_config() {
  const auto& cfg = qarno::common::config::cfg();
  StoreSettings settings;
  settings.data_path = text_of(cfg.server.data_path);
  if (cfg.database.url) settings.database_url = std::string(*cfg.database.url);
  return settings;
}

}  // namespace qarno::repository::repository
