/*
 * Tests the HTTP codec: method words are parsed in any ASCII case, responses are serialized to
 * exact bytes, status texts match numeric codes, repeated headers are replaced, and EVENT/1.0
 * notifications are built from event objects. Every response check goes through `wire`, so each
 * expected text also confirms the byte count that `serialized_size` predicts.
 */
#include "integration/qarno-hap/src/proto/tcp/api/response.hpp"
#include "integration/qarno-hap/src/codec/http.hpp"
#include "integration/qarno-hap/tests/test_util.hpp"

#include <gtest/gtest.h>

namespace qarno::hap::codec::http {
namespace {

using test::bytes_of;
using test::text_of;

// Serializes into a fresh buffer and checks that `serialized_size` equals the number of bytes
// `serialize_into` wrote, so any test that uses it fails if the two disagree.
std::string wire(const HttpResponse& r) {
  Bytes out;
  r.serialize_into(out);
  EXPECT_EQ(out.size(), r.serialized_size());
  return text_of(out);
}

TEST(HttpMethod, ReadsNineNamesInAnyAsciiCase) {
  struct Case {
    const char* word;
    std::optional<HttpMethod> want;
  };
  // Near-misses are rejected: the empty word, "GETS", "GE", and the notification token
  // "EVENT/1.0". Only a whole method word matches, never a prefix or an extension of one.
  const Case cases[] = {
      {"GET", HttpMethod::GET},         {"get", HttpMethod::GET},         {"Get", HttpMethod::GET},
      {"POST", HttpMethod::POST},       {"put", HttpMethod::PUT},         {"DELETE", HttpMethod::DELETE},
      {"head", HttpMethod::HEAD},       {"Options", HttpMethod::OPTIONS}, {"CONNECT", HttpMethod::CONNECT},
      {"trace", HttpMethod::TRACE},     {"PATCH", HttpMethod::PATCH},     {"FOO", std::nullopt},
      {"", std::nullopt},               {"GETS", std::nullopt},           {"GE", std::nullopt},
      {"EVENT/1.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(http_method_from_str(c.word), c.want) << c.word;
  EXPECT_EQ(debug_name(HttpMethod::OPTIONS), "OPTIONS");
}

TEST(HttpResponse, ExactBytesOfEndpointReplies) {
  struct Case {
    HttpStatusCode status;
    std::string body;
    bool json;
    std::string want;
  };
  // The json flag picks the Content-Type: true gives application/hap+json, false gives
  // application/pairing+tlv8. Content-Length is the body's byte count, for example 55 for the
  // multi-status body and 3 for the TLV bytes, whose string is built with an explicit length of
  // 81.
  const Case cases[] = {
      {HttpStatusCode::NoContent, "", true,
       "HTTP/1.1 204 No Content\r\nContent-Type: application/hap+json\r\nContent-Length: 0\r\n\r\n"},
      {HttpStatusCode::MultiStatus, R"({"characteristics":[{"aid":1,"iid":9,"status":-70409}]})", true,
       "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/hap+json\r\nContent-Length: 55\r\n\r\n"
       R"({"characteristics":[{"aid":1,"iid":9,"status":-70409}]})"},
      {HttpStatusCode::BadRequest, R"({"status":-70401})", true,
       "HTTP/1.1 400 Bad Request\r\nContent-Type: application/hap+json\r\nContent-Length: 17\r\n\r\n"
       R"({"status":-70401})"},
      {HttpStatusCode::NotFound, "", false,
       "HTTP/1.1 404 Not Found\r\nContent-Type: application/pairing+tlv8\r\nContent-Length: 0\r\n\r\n"},
      {HttpStatusCode::Ok, std::string("\x06\x01\x02", 3), false,
       std::string("HTTP/1.1 200 OK\r\nContent-Type: application/pairing+tlv8\r\nContent-Length: 3\r\n\r\n"
                   "\x06\x01\x02",
                   81)},
  };
  // Each failure is labelled with the status text.
  for (const auto& c : cases) {
    EXPECT_EQ(wire(response(c.status, bytes_of(c.body), c.json)), c.want) << to_string(c.status);
  }
}

TEST(HttpResponse, StatusTextsAndCodes) {
  const std::pair<HttpStatusCode, const char*> cases[] = {{HttpStatusCode::Ok, "200 OK"},
                                                          {HttpStatusCode::NoContent, "204 No Content"},
                                                          {HttpStatusCode::MultiStatus, "207 Multi-Status"},
                                                          {HttpStatusCode::BadRequest, "400 Bad Request"},
                                                          {HttpStatusCode::NotFound, "404 Not Found"},
                                                          {HttpStatusCode::ConnectionAuthorizationRequired,
                                                           "470 Connection Authorization Required"}};
  for (const auto& [status, text] : cases) {
    EXPECT_EQ(to_string(status), text);
    // The decimal of `numeric_code` must equal the first three characters of the text, for example
    // 470 for "470 Connection Authorization Required".
    EXPECT_EQ(std::to_string(numeric_code(status)), std::string(text).substr(0, 3));
  }
}

TEST(HttpResponse, HeaderSetTwiceKeepsLastValueInItsPlace) {
  // A bare response writes "200 OK" and only the headers set on it, with no Content-Type or
  // Content-Length.
  HttpResponse r;
  r.header("A", "1");
  r.header("B", std::uint64_t{18446744073709551615u});
  // Setting "A" again replaces its value but keeps it ahead of "B". Signed and unsigned integers
  // are printed in full, including the largest uint64.
  r.header("A", -5);
  EXPECT_EQ(wire(r), "HTTP/1.1 200 OK\r\nA: -5\r\nB: 18446744073709551615\r\n\r\n");
}

TEST(EventResponse, ExactBytesOfNotification) {
  std::vector<proto::tcp::api::EventObject> events;
  // The fields are value, iid, aid, in that order; the body writes them as iid, aid, value and
  // keeps non-ASCII text as raw UTF-8.
  events.push_back({nlohmann::json(true), 10, 2});
  events.push_back({nlohmann::json("多"), 11, 3});
  auto r = proto::tcp::api::event_response(std::move(events));
  ASSERT_TRUE(r.has_value());
  const std::string body = R"({"characteristics":[{"iid":10,"aid":2,"value":true},{"iid":11,"aid":3,"value":"多"}]})";
  EXPECT_EQ(wire(*r), "EVENT/1.0 200 OK\r\nContent-Type: application/hap+json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST(EventResponse, EmptyListAndNumbersKeepTheirKind) {
  // 1.5 stays a float and -3 stays an integer in the body. An empty list still succeeds, with an
  // empty characteristics array.
  auto r = proto::tcp::api::event_response({{nlohmann::json(1.5), 1, 1}, {nlohmann::json(-3), 2, 1}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(text_of(r->body()), R"({"characteristics":[{"iid":1,"aid":1,"value":1.5},{"iid":2,"aid":1,"value":-3}]})");
  auto empty = proto::tcp::api::event_response({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(text_of(empty->body()), R"({"characteristics":[]})");
}

}  // namespace
}  // namespace qarno::hap::codec::http
