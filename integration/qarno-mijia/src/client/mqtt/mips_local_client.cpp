#include "integration/qarno-mijia/src/client/mqtt/mips_local_client.hpp"

#include "integration/qarno-mijia/src/utils/reply_slot.hpp"

#include "integration/qarno-mijia/src/cert/openssl_util.hpp"
#include "integration/qarno-mijia/src/client/mqtt/mqtt_reconnect_loop.hpp"
#include "integration/qarno-mijia/src/client/mqtt/skip_server_verification.hpp"
#include "qarno-common/src/log.hpp"
#include "qarno-common/src/utils/text.hpp"
#include "qarno-core/src/mdns/core_mdns.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace qarno::mijia::client::mqtt::mips_local_client {

namespace asio = boost::asio;
namespace mdns = core::mdns;
using event::MiotEvent;
using event::PropertyReportEvent;
using event_forwarder::EventForwarder;

namespace {

constexpr std::string_view kLogTarget = "qarno_mijia::client::mqtt::mips_local_client";

// One request waiting for its reply. Whoever takes the entry out of the
// pending table (under its mutex) decides the request's outcome: the
// receive handler by handing over the reply, the request by giving up.
using ReplySlot = utils::reply_slot::ReplySlot<MipsMessage>;

// The first PEM certificate of `pem`, or none.
cert::openssl_util::X509Ptr first_certificate(const std::string& pem) {
  cert::openssl_util::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return cert::openssl_util::X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

}  // namespace

// What a (re)build needs; immutable, shared with the reconnect task.
struct LocalMipsMqttClient::Recipe {
  std::string id;
  std::string local_text;
  std::string host;
  std::uint16_t port = 0;
  std::shared_ptr<const MiotCert> certificates;
  std::shared_ptr<const mdns::CoreMdns> mdns;
  LocalClientSettings settings;
};

// What the requests and the receive handler share.
struct LocalMipsMqttClient::Shared {
  using Clock = std::chrono::steady_clock;

  std::string reply_topic;
  std::string device_list_topic;
  utils::crypto::RandomSource random;
  std::atomic<std::uint32_t> counter{0};
  std::mutex mutex;
  std::unordered_map<std::uint32_t, std::shared_ptr<ReplySlot>> pending;  // guarded by mutex
  // Set once by `stop`; no entry enters `pending` after it. Guarded by mutex.
  bool stopped = false;
  // Requests given up at their requester's deadline, until the time their
  // own time-out would have ended: a reply within that time is expected
  // and dropped quietly, one after it is the time-out's late reply. Guarded
  // by mutex; `given_up_order` keeps them oldest first.
  std::unordered_map<std::uint32_t, Clock::time_point> given_up;
  std::deque<std::pair<std::uint32_t, Clock::time_point>> given_up_order;
  std::atomic<std::uint64_t> given_up_count{0};
  std::atomic<std::uint64_t> late_count{0};
  event_forwarder::EventForwarder::Counter dropped = std::make_shared<std::atomic<std::uint64_t>>(0);

  std::uint32_t next_id() {
    std::uint32_t id = 0;
    if (random && random({reinterpret_cast<unsigned char*>(&id), sizeof id})) return id;
    return counter.fetch_add(1);
  }

  // Caller holds mutex.
  void forget_given_up_locked(Clock::time_point now) {
    while (!given_up_order.empty() &&
           (given_up_order.front().second <= now || given_up_order.size() > kGivenUpMemory)) {
      const auto [mid, until] = given_up_order.front();
      given_up_order.pop_front();
      // A later request that drew the same id keeps its own entry.
      if (auto it = given_up.find(mid); it != given_up.end() && it->second == until) given_up.erase(it);
    }
  }

  // Caller holds mutex. Counted however late; remembered only while its
  // time-out has not passed.
  void remember_given_up_locked(std::uint32_t mid, Clock::time_point until) {
    given_up_count.fetch_add(1, std::memory_order_relaxed);
    const auto now = Clock::now();
    if (until > now) {
      given_up[mid] = until;
      given_up_order.emplace_back(mid, until);
    }
    forget_given_up_locked(now);
  }

  // Caller holds mutex: true when `mid` is a request given up at its
  // deadline (the reply is then expected to be late).
  bool take_given_up_locked(std::uint32_t mid) {
    forget_given_up_locked(Clock::now());
    return given_up.erase(mid) > 0;
  }
};

namespace {

asio::awaitable<void> handle_publish_packet(mqtt_client::Publish publish,
                                            std::shared_ptr<LocalMipsMqttClient::Shared> shared,
                                            std::shared_ptr<EventForwarder> events) {
  const std::string topic = qarno::common::utils::lossy_utf8(publish.topic);
  auto message = MipsMessage::unpack(
      {reinterpret_cast<const std::uint8_t*>(publish.payload.data()), publish.payload.size()});
  if (!message) {
    QLOG_INFO(kLogTarget, "收到错误消息包 = {}", message.error().debug_string());
    co_return;
  }
  if (topic == shared->reply_topic) {
    std::shared_ptr<ReplySlot> slot;
    bool handed = false;
    bool expected_late = false;
    {
      std::lock_guard lock(shared->mutex);
      auto it = shared->pending.find(message->mid);
      if (it != shared->pending.end()) {
        slot = std::move(it->second);
        shared->pending.erase(it);
        // Sent under the table's mutex, so a request that finds its entry
        // gone finds the reply in its slot.
        handed = slot->deliver(*message);
      } else {
        expected_late = shared->take_given_up_locked(message->mid);
      }
    }
    if (expected_late) {
      // Its requester gave up at its deadline: nobody waits for it.
      shared->late_count.fetch_add(1, std::memory_order_relaxed);
      QLOG_DEBUG(kLogTarget, "Mqtt响应晚于请求方期限,丢弃:{}", message->mid);
    } else if (!slot) {
      QLOG_WARN(kLogTarget, "Mqtt响应接受器不存在:{}", message->mid);
    } else if (!handed) {
      QLOG_WARN(kLogTarget, "Mqtt响应接受器发送错误:{}", message->debug_string());
    }
    co_return;
  }
  if (topic == shared->device_list_topic) {
    QLOG_INFO(kLogTarget, "topic:{},x = {}", topic, message->debug_string());
    co_return;
  }
  auto report = PropertyReportEvent::from_json_text(message->payload);
  if (!report) {
    QLOG_WARN(kLogTarget, "Mqtt消息解析错误 topic:{} err:{} raw:{}", topic, report.error().to_string(),
              message->payload);
    co_return;
  }
  report->timestamp = mqtt_reconnect_loop::report_time_now();
  events->push_report(std::move(*report), {kLogTarget, "Mqtt消息转发错误:"});
}

asio::awaitable<tl::expected<std::pair<AsyncClient, EventLoop>, MIoTError>> build(
    std::shared_ptr<const LocalMipsMqttClient::Recipe> recipe, asio::any_io_executor executor) {
  auto address = co_await resolve_connect_host(recipe->host, recipe->mdns);
  if (!address) co_return tl::unexpected(std::move(address.error()));

  const auto& certs = *recipe->certificates;
  const auto& storage = certs.storage();
  // The CA bundle takes no part in the handshake (the gateway's certificate
  // is not verified), but a connection is only built when it is there.
  auto ca_pem = storage.load_file_now(certs.ca_path());
  if (!ca_pem) co_return tl::unexpected(MIoTError::ca_error());
  {
    auto ca = first_certificate(*ca_pem);
    std::unique_ptr<X509_STORE, void (*)(X509_STORE*)> store(X509_STORE_new(), X509_STORE_free);
    const bool added = ca && store && X509_STORE_add_cert(store.get(), ca.get()) == 1;
    ERR_clear_error();
    if (!added) co_return tl::unexpected(MIoTError::ca_error());
  }
  auto cert_pem = storage.load_file_now(certs.cert_path());
  if (!cert_pem || !first_certificate(*cert_pem)) {
    ERR_clear_error();
    co_return tl::unexpected(MIoTError::cert_error());
  }
  auto key_pem = storage.load_file_now(certs.key_path());
  if (!key_pem) co_return tl::unexpected(MIoTError::cert_error());
  {
    cert::openssl_util::BioPtr bio(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
    cert::openssl_util::PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    if (!key) co_return tl::unexpected(MIoTError::cert_error());
  }
  auto tls_options = skip_server_verification::SkipServerVerification::create()->tls_options();
  tls_options.client_certificate = qarno::common::tls::ClientCertificate{std::move(*cert_pem), std::move(*key_pem)};
  auto tls = qarno::common::tls::make_client_context(tls_options);
  if (!tls) co_return tl::unexpected(MIoTError(mijia::types::error::GeneralError("TLS config error")));

  mqtt_client::MqttOptions options;
  options.client_id = recipe->id;
  options.host = std::move(*address);
  options.port = recipe->port;
  options.tls = tls->shared();
  options.keep_alive = kKeepAlive;
  options.clean_start = true;
  options.request_capacity = kRequestCapacity;
  co_return mqtt_client::make_client(std::move(options), std::move(executor));
}

}  // namespace

asio::awaitable<tl::expected<std::string, MIoTError>> resolve_connect_host(std::string host,
                                                                           std::shared_ptr<const mdns::CoreMdns> mdns,
                                                                           std::chrono::milliseconds limit) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec) co_return host;
  if (!mdns) co_return tl::unexpected(MIoTError::api_error("mDNS 解析超时: " + host));
  auto events = mdns->resolve_hostname(host, static_cast<std::uint64_t>(limit.count()));
  if (!events) co_return tl::unexpected(MIoTError::api_error(events.error().to_string()));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return tl::unexpected(MIoTError::api_error("mDNS 解析超时: " + host));
    auto next = co_await events->recv_for(deadline - now);
    if (!next) {
      if (next.error() == mdns::RecvError::Timeout)
        co_return tl::unexpected(MIoTError::api_error("mDNS 解析超时: " + host));
      co_return tl::unexpected(MIoTError::api_error(std::string(mdns::to_string(next.error()))));
    }
    if (auto* found = std::get_if<mdns::HostnameAddressesFound>(&*next)) {
      if (found->addresses.empty()) co_return tl::unexpected(MIoTError::api_error("mDNS 未返回地址: " + host));
      co_return found->addresses.front().to_string();
    }
    if (std::holds_alternative<mdns::HostnameSearchTimeout>(*next))
      co_return tl::unexpected(MIoTError::api_error("mDNS 解析超时: " + host));
  }
}

std::shared_ptr<LocalMipsMqttClient> LocalMipsMqttClient::create(std::string id,
                                                                 std::shared_ptr<const MiotCert> certificates,
                                                                 MiotEventSender events, std::string local_text,
                                                                 std::string host, std::uint16_t port,
                                                                 std::shared_ptr<const mdns::CoreMdns> mdns,
                                                                 LocalClientSettings settings) {
  auto recipe = std::make_shared<Recipe>();
  recipe->id = std::move(id);
  recipe->local_text = std::move(local_text);
  recipe->host = std::move(host);
  recipe->port = port;
  recipe->certificates = std::move(certificates);
  recipe->mdns = std::move(mdns);
  recipe->settings = std::move(settings);
  return std::shared_ptr<LocalMipsMqttClient>(new LocalMipsMqttClient(std::move(recipe), std::move(events)));
}

LocalMipsMqttClient::LocalMipsMqttClient(std::shared_ptr<const Recipe> recipe, MiotEventSender events)
    : recipe_(std::move(recipe)),
      shared_(std::make_shared<Shared>()),
      events_(std::move(events)),
      slot_(std::make_shared<client_slot::ClientSlot>()) {
  shared_->reply_topic = recipe_->id + "/reply";
  shared_->device_list_topic = recipe_->id + "/appMsg/devListChange";
  shared_->random = recipe_->settings.random;
}

LocalMipsMqttClient::~LocalMipsMqttClient() { cancel_.cancel(); }

const std::string& LocalMipsMqttClient::id() const { return recipe_->id; }
const std::string& LocalMipsMqttClient::reply_topic() const { return shared_->reply_topic; }
const std::string& LocalMipsMqttClient::device_list_topic() const { return shared_->device_list_topic; }
const std::string& LocalMipsMqttClient::local_text() const { return recipe_->local_text; }
const std::string& LocalMipsMqttClient::host() const { return recipe_->host; }
std::uint16_t LocalMipsMqttClient::port() const { return recipe_->port; }
std::uint32_t LocalMipsMqttClient::next_id() const { return shared_->next_id(); }
std::uint64_t LocalMipsMqttClient::dropped_reports() const { return shared_->dropped->load(); }

std::size_t LocalMipsMqttClient::pending() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->pending.size();
}

std::uint64_t LocalMipsMqttClient::given_up() const { return shared_->given_up_count.load(); }
std::uint64_t LocalMipsMqttClient::late_replies() const { return shared_->late_count.load(); }

LocalMipsMqttClient::Result<std::pair<AsyncClient, EventLoop>> LocalMipsMqttClient::build_mqtt_connection() const {
  auto recipe = recipe_;
  auto executor = mqtt_reconnect_loop::connection_executor(recipe->settings, co_await asio::this_coro::executor);
  co_return co_await build(std::move(recipe), std::move(executor));
}

LocalMipsMqttClient::Result<void> LocalMipsMqttClient::start() {
  const std::string& key = recipe_->id;
  auto started = mqtt_reconnect_loop::start_mips_connection(
      {
          .build = [recipe = recipe_](asio::any_io_executor executor) { return build(recipe, std::move(executor)); },
          .tuning = recipe_->settings,
          .slot = slot_,
          .cancel = cancel_,
          .ended = ended_,
          .gateway_key = key,
          .log_target = kLogTarget,
          .texts = {"LocalMipsMqttClient 销毁，断开 MQTT: " + key, "Mqtt连接断开", "Received =", "Mqtt 重连成功"},
          .rebuild_failed = "Mqtt 重连失败: ",
          .connected_failure = {kLogTarget, "Mqtt连接成功事件发送错误: "},
          .connected = MiotEvent::mips_local_connected({key}),
          .disconnected = MiotEvent::mips_local_disconnected(key),
          .reconnected = MiotEvent::mips_reconnected(key),
          .make_handler =
              [shared = shared_](std::shared_ptr<EventForwarder> forwarder) {
                return mqtt_reconnect_loop::PublishHandler([shared, forwarder](mqtt_client::Publish publish) {
                  return handle_publish_packet(std::move(publish), shared, forwarder);
                });
              },
          .dropped = shared_->dropped,
      },
      events_);
  co_return co_await std::move(started);
}

boost::asio::awaitable<void> LocalMipsMqttClient::stop() {
  auto shared = shared_;
  auto ended = ended_;
  cancel_.cancel();
  std::vector<std::shared_ptr<ReplySlot>> waiting;
  {
    std::lock_guard lock(shared->mutex);
    shared->stopped = true;
    for (auto& entry : shared->pending) waiting.push_back(std::move(entry.second));
    shared->pending.clear();
  }
  // Each waiter finds its slot closed and its entry gone: no reply.
  for (auto& slot : waiting) slot->close();
  co_await ended->wait();
}

bool LocalMipsMqttClient::stopped() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->stopped;
}

LocalMipsMqttClient::Result<void> LocalMipsMqttClient::on_connect() const {
  QLOG_INFO(kLogTarget, "订阅设备消息:{}", recipe_->id);
  auto own = co_await subscribe(recipe_->id + "/#", QoS::AtMostOnce);
  if (!own) co_return own;
  co_return co_await subscribe(shared_->device_list_topic, QoS::AtMostOnce);
}

LocalMipsMqttClient::Result<void> LocalMipsMqttClient::subscribe(std::string topic, QoS qos) const {
  auto slot = slot_;
  QLOG_INFO(kLogTarget, "开始订阅topic:{}", topic);
  auto client = co_await slot->get();
  if (!client) co_return tl::unexpected(MIoTError::mqtt_not_connected());
  auto queued = co_await client->subscribe(std::move(topic), qos);
  if (!queued) co_return tl::unexpected(MIoTError(std::move(queued.error())));
  co_return tl::expected<void, MIoTError>{};
}

LocalMipsMqttClient::Result<MipsMessage> LocalMipsMqttClient::request(std::string topic, std::string payload,
                                                                      ReadDeadlinePtr deadline) const {
  return request_timeout(std::move(topic), std::move(payload), kRequestTimeout, std::move(deadline));
}

LocalMipsMqttClient::Result<MipsMessage> LocalMipsMqttClient::request_timeout(std::string topic, std::string payload,
                                                                              std::chrono::milliseconds timeout,
                                                                              ReadDeadlinePtr deadline) const {
  auto shared = shared_;
  auto slot_handle = slot_;
  auto executor = co_await asio::this_coro::executor;

  MipsMessage message;
  message.mid = shared->next_id();
  message.payload = std::move(payload);
  message.msg_from = "local";
  message.ret_topic = shared->reply_topic;
  const auto bytes = message.pack();
  const std::uint32_t mid = message.mid;

  auto reply = std::make_shared<ReplySlot>(executor);
  bool stopped = false;
  {
    std::lock_guard lock(shared->mutex);
    stopped = shared->stopped;
    if (!stopped) {
      auto& entry = shared->pending[mid];
      // An entry under the same id is replaced; its waiter ends without a
      // reply.
      if (entry) entry->close();
      entry = reply;
    }
  }
  if (stopped) co_return tl::unexpected(MIoTError::mqtt_not_connected());
  // Takes the entry out unless the receive handler did: true when it was
  // still ours (no reply was handed over).
  auto withdraw = [&shared, &reply, mid] {
    std::lock_guard lock(shared->mutex);
    auto it = shared->pending.find(mid);
    if (it == shared->pending.end() || it->second != reply) return false;
    shared->pending.erase(it);
    return true;
  };
  // Whatever happens below, nothing of this request stays in the table.
  struct Cleanup {
    std::function<bool()> withdraw;
    ~Cleanup() { withdraw(); }
  } cleanup{withdraw};

  auto client = co_await slot_handle->get();
  if (!client) co_return tl::unexpected(MIoTError::mqtt_not_connected());
  std::string published(bytes.begin(), bytes.end());
  std::string publish_topic = "master/" + topic;
  auto queued = co_await client->publish(std::move(publish_topic), QoS::ExactlyOnce, false, std::move(published));
  if (!queued) co_return tl::unexpected(MIoTError(std::move(queued.error())));

  using Clock = std::chrono::steady_clock;
  const auto limit = Clock::now() + timeout;
  std::function<Clock::time_point()> until = [limit, deadline] {
    return deadline ? std::min(limit, deadline->at()) : limit;
  };
  // Given up when its requesters stopped waiting before its own time-out:
  // the entry leaves the table and is remembered as given up in one step, so
  // a reply never finds neither. Which came first decides, not when this
  // runs: a busy loop may get here after the time-out although the deadline
  // ended the wait long before, and that is no time-out of the gateway's.
  bool given_up = false;
  std::function<bool()> give_up = [&shared, &reply, mid, limit, &deadline, &given_up] {
    std::lock_guard lock(shared->mutex);
    auto it = shared->pending.find(mid);
    if (it == shared->pending.end() || it->second != reply) return false;
    shared->pending.erase(it);
    if (deadline && deadline->at() < limit) {
      given_up = true;
      shared->remember_given_up_locked(mid, limit);
    }
    return true;
  };
  // See the g++ 12 rule in docs/architecture.md.
  auto wait = utils::reply_slot::await_reply_until(reply, std::move(until), std::move(give_up));
  auto answer = co_await std::move(wait);
  if (answer) co_return std::move(*answer);
  // Ended by the stop rather than by the time: the connection is gone.
  {
    std::lock_guard lock(shared->mutex);
    stopped = shared->stopped;
  }
  if (stopped) co_return tl::unexpected(MIoTError::mqtt_not_connected());
  // Nobody waits for the answer any more: no error line for that.
  if (!given_up) {
    // The device the request was for: the gateway client's requests name it.
    const auto request = qarno::common::Json::parse(message.payload, nullptr, false);
    const bool named = request.is_object() && request.contains("did") && request["did"].is_string();
    QLOG_ERROR(kLogTarget, "mqtt请求超时:did:{}", named ? request["did"].get<std::string>() : std::string());
  }
  co_return tl::unexpected(MIoTError::mqtt_timeout());
}

}  // namespace qarno::mijia::client::mqtt::mips_local_client
