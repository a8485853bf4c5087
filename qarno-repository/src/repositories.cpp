// REPOSITORIES lives apart from the rest of the store so that programs which
// build their bundle themselves (tests, tools) need no configuration.
#include "qarno-repository/src/repository.hpp"

namespace qarno::repository::repository {

Repositories repositories() {
  // Leaked: handed out until the very end of the process.
  static auto* cell = new RepositoriesCell;
  return cell->get_or_open(store_settings_from_config);
}

}  // namespace qarno::repository::repository
