/*
 * Builds the repository's store settings from the process-wide configuration by copying the server
 * data path and the database URL.
 */
#include "qarno-common/src/config.hpp"
#include "qarno-repository/src/repository.hpp"

namespace qarno::repository::repository {

StoreSettings store_settings_from_config() {
  const auto& cfg = qarno::common::config::cfg();
  StoreSettings settings;
  settings.data_path = cfg.server.data_path;
  settings.database_url = cfg.database.url;
  return settings;
}

}  // namespace qarno::repository::repository
