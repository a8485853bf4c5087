#pragma once
// Diagnostic spans around coroutines. A coroutine suspends and resumes on
// whatever thread its executor picks, and other coroutines run on that
// thread in between, so a span cannot simply be set on the thread. Instead
// the coroutine runs on an executor that enters the span around every piece
// of work it runs: each resumption of the coroutine, and of everything it
// awaits inline, starts inside the span and leaves it again when it
// suspends. Lines logged by other coroutines interleaved on the same thread
// carry their own span, or none.
//
//   auto op = handle(std::move(request));
//   auto scoped = qarno::log::in_span("mcp_request", {{"method", m}, {"id", id}}, std::move(op));
//   Response r = co_await std::move(scoped);

#include "qarno-common/src/log.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace qarno::log {

// An executor that runs every function it is given inside `span`, on the
// thread and with the properties of its inner executor.
template <typename Inner>
class SpanExecutor {
 public:
  SpanExecutor(Inner inner, SpanPtr span) noexcept : inner_(std::move(inner)), span_(std::move(span)) {}

  const Inner& inner() const noexcept { return inner_; }
  const SpanPtr& span() const noexcept { return span_; }

  template <typename Property>
    requires boost::asio::can_query<const Inner&, Property>::value
  decltype(auto) query(const Property& p) const {
    return boost::asio::query(inner_, p);
  }

  template <typename Property>
    requires boost::asio::can_require<const Inner&, Property>::value
  auto require(const Property& p) const {
    using Required = std::decay_t<decltype(boost::asio::require(inner_, p))>;
    return SpanExecutor<Required>(boost::asio::require(inner_, p), span_);
  }

  template <typename Property>
    requires boost::asio::can_prefer<const Inner&, Property>::value
  auto prefer(const Property& p) const {
    using Preferred = std::decay_t<decltype(boost::asio::prefer(inner_, p))>;
    return SpanExecutor<Preferred>(boost::asio::prefer(inner_, p), span_);
  }

  template <typename Function>
  void execute(Function&& f) const {
    inner_.execute(Entered<std::decay_t<Function>>{span_, std::forward<Function>(f)});
  }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.span_ == b.span_;
  }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept { return !(a == b); }

 private:
  template <typename Function>
  struct Entered {
    SpanPtr span;  // keeps the span alive while it is current
    Function f;
    void operator()() {
      SpanGuard guard(span.get());
      f();
    }
  };

  Inner inner_;
  SpanPtr span_;
};

using SpanIoExecutor = SpanExecutor<boost::asio::any_io_executor>;

// The span a coroutine on `executor` runs in, or null.
inline SpanPtr span_of(const boost::asio::any_io_executor& executor) {
  const auto* entered = executor.target<SpanIoExecutor>();
  return entered ? entered->span() : nullptr;
}

// Runs `op` to its end inside a new span `name` with `fields` (a child of
// the awaiting coroutine's own span, when it has one) and gives its result;
// exceptions and cancellation pass through. The awaiting coroutine itself
// stays outside the span.
template <typename T>
boost::asio::awaitable<T> in_span(std::string name, std::vector<SpanField> fields, boost::asio::awaitable<T> op) {
  auto executor = co_await boost::asio::this_coro::executor;
  const SpanPtr outer = span_of(executor);
  SpanIoExecutor entered(executor, Span::make(std::move(name), std::move(fields), outer));
  auto spawned = boost::asio::co_spawn(entered, std::move(op), boost::asio::use_awaitable);
  // `op` hands its outcome back by dispatching to this coroutine, which may
  // resume it on the spot, still inside `op`'s span. A result goes round
  // this coroutine's own executor, which leaves that span before anything
  // is logged; an exception (cancellation, in practice, where a further wait
  // would throw anew) puts this coroutine's span back by hand.
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(spawned);
      result.emplace(true);
    } else {
      result.emplace(co_await std::move(spawned));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    exchange_current_span(outer.get());
    std::rethrow_exception(failure);
  }
  auto hop = boost::asio::post(executor, boost::asio::use_awaitable);
  co_await std::move(hop);
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

}  // namespace qarno::log
