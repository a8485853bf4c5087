/*
 * Tests how MiddlewareChain walks its members. An empty chain succeeds at every hook;
 * before_request and on_error visit members in order, after_response visits them in reverse; the
 * first failing member stops the walk and its error becomes the result. Recorder, the test
 * middleware, appends "op:name" to a journal shared by all members and fails the one operation it
 * is given.
 */
#include "package/wrenkit/wrenfold-core/src/middleware.hpp"
#include "tests/support/run_sync.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wrenfold::core::middleware {
namespace {

using qarno::testing::run_sync;

// Records every call in a shared journal and fails the operations it is told
// to fail.
class Recorder final : public Middleware {
 public:
  // The journal is held by reference and must outlive the Recorder; the default empty failing name
  // never equals an operation, so nothing fails.
  Recorder(std::string name, std::vector<std::string>& journal, std::string failing = {})
      : name_(std::move(name)), journal_(journal), failing_(std::move(failing)) {}

  boost::asio::awaitable<Result<void>> before_request(const JsonRpcRequest&, const Context&) override {
    co_return note("before");
  }
  boost::asio::awaitable<Result<void>> after_response(const JsonRpcRequest&, const JsonRpcResponse&,
                                                      const Context&) override {
    co_return note("after");
  }
  boost::asio::awaitable<Result<void>> on_error(const JsonRpcRequest&, const MCPError&,
                                                const Context&) override {
    co_return note("error");
  }

 private:
  // The entry is written before the failure check, so a failing call still shows in the journal.
  Result<void> note(const std::string& op) {
    journal_.push_back(op + ":" + name_);
    // Code 1 gives the display "Error (code 1): B refused before" checked below.
    if (op == failing_) return tl::unexpected(MCPError::custom_error(1, name_ + " refused " + op));
    return {};
  }
  std::string name_;
  std::vector<std::string>& journal_;
  std::string failing_;
};

struct Fixture {
  // Request id 1 for "ping" with no params; the response is an empty-object success for the same
  // id.
  JsonRpcRequest request{"2.0", protocol::RequestId::number(1), "ping", std::nullopt};
  JsonRpcResponse response =
      JsonRpcResponse::success(protocol::RequestId::number(1), nlohmann::json::object());
  // The context needs only a minimal ServerInfo.
  Context context{types::ServerInfo{"s", "1", std::nullopt, std::nullopt}};
  MCPError error = MCPError::internal_error("x");
};

TEST(MiddlewareChain, EmptyChainSucceeds) {
  Fixture f;
  MiddlewareChain chain;
  EXPECT_TRUE(run_sync(chain.before_request(f.request, f.context)).has_value());
  EXPECT_TRUE(run_sync(chain.after_response(f.request, f.response, f.context)).has_value());
  EXPECT_TRUE(run_sync(chain.on_error(f.request, f.error, f.context)).has_value());
}

TEST(MiddlewareChain, WalksInOrderAndAfterResponseInReverse) {
  Fixture f;
  std::vector<std::string> journal;
  MiddlewareChain chain({std::make_shared<Recorder>("A", journal), std::make_shared<Recorder>("B", journal),
                         std::make_shared<Recorder>("C", journal)});
  (void)run_sync(chain.before_request(f.request, f.context));
  (void)run_sync(chain.on_error(f.request, f.error, f.context));
  (void)run_sync(chain.after_response(f.request, f.response, f.context));
  // The three walks share one journal, so the expected sequence is their concatenation in call
  // order.
  EXPECT_EQ(journal, (std::vector<std::string>{"before:A", "before:B", "before:C", "error:A", "error:B",
                                               "error:C", "after:C", "after:B", "after:A"}));
}

TEST(MiddlewareChain, FirstFailureStopsTheWalkAndIsTheResult) {
  Fixture f;
  std::vector<std::string> journal;
  auto a = std::make_shared<Recorder>("A", journal);
  auto b = std::make_shared<Recorder>("B", journal, "before");
  auto c = std::make_shared<Recorder>("C", journal, "after");
  MiddlewareChain chain({a, b, c});
  // B fails before_request, so C's before hook never runs.
  auto before = run_sync(chain.before_request(f.request, f.context));
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().display(), "Error (code 1): B refused before");
  // after_response starts at C, which fails at once, so B and A are never visited.
  auto after = run_sync(chain.after_response(f.request, f.response, f.context));
  ASSERT_FALSE(after.has_value());
  // message() is the bare text, without the "Error (code 1): " prefix that display() adds.
  EXPECT_EQ(after.error().message(), "C refused after");
  EXPECT_EQ(journal, (std::vector<std::string>{"before:A", "before:B", "after:C"}));
}

}  // namespace
}  // namespace wrenfold::core::middleware
