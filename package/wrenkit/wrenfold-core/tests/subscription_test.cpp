/*
 * Tests the subscription manager's bookkeeping of ids and URIs and its debug log lines, and the
 * JSON written for a subscription and for a notification.
 */
#include "package/wrenkit/wrenfold-core/src/subscription.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace wrenfold::core::subscription {
namespace {

// A notifier that succeeds without sending anything, for tests that only look at the index.
Notifier silent() {
  return [](ResourceNotification) -> boost::asio::awaitable<Result<void>> { co_return Result<void>{}; };
}

// Two subscriptions to one URI get distinct ids and are listed in subscription order.
TEST(SubscriptionManager, IndexFollowsSubscribeAndUnsubscribe) {
  qarno::testing::LogCapture logs;
  SubscriptionManager m;
  EXPECT_TRUE(m.list_subscriptions().empty());
  auto first = m.subscribe("memo://a", silent());
  auto second = m.subscribe("memo://a", silent());
  auto other = m.subscribe("memo://b", silent());
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(m.subscribers("memo://a"), (std::vector<std::string>{first.id, second.id}));
  EXPECT_EQ(m.subscription_count(), 3u);

  ASSERT_TRUE(m.unsubscribe(first.id).has_value());
  EXPECT_EQ(m.subscribers("memo://a"), (std::vector<std::string>{second.id}));
  ASSERT_TRUE(m.unsubscribe(second.id).has_value());
  EXPECT_TRUE(m.subscribers("memo://a").empty());
  EXPECT_EQ(m.indexed_uri_count(), 1u) << "a URI whose last subscriber left is removed";

  // Removing an id a second time fails with InvalidParams and names the id.
  auto again = m.unsubscribe(second.id);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), error::MCPErrorKind::InvalidParams);
  EXPECT_EQ(again.error().message(), "Subscription not found: " + second.id);

  auto listed = m.list_subscriptions();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.front(), other);

  auto lines = logs.lines_of("wrenfold_core::subscription");
  // Five lines: three creations and two removals; the failed second removal logs nothing under
  // this target.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "DEBUG Resource subscription created subscription_id=" + first.id + " uri=memo://a");
  EXPECT_EQ(lines[3], "DEBUG Resource subscription removed subscription_id=" + first.id + " uri=memo://a");
}

// created_at is whole seconds, floored, within five seconds of the call, and the id is a
// lower-case version-4 UUID. With client_id unset the member is omitted, so created_at is the
// first key.
TEST(ResourceSubscription, JsonFormAndIdShape) {
  auto before = std::chrono::system_clock::now();
  auto s = ResourceSubscription::create("memo://x");
  auto json = to_json(s);
  EXPECT_FALSE(json.contains("client_id"));
  ASSERT_TRUE(json["created_at"].is_number_integer());
  auto secs = json["created_at"].get<std::int64_t>();
  auto expected = std::chrono::floor<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(secs, expected);
  EXPECT_LE(secs, expected + 5);
  static const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(s.id, uuid)) << s.id;
  EXPECT_EQ(json.dump().substr(0, 14), R"({"created_at":)");

  s.client_id = "c1";
  EXPECT_EQ(to_json(s).begin().key(), "client_id") << "keys ascend, client_id first";
}

// The 1700000000999 ms time point is written as 1700000000: milliseconds are dropped, not rounded.
TEST(ResourceNotification, JsonForm) {
  ResourceNotification n{"id-1", "memo://x", types::ResourceContent::text_content("memo://x", "t"),
                         std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'999))};
  EXPECT_EQ(to_json(n).dump(),
            R"({"content":{"mimeType":"text/plain","text":"t","uri":"memo://x"},"subscription_id":"id-1",)"
            R"("timestamp":1700000000,"uri":"memo://x"})");
}

}  // namespace
}  // namespace wrenfold::core::subscription
