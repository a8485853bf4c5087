// Property access routing: which transport serves a read or write of a
// device property. The LAN is taken only for a Cloud gateway's device whose
// model number is one the LAN protocol serves and which the LAN transport
// has seen online; everything else goes through the gateway.

#include "integration/qarno-mijia/src/client/miot_client.hpp"
#include "qarno-common/src/log.hpp"

#include <charconv>
#include <chrono>

namespace qarno::mijia::client {

namespace {

constexpr std::string_view kPropertyLogTarget = "qarno_mijia::client";

// Model numbers the LAN transport serves; a device with any other pid stays on the gateway route.
bool lan_model(std::uint16_t pid) { return pid == 0 || pid == 8 || pid == 12 || pid == 23; }

// An unsigned 32-bit decimal, an optional leading "+" accepted.
tl::expected<std::uint32_t, MIoTError> lan_did(std::string_view text) {
  // The '+' is stripped first, so "+42" parses as 42. A lone "+" leaves empty text, which the
  // check below refuses.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint32_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars may stop early, so the end check rejects trailing text such as "42a". A value above
  // 4294967295 sets ec and fails as well.
  if (text.empty() || r.ec != std::errc{} || r.ptr != text.data() + text.size())
    return tl::unexpected(MIoTError::int_did_format_error());
  return v;
}

// Whole seconds since the Unix epoch, taken once per batch so every report in it shares one
// timestamp.
std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The outcome of routing: the device, its gateway (kept even when lan is true), and whether the
// LAN transport serves the device.
struct Route {
  MIoTClient::DevicePtr device;
  MipsGateway gateway;
  bool lan = false;
};

// Fails with device_not_found for an unknown id, and with not_init_error when the device's gateway
// is not registered with the client.
tl::expected<Route, MIoTError> route(const MIoTClient& client, const std::string& device_id) {
  auto found = client.devices().get(device_id);
  if (!found) return tl::unexpected(MIoTError::device_not_found());
  auto gateway = client.get_gateway(*(*found)->gateway_id());
  if (!gateway) return tl::unexpected(MIoTError::not_init_error());
  // All three must hold. For example, pid 8 on a cloud gateway that was last seen offline still
  // goes through the gateway.
  const bool lan = gateway->is_cloud() && lan_model((*found)->pid()) && (*found)->status().online;
  return Route{std::move(*found), std::move(gateway), lan};
}

}  // namespace

// Reads over the chosen route and records which route answered. Only the gateway route receives
// the deadline.
MIoTClient::Result<MIoTClient::PropertyRead> MIoTClient::read_properties(std::string device_id,
                                                                         std::vector<PropertyAddress> props,
                                                                         ReadDeadlinePtr deadline) {
  // Keeps the client alive across the awaits below.
  auto self = shared_from_this();
  auto r = route(*self, device_id);
  if (!r) co_return tl::unexpected(std::move(r.error()));
  PropertyRead out;
  out.did = *r->device->xiaomi_did();
  if (r->lan) {
    QLOG_INFO(kPropertyLogTarget, "设备: {} 使用lan方式获取属性", out.did);
    // The LAN request needs the did as a 32-bit number. A did that is not one fails the read; it
    // does not fall back to the gateway.
    auto id = lan_did(out.did);
    if (!id) co_return tl::unexpected(std::move(id.error()));
    auto lan = self->lan_;
    // A miIO call waits its one second.
    auto read = co_await lan->get_properties(*id, std::move(props));
    if (!read) co_return tl::unexpected(std::move(read.error()));
    out.values = std::move(*read);
    co_return out;
  }
  // The gateway handle is moved out of the route so it lives in this frame during the await.
  auto gateway = std::move(r->gateway);
  auto read = co_await gateway->get_properties(out.did, std::move(props), std::move(deadline));
  if (!read) co_return tl::unexpected(std::move(read.error()));
  out.values = std::move(*read);
  // Only gateway answers are marked, so get_properties replays them as reports and LAN answers are
  // never replayed.
  out.through_gateway = true;
  co_return out;
}

// Emits one PropertyReportEvent per value that `keep` accepts (every value when `keep` is empty),
// each with the same timestamp and feedback fields. A closed channel is logged for each value and
// the loop goes on.
boost::asio::awaitable<void> MIoTClient::queue_reports(std::string did, std::vector<MiotProperty> values, FedBack as,
                                                       KeepReport keep) {
  auto self = shared_from_this();
  const std::uint64_t now = now_seconds();
  for (auto& p : values) {
    if (keep && !keep(p)) continue;
    event::PropertyReportEvent report;
    report.did = did;
    report.siid = p.siid;
    report.piid = p.piid;
    // The value is moved out, so `values` is left consumed once this loop ends.
    report.value = std::move(p.value);
    report.timestamp = now;
    report.source = as.source;
    report.heard = as.heard;
    report.ended = as.ended;
    // See the g++ 12 rule in docs/architecture.md.
    auto event = event::MiotEvent::property_report(std::move(report));
    auto sent = co_await self->event_sender_->send(std::move(event));
    if (!sent) QLOG_ERROR(kPropertyLogTarget, "发送PropertyReport事件失败: {}", "channel closed");
  }
}

MIoTClient::Result<std::vector<MiotProperty>> MIoTClient::get_properties(std::string device_id,
                                                                         std::vector<PropertyAddress> props) {
  auto self = shared_from_this();
  auto reads = self->device_reads_;
  // Taken before the read is sent. outdated() compares against this mark, so a write that ends
  // after this point can drop the matching values from the reports.
  const std::uint64_t mark = reads->write_mark();
  // When the read was sent; it travels with each replayed report as `heard`.
  const auto sent = device_reads::DeviceReads::Clock::now();
  auto read = co_await self->read_properties(device_id, std::move(props), nullptr);
  if (!read) co_return tl::unexpected(std::move(read.error()));
  // An answer does not undo a write that ended while it was on its way.
  if (read->through_gateway) {
    // Captures `reads` by shared pointer and the mark by value, so the filter stays valid while
    // the reports are queued.
    KeepReport current = [reads, device_id, mark](const MiotProperty& p) {
      return !reads->outdated(device_id, mark, PropertyAddress{p.siid, p.piid});
    };
    FedBack as{event::PropertyReportEvent::Source::Answer, sent};
    // See the g++ 12 rule in docs/architecture.md.
    co_await self->queue_reports(read->did, read->values, as, std::move(current));
  }
  // The caller gets every value that was read, including those filtered out of the reports.
  co_return std::move(read->values);
}

// A thin wrapper that drops the route and timing details of write_properties and keeps only
// success or the error.
MIoTClient::Result<void> MIoTClient::set_properties(std::string device_id, std::vector<MiotProperty> props) {
  auto self = shared_from_this();
  auto written = co_await self->write_properties(std::move(device_id), std::move(props));
  if (!written) co_return tl::unexpected(std::move(written.error()));
  co_return tl::expected<void, MIoTError>{};
}

MIoTClient::Result<MIoTClient::PropertyWrite> MIoTClient::write_properties(std::string device_id,
                                                                           std::vector<MiotProperty> props) {
  auto self = shared_from_this();
  auto r = route(*self, device_id);
  if (!r) co_return tl::unexpected(std::move(r.error()));
  // Addresses are collected before `props` is moved into a transport, because device_reads needs
  // them afterwards.
  std::vector<PropertyAddress> written;
  written.reserve(props.size());
  for (const auto& p : props) written.push_back({p.siid, p.piid});
  PropertyWrite out;
  out.did = *r->device->xiaomi_did();
  out.through_gateway = !r->lan;
  // Stamped before the write is sent, so reads sent before this moment count as older than the
  // write.
  out.sent = device_reads::DeviceReads::Clock::now();
  tl::expected<void, MIoTError> set;
  if (r->lan) {
    auto id = lan_did(out.did);
    if (!id) co_return tl::unexpected(std::move(id.error()));
    auto lan = self->lan_;
    set = co_await lan->set_properties(*id, std::move(props));
  } else {
    auto gateway = std::move(r->gateway);
    set = co_await gateway->set_properties(out.did, std::move(props));
  }
  // Marked before the caller hears of it: reads sent before now no longer
  // speak for these properties.
  out.ended = self->device_reads_->wrote(r->device->did(), written, out.sent, set.has_value());
  if (!set) co_return tl::unexpected(std::move(set.error()));
  co_return out;
}

}  // namespace qarno::mijia::client
