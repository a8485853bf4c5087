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

#include <memory>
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

// The local broker of the gateway `event.did` is connected (again): the
// client's own subscriptions, then every device of the gateway's home group
// not yet subscribed, then the daily certificate check.
boost::asio::awaitable<tl::expected<void, MIoTError>> on_local_connect(MipsLocalConnectedEvent event,
                                                                      std::shared_ptr<client::MIoTClient> client);

// The cloud broker of the gateway `event.did` is connected (again): for a
// Cloud gateway, every device of that gateway not yet subscribed.
boost::asio::awaitable<tl::expected<void, MIoTError>> on_cloud_connect(MipsLocalConnectedEvent event,
                                                                      std::shared_ptr<client::MIoTClient> client);

}  // namespace qarno::mijia::integration::handler
