#pragma once
// The Mi Home side of the core's command round trips: change and read
// commands for Mi Home attributes are carried to the devices and answered
// with `complete_request`. Every command runs in a task of its own.

#include "integration/qarno-mijia/src/client/miot_client.hpp"
#include "qarno-core/src/eventbus.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace qarno::mijia::integration::core_event {

// The listener: takes commands from `subscriber` until the bus closes (a
// subscriber that fell behind logs how many events it missed and goes on).
boost::asio::awaitable<void> handle_core_event(core::eventbus::Subscriber subscriber, core::eventbus::Eventbus bus,
                                               std::shared_ptr<client::MIoTClient> client);

// Resolves the attribute and converts the value, then sets it on the device
// and answers whether that succeeded; then reads the property back. A
// command for a Mi Home attribute that cannot be carried out is answered
// false at once; one for another integration's attribute is left alone.
boost::asio::awaitable<void> handle_change_cmd(std::shared_ptr<client::MIoTClient> client,
                                               core::eventbus::Eventbus bus,
                                               core::eventbus::AttrValueChangeCmdEvent cmd);

// Reads the attributes from their device (decided by the first id), or from
// the state machine when the first id is not an attribute id of a device.
boost::asio::awaitable<void> handle_attr_read_cmd(core::eventbus::Eventbus bus,
                                                  std::shared_ptr<client::MIoTClient> client,
                                                  core::eventbus::AttrValueReadCmdEvent cmd);

}  // namespace qarno::mijia::integration::core_event
