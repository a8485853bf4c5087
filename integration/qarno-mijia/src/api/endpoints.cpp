/*
 * Routes the Mi Home list, enabling, mapping-rule and debug requests to the functions that do the
 * work, and turns their results into replies. Each handler first parses its query or JSON body and
 * answers a parse failure with that error's own response. It then fetches the MIoT client, and
 * only after that calls the worker. Worker errors go through error_reply and successes through
 * data_reply; the answer helper folds that last step for workers returning an expected value.
 */
#include "integration/qarno-mijia/src/api/endpoints.hpp"

#include "integration/qarno-mijia/src/service/client_access.hpp"
#include "integration/qarno-mijia/src/api/debug.hpp"
#include "integration/qarno-mijia/src/api/device_enabling.hpp"
#include "integration/qarno-mijia/src/api/device_lists.hpp"
#include "integration/qarno-mijia/src/api/mapping_rule_endpoints.hpp"
#include "integration/qarno-mijia/src/service/mijia_mapping_rules.hpp"
#include "integration/qarno-mijia/src/api/reply.hpp"
#include "integration/qarno-mijia/src/api/request.hpp"
#include "qarno-common/src/log.hpp"

namespace qarno::mijia::api {

namespace asio = boost::asio;
using core::http::RequestContext;
using core::http::Response;

namespace {

// What every handler answers with: the data, or the error's own reply.
template <class T>
Response answer(tl::expected<T, MIoTError> result) {
  // On failure the error is moved into error_reply. On success the contained value, not the
  // expected, goes to data_reply.
  if (!result) return error_reply(std::move(result.error()));
  return data_reply(std::move(*result));
}

// When the context's integration function is empty, null is passed to get_client instead of
// calling that empty function.
tl::expected<std::shared_ptr<client::MIoTClient>, MIoTError> client_of(const ApiContext& api) {
  return service::get_client(api.integration ? api.integration() : nullptr);
}

}  // namespace

namespace devices {

asio::awaitable<Response> device_list(const ApiContext& api, const RequestContext& ctx) {
  // `disabled` is read (so a bad value is refused) and never applied.
  auto request = request::DeviceListRequest::from_query(ctx.request.query());
  // A bad query is answered before any client is looked up.
  if (!request) co_return request.error().into_response();
  auto client = client_of(api);
  if (!client) co_return error_reply(std::move(client.error()));
  // The table's shard locks are held only while the handles are collected.
  std::vector<mapping::DevicePtr> running;
  (*client)->devices().for_each([&](const auto&, const auto& device) { running.push_back(device); });
  // running_items drops any null handle collected above and keeps the collection order.
  co_return data_reply(running_items(running));
}

}  // namespace devices

namespace miot_devices {

asio::awaitable<Response> device_list(const ApiContext& api, const RequestContext& ctx) {
  auto request = request::MiotDeviceListRequest::from_query(ctx.request.query());
  if (!request) co_return request.error().into_response();
  auto client = client_of(api);
  if (!client) co_return error_reply(std::move(client.error()));
  // The client pointer is copied into the lambda, which keeps the client alive for as long as the
  // lookup exists.
  std::shared_ptr<client::MIoTClient> running = *client;
  DeviceLookup lookup = [running](std::string_view did) -> mapping::DevicePtr { return running->get_device(did); };
  // stored_items calls the lookup with each stored row's did to attach its running device.
  co_return answer(stored_items(*running->repository(), lookup, *request));
}

asio::awaitable<Response> batch_set_enabled(const ApiContext& api, const RequestContext& ctx) {
  auto request = request::json_body<request::BatchSetEnabledRequest>(ctx.request);
  if (!request) co_return request.error().into_response();
  // The integration pointer is fetched once and reused, both for the client and for the device
  // manager.
  const auto* integration = api.integration ? api.integration() : nullptr;
  auto client = service::get_client(integration);
  if (!client) co_return error_reply(std::move(client.error()));
  // With a null integration the device manager stays nullopt, and set_enabled_batch receives it
  // that way.
  std::optional<qarno::core::device_manager::DeviceManager> device_manager;
  if (integration != nullptr) device_manager = integration->ctx().device_manager();
  auto items = co_await set_enabled_batch(std::move(*client), std::move(*request), std::move(device_manager));
  if (!items) co_return error_reply(std::move(items.error()));
  // The count is taken before the items are moved into the reply, and it is sent as the reply's
  // total.
  const std::uint64_t total = items->size();
  co_return data_reply(std::move(*items), total);
}

}  // namespace miot_devices

namespace miot_homes {

asio::awaitable<Response> home_list(const ApiContext& api, const RequestContext&) {
  auto client = client_of(api);
  if (!client) co_return error_reply(std::move(client.error()));
  // Homes take no query, so only the client lookup can fail before the store is read.
  co_return answer(home_items(*(*client)->repository()));
}

}  // namespace miot_homes

namespace miot_rooms {

asio::awaitable<Response> room_list(const ApiContext& api, const RequestContext& ctx) {
  auto request = request::RoomListRequest::from_query(ctx.request.query());
  if (!request) co_return request.error().into_response();
  auto client = client_of(api);
  if (!client) co_return error_reply(std::move(client.error()));
  co_return answer(room_items(*(*client)->repository(), *request));
}

}  // namespace miot_rooms

namespace mijia_mapping_rules {
namespace {

constexpr std::string_view kLogTarget = "qarno_mijia::api::mijia_mapping_rules";

// The mapping-rule endpoints log a missing client with a line of their own.
tl::expected<std::shared_ptr<client::MIoTClient>, MIoTError> rule_client(const ApiContext& api) {
  auto client = client_of(api);
  // A failure is logged here, and the result is returned unchanged either way.
  if (!client) QLOG_ERROR(kLogTarget, "获取客户端失败: {}", client.error().debug_string());
  return client;
}

}  // namespace

asio::awaitable<Response> list(const ApiContext& api, const RequestContext& ctx) {
  auto request = MappingRuleListRequest::from_query(ctx.request.query());
  if (!request) co_return request.error().into_response();
  auto client = rule_client(api);
  if (!client) co_return error_reply(std::move(client.error()));
  // Rule listing works on the mapping_rule repository alone.
  co_return answer(list_rules((*client)->repository()->mapping_rule, *request));
}

asio::awaitable<Response> add(const ApiContext& api, const RequestContext& ctx) {
  auto request = request::json_body<AddMappingRuleRequest>(ctx.request);
  if (!request) co_return request.error().into_response();
  auto client = rule_client(api);
  if (!client) co_return error_reply(std::move(client.error()));
  co_return answer(add_rule((*client)->repository()->mapping_rule, *request));
}

asio::awaitable<Response> update(const ApiContext& api, const RequestContext& ctx) {
  auto request = request::json_body<UpdateMappingRuleRequest>(ctx.request);
  if (!request) co_return request.error().into_response();
  auto client = rule_client(api);
  if (!client) co_return error_reply(std::move(client.error()));
  co_return answer(update_rule((*client)->repository()->mapping_rule, *request));
}

asio::awaitable<Response> sync_remote(const ApiContext& api, const RequestContext&) {
  auto client = rule_client(api);
  if (!client) co_return error_reply(std::move(client.error()));
  // The sync is awaited with the whole repository and api.onboarding.mapping_sync, and its
  // expected result goes straight to answer.
  auto synced = co_await sync_remote_mapping_rules((*client)->repository(), api.onboarding.mapping_sync);
  co_return answer(std::move(synced));
}

asio::awaitable<Response> delete_rule(const ApiContext& api, const RequestContext& ctx) {
  auto request = request::json_body<DeleteMappingRuleRequest>(ctx.request);
  if (!request) co_return request.error().into_response();
  auto client = rule_client(api);
  if (!client) co_return error_reply(std::move(client.error()));
  // A successful delete answers with an empty Unit payload rather than the worker's value.
  auto removed = remove_rule((*client)->repository()->mapping_rule, *request);
  if (!removed) co_return error_reply(std::move(removed.error()));
  co_return data_reply(core::http::output::Unit{});
}

}  // namespace mijia_mapping_rules

namespace debug {

asio::awaitable<Response> get_properties(const ApiContext& api, const RequestContext& ctx) {
  auto request = request::json_body<request::GetDevicePropertiesRequest>(ctx.request);
  if (!request) co_return request.error().into_response();
  auto client = client_of(api);
  if (!client) co_return error_reply(std::move(client.error()));
  // The client and request are moved into read_properties because the handler no longer needs
  // them.
  auto items = co_await read_properties(std::move(*client), std::move(*request));
  co_return answer(std::move(items));
}

asio::awaitable<Response> set_properties(const ApiContext& api, const RequestContext& ctx) {
  auto request = request::json_body<request::SetDevicePropertiesRequest>(ctx.request);
  if (!request) co_return request.error().into_response();
  auto client = client_of(api);
  if (!client) co_return error_reply(std::move(client.error()));
  // Writing follows the same path as reading, and the worker's result goes straight to answer.
  auto written = co_await write_properties(std::move(*client), std::move(*request));
  co_return answer(std::move(written));
}

}  // namespace debug
}  // namespace qarno::mijia::api
