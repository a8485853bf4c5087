/*
 * Runs a complete server from make_test_server through SessionHarness and compares, byte for byte,
 * the JSON-RPC texts the transport sent back. The parametrised Dispatch cases cover the
 * initialisation gate, method lookup, tools, prompts, resources, metadata seeding, subscription
 * parameters and id echoing. Separate tests cover re-initialisation and the subscription lifecycle
 * across two batches. Journaling middlewares share one journal, so one list records the order of
 * every before, after and error hook across the chain, and where a failing hook changes or leaves
 * the answer.
 */
#include "package/wrenkit/wrenfold/tests/memory_transport.hpp"
#include "package/wrenkit/wrenfold/tests/test_server.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

namespace wrenfold::test {
namespace {

using qarno::testing::LogCapture;

// The answer to kInitialize, sent with id 0. Every object's keys appear in alphabetical order, so
// the byte comparison holds only while the serializer writes them in that order.
const std::string kInitResult =
    R"({"capabilities":{"prompts":{"listChanged":false},"resources":{"listChanged":false,"subscribe":true},)"
    R"("tools":{"listChanged":false}},"name":"test-server","protocolVersion":"2024-11-05",)"
    R"("serverInfo":{"name":"test-server","version":"0.1.0"},"version":"0.1.0"})";

// The message every gated method gets, under code -32002, until an initialize succeeds.
const std::string kNotInitialized = "Server error (code -32002): Server not initialized";

// name becomes the test's suffix through the lambda at the end of the instantiation.
struct DispatchCase {
  const char* name;
  bool initialize_first;
  std::vector<std::string> requests;
  std::vector<std::string> responses;  // byte for byte, after the initialize answer
};

class Dispatch : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(Dispatch, AnswersByteForByte) {
  const auto& c = GetParam();
  SessionHarness session;
  session.start(make_test_server());
  std::vector<std::string> requests = c.requests;
  // Putting kInitialize first makes its answer the first text sent. That answer is checked and
  // removed below, so responses lists only the answers to c.requests.
  if (c.initialize_first) requests.insert(requests.begin(), kInitialize);
  auto sent = session.exchange(requests);
  if (c.initialize_first) {
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), ok(0, kInitResult));
    sent.erase(sent.begin());
  }
  EXPECT_EQ(sent, c.responses);
}

// Method and tool names match case-sensitively, as "PING" and "tools/List" show. An "initialized"
// sent as a request gets "{}" but leaves the gate shut. For missing params, null or a non-object,
// the answer is "Missing … parameters"; an object without the needed field gets "Missing …"; a
// badly typed clientInfo gives -32700. A soft tool failure is a normal result with isError true, a
// hard one is -32001, and a thrown exception is -32603. Ids come back in the JSON type they were
// sent as.
INSTANTIATE_TEST_SUITE_P(
    Methods, Dispatch,
    ::testing::Values(
        DispatchCase{"gate_closes_every_gated_method",
                     false,
                     {call(1, "tools/list"), call(2, "tools/call", R"({"name":"echo"})"),
                      call(3, "prompts/list"), call(4, "prompts/get", R"({"name":"greet"})"),
                      call(5, "resources/list"), call(6, "resources/read", R"({"uri":"memo://notes/1"})"),
                      call(7, "resources/subscribe", R"({"uri":"x"})"),
                      call(8, "resources/unsubscribe", R"({"subscriptionId":"x"})"),
                      call(9, "resources/list_subscriptions")},
                     {err(1, -32002, kNotInitialized), err(2, -32002, kNotInitialized),
                      err(3, -32002, kNotInitialized), err(4, -32002, kNotInitialized),
                      err(5, -32002, kNotInitialized), err(6, -32002, kNotInitialized),
                      err(7, -32002, kNotInitialized), err(8, -32002, kNotInitialized),
                      err(9, -32002, kNotInitialized)}},
        DispatchCase{"ungated_methods_before_initialize",
                     false,
                     {call(1, "ping"), call(2, "initialized"), call(3, "PING"), call(4, "tools/List")},
                     {ok(1, "{}"), ok(2, "{}"), err(3, -32601, "Method not found: Method 'PING' not found"),
                      err(4, -32601, "Method not found: Method 'tools/List' not found")}},
        DispatchCase{
            "initialize_failures_keep_the_gate_closed",
            false,
            {call(1, "initialize"), call(2, "initialize", "null"), call(3, "initialize", "{}"),
             call(4, "initialize", "[]"), call(5, "initialize", R"({"clientInfo":null})"),
             call(6, "initialize", R"({"clientInfo":{"name":"c"}})"),
             call(7, "initialize", R"({"clientInfo":{"name":"c","version":2}})"), call(8, "tools/list")},
            {err(1, -32602, "Invalid params: Missing initialize parameters"),
             err(2, -32602, "Invalid params: Missing initialize parameters"),
             err(3, -32602, "Invalid params: Missing clientInfo"),
             err(4, -32602, "Invalid params: Missing clientInfo"),
             err(5, -32700, "Parse error: invalid type: null, expected struct ClientInfo"),
             err(6, -32700, "Parse error: missing field `version`"),
             err(7, -32700, "Parse error: invalid type: integer `2`, expected a string"),
             err(8, -32002, kNotInitialized)}},
        DispatchCase{"initialized_notification_as_request_does_not_open_the_gate",
                     false,
                     {call(1, "initialized"), call(2, "tools/list"), kInitialize, call(3, "ping")},
                     {ok(1, "{}"), err(2, -32002, kNotInitialized), ok(0, kInitResult), ok(3, "{}")}},
        DispatchCase{
            "tools_list_in_registration_order",
            true,
            {call(1, "tools/list")},
            {ok(1, R"({"tools":[{"description":"Echoes its arguments","inputSchema":{"type":"object"},)"
                   R"("name":"echo"},{"inputSchema":{"type":"object"},"name":"soft_fail"},)"
                   R"({"inputSchema":{"type":"object"},"name":"hard_fail"},)"
                   R"({"inputSchema":{"type":"object"},"name":"throws"}]})")}},
        DispatchCase{
            "tools_call_arguments_as_sent",
            true,
            {call(1, "tools/call", R"({"name":"echo"})"),
             call(2, "tools/call", R"({"name":"echo","arguments":[1,2]})"),
             call(3, "tools/call", R"({"name":"echo","arguments":null})"),
             call(4, "tools/call", R"({"arguments":{"b":1,"a":"x"},"name":"echo"})")},
            {ok(1, R"({"content":[{"text":"{}","type":"text"}],"isError":false,"is_error":false})"),
             ok(2, R"({"content":[{"text":"[1,2]","type":"text"}],"isError":false,"is_error":false})"),
             ok(3, R"({"content":[{"text":"null","type":"text"}],"isError":false,"is_error":false})"),
             ok(4, R"({"content":[{"text":"{\"a\":\"x\",\"b\":1}","type":"text"}],"isError":false,)"
                   R"("is_error":false})")}},
        DispatchCase{
            "tools_call_failures",
            true,
            {call(1, "tools/call"), call(2, "tools/call", "null"), call(3, "tools/call", R"({"name":5})"),
             call(4, "tools/call", R"(["echo"])"), call(5, "tools/call", R"({"name":"Echo"})"),
             call(6, "tools/call", R"({"name":"soft_fail"})"),
             call(7, "tools/call", R"({"name":"hard_fail"})"), call(8, "tools/call", R"({"name":"throws"})")},
            {err(1, -32602, "Invalid params: Missing tool call parameters"),
             err(2, -32602, "Invalid params: Missing tool call parameters"),
             err(3, -32602, "Invalid params: Missing tool name"),
             err(4, -32602, "Invalid params: Missing tool name"),
             err(5, -32601, "Method not found: Tool 'Echo' not found"),
             ok(6, R"({"content":[{"text":"no","type":"text"}],"isError":true,"is_error":true})"),
             err(7, -32001, "Tool execution error: boom"), err(8, -32603, "Internal error: kaput")}},
        DispatchCase{
            "prompts",
            true,
            {call(1, "prompts/list"), call(2, "prompts/get", R"({"name":"greet","arguments":{"who":"Ada"}})"),
             call(3, "prompts/get", R"({"name":"greet","arguments":"Ada"})"), call(4, "prompts/get"),
             call(5, "prompts/get", R"({"arguments":{}})"), call(6, "prompts/get", R"({"name":"nope"})")},
            {ok(1, R"({"prompts":[{"arguments":[{"name":"who","required":true}],)"
                   R"("description":"Greets someone","name":"greet"}]})"),
             ok(2, R"({"description":"Greeting","messages":[{"content":)"
                   R"({"text":"Hello {\"who\":\"Ada\"}","type":"text"},"role":"user"}]})"),
             ok(3, R"({"description":"Greeting","messages":[{"content":{"text":"Hello {}","type":"text"},)"
                   R"("role":"user"}]})"),
             err(4, -32602, "Invalid params: Missing prompt get parameters"),
             err(5, -32602, "Invalid params: Missing prompt name"),
             err(6, -32601, "Method not found: Prompt 'nope' not found")}},
        DispatchCase{
            "resources",
            true,
            {call(1, "resources/list"), call(2, "resources/read", R"({"uri":"memo://notes/a%20b"})"),
             call(3, "resources/read"), call(4, "resources/read", R"({"uri":5})"),
             call(5, "resources/read", R"({"uri":"memo://other"})")},
            {ok(1, R"({"resources":[{"description":"Notes by id","mimeType":"text/plain","name":"notes",)"
                   R"("uri":"memo://notes/{id}"}]})"),
             ok(2, R"({"contents":[{"mimeType":"text/plain","text":"note a b client=tester meta={} )"
                   R"(version=0.1.0","uri":"memo://notes/a%20b"}]})"),
             err(3, -32602, "Invalid params: Missing resource read parameters"),
             err(4, -32602, "Invalid params: Missing resource URI"),
             err(5, -32601, "Method not found: Resource 'memo://other' not found")}},
        DispatchCase{"context_metadata_seeding",
                     true,
                     {call(1, "resources/read",
                           R"({"uri":"memo://notes/1","metadata":{"b":2,"a":1},"_meta":{"z":0}})"),
                      call(2, "resources/read", R"({"uri":"memo://notes/1","_meta":{"z":0}})"),
                      call(3, "resources/read", R"({"uri":"memo://notes/1","metadata":5,"_meta":{"z":0}})")},
                     {ok(1, R"({"contents":[{"mimeType":"text/plain","text":"note 1 client=tester )"
                            R"(meta={\"a\":1,\"b\":2} version=0.1.0","uri":"memo://notes/1"}]})"),
                      ok(2, R"({"contents":[{"mimeType":"text/plain","text":"note 1 client=tester )"
                            R"(meta={\"z\":0} version=0.1.0","uri":"memo://notes/1"}]})"),
                      ok(3, R"({"contents":[{"mimeType":"text/plain","text":"note 1 client=tester meta={} )"
                            R"(version=0.1.0","uri":"memo://notes/1"}]})")}},
        DispatchCase{
            "subscription_parameter_failures",
            true,
            {call(1, "resources/subscribe"), call(2, "resources/subscribe", R"({"uri":1})"),
             call(3, "resources/unsubscribe"), call(4, "resources/unsubscribe", R"({"subscriptionId":1})"),
             call(5, "resources/unsubscribe", R"({"subscriptionId":"nope"})"),
             call(6, "resources/list_subscriptions")},
            {err(1, -32602, "Invalid params: Missing subscribe parameters"),
             err(2, -32602, "Invalid params: Missing resource URI"),
             err(3, -32602, "Invalid params: Missing unsubscribe parameters"),
             err(4, -32602, "Invalid params: Missing subscription ID"),
             err(5, -32602, "Invalid params: Subscription not found: nope"),
             ok(6, R"({"subscriptions":[]})")}},
        DispatchCase{
            "ids_are_echoed_as_sent",
            true,
            {call("\"abc\"", "ping"), call("null", "ping"), call("-7", "nope")},
            {R"({"jsonrpc":"2.0","id":"abc","result":{}})", R"({"jsonrpc":"2.0","id":null,"result":{}})",
             R"({"jsonrpc":"2.0","id":-7,"error":{"code":-32601,"message":"Method not found: Method 'nope' not found"}})"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A second initialize is accepted and answered with the same kInitResult, yet it changes the
// client info that later requests see. Reads before it print client=tester and reads after it
// print client=other.
TEST(Dispatch, SecondInitializeReplacesTheClientInfoOfLaterRequests) {
  SessionHarness session;
  session.start(make_test_server());
  auto sent = session.exchange(
      {kInitialize, call(1, "resources/read", R"({"uri":"memo://notes/1"})"),
       call(2, "initialize", R"({"clientInfo":{"name":"other","version":"1"},"protocolVersion":"x"})"),
       call(3, "resources/read", R"({"uri":"memo://notes/1"})")});
  // Four requests give exactly four answers, so each index below lines up with its request.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_NE(sent[1].find("client=tester"), std::string::npos) << sent[1];
  EXPECT_EQ(sent[2], ok(2, kInitResult));
  EXPECT_NE(sent[3].find("client=other"), std::string::npos) << sent[3];
}

// push and settle keep the feed open between the two batches; exchange would end the session after
// the first batch.
TEST(Dispatch, SubscriptionsAreListedAndRemovedOnce) {
  SessionHarness session;
  session.start(make_test_server());
  for (auto t : {kInitialize, call(1, "resources/subscribe", R"({"uri":"memo://notes/1"})"),
                 call(2, "resources/subscribe", R"({"uri":"memo://notes/1"})"),
                 call(3, "resources/list_subscriptions")})
    session.push(t);
  session.settle();
  // A reference, so the sizes checked after the second batch include every later send.
  auto& sent = session.journal->sent;
  ASSERT_EQ(sent.size(), 4u);
  auto first = Json::parse(sent[1])["result"];
  auto second = Json::parse(sent[2])["result"];
  EXPECT_EQ(first["uri"], "memo://notes/1");
  EXPECT_TRUE(first["created_at"].is_number_integer());
  EXPECT_FALSE(first.contains("client_id"));
  // Two subscriptions to the same URI are both kept and get distinct ids; that is why two are
  // listed below.
  EXPECT_NE(first["id"], second["id"]);
  auto listed = Json::parse(sent[3])["result"]["subscriptions"];
  ASSERT_EQ(listed.size(), 2u);

  const std::string id = first["id"];
  session.push(call(4, "resources/unsubscribe", R"({"subscriptionId":")" + id + "\"}"));
  // Unsubscribing the same id a second time fails with -32602 and names the id, so each
  // subscription can be removed only once.
  session.push(call(5, "resources/unsubscribe", R"({"subscriptionId":")" + id + "\"}"));
  session.push(call(6, "resources/list_subscriptions"));
  (void)session.finish();
  // Seven requests in total, one answer each.
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(sent[4], ok(4, "{}"));
  EXPECT_EQ(sent[5], err(5, -32602, "Invalid params: Subscription not found: " + id));
  auto left = Json::parse(sent[6])["result"]["subscriptions"];
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], second["id"]);
}

// Middlewares that journal their calls and fail where told.
class Journaling final : public core::middleware::Middleware {
 public:
  // failing names the one hook, "before", "after" or "error", that returns code 7. The default
  // empty string matches no op, so that instance never fails.
  Journaling(std::string name, std::shared_ptr<std::vector<std::string>> journal, std::string failing = {})
      : name_(std::move(name)), journal_(std::move(journal)), failing_(std::move(failing)) {}
  boost::asio::awaitable<Result<void>> before_request(const JsonRpcRequest& r,
                                                      const core::context::Context&) override {
    co_return note("before", r.method);
  }
  boost::asio::awaitable<Result<void>> after_response(const JsonRpcRequest& r, const JsonRpcResponse&,
                                                      const core::context::Context&) override {
    co_return note("after", r.method);
  }
  boost::asio::awaitable<Result<void>> on_error(const JsonRpcRequest& r, const MCPError&,
                                                const core::context::Context&) override {
    co_return note("error", r.method);
  }

 private:
  Result<void> note(const std::string& op, const std::string& method) {
    journal_->push_back(op + ":" + name_ + ":" + method);
    // The call is journalled before the failure, so a failing hook still shows in the order
    // checked by the tests.
    if (op == failing_) return tl::unexpected(MCPError::custom_error(7, name_ + " says no"));
    return {};
  }
  std::string name_;
  std::shared_ptr<std::vector<std::string>> journal_;
  std::string failing_;
};

// No initialize is sent: ping is answered before the gate opens, and "nope" fails as an unknown
// method.
TEST(DispatchMiddleware, OrderAroundSuccessAndFailure) {
  auto journal = std::make_shared<std::vector<std::string>>();
  SessionHarness session;
  session.start(make_test_server().with_middleware(core::middleware::MiddlewareChain(
      {std::make_shared<Journaling>("A", journal), std::make_shared<Journaling>("B", journal)})));
  auto sent = session.exchange({call(1, "ping"), call(2, "nope")});
  EXPECT_EQ(sent, (std::vector<std::string>{ok(1, "{}"),
                                            err(2, -32601, "Method not found: Method 'nope' not found")}));
  // before hooks run in chain order A then B, and after hooks run in reverse, B then A. For the
  // failed "nope", the error hooks run in chain order first, and then the after hooks still run.
  EXPECT_EQ(*journal, (std::vector<std::string>{
                          "before:A:ping", "before:B:ping", "after:B:ping", "after:A:ping", "before:A:nope",
                          "before:B:nope", "error:A:nope", "error:B:nope", "after:B:nope", "after:A:nope"}));
}

// A's before fails, so B's before never runs and the method is not dispatched. Even initialize
// gets A's error, with id 0.
TEST(DispatchMiddleware, FailingBeforeRequestReplacesEveryAnswer) {
  auto journal = std::make_shared<std::vector<std::string>>();
  SessionHarness session;
  session.start(make_test_server().with_middleware(core::middleware::MiddlewareChain(
      {std::make_shared<Journaling>("A", journal, "before"), std::make_shared<Journaling>("B", journal)})));
  auto sent = session.exchange({call(1, "ping"), kInitialize});
  EXPECT_EQ(sent, (std::vector<std::string>{err(1, 7, "Error (code 7): A says no"),
                                            err(0, 7, "Error (code 7): A says no")}));
  // The error hooks run for both middlewares, but no after hook runs once a before hook has
  // failed.
  EXPECT_EQ(*journal,
            (std::vector<std::string>{"before:A:ping", "error:A:ping", "error:B:ping", "before:A:initialize",
                                      "error:A:initialize", "error:B:initialize"}));
}

// B is last in the chain, so its after hook runs first. Its failure stops A's after hook, is
// logged, and leaves the already-built response unchanged.
TEST(DispatchMiddleware, FailingAfterResponseIsLoggedAndTheResponseStillSent) {
  // Constructed before the session starts, so it captures the handler's log line.
  LogCapture logs;
  auto journal = std::make_shared<std::vector<std::string>>();
  SessionHarness session;
  session.start(make_test_server().with_middleware(core::middleware::MiddlewareChain(
      {std::make_shared<Journaling>("A", journal), std::make_shared<Journaling>("B", journal, "after")})));
  auto sent = session.exchange({call(1, "ping")});
  EXPECT_EQ(sent, (std::vector<std::string>{ok(1, "{}")}));
  EXPECT_EQ(*journal, (std::vector<std::string>{"before:A:ping", "before:B:ping", "after:B:ping"}));
  EXPECT_EQ(logs.lines_of("wrenfold::handler"),
            (std::vector<std::string>{"ERROR Middleware after_response failed: Error (code 7): B says no"}));
}

}  // namespace
}  // namespace wrenfold::test
