/*
 * Tests MCPError: for each of its sixteen constructors the display text and numeric code, then how
 * an error becomes a JSON-RPC error object, and how JSON reading failures map to error kinds.
 */
#include "package/wrenkit/wrenfold-core/src/error.hpp"
#include "package/wrenkit/wrenfold-core/src/protocol.hpp"
#include "qarno-common/src/json_read.hpp"

#include <gtest/gtest.h>

namespace wrenfold::core::error {
namespace {

// One row per constructor: the error, its expected display text and its expected code.
struct KindCase {
  MCPError error;
  const char* display;
  std::int32_t code;
};

class ErrorKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(ErrorKinds, DisplayCodeAndWireForm) {
  const auto& c = GetParam();
  EXPECT_EQ(c.error.display(), c.display);
  EXPECT_EQ(c.error.code(), c.code);
  auto wire = protocol::JsonRpcError::from(c.error);
  EXPECT_EQ(wire.code, c.code);
  // The wire message keeps the kind's prefix, e.g. "Parse error: p", not just the text passed in.
  EXPECT_EQ(wire.message, c.display) << "the message is the whole display text";
  EXPECT_FALSE(wire.data.has_value());
}

// Codes are not unique per kind: server_error(-32002, ...) and resource_not_found both give
// -32002, so a code alone does not tell the kind.
INSTANTIATE_TEST_SUITE_P(
    AllSixteen, ErrorKinds,
    ::testing::Values(
        KindCase{MCPError::parse_error("p"), "Parse error: p", -32700},
        KindCase{MCPError::invalid_request("r"), "Invalid request: r", -32600},
        KindCase{MCPError::method_not_found("Method 'x' not found"), "Method not found: Method 'x' not found",
                 -32601},
        KindCase{MCPError::invalid_params("Missing tool name"), "Invalid params: Missing tool name", -32602},
        KindCase{MCPError::internal_error("i"), "Internal error: i", -32603},
        KindCase{MCPError::server_error(-32002, "Server not initialized"),
                 "Server error (code -32002): Server not initialized", -32002},
        KindCase{MCPError::tool_execution_error("t"), "Tool execution error: t", -32001},
        KindCase{MCPError::resource_not_found("r"), "Resource not found: r", -32002},
        KindCase{MCPError::resource_access_error("r"), "Resource access error: r", -32003},
        KindCase{MCPError::prompt_not_found("p"), "Prompt not found: p", -32004},
        KindCase{MCPError::prompt_error("p"), "Prompt error: p", -32005},
        KindCase{MCPError::transport_error("Channel closed"), "Transport error: Channel closed", -32006},
        KindCase{MCPError::serialization_error("s"), "Serialization error: s", -32007},
        KindCase{MCPError::deserialization_error("d"), "Deserialization error: d", -32008},
        KindCase{MCPError::timeout_error("t"), "Operation timed out: t", -32009},
        KindCase{MCPError::custom_error(42, "c"), "Error (code 42): c", 42}));

// Errors built with a data argument keep it unchanged on the wire; the parameterised rows above
// carry none.
TEST(MCPErrorToWire, OnlyServerAndCustomErrorsCarryData) {
  auto custom = protocol::JsonRpcError::from(MCPError::custom_error(42, "m", Json{{"a", 1}}));
  EXPECT_EQ(custom.message, "Error (code 42): m");
  ASSERT_TRUE(custom.data.has_value());
  EXPECT_EQ(custom.data->dump(), R"({"a":1})");

  auto server = protocol::JsonRpcError::from(MCPError::server_error(-1, "neg", Json::array()));
  EXPECT_EQ(server.message, "Server error (code -1): neg");
  // An empty array is still kept as data rather than dropped.
  EXPECT_EQ(server.data, Json::array());
}

// Truncated text maps to SerializationError (-32007) and a syntax error to ParseError (-32700),
// whose display is the prefix followed by the parser's own text.
TEST(JsonErrorConversion, EndOfInputIsSerializationAndSyntaxIsParse) {
  auto truncated = qarno::common::json_read::parse(R"({"a":{"b":1)");
  ASSERT_FALSE(truncated.has_value());
  auto e1 = from_json_error(json_error_of(truncated.error()));
  EXPECT_EQ(e1.kind(), MCPErrorKind::SerializationError);
  EXPECT_EQ(e1.code(), -32007);

  auto comma = qarno::common::json_read::parse(R"({"a":1,,"b":2})");
  ASSERT_FALSE(comma.has_value());
  auto e2 = from_json_error(json_error_of(comma.error()));
  EXPECT_EQ(e2.kind(), MCPErrorKind::ParseError);
  EXPECT_EQ(e2.code(), -32700);
  EXPECT_EQ(e2.display(), "Parse error: " + json_error_of(comma.error()).text);

  // A Data class error also becomes ParseError, while an IO error becomes SerializationError.
  EXPECT_EQ(from_json_error(JsonError{JsonErrorClass::Data, "missing field `name`"}).display(),
            "Parse error: missing field `name`");
  EXPECT_EQ(from_json_error(JsonError{JsonErrorClass::IO, "broken pipe"}).kind(),
            MCPErrorKind::SerializationError);
}

}  // namespace
}  // namespace wrenfold::core::error
