#include "integration/qarno-mijia/src/service/client_access.hpp"

namespace qarno::mijia::api {

tl::expected<std::shared_ptr<client::MIoTClient>, MIoTError> get_client(
    const integration::MijiaIntegration* integration) {
  if (integration == nullptr) return tl::unexpected(MIoTError::not_init());
  return integration->get_client();
}

tl::expected<std::shared_ptr<client::MIoTClient>, MIoTError> get_client() {
  return get_client(integration::mijia_integration());
}

}  // namespace qarno::mijia::api
