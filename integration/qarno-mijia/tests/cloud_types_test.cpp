/*
 * Tests how cloud reply records are decoded from JSON: homes with rooms, device details, token
 * replies, the reply envelope, the certificate and user info. They check whether decoding succeeds
 * and what the error text says, which names the failing key path. Related helpers are tested too:
 * the string-or-integer reader, the lenient parser's duplicate and depth rules, and log redaction.
 * Each decoding matrix starts from a valid fixture, changes one key, and checks both the outcome
 * and a substring of the error.
 */
#include "integration/qarno-mijia/src/cloud/types.hpp"
#include "integration/qarno-mijia/src/utils/json_redact.hpp"
#include "qarno-common/src/json_read.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace qarno::mijia::cloud::types {
namespace {

using ::testing::HasSubstr;

// Every key a room needs is present. id and parentid are strings, as the cloud sends them.
Json room_json() {
  return Json::parse(R"({"id":"7","name":"客厅","bssid":"","parentid":"1","dids":["d1"],"icon":"","background":"",
                         "shareflag":0,"create_time":1700000000})");
}

// unknown_key is an object the decoder does not know. The "as sent" case passing shows that
// unknown keys are ignored.
Json home_json() {
  Json h = Json::parse(R"({"id":"12","name":"家","bssid":"b","dids":["d1","d2"],"icon":"i","shareflag":0,
      "permit_level":1,"status":0,"background":"bg","smart_room_background":"s","smart_scene_background":"t",
      "longitude":116.5,"latitude":40,"city_id":101,"address":"addr","create_time":1600000000,"uid":34,
      "popup_flag":0,"popup_time_stamp":0,"car_did":"","unknown_key":{"x":1}})");
  // roomlist is added after parsing so this home can reuse the room fixture, and so room cases can
  // reach it at roomlist[0].
  h["roomlist"] = Json::array({room_json()});
  return h;
}

Json device_json() {
  return Json::parse(R"({"did":"1001","uid":34,"name":"灯","model":"yeelink.light.lamp1","token":"t0k"})");
}

// ok says whether decode must succeed. error is a substring checked only for cases that are meant
// to fail, which is why it defaults to empty.
struct Case {
  const char* name;
  std::function<void(Json&)> mutate;
  bool ok;
  const char* error = "";  // a part of the error text
};

// An id may be an integer or decimal text with an optional sign. Text with letters, blanks or
// nothing fails with integer-parsing messages. A float or an unsigned value above i64 fails as
// "did not match any variant". A null temp_dids counts as absent, but a null dids is refused.
TEST(HomeInfo, DecodingMatrix) {
  const Case cases[] = {
      {"as sent", [](Json&) {}, true},
      {"id as integer", [](Json& h) { h["id"] = 12; }, true},
      {"id with a sign", [](Json& h) { h["id"] = "+12"; }, true},
      {"id with a letter", [](Json& h) { h["id"] = "1a2"; }, false, "invalid digit found in string at id"},
      {"id empty", [](Json& h) { h["id"] = ""; }, false, "cannot parse integer from empty string"},
      {"id with a blank", [](Json& h) { h["id"] = " 12"; }, false, "invalid digit"},
      {"id as float", [](Json& h) { h["id"] = 12.0; }, false, "did not match any variant"},
      {"id beyond i64", [](Json& h) { h["id"] = 9223372036854775808ull; }, false, "did not match any variant"},
      {"id string beyond i64", [](Json& h) { h["id"] = "9223372036854775808"; }, false, "too large"},
      {"id missing", [](Json& h) { h.erase("id"); }, false, "missing field `id`"},
      {"car_did missing", [](Json& h) { h.erase("car_did"); }, false, "missing field `car_did`"},
      {"temp_dids null", [](Json& h) { h["temp_dids"] = nullptr; }, true},
      {"dids null", [](Json& h) { h["dids"] = nullptr; }, false, "invalid type: null, expected a sequence at dids"},
      {"uid 2.0", [](Json& h) { h["uid"] = 2.0; }, false, "invalid type: floating point `2.0`, expected i64 at uid"},
      {"shareflag beyond i32", [](Json& h) { h["shareflag"] = 2147483648ll; }, false, "expected i32"},
      {"longitude integer", [](Json& h) { h["longitude"] = 116; }, true},
      {"longitude text", [](Json& h) { h["longitude"] = "116"; }, false, "expected f64"},
      {"room id as integer", [](Json& h) { h["roomlist"][0]["id"] = 7; }, true},
      {"room without icon", [](Json& h) { h["roomlist"][0].erase("icon"); }, false,
       "missing field `icon` at roomlist[0]"},
  };
  // Each case starts from a fresh fixture, so one case's change cannot leak into the next.
  for (const auto& c : cases) {
    Json h = home_json();
    c.mutate(h);
    auto r = HomeInfo::decode(h);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // The error text is checked only when failure was expected and also happened. An unexpected
    // success is already reported by the line above.
    if (!c.ok && !r.has_value()) {
      EXPECT_THAT(r.error().to_string(), HasSubstr(c.error)) << c.name;
    }
  }
  // Decoding the unchanged fixture turns string ids into integers: "12" becomes 12 and room "7"
  // becomes 7. temp_dids has no value because the fixture has no such key.
  auto h = HomeInfo::decode(home_json());
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->id, 12);
  EXPECT_EQ(h->uid, 34);
  EXPECT_FALSE(h->temp_dids.has_value());
  ASSERT_EQ(h->roomlist.size(), 1u);
  EXPECT_EQ(h->roomlist[0].id, 7);
  EXPECT_EQ(h->roomlist[0].name, "客厅");
}

TEST(GetHomeInfosRespDTO, OneBadHomeFailsTheList) {
  Json good = home_json();
  Json bad = home_json();
  // Removing one required key from the second home makes the whole list fail. The error path
  // carries that home's index, homelist[1].
  bad.erase("car_did");
  Json list = {{"homelist", Json::array({good, bad})}, {"has_more", false}};
  auto r = GetHomeInfosRespDTO::decode(list);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "missing field `car_did` at homelist[1]");
  list["homelist"] = Json::array({good});
  // max_id is optional and is kept as the text it arrives as.
  list["max_id"] = "12";
  auto ok = GetHomeInfosRespDTO::decode(list);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->max_id, "12");
  // The debug form prints the type name and then its fields in a struct-like layout, with strings
  // in quotes.
  EXPECT_THAT(ok->debug_string(), ::testing::StartsWith("GetHomeInfosRespDTO { homelist: [HomeInfo { id: 12, name: \"家\""));
}

// The device fixture has only did, uid, name, model and token. A missing optional key decodes to
// its default, but a key present as null is refused except for token. longitude must be text, and
// the error path can reach into extra, as in extra.channel[1].
TEST(DeviceDetail, DecodingMatrix) {
  const Case cases[] = {
      {"minimal", [](Json&) {}, true},
      {"pid null", [](Json& d) { d["pid"] = nullptr; }, false, "invalid type: null, expected i64 at pid"},
      {"isOnline null", [](Json& d) { d["isOnline"] = nullptr; }, false, "expected a boolean at isOnline"},
      {"longitude number", [](Json& d) { d["longitude"] = 116.1; }, false, "expected a string at longitude"},
      {"did number", [](Json& d) { d["did"] = 1001; }, false, "expected a string at did"},
      {"token null", [](Json& d) { d["token"] = nullptr; }, true},
      {"model missing", [](Json& d) { d.erase("model"); }, false, "missing field `model`"},
      {"rssi fraction", [](Json& d) { d["rssi"] = -40.5; }, false, "at rssi"},
      {"extra bad channel", [](Json& d) { d["extra"] = Json::parse(R"({"channel":[1,"2"]})"); }, false,
       "at extra.channel[1]"},
  };
  for (const auto& c : cases) {
    Json d = device_json();
    c.mutate(d);
    auto r = DeviceDetail::decode(d);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!c.ok && !r.has_value()) {
      EXPECT_THAT(r.error().to_string(), HasSubstr(c.error)) << c.name;
    }
  }
  // A minimal record gets the defaults: pid 0, offline, cnt 0 and permit level 0.
  auto d = DeviceDetail::decode(device_json());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->pid, 0);
  EXPECT_FALSE(d->is_online);
  EXPECT_EQ(d->cnt, 0);
  EXPECT_EQ(d->permit_level, 0);
  EXPECT_EQ(d->token, "t0k");

  // Keys in camelCase such as isOnline, permitLevel and comFlag fill the snake_case members.
  Json full = device_json();
  full["isOnline"] = true;
  full["permitLevel"] = 16;
  full["freqFlag"] = true;
  full["comFlag"] = 3;
  full["carPicInfo"] = "p";
  full["orderTime"] = 5;
  // The decode still succeeds with a split member inside extra, and channel must hold integers.
  full["extra"] = Json::parse(R"({"fw_version":"1.2","split":{"a":[1]},"channel":[1,2]})");
  auto f = DeviceDetail::decode(full);
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->is_online);
  EXPECT_EQ(f->permit_level, 16);
  EXPECT_TRUE(f->freq_flag);
  EXPECT_EQ(f->com_flag, 3);
  EXPECT_EQ(f->car_pic_info, "p");
  EXPECT_EQ(f->order_time, 5);
  ASSERT_TRUE(f->extra.has_value());
  EXPECT_EQ(f->extra->fw_version, "1.2");
  EXPECT_EQ(f->extra->channel, (std::vector<std::int64_t>{1, 2}));
}

// All ten keys a token reply needs.
Json token_json() {
  return Json::parse(R"({"access_token":"A","expires_in":3600,"mac_algorithm":"m","mac_key":"k","openId":"o",
                         "refresh_token":"R","scope":"s","token_type":"t","union_id":"u","traceId":"tr"})");
}

TEST(GetTokenRespDTO, EveryKeyIsRequiredAndOnlyTheTokensAreKept) {
  // Each key is removed in turn, and each removal must fail with exactly that key's name. This
  // shows that all ten keys are required.
  for (const char* key : {"access_token", "expires_in", "mac_algorithm", "mac_key", "openId", "refresh_token", "scope",
                          "token_type", "union_id", "traceId"}) {
    Json t = token_json();
    t.erase(key);
    auto r = GetTokenRespDTO::decode(t);
    ASSERT_FALSE(r.has_value()) << key;
    EXPECT_EQ(r.error().to_string(), std::string("missing field `") + key + "`");
  }
  auto r = GetTokenRespDTO::decode(token_json());
  ASSERT_TRUE(r.has_value());
  const auto now = qarno::common::time::parse_rfc3339("2026-01-01T00:00:00Z").value();
  // into_token_config consumes the decoded reply. It keeps the two tokens and turns the relative
  // expires_in into an absolute expiry: now plus 3600 s.
  auto token = std::move(*r).into_token_config(now);
  EXPECT_EQ(token.access_token, "A");
  EXPECT_EQ(token.refresh_token, "R");
  EXPECT_EQ(token.expires_date, now + std::chrono::seconds(3600));

  // A negative expires_in is accepted as it is: -10 gives an expiry 10 s before now, a date
  // already in the past.
  Json negative = token_json();
  negative["expires_in"] = -10;
  auto past = GetTokenRespDTO::decode(negative).value().into_token_config(now);
  EXPECT_EQ(past.expires_date, now - std::chrono::seconds(10));
}

TEST(GetTokenRespDTO, DebugFormHidesSecrets) {
  Json t = token_json();
  t["access_token"] = "SECRET-ACCESS";
  t["refresh_token"] = "SECRET-REFRESH";
  t["mac_key"] = "SECRET-MAC";
  // The debug text must not contain the access token, the refresh token or the mac key, while a
  // field such as traceId still appears.
  const auto text = GetTokenRespDTO::decode(t).value().debug_string();
  EXPECT_THAT(text, ::testing::Not(HasSubstr("SECRET")));
  EXPECT_THAT(text, HasSubstr("traceId: \"tr\""));
}

// result must be present but may be null, message is optional, and code must be an integer.
TEST(HttpResult, ResultIsRequiredButMayBeNull) {
  auto r = HttpResult::decode(Json::parse(R"({"code":0,"result":null})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->result.is_null());
  EXPECT_FALSE(r->message.has_value());
  EXPECT_FALSE(HttpResult::decode(Json::parse(R"({"code":0})")).has_value());
  EXPECT_FALSE(HttpResult::decode(Json::parse(R"({"result":1})")).has_value());
  // 0.0 is refused as a code even though its value is whole.
  EXPECT_FALSE(HttpResult::decode(Json::parse(R"({"code":0.0,"result":1})")).has_value());
  // In the debug form, the access_token member is removed from result while other members such as
  // x are kept.
  auto debug = HttpResult::decode(Json::parse(R"({"code":-3,"message":"m","result":{"access_token":"S","x":1}})"))
                   .value()
                   .debug_string();
  EXPECT_EQ(debug, R"(HttpResult { code: -3, message: Some("m"), result: {"x":1} })");
}

TEST(SmallRecords, CentralCertAndUserInfo) {
  EXPECT_EQ(GetCentralCrtDTO::decode(Json::parse(R"({"cert":"PEM"})")).value().cert, "PEM");
  // Only the key cert is read, so the same value under crt is refused.
  EXPECT_FALSE(GetCentralCrtDTO::decode(Json::parse(R"({"crt":"PEM"})")).has_value());
  EXPECT_EQ(UserInfo::decode(Json::parse(R"({"miliaoNick":"小米","other":1})")).value().miliao_nick, "小米");
  // miliaoNick is required and must not be null. Extra keys such as other are ignored, and a
  // top-level array is refused.
  EXPECT_FALSE(UserInfo::decode(Json::parse(R"({"miliaoNick":null})")).has_value());
  EXPECT_FALSE(UserInfo::decode(Json::parse("[]")).has_value());
}

// The limits of i64 are reached from both input forms: INT64_MIN as text and INT64_MAX as a
// number. A lone sign, decimal text, a boolean, null and an array are all refused.
TEST(StringOrI64, Limits) {
  EXPECT_EQ(deserialize_string_or_i64(Json("-9223372036854775808")).value(), INT64_MIN);
  EXPECT_EQ(deserialize_string_or_i64(Json(INT64_MAX)).value(), INT64_MAX);
  EXPECT_FALSE(deserialize_string_or_i64(Json("-")).has_value());
  EXPECT_FALSE(deserialize_string_or_i64(Json("1.0")).has_value());
  EXPECT_FALSE(deserialize_string_or_i64(Json(true)).has_value());
  EXPECT_FALSE(deserialize_string_or_i64(Json(nullptr)).has_value());
  EXPECT_FALSE(deserialize_string_or_i64(Json::array()).has_value());
}

TEST(ParseLenient, LastDuplicateWinsAndDepthIsBounded) {
  namespace jr = qarno::common::json_read;
  // With kLastKeyWins a repeated key keeps its later value, 2. The default parse on the next line
  // refuses the same text.
  auto j = jr::parse(R"({"a":1,"a":2})", jr::kLastKeyWins);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["a"], 2);
  EXPECT_FALSE(jr::parse(R"({"a":1,"a":2})").has_value());
  // 100000 open brackets go past the nesting limit and fail with a message naming 128. Exactly 128
  // levels, opened and closed, still parse.
  const std::string deep(100000, '[');
  auto d = jr::parse(deep, jr::kLastKeyWins);
  ASSERT_FALSE(d.has_value());
  EXPECT_THAT(d.error().message, HasSubstr("nesting deeper than 128"));
  EXPECT_TRUE(jr::parse(std::string(128, '[') + std::string(128, ']'), jr::kLastKeyWins).has_value());
}

TEST(BodyForLog, DropsTokenMembersAndCuts) {
  using utils::json_redact::body_for_log;
  // Members named access_token, refresh_token and Token are all removed, showing that the key
  // match is not tied to one case or one exact name. Ordinary members such as ok and code stay.
  EXPECT_EQ(body_for_log(R"({"code":0,"result":{"access_token":"S","refresh_token":"R","Token":"T","ok":1}})"),
            R"({"code":0,"result":{"ok":1}})");
  const std::string long_text(1000, 'x');
  // With a limit of 16, 1000 bytes of x are cut to 16 x followed by a marker giving the original
  // size.
  const auto cut = body_for_log(long_text, 16);
  EXPECT_EQ(cut, std::string(16, 'x') + "…(1000 bytes)");
  // A cut never splits a code point.
  EXPECT_EQ(utils::json_redact::truncate_for_log("中中", 4), "中…(6 bytes)");
}

}  // namespace
}  // namespace qarno::mijia::cloud::types
