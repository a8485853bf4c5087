/*
 * Decodes the JSON bodies of the raw property read and write requests, renders their answers as
 * ordered JSON, and runs each request against the MIoT client. Both coroutines first check that
 * the client knows the bare did, then call the client with the core id made by prefixing "mijia.".
 * Client errors are logged and passed on unchanged; read results are copied field for field into
 * response items.
 */
#include "integration/qarno-mijia/src/api/debug.hpp"

#include "qarno-common/src/log.hpp"

namespace qarno::mijia::api {

namespace jr = qarno::common::json_read;
using qarno::common::Json;
using qarno::common::OrderedJson;

namespace request {
namespace {

// The required fields are assigned into out first, and only finish hands the record back, so the
// reader's error decides the outcome.
jr::Decoded<MiotPropertyKey> decode_key(const Json& v) {
  auto r = jr::RecordReader::open(v, "MiotPropertyKey");
  if (!r) return tl::unexpected(std::move(r.error()));
  MiotPropertyKey out;
  out.siid = r->required("siid", jr::as_i64);
  out.piid = r->required("piid", jr::as_i64);
  return r->finish(out);
}

jr::Decoded<MiotPropertySetEntry> decode_entry(const Json& v) {
  auto r = jr::RecordReader::open(v, "MiotPropertySetEntry");
  if (!r) return tl::unexpected(std::move(r.error()));
  MiotPropertySetEntry out;
  out.siid = r->required("siid", jr::as_i64);
  out.piid = r->required("piid", jr::as_i64);
  // as_any keeps any JSON value, null included, so it reaches the client exactly as sent.
  out.value = r->required("value", jr::as_any);
  return r->finish(std::move(out));
}

}  // namespace

jr::Decoded<GetDevicePropertiesRequest> GetDevicePropertiesRequest::decode(const Json& v) {
  auto r = jr::RecordReader::open(v, "GetDevicePropertiesRequest");
  if (!r) return tl::unexpected(std::move(r.error()));
  GetDevicePropertiesRequest out;
  out.did = r->required("did", jr::as_string);
  // The properties field must be a list; each element is decoded by decode_key, so each needs
  // integer siid and piid.
  out.properties = r->required("properties", [](const Json& e) { return jr::as_list(e, decode_key); });
  return r->finish(std::move(out));
}

jr::Decoded<SetDevicePropertiesRequest> SetDevicePropertiesRequest::decode(const Json& v) {
  auto r = jr::RecordReader::open(v, "SetDevicePropertiesRequest");
  if (!r) return tl::unexpected(std::move(r.error()));
  SetDevicePropertiesRequest out;
  out.did = r->required("did", jr::as_string);
  out.properties = r->required("properties", [](const Json& e) { return jr::as_list(e, decode_entry); });
  return r->finish(std::move(out));
}

}  // namespace request

namespace response {

void to_json(OrderedJson& j, const DevicePropertyItem& v) {
  // The ordered object keeps insertion order, so replies always list siid, piid, value.
  j = OrderedJson::object();
  j["siid"] = v.siid;
  j["piid"] = v.piid;
  j["value"] = v.value;
}

void to_json(OrderedJson& j, const SetDevicePropertiesResponse& v) {
  j = OrderedJson::object();
  j["ok"] = v.ok;
}

}  // namespace response

namespace debug {
namespace {

constexpr std::string_view kLogTarget = "qarno_mijia::api::debug";

// The core id of the did as received: a did that already carries "mijia."
// passes the client's look-up but then names no device, which the client
// reports.
std::string core_id(const std::string& did) { return "mijia." + did; }

}  // namespace

boost::asio::awaitable<tl::expected<std::vector<response::DevicePropertyItem>, MIoTError>> read_properties(
    std::shared_ptr<client::MIoTClient> client, request::GetDevicePropertiesRequest request) {
  // The look-up takes the bare did while the call below takes the prefixed core id; an unknown did
  // answers DeviceNotFound before the client is asked to read.
  if (!client->get_device(request.did)) co_return tl::unexpected(MIoTError::device_not_found());
  std::vector<client::PropertyAddress> keys;
  keys.reserve(request.properties.size());
  // One address per requested key, in request order; repeated keys are passed on as they stand.
  for (const auto& p : request.properties) keys.push_back({.siid = p.siid, .piid = p.piid});
  // keys are moved into the call, but request.did stays intact because the error log below names
  // it.
  auto read = co_await client->get_properties(core_id(request.did), std::move(keys));
  if (!read) {
    QLOG_ERROR(kLogTarget, "读取米家属性失败 did={} err={}", request.did, read.error().to_string());
    co_return tl::unexpected(std::move(read.error()));
  }
  std::vector<response::DevicePropertyItem> items;
  items.reserve(read->size());
  // Values are moved out of the client's result, which is not used afterwards; the order follows
  // the client's answer.
  for (auto& p : *read) items.push_back({.siid = p.siid, .piid = p.piid, .value = std::move(p.value)});
  co_return items;
}

boost::asio::awaitable<tl::expected<response::SetDevicePropertiesResponse, MIoTError>> write_properties(
    std::shared_ptr<client::MIoTClient> client, request::SetDevicePropertiesRequest request) {
  if (!client->get_device(request.did)) co_return tl::unexpected(MIoTError::device_not_found());
  std::vector<client::MiotProperty> values;
  values.reserve(request.properties.size());
  // Entries are moved out of the request, which this coroutine owns by value.
  for (auto& p : request.properties)
    values.push_back({.siid = p.siid, .piid = p.piid, .value = std::move(p.value)});
  auto written = co_await client->set_properties(core_id(request.did), std::move(values));
  if (!written) {
    QLOG_ERROR(kLogTarget, "写入米家属性失败 did={} err={}", request.did, written.error().to_string());
    co_return tl::unexpected(std::move(written.error()));
  }
  // ok is never false here, since every failure takes the error branch above.
  co_return response::SetDevicePropertiesResponse{.ok = true};
}

}  // namespace debug
}  // namespace qarno::mijia::api
