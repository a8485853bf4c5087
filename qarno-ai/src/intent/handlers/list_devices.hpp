#pragma once
// QarnoListDevices: the inventory the assistant plans the other intents with.

#include "qarno-ai/src/intent/handler.hpp"
#include "qarno-core/src/context.hpp"

namespace qarno::ai::intent::handlers::list_devices {

// Takes no slots (any given are ignored), changes nothing and never fails:
// a JSON array of DeviceItem objects, one per registered device, in the
// registry's own (unspecified) order.
class ListDevicesHandler final : public handler::IntentHandler {
 public:
  explicit ListDevicesHandler(qarno::core::context::CoreContext core) : core_(std::move(core)) {}

  std::string_view intent_type() const override;
  std::string_view description() const override;
  nlohmann::json slot_properties_schema() const override;
  boost::asio::awaitable<handler::IntentResult> handle(types::Intent intent) const override;

 private:
  qarno::core::context::CoreContext core_;
};

}  // namespace qarno::ai::intent::handlers::list_devices
