#pragma once
// What the MIoT event loop does with each event: a device's property report
// becomes a core attribute report; a broker connection coming up subscribes
// the property notifications of the devices that connection serves.

#include "integration/qarno-mijia/src/client/miot_client.hpp"
#include "integration/qarno-mijia/src/device/miot_device.hpp"
#include "integration/qarno-mijia/src/event/miot_event.hpp"
#include "qarno-core/src/eventbus.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <optional>

namespace qarno::mijia::integration::handler {

using event::MipsLocalConnectedEvent;
using event::PropertyReportEvent;

// Publishes the report of a mapped property as `AttrReport` (value through
// the attribute's `to` converter); anything else is dropped.
boost::asio::awaitable<void> hande_report(PropertyReportEvent report, core::eventbus::Eventbus bus,
                                          std::shared_ptr<client::MIoTClient> client);

// The report's value in core form; none (logged) when the converter refuses
// it.
std::optional<nlohmann::json> try_unit_convert(const PropertyReportEvent& report,
                                               const device::MiotAttribute& attribute);

// The running gateway a connection event of gateway `virtual_did` sent by
// instance `origin` (`MiotEvent::origin`) may act on: the one in the
// client's map, unless another instance of that id sent the event. A
// stopped instance's events may still be on their way when its successor
// runs; they must not mark the successor disconnected or clear the flags
// of subscriptions it made. Null (the event is dropped, logged at info
// level) when no instance runs or it is another one; origin 0 (no gateway
// instance sent the event) takes the running one.
client::MipsGateway gateway_of_event(const client::MIoTClient& client, const std::string& virtual_did,
                                     std::uint64_t origin);

// The local broker of the gateway `event.did` is connected (again): the
// client's own subscriptions, then every device of the gateway's home group
// not yet subscribed, then the daily certificate check. An event of a
// stopped instance (see `gateway_of_event`) does nothing.
boost::asio::awaitable<tl::expected<void, MIoTError>> on_local_connect(MipsLocalConnectedEvent event,
                                                                      std::uint64_t origin,
                                                                      std::shared_ptr<client::MIoTClient> client);

// The cloud broker of the gateway `event.did` is connected (again): for a
// Cloud gateway, every device of that gateway not yet subscribed. An event
// of a stopped instance does nothing.
boost::asio::awaitable<tl::expected<void, MIoTError>> on_cloud_connect(MipsLocalConnectedEvent event,
                                                                      std::uint64_t origin,
                                                                      std::shared_ptr<client::MIoTClient> client);

}  // namespace qarno::mijia::integration::handler
