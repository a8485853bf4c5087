/*
 * Routes are kept per path as one handler slot per Method: literal paths in a hash map, paths with
 * ":name" segments as an ordered list of patterns. route and merge fill these while the router is
 * built; handle calls match, which tries the literal map and then the patterns, binds parameters
 * and lets pick choose the method's handler. The outcome is the handler's answer, the fallback or
 * 404, a 405 with Allow, or a 500 when a handler throws.
 */
#include "qarno-core/src/http/router.hpp"

#include "qarno-common/src/log.hpp"
#include "qarno-core/src/http/api/routes.hpp"

#include <exception>

namespace qarno::core::http {
namespace {

constexpr std::string_view kLogTarget = "qarno_core::http";

// Splits "/a/b/c" into its segments; "/" has none.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  if (path.empty()) return out;
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool has_param(std::string_view path) { return path.find("/:") != std::string_view::npos; }

std::string allow_header(const std::array<Handler, kMethodCount>& handlers) {
  std::string allow;
  for (std::size_t i = 0; i < kMethodCount; ++i) {
    if (!handlers[i]) continue;
    auto m = static_cast<Method>(i);
    if (!allow.empty()) allow += ',';
    allow += method_name(m);
    // GET without its own HEAD handler also serves HEAD (see pick), so Allow lists HEAD right
    // after it: GET and POST handlers give "GET,HEAD,POST".
    if (m == Method::Get && !handlers[static_cast<std::size_t>(Method::Head)]) allow += ",HEAD";
  }
  return allow;
}

boost::asio::awaitable<Response> ready(Response response) { co_return response; }

}  // namespace

Handler sync_handler(SyncHandlerFn fn) {
  // fn runs as soon as the handler is called; ready only hands on the finished response.
  return [fn = std::move(fn)](const RequestContext& ctx) { return ready(fn(ctx)); };
}

const std::string* PathParams::get(std::string_view name) const {
  for (const auto& [n, v] : items_)
    if (n == name) return &v;
  return nullptr;
}

Router::Handlers& Router::handlers_for(std::string_view path) {
  // Patterns compare parameter names too, so "/a/:id" and "/a/:name" become two patterns, and
  // match only ever reaches the one registered first.
  if (!has_param(path)) return exact_[std::string(path)];
  std::vector<std::string> segments;
  for (auto s : split_path(path)) segments.emplace_back(s);
  for (auto& p : patterns_)
    if (p.segments == segments) return p.handlers;
  patterns_.push_back(Pattern{std::move(segments), {}});
  return patterns_.back().handlers;
}

Router& Router::route(Method method, std::string_view path, Handler handler) {
  auto& slot = handlers_for(path)[static_cast<std::size_t>(method)];
  if (slot) {
    QLOG_ERROR(kLogTarget, "duplicate route {} {} ignored", method_name(method), path);
    return *this;
  }
  slot = std::move(handler);
  return *this;
}

Router& Router::merge(Router other) {
  // Routes go through route, so one of other's routes that duplicates a route here is logged and
  // dropped.
  for (auto& [path, handlers] : other.exact_) {
    for (std::size_t i = 0; i < kMethodCount; ++i)
      if (handlers[i]) route(static_cast<Method>(i), path, std::move(handlers[i]));
  }
  for (auto& pattern : other.patterns_) {
    std::string path;
    // Rebuilt as "/" plus each segment, which route splits back into the same segments.
    for (const auto& s : pattern.segments) path.append("/").append(s);
    for (std::size_t i = 0; i < kMethodCount; ++i)
      if (pattern.handlers[i]) route(static_cast<Method>(i), path, std::move(pattern.handlers[i]));
  }
  if (!fallback_ && other.fallback_) fallback_ = std::move(other.fallback_);
  return *this;
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

Router& Router::with_state(SharedHttpState state) {
  state_ = std::move(state);
  return *this;
}

std::size_t Router::route_count() const {
  std::size_t n = 0;
  const auto count = [&](const Handlers& hs) {
    for (const auto& h : hs) n += h ? 1 : 0;
  };
  for (const auto& [_, hs] : exact_) count(hs);
  for (const auto& p : patterns_) count(p.handlers);
  return n;
}

Router::Match Router::pick(Method method, const Handlers& handlers) {
  const Handler* h = &handlers[static_cast<std::size_t>(method)];
  if (!*h && method == Method::Head) h = &handlers[static_cast<std::size_t>(Method::Get)];
  if (*h) return {MatchKind::Found, h, &handlers};
  return {MatchKind::WrongMethod, nullptr, &handlers};
}

Router::Match Router::match(Method method, std::string_view path, PathParams& params) const {
  // A literal hit is final even without the method: it answers 405 instead of trying the patterns.
  if (auto it = exact_.find(path); it != exact_.end()) return pick(method, it->second);
  if (patterns_.empty()) return {};
  auto segments = split_path(path);
  for (const auto& p : patterns_) {
    if (p.segments.size() != segments.size()) continue;
    bool ok = true;
    for (std::size_t i = 0; i < segments.size() && ok; ++i) {
      const auto& want = p.segments[i];
      if (!want.empty() && want.front() == ':') {
        ok = !segments[i].empty();
      } else {
        ok = want == segments[i];
      }
    }
    if (!ok) continue;
    // Parameters are bound only once the whole pattern has matched; their names are views into the
    // pattern's strings.
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const auto& want = p.segments[i];
      if (!want.empty() && want.front() == ':') params.add(std::string_view(want).substr(1), std::string(segments[i]));
    }
    // The first matching pattern decides even if it lacks the method; later patterns are not
    // tried.
    return pick(method, p.handlers);
  }
  return {};
}

boost::asio::awaitable<Response> Router::handle(const Request& request) const {
  PathParams params;
  const Match m = match(request.method, request.path(), params);
  const Handler* handler = nullptr;
  switch (m.kind) {
    case MatchKind::Found: handler = m.handler; break;
    case MatchKind::WrongMethod: {
      Response r = Response::empty(405);
      r.set_header("allow", allow_header(*m.allowed));
      co_return r;
    }
    case MatchKind::NoPath:
      if (!fallback_) co_return Response::empty(404);
      handler = &fallback_;
      break;
  }
  const RequestContext ctx{request, params, state_.get()};
  try {
    // Exceptions thrown by the call itself (a sync handler's function runs there) or while
    // awaiting are both caught here.
    co_return co_await (*handler)(ctx);
  } catch (const std::exception& e) {
    QLOG_ERROR(kLogTarget, "handler of {} {} failed: {}", method_name(request.method), request.path(), e.what());
  }
  co_return Response::empty(500);
}

Router get_merged_routes(SharedHttpState state, const std::vector<RouteFactory>& factories) {
  Router router;
  for (const auto& factory : factories) {
    // A null factory or an empty function is skipped. Integrations merge before the core routes,
    // so on a clash the integration's handler stays.
    if (factory && *factory) router.merge((*factory)());
  }
  router.merge(api::routes());
  // merge carries no state over, so it is set once here for every route.
  router.with_state(std::move(state));
  return router;
}

}  // namespace qarno::core::http
