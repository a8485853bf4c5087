/*
 * Builds a bridge's six endpoint handlers and routes each request to one of them. dispatch turns
 * the request target into a normalized path and query. It refuses connections that are not
 * verified everywhere except the two pairing paths, then picks the endpoint by method and exact
 * path. The handler runs either on the current loop or, when the endpoint reports that it blocks
 * and a blocking executor is set, on that executor while this coroutine waits for its result.
 */
#include "integration/qarno-hap/src/proto/tcp/api/dispatcher.hpp"

#include "integration/qarno-hap/src/proto/tcp/api/context.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/handlers/accessories.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/handlers/get_characteristics.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/handlers/pair_setup.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/handlers/pair_verify.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/handlers/pairings.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/handlers/put_characteristics.hpp"
#include "qarno-common/src/log.hpp"
#include "qarno-common/src/utils/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <string>

namespace qarno::hap::proto::tcp::api {
namespace {

constexpr std::string_view kDispatcherLogTarget = "qarno_hap::proto::tcp::api::dispatcher";

// Only joined with request targets so that they parse as URLs; never
// resolved or contacted.
constexpr std::string_view kDummyBase = "http://hap.invalid";

using codec::http::HttpMethod;
using codec::http::HttpStatusCode;

// The path compared here is already normalized, so a target such as "/./pair-setup?x=1" also
// matches.
bool open_before_pair_verify(std::string_view path) { return path == "/pair-setup" || path == "/pair-verify"; }

}  // namespace

Handlers Handlers::create(const accessory::BridgeContext& bridge, crypto::RandomSource& random) {
  Handlers h;
  // Only the two pairing handlers receive the random source; the characteristic handlers take
  // neither the bridge nor the random source.
  h.pair_setup = std::make_shared<handlers::PairSetupHandler>(bridge, random);
  h.pair_verify = std::make_shared<handlers::PairVerifyHandler>(bridge, random);
  h.accessories = std::make_shared<handlers::AccessoriesHandler>(bridge);
  h.pairings = std::make_shared<handlers::PairingsHandler>(bridge);
  h.get_characteristics = std::make_shared<handlers::GetCharacteristicsHandler>();
  h.put_characteristics = std::make_shared<handlers::PutCharacteristicsHandler>();
  return h;
}

codec::http::HttpResponse connection_authorization_required() {
  static constexpr std::string_view kBody = R"({"status":-70401})";
  return codec::http::response(HttpStatusCode::ConnectionAuthorizationRequired, Bytes(kBody.begin(), kBody.end()), true);
}

codec::http::HttpResponse bad_request() { return codec::http::response(HttpStatusCode::BadRequest, {}, true); }

tl::expected<RequestUrl, std::string> parse_request_target(std::string_view target) {
  std::string joined(kDummyBase);
  joined += target;
  auto parsed = boost::urls::parse_uri(joined);
  if (!parsed) return tl::unexpected(parsed.error().message());
  boost::urls::url url(*parsed);
  // Removes dot segments, so "/x/../accessories" routes as "/accessories".
  url.normalize_path();
  RequestUrl out;
  out.path = std::string(url.encoded_path());
  // A target that is empty, or holds only a query, leaves an empty path, which is reported as "/".
  if (out.path.empty()) out.path = "/";
  // The query is kept in its encoded form; with no '?' it stays empty.
  if (url.has_query()) out.query = std::string(url.encoded_query());
  return out;
}

boost::asio::awaitable<HandlerResult> Dispatcher::dispatch(std::shared_ptr<TcpConnectContext> ctx,
                                                           codec::http::HttpFrame frame) const {
  auto url = parse_request_target(frame.header.path);
  if (!url) {
    QLOG_ERROR(kDispatcherLogTarget, "url parse error:{}", url.error());
    co_return tl::unexpected(HapError::http_url(WrappedError::of(url.error())));
  }
  const HttpMethod method = frame.header.method;
  QLOG_DEBUG(kDispatcherLogTarget, "ip :{} method: {}, uri: {}=========start=========", ctx->peer().to_string(),
             codec::http::debug_name(method), qarno::common::utils::debug_quoted(url->path));

  // This check comes before routing, so an unverified connection gets 470 even for an unknown path
  // rather than 404.
  if (!ctx->verified() && !open_before_pair_verify(url->path)) co_return connection_authorization_required();

  HapHandlerAdapter* endpoint = nullptr;
  const std::string& path = url->path;
  // The method must match as well: GET /pair-setup reaches no endpoint and gets 404.
  if (method == HttpMethod::POST && path == "/pair-setup") {
    endpoint = handlers_.pair_setup.get();
  } else if (method == HttpMethod::POST && path == "/pair-verify") {
    endpoint = handlers_.pair_verify.get();
  } else if (method == HttpMethod::POST && path == "/pairings") {
    endpoint = handlers_.pairings.get();
  } else if (method == HttpMethod::GET && path == "/accessories") {
    endpoint = handlers_.accessories.get();
  } else if (method == HttpMethod::GET && path == "/characteristics") {
    endpoint = handlers_.get_characteristics.get();
  } else if (method == HttpMethod::PUT && path == "/characteristics") {
    endpoint = handlers_.put_characteristics.get();
  }
  if (endpoint == nullptr) {
    QLOG_ERROR(kDispatcherLogTarget, "not found method:{} url:{}", codec::http::debug_name(method),
               qarno::common::utils::debug_quoted(path));
    co_return codec::http::response(HttpStatusCode::NotFound, {}, true);
  }
  // blocks is asked on every request, so its answer can change as the bridge changes;
  // AccessoriesHandler says yes only above 16 accessories.
  if (endpoint->blocks(*ctx)) {
    if (auto blocking = ctx->server().blocking) {
      // See the g++ 12 rule in docs/architecture.md.
      auto handled = endpoint->handle(std::move(ctx), std::move(*url), std::move(frame.body));
      // co_spawn with use_awaitable runs the handler on the blocking executor and resumes this
      // coroutine with its result; an exception thrown there is rethrown here.
      auto elsewhere = boost::asio::co_spawn(blocking, std::move(handled), boost::asio::use_awaitable);
      co_return co_await std::move(elsewhere);
    }
  }
  // The blocking branch moves ctx, url and body only on the path where it returns, so this path
  // always receives them intact.
  auto handled = endpoint->handle(std::move(ctx), std::move(*url), std::move(frame.body));
  co_return co_await std::move(handled);
}

}  // namespace qarno::hap::proto::tcp::api
