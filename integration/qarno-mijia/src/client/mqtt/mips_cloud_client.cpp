/*
 * Builds and runs one gateway's MQTT connection to the cloud broker. create works out the host,
 * port and user name once into an immutable Recipe. start hands mqtt_reconnect_loop a build
 * function over that Recipe, together with the shared slot, the cancellation token, the task-end
 * marker and the connection events; each build fetches the token again. Each incoming publish goes
 * to handle_cloud_publish, which turns a property-change message into a report on the loop's event
 * forwarder. stop cancels the token and waits for the task to end, and sub_property reaches the
 * live client only through the slot.
 */
#include "integration/qarno-mijia/src/client/mqtt/mips_cloud_client.hpp"

#include "integration/qarno-mijia/src/client/mqtt/mqtt_reconnect_loop.hpp"
#include "qarno-common/src/json_read.hpp"
#include "qarno-common/src/config.hpp"
#include "qarno-common/src/log.hpp"
#include "qarno-common/src/tls.hpp"
#include "qarno-common/src/utils/text.hpp"

#include <boost/asio/this_coro.hpp>

#include <charconv>

namespace qarno::mijia::client::mqtt::mips_cloud_client {

namespace asio = boost::asio;
namespace jr = qarno::common::json_read;
using event::MiotEvent;
using event::PropertyReportEvent;
using event_forwarder::EventForwarder;

namespace {

constexpr std::string_view kLogTarget = "qarno_mijia::client::mqtt::mips_cloud_client";

// "name:port" into its parts; a text without a numeric port suffix is a
// name alone.
std::pair<std::string, std::optional<std::uint16_t>> split_port(const std::string& host) {
  const auto colon = host.rfind(':');
  // When the first and last colons differ there are several colons, so the text is a name alone:
  // "a:b:1" stays whole.
  if (colon == std::string::npos || host.find(':') != colon) return {host, std::nullopt};
  std::uint16_t port = 0;
  const char* first = host.data() + colon + 1;
  const char* last = host.data() + host.size();
  auto r = std::from_chars(first, last, port);
  // An empty, non-numeric, partly numeric or out-of-range suffix keeps the text whole: "host:" and
  // "host:99999" both give no port, while "host:1884" gives "host" and 1884.
  if (r.ec != std::errc{} || r.ptr != last || first == last) return {host, std::nullopt};
  return {host.substr(0, colon), port};
}

// The change message: {"params": {"siid": .., "piid": .., "value": ..}}.
struct CloudPropParams {
  std::int64_t siid = 0;
  std::int64_t piid = 0;
  qarno::common::Json value;
};

jr::Decoded<CloudPropParams> decode_params(const qarno::common::Json& v) {
  auto r = jr::RecordReader::open(v, "CloudPropParams");
  if (!r) return tl::unexpected(std::move(r.error()));
  CloudPropParams p;
  p.siid = r->required("siid", jr::as_i64);
  p.piid = r->required("piid", jr::as_i64);
  p.value = r->required("value", jr::as_any);
  // The required calls are not checked one by one; finish decides whether p or an error is
  // returned.
  return r->finish(std::move(p));
}

tl::expected<CloudPropParams, std::string> decode_changed(std::string_view text) {
  auto json = jr::parse(text);
  // Parse errors and reader errors are all reduced to text for the warning in
  // handle_cloud_publish.
  if (!json) return tl::unexpected(std::move(json.error().message));
  auto r = jr::RecordReader::open(*json, "CloudPropertiesChanged");
  if (!r) return tl::unexpected(r.error().to_string());
  auto params = r->required("params", decode_params);
  auto done = r->finish(std::move(params));
  if (!done) return tl::unexpected(done.error().to_string());
  return std::move(*done);
}

}  // namespace

// What a (re)build needs; immutable, shared with the reconnect task.
struct MipsCloudMqtt::Recipe {
  std::string user;       // the OAuth client id in decimal
  std::string client_id;  // "ha." + uuid
  std::string host;       // "<cloud_server>-<broker host>"
  std::uint16_t port = kDefaultPort;
  // Used by build to fetch the access token each time a connection is built.
  std::shared_ptr<const MiotCloudClient> cloud;
  CloudBrokerSettings settings;
};

CloudBrokerSettings CloudBrokerSettings::from_config() {
  // Only the broker host and the CA file come from config; the other settings keep their defaults.
  const auto& m = qarno::common::config::cfg().mijia;
  CloudBrokerSettings s;
  s.broker_host = m.mqtt_broker_host;
  s.extra_ca_file = m.extra_ca_file;
  return s;
}

std::shared_ptr<MipsCloudMqtt> MipsCloudMqtt::create(std::string uuid, std::string cloud_server,
                                                     std::uint64_t client_id,
                                                     std::shared_ptr<const MiotCloudClient> cloud,
                                                     std::optional<std::uint16_t> port, MiotEventSender events,
                                                     CloudBrokerSettings settings) {
  auto recipe = std::make_shared<Recipe>();
  // A broker_host of "broker:1884" gives broker "broker" and port 1884, and host becomes
  // cloud_server + "-broker".
  auto [broker, broker_port] = split_port(settings.broker_host);
  recipe->user = std::to_string(client_id);
  recipe->client_id = "ha." + uuid;
  recipe->host = cloud_server + "-" + broker;
  // Precedence: the explicit port, then the port in broker_host, then kDefaultPort (8883).
  recipe->port = port.value_or(broker_port.value_or(kDefaultPort));
  recipe->cloud = std::move(cloud);
  recipe->settings = std::move(settings);
  return std::shared_ptr<MipsCloudMqtt>(new MipsCloudMqtt(std::move(recipe), std::move(events)));
}

MipsCloudMqtt::MipsCloudMqtt(std::shared_ptr<const Recipe> recipe, MiotEventSender events)
    : recipe_(std::move(recipe)),
      events_(std::move(events)),
      slot_(std::make_shared<client_slot::ClientSlot>()),
      dropped_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

// Cancelling here is the last resort that ends the reconnect task when stop was never awaited.
MipsCloudMqtt::~MipsCloudMqtt() { cancel_.cancel(); }

const std::string& MipsCloudMqtt::host() const { return recipe_->host; }
std::uint16_t MipsCloudMqtt::port() const { return recipe_->port; }
const std::string& MipsCloudMqtt::client_id() const { return recipe_->client_id; }
std::uint64_t MipsCloudMqtt::dropped_reports() const { return dropped_->load(); }

namespace {

asio::awaitable<tl::expected<std::pair<AsyncClient, EventLoop>, MIoTError>> build(
    std::shared_ptr<const MipsCloudMqtt::Recipe> recipe, asio::any_io_executor executor) {
  mqtt_client::MqttOptions options;
  options.client_id = recipe->client_id;
  options.host = recipe->host;
  options.port = recipe->port;
  options.connect_address = recipe->settings.connect_address;
  qarno::common::tls::TlsClientOptions tls_options;
  if (recipe->settings.extra_ca_file) tls_options.extra_ca_file = *recipe->settings.extra_ca_file;
  auto tls = qarno::common::tls::make_client_context(tls_options);
  // The connection goes to an address; the certificate must name the broker.
  auto pinned = tls ? tls->pin_host(recipe->host) : tl::expected<void, std::string>{};
  // Any TLS setup failure becomes a GeneralError before network traffic: the pin error when the
  // context was built, otherwise the context error.
  if (!tls || !pinned)
    co_return tl::unexpected(MIoTError(mijia::types::error::GeneralError("TLS config error: " + (tls ? pinned.error() : tls.error()))));
  options.tls = tls->shared();
  // Fetched on every build, so a rebuilt connection uses the current token rather than the one
  // from start.
  auto token = co_await recipe->cloud->get_or_refresh_token();
  if (!token) co_return tl::unexpected(std::move(token.error()));
  options.credentials = mqtt_client::Credentials{recipe->user, std::move(*token)};
  options.keep_alive = kKeepAlive;
  // With a clean start the broker keeps no session state between connections, so earlier
  // subscriptions do not carry over.
  options.clean_start = true;
  options.request_capacity = kRequestCapacity;
  co_return mqtt_client::make_client(std::move(options), std::move(executor));
}

}  // namespace

MipsCloudMqtt::Result<std::pair<AsyncClient, EventLoop>> MipsCloudMqtt::build_mqtt_connection() const {
  // The local copy keeps the Recipe alive across the suspensions even if this object goes away
  // meanwhile.
  auto recipe = recipe_;
  auto executor = mqtt_reconnect_loop::connection_executor(recipe->settings, co_await asio::this_coro::executor);
  co_return co_await build(std::move(recipe), std::move(executor));
}

MipsCloudMqtt::Result<void> MipsCloudMqtt::start() {
  QLOG_INFO(kLogTarget, "开始连接 cloud mqtt");
  // virtual_did() is dereferenced without a check, so start requires the cloud client to have one.
  // It keys the connection events and the log texts.
  const std::string key = *recipe_->cloud->virtual_did();
  auto started = mqtt_reconnect_loop::start_mips_connection(
      {
          .build = [recipe = recipe_](asio::any_io_executor executor) { return build(recipe, std::move(executor)); },
          .tuning = recipe_->settings,
          .slot = slot_,
          .cancel = cancel_,
          .ended = ended_,
          .gateway_key = key,
          .log_target = kLogTarget,
          .texts = {"MipsCloudMqtt 销毁，断开 Cloud MQTT: " + key, "Cloud MQTT 连接断开", "Cloud MQTT Received =",
                    "Cloud MQTT 重连成功"},
          .rebuild_failed = "Cloud MQTT 重连失败: ",
          .connected_failure = {kLogTarget, "发送 MipsCloudConnected 失败: "},
          .connected = MiotEvent::mips_cloud_connected(key),
          .disconnected = MiotEvent::mips_cloud_disconnected(key),
          .reconnected = MiotEvent::mips_cloud_reconnected(key),
          .make_handler =
              [](std::shared_ptr<EventForwarder> forwarder) {
                // Each handler holds the forwarder pointer, keeping the forwarder alive while
                // publishes arrive, and stamps each report when it is received.
                return mqtt_reconnect_loop::PublishHandler([forwarder](mqtt_client::Publish publish) {
                  return handle_cloud_publish(std::move(publish), forwarder, mqtt_reconnect_loop::report_time_now());
                });
              },
          .dropped = dropped_,
      },
      events_);
  co_return co_await std::move(started);
}

boost::asio::awaitable<void> MipsCloudMqtt::stop() {
  auto ended = ended_;
  // Cancels first, then waits on a local copy of ended_, so the wait does not depend on this
  // object staying alive.
  cancel_.cancel();
  co_await ended->wait();
}

std::string MipsCloudMqtt::property_notify_topic(std::string_view did, std::optional<std::uint16_t> siid,
                                                 std::optional<std::uint16_t> piid) {
  std::string topic = "device/";
  topic += did;
  topic += "/up/properties_changed/";
  // did "123", siid 2, piid 1 gives "device/123/up/properties_changed/2/1"; with only siid given
  // the topic ends in "#".
  if (siid && piid) topic += std::to_string(*siid) + "/" + std::to_string(*piid);
  else topic += "#";
  return topic;
}

std::optional<std::string> MipsCloudMqtt::did_from_property_topic(std::string_view topic) {
  const auto first = topic.find('/');
  // "device/abc/up" gives "abc", "device/" gives an empty did, and "device" alone or "dev/abc"
  // give none.
  if (first == std::string_view::npos || topic.substr(0, first) != "device") return std::nullopt;
  auto rest = topic.substr(first + 1);
  return std::string(rest.substr(0, rest.find('/')));
}

MipsCloudMqtt::Result<void> MipsCloudMqtt::sub_property(std::string did, std::optional<std::uint16_t> siid,
                                                        std::optional<std::uint16_t> piid) const {
  // The copy keeps the slot alive across the coroutine's suspensions.
  auto slot = slot_;
  const std::string topic = property_notify_topic(did, siid, piid);
  auto client = co_await slot->get();
  if (!client) co_return tl::unexpected(MIoTError::mqtt_not_connected());
  // Completes once the request is queued; the broker's acknowledgement is not awaited.
  auto queued = co_await client->subscribe(topic, mqtt_client::QoS::AtMostOnce);
  if (!queued) co_return tl::unexpected(MIoTError(std::move(queued.error())));
  co_return tl::expected<void, MIoTError>{};
}

asio::awaitable<void> handle_cloud_publish(mqtt_client::Publish publish, std::shared_ptr<EventForwarder> events,
                                           std::uint64_t now) {
  // The topic is converted lossily so that a stray byte still leaves the did readable; only the
  // payload is checked strictly.
  const std::string topic = qarno::common::utils::lossy_utf8(publish.topic);
  auto did = MipsCloudMqtt::did_from_property_topic(topic);
  if (!did) {
    QLOG_WARN(kLogTarget, "Cloud MQTT 无法从 topic 解析 did: {}", topic);
    co_return;
  }
  const auto& payload = publish.payload;
  // Checked strictly before JSON parsing, so a non-UTF-8 payload is logged with the checker's
  // description instead of being parsed.
  if (auto bad = mijia::types::error::Utf8Error::check(
          {reinterpret_cast<const unsigned char*>(payload.data()), payload.size()})) {
    QLOG_WARN(kLogTarget, "Cloud MQTT payload 非 UTF-8 topic:{} err:{}", topic, bad->debug_string());
    co_return;
  }
  auto changed = decode_changed(payload);
  if (!changed) {
    QLOG_WARN(kLogTarget, "Cloud MQTT JSON 解析失败 topic:{} err:{} raw:{}", topic, changed.error(), payload);
    co_return;
  }
  PropertyReportEvent report;
  report.did = std::move(*did);
  report.siid = changed->siid;
  report.piid = changed->piid;
  report.value = std::move(changed->value);
  report.timestamp = now;
  // The result is ignored: a dropped report is already logged and counted by the forwarder.
  events->push_report(std::move(report), {kLogTarget, "Cloud MQTT 属性上报转发失败: "});
  co_return;
}

}  // namespace qarno::mijia::client::mqtt::mips_cloud_client
