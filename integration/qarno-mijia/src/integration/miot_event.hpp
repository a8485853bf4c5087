#pragma once
// The MIoT event loop: the one consumer of the MIoT event queue. It turns
// device reports into core attribute reports and keeps the connection flags
// of gateways and devices, subscribing devices when a broker connection comes
// up and clearing their flags when it goes down. Events are handled one at a
// time, each to its end.

#include "integration/qarno-mijia/src/client/miot_client.hpp"
#include "integration/qarno-mijia/src/event/miot_event.hpp"
#include "qarno-core/src/eventbus.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace qarno::mijia::integration::miot_event {

// Runs until every sending handle of the queue is gone.
boost::asio::awaitable<void> handle_miot_event(event::MiotEventReceiver receiver, core::eventbus::Eventbus bus,
                                               std::shared_ptr<client::MIoTClient> client);

// One event, as the loop handles it.
boost::asio::awaitable<void> handle_one(const event::MiotEvent& event, const core::eventbus::Eventbus& bus,
                                        const std::shared_ptr<client::MIoTClient>& client);

}  // namespace qarno::mijia::integration::miot_event
