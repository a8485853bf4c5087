/*
 * Carries property reads and writes to a local central gateway as JSON-RPC requests over its MIPS
 * MQTT client, and decodes the replies. Each read or write builds a compact request text with a
 * fresh id from the MQTT client, sends it on the RPC topic and awaits the reply. Reads keep only
 * the items that succeeded, while a write succeeds only when neither an RPC error nor any item
 * reports a failure. Start refreshes the cloud token, renews the certificate if needed and then
 * starts the MQTT client, in that order.
 */
#include "integration/qarno-mijia/src/client/gateway/local.hpp"

#include "integration/qarno-mijia/src/client/gateway/cert_renewal.hpp"
#include "qarno-common/src/json_read.hpp"
#include "qarno-common/src/log.hpp"

namespace qarno::mijia::client::gateway::local {

namespace jr = qarno::common::json_read;
using qarno::common::Json;

namespace {

constexpr std::string_view kLogTarget = "qarno_mijia::client::gateway::local";
constexpr std::string_view kRpcTopic = "proxy/rpcReq";

// One item of the reply's "result".
struct MiotPropertyResult {
  // `code` and `message` stay empty when the gateway leaves them out, and an item without `code`
  // counts as succeeded by the callers below.
  std::int64_t siid = 0;
  std::int64_t piid = 0;
  Json value;  // null when absent
  std::optional<std::int64_t> code{};
  std::optional<std::string> message{};
};

jr::Decoded<MiotPropertyResult> decode_result(const Json& v) {
  auto r = jr::RecordReader::open(v, "MiotPropertyResult");
  if (!r) return tl::unexpected(std::move(r.error()));
  MiotPropertyResult item;
  item.siid = r->required("siid", jr::as_i64);
  item.piid = r->required("piid", jr::as_i64);
  // A missing `value` leaves it null, and a `message` that is not a string is ignored rather than
  // refusing the item.
  if (const Json* value = r->find("value")) item.value = *value;
  item.code = r->optional("code", jr::as_i64);
  if (const Json* message = r->find("message"); message && message->is_string())
    item.message = message->get<std::string>();
  return r->finish(std::move(item));
}

// The reply (`MspsPayload`): "result" required, "id" not compared; a key
// given twice refuses the text.
tl::expected<std::vector<MiotPropertyResult>, jr::DecodeError> decode_reply(const Json& json) {
  auto r = jr::RecordReader::open(json, "MspsPayload");
  if (!r) return tl::unexpected(std::move(r.error()));
  // `id` is read and its value dropped, so it plays no part in the decoded result.
  r->optional("id", jr::as_u64);
  auto result = r->required("result", [](const Json& v) { return jr::as_list(v, decode_result); });
  return r->finish(std::move(result));
}

tl::expected<std::vector<MiotPropertyResult>, jr::DecodeError> decode_reply(const std::string& text) {
  auto json = jr::parse(text);
  if (!json) return tl::unexpected(jr::DecodeError(std::move(json.error().message)));
  return decode_reply(*json);
}

// The JSON-RPC error object a gateway answers a call it refuses with
// ({"id":..,"error":{"code":..,"message":..}}, no "result"), in the words
// of a refused item; none when the reply carries no error.
std::optional<MIoTError> rpc_error(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find("error");
  if (it == reply.end() || it->is_null()) return std::nullopt;
  // A missing or non-integer `code` stays -1, and a missing or non-string `message` keeps the
  // default; e.g. {"error":{"code":-704}} gives "code=-704 message=set_properties failed".
  std::int64_t code = -1;
  std::string message = "set_properties failed";
  if (it->is_object()) {
    if (auto c = it->find("code"); c != it->end())
      if (auto v = jr::as_i64(*c)) code = *v;
    if (auto m = it->find("message"); m != it->end() && m->is_string()) message = m->get<std::string>();
  }
  return MIoTError::api_error("code=" + std::to_string(code) + " message=" + message);
}

// Whether the reply to a write tells of the values written. Only a result
// list whose items all succeeded does: the hub answers the write as done
// and, should its read-back fail, takes the written values as the device's.
tl::expected<void, MIoTError> write_outcome(const std::string& payload) {
  auto unreadable = [&payload](jr::DecodeError error) {
    QLOG_ERROR(kLogTarget, "set_properties json 解析失败 msg:{}", payload);
    return tl::unexpected(MIoTError(std::move(error)));
  };
  auto json = jr::parse(payload);
  if (!json) return unreadable(jr::DecodeError(std::move(json.error().message)));
  // The refusal is checked before the result list because a refused call carries no "result",
  // which `decode_reply` requires; without this order the refusal would be logged as an unparsable
  // reply.
  if (auto refused = rpc_error(*json)) return tl::unexpected(std::move(*refused));
  auto items = decode_reply(*json);
  if (!items) return unreadable(std::move(items.error()));
  // The first item with a non-zero code decides the error; items without a code, and an empty
  // list, count as success.
  for (const auto& item : *items) {
    if (item.code && *item.code != 0)
      return tl::unexpected(MIoTError::api_error("code=" + std::to_string(*item.code) + " message=" +
                                                 item.message.value_or("set_properties failed")));
  }
  return {};
}

std::string debug_list(const std::vector<MiotProperty>& props) {
  std::string out = "[";
  for (std::size_t i = 0; i < props.size(); ++i) out += (i ? ", " : "") + props[i].debug_string();
  return out + "]";
}

// Wraps the call as {"did":..,"rpc":{"id":..,"method":..,"params":..}}.
Json rpc_request(const std::string& did, std::uint32_t rpc_id, const char* method, Json params) {
  Json rpc = Json::object();
  rpc["id"] = rpc_id;
  rpc["method"] = method;
  rpc["params"] = std::move(params);
  Json request = Json::object();
  request["did"] = did;
  request["rpc"] = std::move(rpc);
  return request;
}

}  // namespace

std::string get_properties_request(const std::string& did, std::uint32_t rpc_id,
                                   const std::vector<PropertyAddress>& props) {
  Json params = Json::array();
  std::vector<PropertyAddress> seen;
  // Repeated addresses are sent once, in the order they first appear: [(2,1),(2,1),(3,4)] gives
  // two items.
  for (const auto& p : props) {
    if (std::find(seen.begin(), seen.end(), p) != seen.end()) continue;
    seen.push_back(p);
    Json item = Json::object();
    item["did"] = did;
    item["piid"] = p.piid;
    item["siid"] = p.siid;
    params.push_back(std::move(item));
  }
  return qarno::common::dump_compact(rpc_request(did, rpc_id, "get_properties", std::move(params)));
}

std::string set_properties_request(const std::string& did, std::uint32_t rpc_id,
                                   const std::vector<MiotProperty>& props) {
  Json params = Json::array();
  // Unlike reads, writes are not deduplicated; each item carries the device id in addition to the
  // outer request's.
  for (const auto& p : props) {
    Json item = Json::object();
    item["did"] = did;
    item["piid"] = p.piid;
    item["siid"] = p.siid;
    item["value"] = p.value;
    params.push_back(std::move(item));
  }
  return qarno::common::dump_compact(rpc_request(did, rpc_id, "set_properties", std::move(params)));
}

std::shared_ptr<MipsLocalGatewayClient> MipsLocalGatewayClient::create(std::shared_ptr<LocalMipsMqttClient> mqtt,
                                                                       std::shared_ptr<const MiotCloudClient> cloud,
                                                                       std::shared_ptr<const MiotCert> cert,
                                                                       std::string group_id) {
  return std::shared_ptr<MipsLocalGatewayClient>(
      new MipsLocalGatewayClient(std::move(mqtt), std::move(cloud), std::move(cert), std::move(group_id)));
}

MipsGatewayClient::Result<void> MipsLocalGatewayClient::start() {
  auto cloud = cloud_;
  auto mqtt = mqtt_;
  // A failed token check is only logged, and the certificate renewal and MQTT start still run.
  if (auto token = co_await cloud->get_or_refresh_token(); !token)
    QLOG_ERROR(kLogTarget, "检测token失败,请重新授权{}", token.error().to_string());
  // A failed renewal ends start before the MQTT client is started.
  if (auto renewed = co_await refresh_user_cert(); !renewed) co_return renewed;
  co_return co_await mqtt->start();
}

boost::asio::awaitable<void> MipsLocalGatewayClient::stop() const {
  auto mqtt = mqtt_;
  co_await mqtt->stop();
}

MipsGatewayClient::Result<void> MipsLocalGatewayClient::refresh_user_cert() const {
  // The MQTT client's id serves as the virtual did for which the CSR is made.
  return local::refresh_user_cert(cert_, cloud_, mqtt_->id());
}

MipsGatewayClient::Result<void> MipsLocalGatewayClient::refresh_user_cert_always() const {
  return local::refresh_user_cert_always(cert_, cloud_, mqtt_->id());
}

MipsGatewayClient::Result<void> MipsLocalGatewayClient::sub_property(std::string did, std::optional<std::uint16_t>,
                                                                     std::optional<std::uint16_t>) {
  auto mqtt = mqtt_;
  // `siid` and `piid` are ignored: the wildcard topic subscribes to every property notification of
  // the device.
  std::string topic = "master/appMsg/notify/iot/" + did + "/property/#";
  co_return co_await mqtt->subscribe(std::move(topic), mqtt::mqtt_client::QoS::AtMostOnce);
}

MipsGatewayClient::Result<std::vector<MiotProperty>> MipsLocalGatewayClient::get_properties(
    std::string did, std::vector<PropertyAddress> props, ReadDeadlinePtr deadline) {
  auto mqtt = mqtt_;
  std::string request = get_properties_request(did, mqtt->next_id(), props);
  std::string topic(kRpcTopic);
  // Only reads pass a deadline to the MQTT request; the write below waits without one.
  auto reply = co_await mqtt->request(std::move(topic), std::move(request), std::move(deadline));
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  auto items = decode_reply(reply->payload);
  if (!items) {
    QLOG_ERROR(kLogTarget, "get_properties json 解析失败 msg:{}", reply->payload);
    co_return tl::unexpected(MIoTError(std::move(items.error())));
  }
  std::vector<MiotProperty> out;
  // Items with a non-zero code are dropped rather than failing the read, so a reply for three
  // properties with one refused answers with two.
  for (auto& item : *items)
    if (!item.code || *item.code == 0) out.push_back(MiotProperty{item.siid, item.piid, std::move(item.value)});
  QLOG_INFO(kLogTarget, "get_properties resp: {}", debug_list(out));
  co_return out;
}

MipsGatewayClient::Result<void> MipsLocalGatewayClient::set_properties(std::string did,
                                                                       std::vector<MiotProperty> props) {
  auto mqtt = mqtt_;
  std::string request = set_properties_request(did, mqtt->next_id(), props);
  std::string topic(kRpcTopic);
  // The request text is copied because the original is moved into the call but is still logged
  // after the reply.
  std::string sent = request;
  auto reply = co_await mqtt->request(std::move(topic), std::move(request));
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  QLOG_INFO(kLogTarget, "set_properties req:{} resp: {}", sent, reply->debug_string());
  // A reply that arrived is still checked for an RPC error or per-item failures before the write
  // counts as done.
  co_return write_outcome(reply->payload);
}

}  // namespace qarno::mijia::client::gateway::local
