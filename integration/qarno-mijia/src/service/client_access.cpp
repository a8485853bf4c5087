/*
 * Keeps the published integration in a process-wide set-once cell and hands out its client. A
 * missing integration yields NotInit before the integration's own get_client is ever asked.
 */
#include "integration/qarno-mijia/src/service/client_access.hpp"

#include "qarno-common/src/set_once_cell.hpp"

namespace qarno::mijia::service {
namespace {

// A function-local static, so the cell exists on first use whatever the order of static
// initialisation.
qarno::common::SetOnceCell<const RunningIntegration*>& published() {
  static qarno::common::SetOnceCell<const RunningIntegration*> cell;
  return cell;
}

}  // namespace

// The result of set is discarded, so a second publish is silent.
void publish_running_integration(const RunningIntegration& integration) { (void)published().set(&integration); }

const RunningIntegration* running_integration() {
  const auto* slot = published().get();
  return slot ? *slot : nullptr;
}

tl::expected<std::shared_ptr<client::MIoTClient>, MIoTError> get_client(const RunningIntegration* integration) {
  if (integration == nullptr) return tl::unexpected(MIoTError::not_init());
  return integration->get_client();
}

tl::expected<std::shared_ptr<client::MIoTClient>, MIoTError> get_client() { return get_client(running_integration()); }

}  // namespace qarno::mijia::service
