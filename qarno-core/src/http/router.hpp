#pragma once
// The router of the management API: exact paths, ":name" segments, a
// fallback for every path no route matches, and 405 (with Allow) for a known
// path asked with a method it does not serve. HEAD is served by a path's GET
// handler when it has no HEAD handler of its own (the server drops the body).
//
// A router is built once at start-up and then only read, by any number of
// connection tasks at once.

#include "qarno-core/src/http/request.hpp"
#include "qarno-core/src/http/state.hpp"
#include "qarno-core/src/integration.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qarno::core::http {

// Path parameters by name, as sent (still percent-encoded; the readers of
// extract.hpp decode them). A route has few, so a vector.
class PathParams {
 public:
  void add(std::string_view name, std::string value) { items_.emplace_back(name, std::move(value)); }
  // nullptr when the route has no parameter of this name.
  const std::string* get(std::string_view name) const;

 private:
  std::vector<std::pair<std::string_view, std::string>> items_;
};

struct RequestContext {
  const Request& request;
  const PathParams& params;
  // The router's state; null only for a router that was given none (tests
  // of routes that do not read it).
  const GlobalHttpState* state;
};

// A handler answers a request. It must not throw; the router turns an escaped
// exception into a 500 and logs it. The context lives until the returned
// awaitable has completed.
using Handler = std::function<boost::asio::awaitable<Response>(const RequestContext&)>;

// A handler from a synchronous function, which runs when the request is
// routed (before the returned awaitable is awaited).
using SyncHandlerFn = std::function<Response(const RequestContext&)>;
Handler sync_handler(SyncHandlerFn fn);

class Router {
 public:
  // Adds a route. Paths start with "/", have no trailing "/" (except "/"),
  // and may hold ":name" segments. A second handler for the same method and
  // path is refused with an error line, and the first one stays.
  Router& route(Method method, std::string_view path, Handler handler);
  // Takes over every route of `other` (and its fallback, when this router has
  // none).
  Router& merge(Router other);
  // The answer for paths that no route matches.
  Router& fallback(Handler handler);
  // The state every handler is given.
  Router& with_state(SharedHttpState state);

  // Routes one request. Never throws.
  boost::asio::awaitable<Response> handle(const Request& request) const;

  std::size_t route_count() const;

 private:
  using Handlers = std::array<Handler, kMethodCount>;
  struct Pattern {
    std::vector<std::string> segments;  // ":name" marks a parameter
    Handlers handlers;
  };
  enum class MatchKind { Found, WrongMethod, NoPath };
  struct Match {
    MatchKind kind = MatchKind::NoPath;
    const Handler* handler = nullptr;
    const Handlers* allowed = nullptr;
  };

  Match match(Method method, std::string_view path, PathParams& params) const;
  static Match pick(Method method, const Handlers& handlers);
  Handlers& handlers_for(std::string_view path);

  // Literal paths; they win over patterns ("/areas/reorder" is never
  // "/areas/:id").
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Handlers, PathHash, std::equal_to<>> exact_;
  std::vector<Pattern> patterns_;
  Handler fallback_;
  SharedHttpState state_;
};

// `RouteFactory` (a shared callable that builds a fresh router) is declared
// with the integration contract, which hands one over.

// The complete router: each factory's routes in the given order, then the
// core routes with the static front end, all with one new GlobalHttpState.
Router get_merged_routes(SharedHttpState state, const std::vector<RouteFactory>& factories);

}  // namespace qarno::core::http
