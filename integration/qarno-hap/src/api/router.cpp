/*
 * Builds the /api/hap router. One shared cell holds the context source, and every handler copies a
 * pointer to it. On each request a handler first reads and checks its input from the path, query
 * or body, then asks the cell for the current context and passes a pointer to it, null before
 * start, to the operation. It wraps the result with `hap_response`. Synchronous operations go
 * through `sync_route`. Operations that must `co_await` get small coroutines whose inputs and
 * context arrive by value, so they live in the coroutine frame across suspensions.
 */
#include "integration/qarno-hap/src/api/router.hpp"

#include "integration/qarno-hap/src/api/accessory.hpp"
#include "integration/qarno-hap/src/api/bridge.hpp"
#include "qarno-core/src/http/extract.hpp"

#include <cstdint>
#include <optional>

namespace qarno::hap::api {
namespace {

namespace http = core::http;
using http::Method;
using http::RequestContext;
using http::Response;
// Shared by every handler of one router.
using Source = std::shared_ptr<const ContextSource>;

// The started integration's context for one request; none before the
// integration has started.
std::optional<AccessoryApiContext> context_of(const Source& cell) { return (*cell)(); }

// Gives handlers a nullptr when the source gave nothing, otherwise the address inside `ctx`, which
// stays valid only while that optional lives.
const AccessoryApiContext* ptr(const std::optional<AccessoryApiContext>& ctx) { return ctx ? &*ctx : nullptr; }

// What a route without input reads.
struct NoInput {};
// Never refuses, so a route without input goes straight to its handler.
http::Extracted<NoInput> no_input(const RequestContext&) { return NoInput{}; }

// Reads the "aid" path parameter as a signed 64-bit id; its error is a `Rejection` the caller
// turns into the reply.
http::Extracted<std::int64_t> aid_of(const RequestContext& rc) { return http::path_i64(rc.params, "aid"); }

// A route whose input `read` takes from the request (a refusal answers
// before anything else) and whose synchronous `handle` then answers, given
// the started integration's context.
template <class Read, class Handle>
http::Handler sync_route(const Source& cell, Read read, Handle handle) {
  // The lambda captures the shared cell and both callables by value, so each handler keeps the
  // source alive independently of `hap_router`'s locals.
  return http::sync_handler([cell, read, handle](const RequestContext& rc) -> Response {
    auto input = read(rc);
    // Input is read before the context is fetched, so a malformed request is refused even before
    // the integration has started.
    if (!input) return input.error().into_response();
    auto ctx = context_of(cell);
    // `ctx` lives until this return, so the pointer from `ptr` stays valid for the whole
    // synchronous `handle` call.
    return hap_response(handle(ptr(ctx), *input));
  });
}

// The routes that wait for a bridge's lock or its start. The handlers are no
// coroutines: the request's input and context travel by value into the
// coroutine's own frame.
boost::asio::awaitable<Response> run_update_bridge(std::optional<AccessoryApiContext> ctx, std::int64_t bridge_id,
                                                   request::UpdateBridgeRequest req) {
  // `ctx` is a by-value parameter stored in the coroutine frame, so the pointer passed on stays
  // valid across the `co_await`.
  co_return hap_response(co_await bridge::update_bridge(ptr(ctx), bridge_id, std::move(req)));
}

boost::asio::awaitable<Response> run_delete_bridge(std::optional<AccessoryApiContext> ctx, std::int64_t bridge_id) {
  co_return hap_response(co_await bridge::delete_bridge(ptr(ctx), bridge_id));
}

boost::asio::awaitable<Response> run_delete_accessory(std::optional<AccessoryApiContext> ctx, std::int64_t aid) {
  co_return hap_response(co_await accessory::delete_accessory(ptr(ctx), aid));
}

// Wraps an already-built refusal in an awaitable, so a lambda route returns the same type on its
// refusal path and its success path.
boost::asio::awaitable<Response> refused(http::Rejection rejection) { co_return rejection.into_response(); }

using BridgeOperation = boost::asio::awaitable<tl::expected<bridge::ApiResp<bridge::Unit>, HapError>> (*)(
    const AccessoryApiContext*, std::int64_t);

// Parses "bridge_id" and fetches the context inside the coroutine, so the context is a frame local
// and outlives the awaited operation.
boost::asio::awaitable<Response> run_bridge_route(Source cell,
                                                  BridgeOperation operation, const RequestContext& ctx) {
  auto bridge_id = http::path_i64(ctx.params, "bridge_id");
  if (!bridge_id) co_return bridge_id.error().into_response();
  // The started integration's context for the whole request.
  auto context = context_of(cell);
  co_return hap_response(co_await operation(ptr(context), *bridge_id));
}

// A route acting on the bridge named by the path parameter "bridge_id".
// The lambda is no coroutine: everything the request needs travels as
// arguments into the coroutine's own frame.
http::Handler bridge_route(const Source& cell, BridgeOperation operation) {
  // `reset`, `restart` and `refresh_configuration` all match `BridgeOperation`, so this one
  // wrapper serves all three routes.
  return [cell, operation](const RequestContext& ctx) { return run_bridge_route(cell, operation, ctx); };
}

}  // namespace

http::Router hap_router(ContextSource context) {
  // One immutable source is shared by every handler and freed when the last handler copy goes.
  const auto cell = std::make_shared<const ContextSource>(std::move(context));
  http::Router r;
  r.route(Method::Post, "/api/hap/add_accessory",
          sync_route(cell, [](const RequestContext& rc) { return request::read_add_accessory_request(rc.request); },
                     accessory::add_accessory));
  r.route(Method::Put, "/api/hap/update_accessory_memo",
          sync_route(
              cell, [](const RequestContext& rc) { return request::read_update_accessory_memo_request(rc.request); },
              accessory::update_accessory_memo));
  r.route(Method::Put, "/api/hap/update_accessory",
          sync_route(cell, [](const RequestContext& rc) { return request::read_update_accessory_request(rc.request); },
                     accessory::update_accessory));
  // The id is parsed outside the coroutine; only the id and the fetched context enter its frame.
  r.route(Method::Delete, "/api/hap/accessory/:aid", [cell](const RequestContext& rc) {
    auto aid = aid_of(rc);
    if (!aid) return refused(std::move(aid.error()));
    return run_delete_accessory(context_of(cell), *aid);
  });
  r.route(Method::Get, "/api/hap/list_accessory",
          sync_route(cell, [](const RequestContext& rc) { return request::read_list_accessory_query(rc.request); },
                     accessory::list_accessory));
  r.route(Method::Get, "/api/hap/qarno_accessory_links",
          sync_route(cell, no_input, [](const AccessoryApiContext* ctx, NoInput) {
            return accessory::list_qarno_accessory_links(ctx);
          }));
  // `aid_of` serves directly as the reader, and the parsed id is the handler's input.
  r.route(Method::Get, "/api/hap/accessory_config/:aid", sync_route(cell, aid_of, accessory::get_accessory_config));
  // Checking a text needs neither the integration nor the store.
  r.route(Method::Post, "/api/hap/check_config",
          sync_route(cell, [](const RequestContext& rc) { return request::read_check_config_request(rc.request); },
                     [](const AccessoryApiContext*, const request::CheckConfigRequest& req) {
                       return accessory::check_config(req);
                     }));
  r.route(Method::Put, "/api/hap/update_config",
          sync_route(
              cell, [](const RequestContext& rc) { return request::read_update_accessory_config_request(rc.request); },
              accessory::update_config));
  r.route(Method::Post, "/api/hap/refresh_accessory_mapping",
          sync_route(
              cell,
              [](const RequestContext& rc) { return request::read_refresh_accessory_mapping_request(rc.request); },
              accessory::refresh_accessory_mapping));
  // Never consults the cell, so this list answers even before the integration has started.
  r.route(Method::Get, "/api/hap/virtual_accessory_types",
          http::sync_handler([](const RequestContext&) {
            return core::http::output::into_response(accessory::list_virtual_accessory_types());
          }));
  r.route(Method::Post, "/api/hap/add_bridge",
          sync_route(cell, [](const RequestContext& rc) { return request::read_add_bridge_request(rc.request); },
                     bridge::add_bridge));
  // The path id and the body are each checked before the context is fetched, and each failure
  // answers on its own. The parsed request then moves into the coroutine.
  r.route(Method::Put, "/api/hap/bridge/:bridge_id", [cell](const RequestContext& rc) {
    auto bridge_id = http::path_i64(rc.params, "bridge_id");
    if (!bridge_id) return refused(std::move(bridge_id.error()));
    auto req = request::read_update_bridge_request(rc.request);
    if (!req) return refused(std::move(req.error()));
    return run_update_bridge(context_of(cell), *bridge_id, std::move(*req));
  });
  r.route(Method::Delete, "/api/hap/bridge/:bridge_id", [cell](const RequestContext& rc) {
    auto bridge_id = http::path_i64(rc.params, "bridge_id");
    if (!bridge_id) return refused(std::move(bridge_id.error()));
    return run_delete_bridge(context_of(cell), *bridge_id);
  });
  r.route(Method::Post, "/api/hap/bridge/reset/:bridge_id", bridge_route(cell, &bridge::reset));
  // Restart is reached by GET, unlike reset and refresh_configuration.
  r.route(Method::Get, "/api/hap/bridge/restart/:bridge_id", bridge_route(cell, &bridge::restart));
  r.route(Method::Post, "/api/hap/bridge/refresh_configuration/:bridge_id",
          bridge_route(cell, &bridge::refresh_configuration));
  // No input is read, so the route cannot be refused; only the context decides the answer.
  r.route(Method::Get, "/api/hap/list_bridge",
          sync_route(cell, no_input, [](const AccessoryApiContext* ctx, NoInput) { return bridge::list_bridge(ctx); }));
  // The model as plain TOML text; a failure is the usual envelope.
  r.route(Method::Get, "/api/hap/try_convert", http::sync_handler([cell](const RequestContext& rc) {
            // The query is read before the context, as in `sync_route`.
            auto query = request::read_try_convert_query(rc.request);
            if (!query) return query.error().into_response();
            auto ctx = context_of(cell);
            auto text = bridge::try_convert(ptr(ctx), *query);
            if (!text) {
              // Builds the same failure envelope `hap_response` would. It is done by hand because
              // a success here is raw text, not an `ApiResp`.
              return core::http::output::into_response(core::http::output::with_err(text.error().into_api_message()));
            }
            return Response::text(200, std::move(*text));
          }));
  return r;
}

}  // namespace qarno::hap::api
