#include "integration/qarno-mijia/src/lan/miot_lan.hpp"

#include "integration/qarno-mijia/src/lan/reply.hpp"
#include "integration/qarno-mijia/src/lan/utils.hpp"
#include "integration/qarno-mijia/src/utils/reply_slot.hpp"
#include "qarno-common/src/json_read.hpp"
#include "qarno-common/src/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <map>
#include <mutex>
#include <unordered_map>

namespace qarno::mijia::lan::miot_lan {

namespace asio = boost::asio;
namespace jr = qarno::common::json_read;
using asio::ip::udp;
using proto::message::kHeaderLength;
using proto::message::Message;

namespace {

constexpr std::string_view kLogTarget = "qarno_mijia::lan::miot_lan";

using ReplySlot = qarno::mijia::utils::reply_slot::ReplySlot<Json>;

std::uint64_t system_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string endpoint_text(const udp::endpoint& e) {
  const auto a = e.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(e.port());
  return a.to_string() + ":" + std::to_string(e.port());
}

}  // namespace

struct MIoTLan::Shared {
  Shared(udp::socket s, event::MiotEventSender sender, Options options)
      : strand(asio::make_strand(s.get_executor())),
        socket(std::move(s)),
        events(std::move(sender)),
        clock(std::move(options.clock)) {
    for (auto& [did, token] : options.devices)
      devices.emplace(did, std::make_shared<IotDevice>(did, token, options.first_request_id));
  }

  std::uint64_t now() const { return clock ? clock() : system_seconds(); }

  std::shared_ptr<IotDevice> device(std::uint32_t did) const {
    auto it = devices.find(did);
    return it == devices.end() ? nullptr : it->second;
  }

  // Waiters are keyed by device and request id, so a reply can only ever
  // complete the request of the device that sent it.
  using WaiterKey = std::pair<std::uint32_t, std::uint64_t>;
  // Hands `value` to the waiter of `key`, if any. Delivered under the lock,
  // so a request that finds its entry gone finds the reply in its slot.
  void complete(WaiterKey key, Json value) {
    std::lock_guard lock(waiters_mutex);
    auto it = waiters.find(key);
    if (it == waiters.end()) return;
    it->second->deliver(std::move(value));  // a waiter that gave up takes nothing
    waiters.erase(it);
  }
  // Removes the entry when it is still `slot`'s; true then.
  bool withdraw(WaiterKey key, const std::shared_ptr<ReplySlot>& slot) {
    std::lock_guard lock(waiters_mutex);
    auto it = waiters.find(key);
    if (it == waiters.end() || it->second != slot) return false;
    waiters.erase(it);
    return true;
  }

  asio::strand<asio::any_io_executor> strand;
  udp::socket socket;  // used on `strand` only
  // Fixed once made: the hub has no operation that adds devices.
  std::unordered_map<std::uint32_t, std::shared_ptr<IotDevice>> devices;
  event::MiotEventSender events;
  Clock clock;
  std::atomic<bool> started{false};
  std::atomic<bool> closed{false};

  mutable std::mutex waiters_mutex;
  std::map<WaiterKey, std::shared_ptr<ReplySlot>> waiters;  // guarded by waiters_mutex
};

namespace {

using Shared = MIoTLan::Shared;

// Records a handshake answer of a known device (runs on the strand).
asio::awaitable<void> init_dev_proto(std::shared_ptr<Shared> shared, std::shared_ptr<IotDevice> device,
                                     udp::endpoint from, std::uint32_t stamp) {
  if (auto known = device->proto(); known && known->address == from) {
    QLOG_INFO(kLogTarget, "设备:{}已初始化", device->did());
    co_return;
  }
  device->set_proto(std::make_shared<const device::DeviceProto>(
      device::DeviceProto{.address = from, .local_time = shared->now(), .did = device->did(), .stamp = stamp}));
  QLOG_INFO(kLogTarget, "设备:{}初始化成功", device->did());
  // See the g++ 12 rule in docs/architecture.md.
  auto status = event::MiotEvent::lan_device_status(
      event::LanDeviceStatusEvent{.m_did = device->did(), .online = true, .subscribed = false});
  auto sent = co_await shared->events.send(std::move(status));
  (void)sent;  // a closed queue drops the event
}

// Handles one datagram of `n` bytes from `from`.
asio::awaitable<void> handle_datagram(std::shared_ptr<Shared> shared, std::span<const unsigned char> bytes,
                                      udp::endpoint from) {
  auto message = Message::parse(bytes);
  if (!message) {
    QLOG_ERROR(kLogTarget, "接受米家设备错误来源ip:{},{}", endpoint_text(from), message.error());
    co_return;
  }
  auto device = shared->device(message->did);
  if (!device) {
    QLOG_TRACE(kLogTarget, "未找到设备:{}", message->did);
    co_return;
  }
  if (bytes.size() == kHeaderLength) {
    co_await init_dev_proto(shared, std::move(device), from, message->stamp);
    co_return;
  }
  // Replies count only from where the handshake came from and only when
  // made with the device's token: anything else on the LAN could otherwise
  // answer for the device.
  const auto proto = device->proto();
  if (!proto || proto->address != from) {
    QLOG_WARN(kLogTarget, "设备:{}的消息来源不符,已丢弃: {}", device->did(), endpoint_text(from));
    co_return;
  }
  auto result = reply::read_reply(device->did(), device->token(), *message);
  if (!result) co_return;  // logged there
  shared->complete({device->did(), result->id}, std::move(result->result));
}

asio::awaitable<void> start_udp_listen(std::shared_ptr<Shared> shared) {
  std::array<unsigned char, kReceiveBuffer> buffer{};
  for (;;) {
    buffer.fill(0);
    udp::endpoint from;
    auto [ec, n] = co_await shared->socket.async_receive_from(asio::buffer(buffer), from,
                                                              asio::as_tuple(asio::use_awaitable));
    if (shared->closed.load() || !shared->socket.is_open()) co_return;
    if (ec) {
      QLOG_ERROR(kLogTarget, "udp消息接收错误{}", ec.message());
      continue;
    }
    co_await handle_datagram(shared, std::span<const unsigned char>(buffer.data(), n), from);
  }
}

// Sends one request text to the device (runs on the strand).
asio::awaitable<void> send_to_device(std::shared_ptr<Shared> shared, std::shared_ptr<IotDevice> device,
                                     std::string text) {
  const auto proto = device->proto();
  if (!proto) {
    QLOG_ERROR(kLogTarget, "设备:{}未初始化", device->did());
    co_return;
  }
  Message m;
  m.payload = utils::encrypt(device->token(),
                             std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(text.data()),
                                                            text.size()));
  if (m.payload.size() + kHeaderLength > 0xffff) {
    QLOG_ERROR(kLogTarget, "发送消息Err(request of {} bytes does not fit a packet)", m.payload.size());
    co_return;
  }
  m.length = static_cast<std::uint16_t>(kHeaderLength + m.payload.size());
  m.did = proto->did;
  // Modulo 2^32, as the device counts.
  m.stamp = static_cast<std::uint32_t>(std::uint64_t{proto->stamp} + (shared->now() - proto->local_time));
  m.checksum_with(device->token());
  const auto bytes = m.pack_to_vec();
  auto [ec, n] = co_await shared->socket.async_send_to(asio::buffer(bytes), proto->address,
                                                       asio::as_tuple(asio::use_awaitable));
  if (ec)
    QLOG_INFO(kLogTarget, "发送消息Err({})", ec.message());
  else
    QLOG_INFO(kLogTarget, "发送消息Ok({})", n);
}

}  // namespace

std::string request_text(std::uint64_t id, std::string_view method, const Json& params) {
  // Keys in this order; the parameters' own keys in byte order.
  return "{\"id\":" + std::to_string(id) + ",\"method\":" + Json(std::string(method)).dump() +
         ",\"params\":" + params.dump() + "}";
}

std::shared_ptr<MIoTLan> MIoTLan::create(udp::socket socket, event::MiotEventSender events, Options options) {
  return std::shared_ptr<MIoTLan>(
      new MIoTLan(std::make_shared<Shared>(std::move(socket), std::move(events), std::move(options))));
}

MIoTLan::~MIoTLan() {
  // A stopped context (its teardown) destroys the receive task itself, and
  // with it the socket; nothing may be posted to it then.
  // `target` points into the executor it is called on: keep that alive.
  const auto inner = shared_->strand.get_inner_executor();
  if (const auto* io = inner.target<asio::io_context::executor_type>(); io && io->context().stopped()) return;
  asio::post(shared_->strand, [shared = shared_] {
    shared->closed.store(true);
    boost::system::error_code ignored;
    shared->socket.close(ignored);
  });
}

void MIoTLan::init() {
  if (shared_->started.exchange(true)) return;
  asio::co_spawn(shared_->strand, start_udp_listen(shared_), asio::detached);
}

MIoTLan::Result<Json> MIoTLan::call_rpc_timeout(std::uint32_t did, std::string method, Json params,
                                                std::chrono::milliseconds timeout) {
  auto shared = shared_;
  auto device = shared->device(did);
  if (!device) co_return tl::unexpected(MIoTError::device_not_found());
  const std::uint64_t id = device->next_request_id();
  std::string text = request_text(id, method, params);
  auto executor = co_await asio::this_coro::executor;
  auto slot = std::make_shared<ReplySlot>(executor);
  const Shared::WaiterKey key{did, id};
  {
    std::lock_guard lock(shared->waiters_mutex);
    auto& entry = shared->waiters[key];
    if (entry) entry->close();
    entry = slot;
  }
  QLOG_INFO(kLogTarget, "call_rpc_timeout {} {}", id, text);
  auto send = send_to_device(shared, device, std::move(text));
  co_await asio::co_spawn(shared->strand, std::move(send), asio::use_awaitable);

  // See the g++ 12 rule in docs/architecture.md.
  auto wait = qarno::mijia::utils::reply_slot::await_reply(
      slot, timeout, std::function<bool()>([shared, key, slot] { return shared->withdraw(key, slot); }));
  auto value = co_await std::move(wait);
  if (value) co_return std::move(*value);
  QLOG_ERROR(kLogTarget, "lan rpc await error:{} await id:{}", did, id);
  co_return tl::unexpected(MIoTError::lan_rpc_timeout());
}

MIoTLan::Result<std::vector<MiotProperty>> MIoTLan::get_properties(std::uint32_t did,
                                                                   std::vector<PropertyAddress> props) {
  Json params = Json::array();
  for (const auto& p : props) {
    Json item = Json::object();
    item["did"] = did;
    item["siid"] = p.siid;
    item["piid"] = p.piid;
    params.push_back(std::move(item));
  }
  std::string method = "get_properties";
  auto result = co_await call_rpc_timeout(did, std::move(method), std::move(params), kRpcTimeout);
  if (!result) co_return tl::unexpected(std::move(result.error()));
  QLOG_INFO(kLogTarget, "get_properties {} {}", result->dump(), did);
  auto list = jr::as_list(*result, MiotProperty::from_json);
  if (!list) co_return tl::unexpected(MIoTError(std::move(list.error())));
  co_return std::move(*list);
}

MIoTLan::Result<void> MIoTLan::set_properties(std::uint32_t did, std::vector<MiotProperty> props) {
  Json params = Json::array();
  for (auto& p : props) {
    Json item = Json::object();
    item["did"] = std::to_string(did);
    item["siid"] = p.siid;
    item["piid"] = p.piid;
    item["value"] = std::move(p.value);
    params.push_back(std::move(item));
  }
  std::string method = "set_properties";
  auto result = co_await call_rpc_timeout(did, std::move(method), std::move(params), kRpcTimeout);
  if (!result) co_return tl::unexpected(std::move(result.error()));
  co_return tl::expected<void, MIoTError>{};
}

udp::endpoint MIoTLan::local_endpoint() const {
  boost::system::error_code ec;
  return shared_->socket.local_endpoint(ec);
}

std::size_t MIoTLan::waiting() const {
  std::lock_guard lock(shared_->waiters_mutex);
  return shared_->waiters.size();
}

}  // namespace qarno::mijia::lan::miot_lan
