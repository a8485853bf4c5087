#pragma once
// The interface every transport of a gateway offers (the local central
// gateway over MIPS, the cloud HTTP API, and the per-gateway forwarder that
// picks one of them), and the property records that travel through it.

#include "integration/qarno-mijia/src/client/read_deadline.hpp"
#include "integration/qarno-mijia/src/types/error.hpp"
#include "qarno-common/src/json_read.hpp"
#include "qarno-common/src/json.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qarno::mijia::client::gateway {

using qarno::common::Json;

// Where a property lives in a device's MIoT specification.
struct PropertyAddress {
  std::int64_t siid = 0;  // service instance id
  std::int64_t piid = 0;  // property instance id

  friend bool operator==(const PropertyAddress&, const PropertyAddress&) = default;
};

// One property value: an item of a write request and of a read result.
struct MiotProperty {
  std::int64_t siid = 0;
  std::int64_t piid = 0;
  Json value;

  // {"siid":..,"piid":..,"value":..}.
  Json to_json() const;
  // Integers only for the ids (2.0 and "2" are refused); "value" is
  // required and may be any JSON value, null included.
  static qarno::common::json_read::Decoded<MiotProperty> from_json(const Json& v);
  // MiotProperty { siid: 2, piid: 1, value: true }.
  std::string debug_string() const;

  // Values compare with number kinds apart (1 and 1.0 differ).
  friend bool operator==(const MiotProperty& a, const MiotProperty& b);
};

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
