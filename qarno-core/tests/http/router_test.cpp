/*
 * Exercises the HTTP layer beneath the device routes. It covers route matching by path, parameter
 * and method, with fallback, merging and exception handling. It then covers the extractors for
 * decimal ids, path and query parameters and JSON bodies, and the record reader that turns a JSON
 * object or positional array into typed fields. Each refusal carries an HTTP status and a message,
 * and the tests pin both. Handlers are awaitables run to completion with run_sync. Last come the
 * response envelope and the two JSON writers, which must agree byte for byte.
 */
#include "qarno-core/src/http/extract.hpp"
#include "qarno-core/src/http/output.hpp"
#include "qarno-core/src/http/router.hpp"
#include "tests/support/run_sync.hpp"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <type_traits>

namespace qarno::core::http {
namespace {

using qarno::testing::run_sync;
namespace json_read = qarno::common::json_read;

// Only the method and target are set; headers and body keep their defaults.
Request make(Method method, std::string target) {
  Request r;
  r.method = method;
  r.target = std::move(target);
  return r;
}

// A handler that names itself and echoes its "id" parameter.
Handler named(std::string name) {
  // name is captured by value, so the handler outlives the call. params.get gives a null pointer
  // when the route has no :id, leaving the body as the bare name. Otherwise the body is name:id
  // with the raw segment, so /areas/%31 gives delete:%31 with no percent-decoding.
  return sync_handler([name](const RequestContext& ctx) {
    const std::string* id = ctx.params.get("id");
    return Response::text(200, name + (id ? ":" + *id : ""));
  });
}

// GET and POST serve the collection and POST serves the literal reorder. PUT and DELETE serve any
// single segment as :id. Anything unmatched goes to the fallback.
Router sample_router() {
  Router r;
  r.route(Method::Get, "/api/qarno/areas", named("list"));
  r.route(Method::Post, "/api/qarno/areas", named("create"));
  r.route(Method::Post, "/api/qarno/areas/reorder", named("reorder"));
  r.route(Method::Put, "/api/qarno/areas/:id", named("update"));
  r.route(Method::Delete, "/api/qarno/areas/:id", named("delete"));
  r.fallback(named("fallback"));
  return r;
}

// allow is the expected Allow header, and empty means none is sent.
struct RouteCase {
  Method method;
  std::string target;
  unsigned status;
  std::string body;
  std::string allow;
};

// The query string plays no part in matching, and HEAD runs the GET handler. A literal segment
// claims its path outright: PUT on reorder is 405 with Allow POST instead of reaching :id. A 405
// lists the path's methods in registration order, with HEAD after GET. A trailing slash, an extra
// segment or a change of case matches nothing, so the fallback answers.
TEST(Router, MatchesExactPathsParametersMethodsAndFallsBack) {
  const Router router = sample_router();
  const std::vector<RouteCase> cases = {
      {Method::Get, "/api/qarno/areas", 200, "list", ""},
      {Method::Get, "/api/qarno/areas?x=1", 200, "list", ""},
      {Method::Head, "/api/qarno/areas", 200, "list", ""},
      {Method::Post, "/api/qarno/areas", 200, "create", ""},
      {Method::Post, "/api/qarno/areas/reorder", 200, "reorder", ""},
      // "reorder" is never an id, so other methods on it are 405.
      {Method::Put, "/api/qarno/areas/reorder", 405, "", "POST"},
      {Method::Put, "/api/qarno/areas/12", 200, "update:12", ""},
      {Method::Delete, "/api/qarno/areas/%31", 200, "delete:%31", ""},
      {Method::Post, "/api/qarno/areas/12", 405, "", "PUT,DELETE"},
      {Method::Delete, "/api/qarno/areas", 405, "", "GET,HEAD,POST"},
      {Method::Get, "/api/qarno/areas/", 200, "fallback", ""},
      {Method::Get, "/api/qarno/areas/12/x", 200, "fallback", ""},
      {Method::Get, "/API/qarno/areas", 200, "fallback", ""},
      {Method::Get, "/", 200, "fallback", ""},
  };
  for (const auto& c : cases) {
    Response r = run_sync(router.handle(make(c.method, c.target)));
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    // header returns null when the header is absent. That case is compared as "" to line up with
    // an empty expected value.
    const std::string* allow = r.header("allow");
    EXPECT_EQ(allow ? *allow : "", c.allow) << c.target;
  }
}

// When both routers route GET /a, merge keeps the receiver's handler. The count is 2 because the
// repeated route is not added.
TEST(Router, MergeKeepsTheFirstOfTwoHandlersAndTheStateReachesHandlers) {
  Router first;
  first.route(Method::Get, "/a", named("first"));
  Router second;
  second.route(Method::Get, "/a", named("second"));
  second.route(Method::Get, "/b", sync_handler([](const RequestContext& ctx) {
                 return Response::text(200, ctx.state ? "state" : "no state");
               }));
  first.merge(std::move(second));
  EXPECT_EQ(first.route_count(), 2u);
  EXPECT_EQ(run_sync(first.handle(make(Method::Get, "/a"))).body, "first");
  // handle passes no shared state, so ctx.state is null in the handler.
  EXPECT_EQ(run_sync(first.handle(make(Method::Get, "/b"))).body, "no state");
  // Without a fallback, an unmatched path gets a plain 404.
  EXPECT_EQ(run_sync(first.handle(make(Method::Get, "/c"))).status, 404u) << "no fallback";
}

// An exception thrown by a plain handler and one thrown inside an awaitable handler both become a
// 500 response.
TEST(Router, AHandlerThatThrowsAnswers500) {
  Router r;
  r.route(Method::Get, "/boom", sync_handler([](const RequestContext&) -> Response {
            throw std::runtime_error("boom");
          }));
  r.route(Method::Get, "/async-boom", [](const RequestContext&) -> boost::asio::awaitable<Response> {
    throw std::runtime_error("boom");
    // The co_return makes the lambda a coroutine, so the throw happens while the router awaits it.
    // Without it, the call itself would throw before any awaitable existed.
    co_return Response::empty(200);
  });
  EXPECT_EQ(run_sync(r.handle(make(Method::Get, "/boom"))).status, 500u);
  EXPECT_EQ(run_sync(r.handle(make(Method::Get, "/async-boom"))).status, 500u);
}

// The text may hold one optional sign followed by ASCII digits only, and leading zeros are fine.
// The whole int64 range is accepted, while one past either end is refused. Empty text, a sign
// alone, spaces, exponents, hex, double signs and non-ASCII digits all give nullopt.
TEST(ParseI64Decimal, AcceptsOnlySignAndDigitsInRange) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"12", 12},
      {"+12", 12},
      {"-12", -12},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"12a", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"+-1", std::nullopt},
      {"１２", std::nullopt},  // full-width digits
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_i64_decimal(text), expected) << text;
}

// The segment is percent-decoded before parsing, so %2D5 becomes -5. Text that is no number is
// refused with 400 and a message naming the parameter, its value and i64.
TEST(PathI64, RefusesWhatIsNoNumberWith400) {
  PathParams params;
  params.add("id", "%2D5");
  EXPECT_EQ(path_i64(params, "id"), -5);
  PathParams letters;
  letters.add("id", "abc");
  auto refused = path_i64(letters, "id");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 400u);
  EXPECT_EQ(refused.error().message, "Invalid URL: Cannot parse `id` with value `abc` to a `i64`");
}

// Values come back in the order of the listed keys. '+' becomes a space and %21 becomes '!'. A
// present key with no value gives "", and an absent one gives nullopt. Unlisted keys such as other
// may repeat.
TEST(QueryValues, DecodesListedKeysAndRefusesDoubles) {
  auto v = query_values("name=Living+Room%21&other=1&other=2&did=", {"name", "did", "missing"});
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)[0], "Living Room!");
  EXPECT_EQ((*v)[1], "");
  EXPECT_EQ((*v)[2], std::nullopt);

  // Each of these is refused with 400: a listed key given twice, a non-hex escape, an escape cut
  // short, and %E4, which decodes to an incomplete UTF-8 sequence.
  for (std::string bad : {"name=a&name=b", "name=%zz", "name=%E4", "name=%"}) {
    auto r = query_values(bad, {"name"});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().status, 400u) << bad;
  }
}

struct BodyCase {
  std::optional<std::string> content_type;
  std::string body;
  unsigned status;  // 0: accepted
};

// The media type is compared case-insensitively, its parameters are ignored and a +json suffix
// counts. A missing header, text/plain and jsonx give 415. Broken syntax, an empty body and a
// repeated key at any depth give 400. Valid JSON that is not an object gives 422. Every refusal
// renders as plain text.
TEST(JsonObjectBody, RefusesWrongTypeSyntaxDoublesAndNonObjects) {
  const std::vector<BodyCase> cases = {
      {"application/json", R"({"a":1})", 0},
      {"application/json; charset=utf-8", R"({"a":1})", 0},
      {"Application/JSON", R"({})", 0},
      {"application/problem+json", R"({})", 0},
      {std::nullopt, R"({"a":1})", 415},
      {"text/plain", R"({"a":1})", 415},
      {"application/jsonx", R"({"a":1})", 415},
      {"application/json", R"({"a":1)", 400},
      {"application/json", "", 400},
      {"application/json", R"({"a":1,"a":2})", 400},
      {"application/json", R"({"a":{"b":1,"b":1}})", 400},
      {"application/json", R"([1])", 422},
      {"application/json", R"("x")", 422},
  };
  for (const auto& c : cases) {
    Request r = make(Method::Post, "/");
    if (c.content_type) r.headers.push_back({"content-type", *c.content_type});
    r.body = c.body;
    auto parsed = json_object_body(r);
    if (c.status == 0) {
      EXPECT_TRUE(parsed.has_value()) << c.body;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.body;
      EXPECT_EQ(parsed.error().status, c.status) << c.body;
      Response resp = parsed.error().into_response();
      EXPECT_EQ(*resp.header("content-type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(BodyRecord, NamesTheMissingOrMistypedKey) {
  // The object pins four cases: a string, a number under a string key, a null, and an array with
  // one wrong element.
  const auto obj = qarno::common::Json::parse(R"({"s":"x","n":1,"nul":null,"arr":["a",2],"ok":["a"]})");
  // One field read by a reader of its own, the refusal as the routes give it.
  auto field = [&](std::string_view key, auto decode, bool required) {
    auto r = json_read::RecordReader::open(obj, "Fields");
    using T = typename std::invoke_result_t<decltype(decode), const qarno::common::Json&>::value_type;
    // required yields the value itself, so it is wrapped to share a type with optional's result.
    std::optional<T> value = required ? std::optional<T>(r->required(key, decode)) : r->optional(key, decode);
    // finish returns the value when every read succeeded, or else the recorded refusal.
    // body_record turns that refusal into a 422 whose message starts with the deserialize prefix.
    return body_record(r->finish(std::move(value)));
  };
  EXPECT_EQ(field("s", json_read::as_string, true)->value(), "x");
  // For an optional field, null counts the same as absent.
  EXPECT_EQ(*field("nul", json_read::as_string, false), std::nullopt);
  EXPECT_EQ(*field("absent", json_read::as_string, false), std::nullopt);
  EXPECT_EQ(field("ok", json_read::as_string_list, false)->value(), std::vector<std::string>{"a"});
  EXPECT_EQ(field("absent", json_read::as_string, true).error().message,
            "Failed to deserialize the JSON body into the target type: missing field `absent`");
  EXPECT_EQ(field("n", json_read::as_string, true).error().message,
            "Failed to deserialize the JSON body into the target type: invalid type: a number, expected a string at `n`");
  // A wrong element inside a list is named by its index, so here the refusal points to arr[1].
  auto element = field("arr", json_read::as_string_list, false);
  EXPECT_EQ(element.error().status, 422u);
  EXPECT_EQ(element.error().message,
            "Failed to deserialize the JSON body into the target type: invalid type: a number, expected a string at "
            "`arr[1]`")
      << "the element is named";
  EXPECT_EQ(field("nul", json_read::as_string_list, true).error().status, 422u) << "null is no array where one is required";
}

TEST(BodyRecord, ReadsTheObjectAndTheArrayFormWithTypedFields) {
  // as_variant yields an index into kColours, which is why the result is read back as
  // kColours[*colour].
  static constexpr std::array<std::string_view, 2> kColours = {"Red", "Green"};
  // The field list gives the positional order, so an array body is read element by element into
  // these names.
  static constexpr std::array<std::string_view, 4> kPaint = {"name", "port", "level", "colour"};
  auto read = [&](const std::string& body) -> Extracted<std::string> {
    const auto value = qarno::common::Json::parse(body);
    auto rec = json_read::RecordReader::open(value, "Paint", kPaint);
    // open refuses a value that is neither an object nor an array of exactly the field count.
    // body_shape_rejection makes that refusal a 422.
    if (!rec) return tl::unexpected(body_shape_rejection(rec.error()));
    auto name = rec->required("name", json_read::as_string);
    auto port = rec->required("port", json_read::as_u16);
    auto level = rec->optional("level", json_read::as_i32);
    auto colour = rec->optional("colour", [](const qarno::common::Json& v) { return json_read::as_variant(v, kColours); });
    return body_record(rec->finish(name + "/" + std::to_string(port) + "/" + (level ? std::to_string(*level) : "-") +
                                   "/" + (colour ? std::string(kColours[*colour]) : "-")));
  };
  const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string body;
    std::string outcome;  // the value, or the refusal after the prefix
  };
  // Unknown object keys are ignored, and null in an optional field means absent. An array must
  // hold exactly four elements. u16 spans 0 to 65535, and a float is refused even when it is
  // whole, as 1.0 is. Variant names are case-sensitive.
  const std::vector<Case> cases = {
      {R"({"name":"a","port":65535,"level":-2147483648,"colour":"Green","other":[1]})", "a/65535/-2147483648/Green"},
      {R"({"name":"a","port":0,"level":null,"colour":null})", "a/0/-/-"},
      {R"(["a",21065,null,"Red"])", "a/21065/-/Red"},
      {R"(["a",21065,7])", "invalid length 3, expected struct Paint with 4 elements"},
      {R"(["a",21065,7,null,1])", "invalid length 5, expected struct Paint with 4 elements"},
      {R"(["a","21065",7,null])", "invalid type: a string, expected u16 at `port`"},
      {R"("a")", "invalid type: a string, expected struct Paint"},
      {R"({"port":1})", "missing field `name`"},
      {R"({})", "missing field `name`"},
      {R"({"name":"a"})", "missing field `port`"},
      {R"({"name":"a","port":null})", "invalid type: null, expected u16 at `port`"},
      {R"({"name":"a","port":"1"})", "invalid type: a string, expected u16 at `port`"},
      {R"({"name":"a","port":1.0})", "invalid type: floating point `1.0`, expected u16 at `port`"},
      {R"({"name":"a","port":65536})", "invalid value: integer `65536`, expected u16 at `port`"},
      {R"({"name":"a","port":-1})", "invalid value: integer `-1`, expected u16 at `port`"},
      {R"({"name":"a","port":1,"level":2147483648})", "invalid value: integer `2147483648`, expected i32 at `level`"},
      {R"({"name":"a","port":1,"colour":"red"})", "unknown variant `red`, expected one of `Red`, `Green` at `colour`"},
      {R"({"name":"a","port":1,"colour":1})", "invalid type: a number, expected a string at `colour`"},
  };
  for (const auto& c : cases) {
    auto r = read(c.body);
    if (r) {
      EXPECT_EQ(*r, c.outcome) << c.body;
    } else {
      EXPECT_EQ(r.error().status, 422u) << c.body;
      EXPECT_EQ(r.error().message, prefix + c.outcome) << c.body;
    }
  }
  static constexpr std::array<std::string_view, 1> kOne = {"aid"};
  const auto empty = qarno::common::Json::array();
  // With one field the length message says element, in the singular.
  EXPECT_EQ(body_shape_rejection(json_read::RecordReader::open(empty, "One", kOne).error()).message,
            prefix + "invalid length 0, expected struct One with 1 element");

  static constexpr std::array<std::string_view, 2> kIds = {"a", "b"};
  // a is exactly INT64_MIN and b is one past INT64_MAX.
  const auto ids = qarno::common::Json::parse(R"({"a":-9223372036854775808,"b":9223372036854775808})");
  auto one_field = [&](auto read_field) {
    auto rec = json_read::RecordReader::open(ids, "Ids", kIds);
    auto value = read_field(*rec);
    return body_record(rec->finish(std::move(value)));
  };
  EXPECT_EQ(*one_field([](auto& rec) { return rec.required("a", json_read::as_i64); }), INT64_MIN);
  EXPECT_EQ(one_field([](auto& rec) { return rec.optional("b", json_read::as_i64); }).error().message,
            prefix + "invalid value: integer `9223372036854775808`, expected i64 at `b`");
  // An optional key that is absent gives nullopt without a refusal.
  EXPECT_EQ(*one_field([](auto& rec) { return rec.optional("c", json_read::as_bool); }), std::nullopt);
  EXPECT_EQ(one_field([](auto& rec) { return rec.optional("a", json_read::as_bool); }).error().message,
            prefix + "invalid type: a number, expected a boolean at `a`");
}

// json_body checks the content type first, so a valid body without the header is refused with 415.
// A repeated key fails during parsing, which gives 400 and names the key. Refusals from the record
// stage are 422 instead.
TEST(BodyRecord, ReadsTheBodyAsTheOtherBodyReadersDo) {
  static constexpr std::array<std::string_view, 1> kOne = {"a"};
  auto read = [](const Request& r) -> Extracted<std::string> {
    auto body = json_body(r);
    if (!body) return tl::unexpected(body.error());
    auto rec = json_read::RecordReader::open(*body, "One", kOne);
    if (!rec) return tl::unexpected(body_shape_rejection(rec.error()));
    auto a = rec->required("a", json_read::as_string);
    return body_record(rec->finish(std::move(a)));
  };
  Request r = make(Method::Post, "/");
  r.body = R"(["x"])";
  EXPECT_EQ(read(r).error().status, 415u);
  r.headers.push_back({"content-type", "application/json"});
  EXPECT_EQ(read(r), "x");
  r.body = R"({"a":"x","a":"y"})";
  auto doubled = read(r);
  EXPECT_EQ(doubled.error().status, 400u);
  EXPECT_NE(doubled.error().message.find("duplicate key \"a\""), std::string::npos) << doubled.error().message;
}

// Nesting deeper than 128 levels is refused with 400. The object plus 127 arrays inside it makes
// exactly 128 levels and is accepted.
TEST(ParseJsonBody, BoundsNestingAndTellsTheTwoRepeatedKeyRefusalsApart) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  auto too_deep = parse_json_body(deep);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().status, 400u);
  EXPECT_EQ(too_deep.error().message, "Failed to parse the request body as JSON: nesting deeper than 128 levels");
  EXPECT_TRUE(parse_json_body("{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}").has_value());

  auto unreadable = parse_json_body(R"({"a":{"k":1,"k":2}})");
  EXPECT_EQ(unreadable.error().status, 400u);
  EXPECT_EQ(unreadable.error().message, "Failed to parse the request body as JSON: duplicate key \"k\"");
  // With RepeatedKey::WrongShape a repeated key counts as a shape error, which gives 422 and the
  // deserialize prefix. By default it is a parse error, which gives 400.
  auto shape = parse_json_body(R"({"a":{"k":1,"k":2}})", RepeatedKey::WrongShape);
  EXPECT_EQ(shape.error().status, 422u);
  EXPECT_EQ(shape.error().message, "Failed to deserialize the JSON body into the target type: duplicate key \"k\"");
}

// The envelope is always HTTP 200 with application/json, even for with_err, which sets code -1. It
// is compact, and its keys are always code, data, total and msg in that order. Quotes and newlines
// are escaped while Chinese text stays raw. Unit gives data null, EmptyRecord gives {}, and a
// vector carries its total.
TEST(ApiResp, WritesFourKeysInOrderCompactAndRaw) {
  auto err = output::into_response(output::with_err("参数\"错误\"\n"));
  EXPECT_EQ(err.status, 200u);
  EXPECT_EQ(*err.header("content-type"), "application/json");
  EXPECT_EQ(err.body, "{\"code\":-1,\"data\":null,\"total\":null,\"msg\":\"参数\\\"错误\\\"\\n\"}");
  EXPECT_EQ(output::into_response(output::with_msg("done")).body,
            R"({"code":200,"data":null,"total":null,"msg":"done"})");
  EXPECT_EQ(output::into_response(output::success(output::Unit{})).body,
            R"({"code":200,"data":null,"total":null,"msg":"success"})");
  EXPECT_EQ(output::into_response(output::success(output::EmptyRecord{})).body,
            R"({"code":200,"data":{},"total":null,"msg":"success"})");
  EXPECT_EQ(output::into_response(output::success(std::vector<int>{}, 0)).body,
            R"({"code":200,"data":[],"total":0,"msg":"success"})");
  EXPECT_EQ(output::into_response(output::failure<std::vector<int>>("x")).body,
            R"({"code":-1,"data":null,"total":null,"msg":"x"})");
}

TEST(ToJsonString, EscapesControlCharactersAsTheWireRuleSays) {
  std::string all;
  for (int c = 0; c < 0x20; ++c) all.push_back(static_cast<char>(c));
  all += "\x7F/\\\"é";
  auto text = json::to_json_string(qarno::common::OrderedJson(all));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
            "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d"
            "\\u001e\\u001f\x7F/\\\\\\\"é\"");
}

// When the writer refuses the message, here because of the byte 0xFF, into_response answers 500.
// The body carries the writer's own error text, and the content type stays application/json.
TEST(ApiResp, AnEnvelopeTheWriterRefusesAnswers500WithTheWritersText) {
  auto r = output::into_response(output::with_err(std::string("bad \xFF byte")));
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(*r.header("content-type"), "application/json");
  EXPECT_NE(r.body.find("invalid UTF-8 byte"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace qarno::core::http

namespace qarno::core::http {
namespace {

// The streaming writer and the tree writer must give the same bytes.
TEST(JsonWriter, WritesWhatTheTreeWriterWrites) {
  // The texts cover the empty string, a quote, backslash and slash among Chinese text, DEL next to
  // two- and four-byte UTF-8, and the short-form control escapes.
  std::vector<std::string> texts = {"", "plain", "客厅 \"q\" \\ /", "\x7F\u00E9\U0001F600", "tab\tnl\ncr\rff\fbs\b"};
  // Every byte below 0x20 is also tried between two letters.
  for (int c = 0; c < 0x20; ++c) texts.push_back(std::string("x") + static_cast<char>(c) + "y");
  for (const auto& t : texts) {
    json::JsonWriter w;
    // The chained calls build {"k":t,"n":-5,"a":[null,7]}, the same value as the tree on the next
    // line.
    w.begin_object().key("k").string(t).key("n").integer(-5).key("a").begin_array().null().unsigned_integer(7).end_array().end_object();
    qarno::common::OrderedJson tree = {{"k", t}, {"n", -5}, {"a", {nullptr, 7u}}};
    EXPECT_EQ(std::move(w).finish().value(), json::to_json_string(tree).value()) << t;
  }
  // Each string is malformed UTF-8, one of them cut short after valid ASCII. Both writers must
  // refuse every one.
  for (std::string bad : {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE4\xBD", "ok\xE4"}) {
    json::JsonWriter w;
    w.string(bad);
    EXPECT_FALSE(std::move(w).finish().has_value()) << "refused like the tree writer";
    EXPECT_FALSE(json::to_json_string(qarno::common::OrderedJson(bad)).has_value());
  }
}

}  // namespace
}  // namespace qarno::core::http
