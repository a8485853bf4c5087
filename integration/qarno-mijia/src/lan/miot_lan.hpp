#pragma once
// MIoTLan: the miIO transport to Mi Home devices on the LAN, over one UDP
// socket. It records each device's handshake answer (address and stamp),
// reports the device as present (`LanDeviceStatus`), and carries JSON-RPC
// requests ("get_properties", "set_properties") to devices it knows, pairing
// each reply with its request.
//
// It never sends a handshake itself, and the device table starts empty: the
// hub has no way yet to learn devices' tokens, so as built every request
// answers `DeviceNotFound` and every datagram is dropped. `Options::devices`
// lets tests fill the table.
//
// What is accepted from the network: a packet is dropped unless its device
// is in the table; a data packet also needs a checksum made with that
// device's token and must come from the address its handshake came from; a
// reply completes only the request of that device and id. Nothing received
// ever ends the receive task.
//
// Threads: the socket is used only on the transport's strand (the receive
// task runs there; sends are handed to it). Requests run in their callers'
// tasks and meet the receive task through the waiter table (a mutex held
// only to insert, take or remove an entry) and the device's handshake state.

#include "integration/qarno-mijia/src/types/property.hpp"
#include "integration/qarno-mijia/src/types/error.hpp"
#include "integration/qarno-mijia/src/event/miot_event.hpp"
#include "integration/qarno-mijia/src/lan/device.hpp"
#include "qarno-common/src/json.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qarno::mijia::lan::miot_lan {

using mijia::types::MiotProperty;
using mijia::types::PropertyAddress;
using device::IotDevice;
using device::Token;
using qarno::common::Json;

inline constexpr std::chrono::seconds kRpcTimeout{1};
inline constexpr std::size_t kReceiveBuffer = 1024;

// The request text: {"id":..,"method":..,"params":..} in that order, compact.
std::string request_text(std::uint64_t id, std::string_view method, const Json& params);

// Seconds since the Unix epoch.
using LanClock = std::function<std::uint64_t()>;

struct LanOptions {
  // Devices known from the start (did, token); none in the running hub.
  std::vector<std::pair<std::uint32_t, Token>> devices{};
  // The first request id of each of those devices.
  std::uint64_t first_request_id = 1;
  LanClock clock{};  // the system clock when empty
};

class MIoTLan {
 public:
  template <class T>
  using Result = boost::asio::awaitable<tl::expected<T, MIoTError>>;
  using Clock = LanClock;
  using Options = LanOptions;

  // Takes the bound socket (broadcast already enabled); starts nothing.
  static std::shared_ptr<MIoTLan> create(boost::asio::ip::udp::socket socket, event::MiotEventSender events,
                                         Options options = {});
  ~MIoTLan();
  MIoTLan(const MIoTLan&) = delete;
  MIoTLan& operator=(const MIoTLan&) = delete;

  // Starts the receive task once and returns at once. The task ends only
  // when the transport is dropped (its socket is closed then).
  void init();

  // One request and its reply's "result", waiting at most `timeout`:
  // `DeviceNotFound` for a device not in the table (nothing sent),
  // `LanRpcTimeout` when no acceptable reply came in time.
  Result<Json> call_rpc_timeout(std::uint32_t did, std::string method, Json params,
                                std::chrono::milliseconds timeout);
  // "get_properties" with [{"did":<number>,"siid":..,"piid":..}, ...] (one
  // per pair, in order, duplicates kept); the result read as a list of
  // properties (the JSON-decoding kind otherwise).
  Result<std::vector<MiotProperty>> get_properties(std::uint32_t did, std::vector<PropertyAddress> props);
  // "set_properties" with [{"did":"<decimal>","siid":..,"piid":..,"value":..}]; any
  // reply is success.
  Result<void> set_properties(std::uint32_t did, std::vector<MiotProperty> props);

  boost::asio::ip::udp::endpoint local_endpoint() const;
  // Requests waiting for their reply.
  std::size_t waiting() const;

  struct Shared;

 private:
  explicit MIoTLan(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace qarno::mijia::lan::miot_lan
