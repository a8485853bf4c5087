/*
 * Checks the JSON-RPC reader and writer of the protocol module. read_message is driven by a table
 * of texts, and each text's expected kind (request, notification, response or refused) is compared
 * by name. Further tests check the fields it fills in, and the class, position and length of its
 * error texts. write_message is checked for member order, escaping and a round trip back through
 * read_message, so the two functions are tested as a pair.
 */
#include "package/wrenkit/wrenfold-core/src/protocol.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wrenfold::core::protocol {
namespace {

using error::JsonErrorClass;

enum class Kind { Request, Notification, Response, Refused };

// Names let a mismatch print as readable words; the trailing return covers a value outside the
// four enumerators, where the switch falls through.
const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Request:
      return "request";
    case Kind::Notification:
      return "notification";
    case Kind::Response:
      return "response";
    case Kind::Refused:
      return "refused";
  }
  return "?";
}

// Request is tried before Notification, so anything else left in the variant counts as a response;
// a failed read is Refused whatever its error class.
Kind kind_of(const tl::expected<JsonRpcMessage, JsonError>& m) {
  if (!m) return Kind::Refused;
  if (std::holds_alternative<JsonRpcRequest>(*m)) return Kind::Request;
  if (std::holds_alternative<JsonRpcNotification>(*m)) return Kind::Notification;
  return Kind::Response;
}

struct LadderCase {
  const char* text;
  Kind kind;
};

class ReadingLadder : public ::testing::TestWithParam<LadderCase> {};

TEST_P(ReadingLadder, ClassifiesByShape) {
  auto read = read_message(GetParam().text);
  EXPECT_EQ(kind_name(kind_of(read)), std::string(kind_name(GetParam().kind))) << GetParam().text;
  // Only refusals of class Data must carry the untagged-enum text; refusals of other classes are
  // checked by kind alone.
  if (GetParam().kind == Kind::Refused && read.error().error_class == JsonErrorClass::Data) {
    EXPECT_EQ(read.error().text, "data did not match any variant of untagged enum JsonRpcMessage");
  }
}

// The table pins the reader's rules. jsonrpc must be a string, but any string value is taken. An
// id that is not a string, null or a signed 64-bit integer (1.5, true, {}, 9223372036854775808)
// drops the object to Notification. A non-string or duplicated method drops it to Response.
// Unknown members, even repeated ones, are ignored. result and error together are refused unless a
// method makes it a request. Error codes must be integers within signed 32 bits. Arrays are read
// positionally, but a batch and a three-element request are refused.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ReadingLadder,
    ::testing::Values(
        LadderCase{R"({"jsonrpc":"2.0","id":1,"method":"ping"})", Kind::Request},
        LadderCase{R"({"jsonrpc":"2.0","id":null,"method":"ping"})", Kind::Request},
        LadderCase{R"({"jsonrpc":"1.0","id":1,"method":"ping"})", Kind::Request},
        LadderCase{R"({"jsonrpc":"2.0","id":1,"method":"x","result":5,"error":"junk"})", Kind::Request},
        LadderCase{R"({"jsonrpc":"2.0","id":9223372036854775807,"method":"x"})", Kind::Request},
        LadderCase{R"({"jsonrpc":"2.0","id":-9223372036854775808,"method":"x"})", Kind::Request},
        LadderCase{R"({"jsonrpc":"2.0","id":1,"method":"x","extra":1,"extra":2})", Kind::Request},
        LadderCase{R"(["2.0",1,"ping",null])", Kind::Request},
        LadderCase{R"({"jsonrpc":"2.0","method":"notifications/initialized"})", Kind::Notification},
        LadderCase{R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", Kind::Notification},
        LadderCase{R"({"jsonrpc":"2.0","id":true,"method":"ping"})", Kind::Notification},
        LadderCase{R"({"jsonrpc":"2.0","id":{},"method":"ping"})", Kind::Notification},
        LadderCase{R"({"jsonrpc":"2.0","id":9223372036854775808,"method":"x"})", Kind::Notification},
        LadderCase{R"(["2.0","note",{"a":1}])", Kind::Notification},
        LadderCase{R"({"jsonrpc":"2.0","id":1})", Kind::Response},
        LadderCase{R"({"jsonrpc":"2.0","id":1,"method":5})", Kind::Response},
        LadderCase{R"({"jsonrpc":"2.0","id":1,"method":"a","method":"b"})", Kind::Response},
        LadderCase{R"({"jsonrpc":"2.0","id":1,"error":{"code":-2147483648,"message":"m"}})", Kind::Response},
        LadderCase{R"({"jsonrpc":"2.0","id":1,"error":[7,"m",null]})", Kind::Response},
        LadderCase{R"({"id":1,"method":"ping"})", Kind::Refused},
        LadderCase{R"({"jsonrpc":2,"id":1,"method":"ping"})", Kind::Refused},
        LadderCase{R"({"jsonrpc":"2.0","id":1,"result":{},"error":"x"})", Kind::Refused},
        LadderCase{R"({"jsonrpc":"2.0","id":1,"error":{"code":1.0,"message":"m"}})", Kind::Refused},
        LadderCase{R"({"jsonrpc":"2.0","id":1,"error":{"code":2147483648,"message":"m"}})", Kind::Refused},
        LadderCase{R"({"jsonrpc":"2.0","id":1,"error":{"message":"m"}})", Kind::Refused},
        LadderCase{R"({"jsonrpc":"2.0","jsonrpc":"2.0","id":1,"method":"x"})", Kind::Refused},
        LadderCase{R"([{"jsonrpc":"2.0","id":1,"method":"a"},{"jsonrpc":"2.0","id":2,"method":"b"}])",
                   Kind::Refused},
        LadderCase{R"(["2.0",1,"ping"])", Kind::Refused}, LadderCase{R"("ping")", Kind::Refused},
        LadderCase{"5", Kind::Refused}, LadderCase{"true", Kind::Refused},
        LadderCase{"null", Kind::Refused}));

// An integer id and the string "1" produce different RequestId alternatives.
TEST(ReadMessage, RequestFieldsAndIdAlternatives) {
  auto number = read_message(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  const auto& r = std::get<JsonRpcRequest>(*number);
  EXPECT_EQ(r.id, RequestId::number(1));
  EXPECT_EQ(r.method, "ping");
  EXPECT_FALSE(r.params.has_value());

  auto text = read_message(R"({"jsonrpc":"2.0","id":"1","method":"ping","params":null})");
  const auto& t = std::get<JsonRpcRequest>(*text);
  EXPECT_EQ(t.id, RequestId::string("1"));
  EXPECT_FALSE(t.params.has_value()) << "null params read as absent";

  // Whitespace around the object is accepted, and a null id is its own alternative rather than a
  // missing one.
  auto null_id = read_message(R"(  {"jsonrpc":"2.0","id":null,"method":"ping","params":{"b":[1,2.0]}}  )");
  const auto& n = std::get<JsonRpcRequest>(*null_id);
  EXPECT_TRUE(n.id.is_null());
  ASSERT_TRUE(n.params.has_value());
  EXPECT_TRUE((*n.params)["b"][1].is_number_float()) << "number kinds survive reading";
}

// A result of null reads the same as no result, so such a response has neither member set; a
// nested error keeps its code, message and data value.
TEST(ReadMessage, ResponseMembersAndNestedError) {
  auto plain = read_message(R"({"jsonrpc":"2.0","id":7,"result":null})");
  const auto& p = std::get<JsonRpcResponse>(*plain);
  EXPECT_FALSE(p.result.has_value());
  EXPECT_FALSE(p.error.has_value());

  auto failed =
      read_message(R"({"jsonrpc":"2.0","id":"q","error":{"code":-32600,"message":"bad","data":[1]}})");
  const auto& f = std::get<JsonRpcResponse>(*failed);
  ASSERT_TRUE(f.error.has_value());
  EXPECT_EQ(f.error->code, -32600);
  EXPECT_EQ(f.error->message, "bad");
  EXPECT_EQ(f.error->data, Json::parse("[1]"));
}

struct UnreadableCase {
  const char* text;
  JsonErrorClass error_class;
  const char* fragment;  // part of the error text
};

class UnreadableText : public ::testing::TestWithParam<UnreadableCase> {};

// The fragment is matched anywhere in the text, so each case names only the stable part, such as
// the position suffix.
TEST_P(UnreadableText, FailsWithClassAndPosition) {
  auto read = read_message(GetParam().text);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().error_class, GetParam().error_class) << read.error().text;
  EXPECT_NE(read.error().text.find(GetParam().fragment), std::string::npos) << read.error().text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, UnreadableText,
    ::testing::Values(UnreadableCase{R"({"jsonrpc":"2.0")", JsonErrorClass::EndOfInput, "at line 1 column"},
                      UnreadableCase{"", JsonErrorClass::EndOfInput, "end of input"},
                      UnreadableCase{R"({"jsonrpc":"2.0",})", JsonErrorClass::Syntax, "at line 1 column 18"},
                      UnreadableCase{"{}\n{}", JsonErrorClass::Syntax, "at line 2 column 1"},
                      UnreadableCase{R"({"jsonrpc":"2.0","id":1,"method":"x","params":{"a":1,"a":2}})",
                                     JsonErrorClass::Syntax, "duplicate key `a`"},
                      UnreadableCase{"{\"jsonrpc\":\"\xff\"}", JsonErrorClass::Syntax, "UTF-8"}));

// A 100000-character unterminated string must not be copied whole into the message: the text stays
// under 300 characters and shows the token's start followed by "..." before the position.
TEST(ReadMessage, ErrorTextQuotesOnlyTheStartOfAHugeToken) {
  auto read = read_message(R"({"jsonrpc":")" + std::string(100000, 'x'));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().error_class, JsonErrorClass::EndOfInput);
  EXPECT_LT(read.error().text.size(), 300u) << read.error().text;
  EXPECT_NE(read.error().text.find("... at line 1 column"), std::string::npos) << read.error().text;
}

// The 100000-deep case checks only the error text; the 100-deep params that close properly must
// still read, so the nesting bound lies between these two depths.
TEST(ReadMessage, RefusesNestingBeyondTheBoundWithoutRecursing) {
  std::string deep = R"({"jsonrpc":"2.0","id":1,"method":"x","params":)" + std::string(100000, '[');
  auto read = read_message(deep);
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().text.find("nesting deeper than"), std::string::npos);

  std::string fine = R"({"jsonrpc":"2.0","id":1,"method":"x","params":)" + std::string(100, '[') +
                     std::string(100, ']') + "}";
  EXPECT_TRUE(read_message(fine).has_value());
}

// Envelope members come out as jsonrpc, id, then result or error; body objects are written with
// keys ascending, alpha before zeta. Error messages gain a prefix by kind, "Method not found: " or
// "Error (code 42): ", and a float 1.0 keeps its decimal point.
TEST(WriteMessage, EnvelopeMembersInFixedOrderAndBodiesSorted) {
  Json result = {{"zeta", 1}, {"alpha", {{"y", true}, {"b", nullptr}}}};
  EXPECT_EQ(write_message(JsonRpcResponse::success(RequestId::number(-5), result)),
            R"({"jsonrpc":"2.0","id":-5,"result":{"alpha":{"b":null,"y":true},"zeta":1}})");
  EXPECT_EQ(write_message(JsonRpcResponse::success(RequestId::string("1"), nullptr)),
            R"({"jsonrpc":"2.0","id":"1","result":null})");
  EXPECT_EQ(
      write_message(
          JsonRpcResponse::from_error(RequestId::null(), MCPError::method_not_found("Method 'x' not found"))),
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found: Method 'x' not found"}})");
  EXPECT_EQ(write_message(JsonRpcResponse::from_error(RequestId::number(3),
                                                      MCPError::custom_error(42, "m", Json{{"a", 1}}))),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":42,"message":"Error (code 42): m","data":{"a":1}}})");
  EXPECT_EQ(
      write_message(JsonRpcNotification::with_params("resources/updated", Json{{"uri", "u"}, {"a", 1.0}})),
      R"({"jsonrpc":"2.0","method":"resources/updated","params":{"a":1.0,"uri":"u"}})");
  // A request with no params omits the member rather than writing null.
  EXPECT_EQ(write_message(JsonRpcRequest{"2.0", RequestId::null(), "ping", std::nullopt}),
            R"({"jsonrpc":"2.0","id":null,"method":"ping"})");
  // A response built by hand may carry both members; order still holds.
  EXPECT_EQ(
      write_message(JsonRpcResponse{"x", RequestId::number(1), Json(2), JsonRpcError{1, "e", std::nullopt}}),
      R"({"jsonrpc":"x","id":1,"result":2,"error":{"code":1,"message":"e"}})");
}

TEST(WriteMessage, EscapesOnlyWhatJsonRequires) {
  std::string s = "q\" b\\ s/ \b\f\n\r\t \x01\x1f \x7f \xc3\xa9 \xe4\xb8\xad";
  auto text = write_message(JsonRpcNotification::with_params("m", Json(s)));
  EXPECT_EQ(
      text,
      "{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":\"q\\\" b\\\\ s/ \\b\\f\\n\\r\\t \\u0001\\u001f "
      "\x7f \xc3\xa9 \xe4\xb8\xad\"}");
}

// The string id holds a quote and the error data holds a float, so the equality check also covers
// escaping and number kinds.
TEST(WriteMessage, RoundTripsThroughTheReader) {
  JsonRpcResponse original = JsonRpcResponse::from_error(
      RequestId::string("a\"b"),
      MCPError::server_error(-32002, "Server not initialized", Json::array({1, 2.5})));
  auto read = read_message(write_message(original));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(std::get<JsonRpcResponse>(*read), original);
}

}  // namespace
}  // namespace wrenfold::core::protocol
