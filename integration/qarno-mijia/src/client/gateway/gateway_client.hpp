#pragma once
// The interface every transport of a gateway offers (the local central
// gateway over MIPS, the cloud HTTP API, and the per-gateway forwarder that
// picks one of them).

#include "integration/qarno-mijia/src/client/read_deadline.hpp"
#include "integration/qarno-mijia/src/types/error.hpp"
#include "integration/qarno-mijia/src/types/property.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qarno::mijia::client::gateway {

using mijia::types::MiotProperty;
using mijia::types::PropertyAddress;

// A gateway client. Shared by handle between the MIoT client, its gateways
// and the tasks that use them; every operation may run from any task at once
// and never throws.
class MipsGatewayClient {
 public:
  template <class T>
  using Result = boost::asio::awaitable<tl::expected<T, MIoTError>>;

  virtual ~MipsGatewayClient() = default;

  // Subscribes the property notifications of a device (`did` is the bare
  // Xiaomi id, without "mijia."); no `siid`/`piid` means the whole device.
  virtual Result<void> sub_property(std::string did, std::optional<std::uint16_t> siid,
                                    std::optional<std::uint16_t> piid) = 0;
  // Reads properties. The answer may hold fewer items than asked for: items
  // the gateway reports as failed are left out. With a `deadline`, a client
  // that can stops waiting when the read's requesters do (the local
  // gateway's request is then given up and released).
  virtual Result<std::vector<MiotProperty>> get_properties(std::string did, std::vector<PropertyAddress> props,
                                                           ReadDeadlinePtr deadline) = 0;
  Result<std::vector<MiotProperty>> get_properties(std::string did, std::vector<PropertyAddress> props) {
    return get_properties(std::move(did), std::move(props), nullptr);
  }
  // Writes properties.
  virtual Result<void> set_properties(std::string did, std::vector<MiotProperty> props) = 0;
};

}  // namespace qarno::mijia::client::gateway
