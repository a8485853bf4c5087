#pragma once
// What the Mi Home transports tell the integration: property reports, LAN
// device sightings, and the connection changes of the local and the cloud
// broker, carried by one bounded queue (capacity 32, many senders, one
// receiver: the MIoT event loop).

#include "integration/qarno-mijia/src/event/types.hpp"
#include "qarno-common/src/json_read.hpp"
#include "qarno-common/src/json.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qarno::mijia::event {

using qarno::common::Json;
using types::LanDeviceStatusEvent;

// A device reported a property value (or a gateway read returned one).
struct PropertyReportEvent {
  std::string did;  // bare Xiaomi device id
  std::optional<std::int64_t> siid{};
  std::optional<std::int64_t> piid{};
  std::optional<std::string> name{};
  std::string type;
  Json value;                   // the device's form, before unit conversion
  std::uint64_t timestamp = 0;  // whole seconds since the Unix epoch
  // Whose word the value is and the moment it stands for, to order it
  // against the property's other values (`DeviceReads::take`); not
  // compared, not in the debug form.
  enum class Source : std::uint8_t {
    Device,   // the device's report: `heard` when the hub heard it, taken as
              // the event is made, which the transports do as the message arrives
    Answer,   // a read's answer, fed back by the hub: `heard` when its request
              // was sent (the gateway read the value later)
    Written,  // an acknowledged write's value, fed back by the hub behind the
              // write's read-back: `heard` when the write was sent, `ended`
              // when its acknowledgement came
  };
  Source source = Source::Device;
  std::chrono::steady_clock::time_point heard = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point ended{};

  // The JSON form of a local gateway notification: "did" and "type"
  // strings and the key "value" (null allowed) required; "siid", "piid"
  // (signed 64-bit) and "name" optional; "timestamp" (unsigned 64-bit)
  // 0 when absent or null; other keys ignored; a repeated key, or nesting
  // beyond the bound, rejects the text.
  static qarno::common::json_read::Decoded<PropertyReportEvent> from_json_text(std::string_view text);
  static qarno::common::json_read::Decoded<PropertyReportEvent> from_json(const Json& v);

  std::string debug_string() const;
  friend bool operator==(const PropertyReportEvent& a, const PropertyReportEvent& b);
};

// The local MQTT connection of a gateway was started; `did` is the
// gateway's virtual_did.
struct MipsLocalConnectedEvent {
  std::string did;
  std::string debug_string() const;
  friend bool operator==(const MipsLocalConnectedEvent&, const MipsLocalConnectedEvent&) = default;
};

class MiotEvent {
 public:
  enum class Kind {
    PropertyReport = 0,
    LanDeviceStatus = 1,
    MipsReconnected = 2,
    MipsLocalConnected = 3,
    MipsLocalDisConnected = 4,
    MipsCloudConnected = 5,
    MipsCloudDisConnected = 6,
    MipsCloudReconnected = 7,
  };

  static MiotEvent property_report(PropertyReportEvent e) { return MiotEvent(Kind::PropertyReport, std::move(e)); }
  static MiotEvent lan_device_status(LanDeviceStatusEvent e) { return MiotEvent(Kind::LanDeviceStatus, e); }
  static MiotEvent mips_local_connected(MipsLocalConnectedEvent e) {
    return MiotEvent(Kind::MipsLocalConnected, std::move(e));
  }
  // The alternatives that carry a gateway's virtual_did.
  static MiotEvent mips_reconnected(std::string vdid) { return MiotEvent(Kind::MipsReconnected, std::move(vdid)); }
  static MiotEvent mips_local_disconnected(std::string vdid) {
    return MiotEvent(Kind::MipsLocalDisConnected, std::move(vdid));
  }
  static MiotEvent mips_cloud_connected(std::string vdid) { return MiotEvent(Kind::MipsCloudConnected, std::move(vdid)); }
  static MiotEvent mips_cloud_disconnected(std::string vdid) {
    return MiotEvent(Kind::MipsCloudDisConnected, std::move(vdid));
  }
  static MiotEvent mips_cloud_reconnected(std::string vdid) {
    return MiotEvent(Kind::MipsCloudReconnected, std::move(vdid));
  }

  Kind kind() const { return kind_; }
  const PropertyReportEvent* property_report() const { return std::get_if<PropertyReportEvent>(&payload_); }
  const LanDeviceStatusEvent* lan_device_status() const { return std::get_if<LanDeviceStatusEvent>(&payload_); }
  const MipsLocalConnectedEvent* mips_local_connected() const {
    return std::get_if<MipsLocalConnectedEvent>(&payload_);
  }
  // The virtual_did of the text-carrying alternatives; nullptr otherwise.
  const std::string* virtual_did() const { return std::get_if<std::string>(&payload_); }
  // The instance of the gateway whose connection sent the event (the
  // sender stamps it, see `MiotEventSender::stamped`); 0 when no gateway
  // instance did. A gateway's id outlives its instances (a restart builds a
  // new one): only this tells a stopped instance's late event from one of
  // its successor.
  std::uint64_t origin() const { return origin_; }

  std::string debug_string() const;
  friend bool operator==(const MiotEvent&, const MiotEvent&) = default;

 private:
  using Payload = std::variant<PropertyReportEvent, LanDeviceStatusEvent, MipsLocalConnectedEvent, std::string>;
  friend class MiotEventSender;
  MiotEvent(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Payload payload_;
  std::uint64_t origin_ = 0;
};

inline constexpr std::size_t kMiotEventQueueCapacity = 32;

namespace detail {
struct QueueCore;
struct SenderCore;
}  // namespace detail

// A send refused because the receiving side is gone. The event comes back
// when the refusal came before the send started; an event whose send was
// already waiting for room is lost.
struct SendError {
  std::optional<MiotEvent> event{};
};

// The sending handle the transports share; copies share one handle. When
// the last copy goes, the receiver, after taking what is queued, sees the
// end of the queue.
class MiotEventSender {
 public:
  // Waits while the queue is full; fails only when the receiver is gone.
  // The event goes in with this handle's origin when it has one.
  boost::asio::awaitable<tl::expected<void, SendError>> send(MiotEvent event) const;

  // A copy of this handle (it shares the queue and counts as one more
  // sending handle) that stamps every event it sends with `origin` (not 0):
  // each gateway instance's connections send through one.
  MiotEventSender stamped(std::uint64_t origin) const {
    MiotEventSender copy(*this);
    copy.origin_ = origin;
    return copy;
  }
  std::uint64_t origin() const { return origin_; }

 private:
  friend std::pair<MiotEventSender, class MiotEventReceiver> miot_event_queue(boost::asio::any_io_executor,
                                                                              std::size_t);
  explicit MiotEventSender(std::shared_ptr<detail::SenderCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::SenderCore> core_;
  std::uint64_t origin_ = 0;
};

// The one receiving side. Destroying it makes every send fail.
class MiotEventReceiver {
 public:
  MiotEventReceiver(MiotEventReceiver&&) noexcept = default;
  MiotEventReceiver& operator=(MiotEventReceiver&&) noexcept = default;
  ~MiotEventReceiver();

  // The next event in order; none once every sender is gone and the queue
  // is empty. One receive at a time.
  boost::asio::awaitable<std::optional<MiotEvent>> receive();

 private:
  friend std::pair<MiotEventSender, MiotEventReceiver> miot_event_queue(boost::asio::any_io_executor, std::size_t);
  explicit MiotEventReceiver(std::shared_ptr<detail::QueueCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::QueueCore> core_;
};

// A new queue whose completions run on `executor`.
std::pair<MiotEventSender, MiotEventReceiver> miot_event_queue(boost::asio::any_io_executor executor,
                                                               std::size_t capacity = kMiotEventQueueCapacity);

}  // namespace qarno::mijia::event
