/*
 * Reads and writes JSON-RPC 2.0 messages. read_message parses one text once, noting repeated
 * top-level keys, then tries the request, notification and response readers on the same parsed
 * value and returns the first that succeeds. Each attempt moves params or result out of the owned
 * parse only after its checks have passed, so a failed attempt leaves the value whole for the next
 * one. The public single-record readers pass a lent value and no repeated keys, so they copy
 * instead. Writing builds an OrderedJson per record in fixed member order and dumps it compactly,
 * with ids converted by id_json for both the wire and log text.
 */
#include "package/wrenkit/wrenfold-core/src/protocol.hpp"

#include "qarno-common/src/json.hpp"
#include "qarno-common/src/json_read.hpp"

#include <array>
#include <limits>
#include <span>

namespace wrenfold::core::protocol {
namespace {

namespace jr = qarno::common::json_read;

// Error texts for a JSON value that fits none of the three message shapes, and for an id that is
// not a string, an in-range integer or null.
constexpr std::string_view kNoMessageVariant =
    "data did not match any variant of untagged enum JsonRpcMessage";
constexpr std::string_view kNoIdVariant = "data did not match any variant of untagged enum RequestId";

// Two absent values are equal, one absent and one present never are, and two present ones are
// compared with json_equal.
bool optional_json_equal(const std::optional<Json>& a, const std::optional<Json>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || qarno::common::json_equal(*a, *b);
}

// Accepts a string, an integer that fits int64 or null. An unsigned value is range-checked first:
// 9223372036854775807 reads as a number, while 9223372036854775808 fails with kNoIdVariant. Floats
// such as 1.0, booleans, arrays and objects fail too.
jr::Decoded<RequestId> read_id(const Json& v) {
  if (v.is_string()) return RequestId::string(v.get<std::string>());
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return tl::unexpected(jr::DecodeError(std::string(kNoIdVariant)));
      return RequestId::number(static_cast<std::int64_t>(u));
    }
    return RequestId::number(v.get<std::int64_t>());
  }
  if (v.is_null()) return RequestId::null();
  return tl::unexpected(jr::DecodeError(std::string(kNoIdVariant)));
}

// The fields of each record in declared order (the array form).
constexpr std::array<std::string_view, 4> kRequestFields{"jsonrpc", "id", "method", "params"};
constexpr std::array<std::string_view, 3> kNotificationFields{"jsonrpc", "method", "params"};
constexpr std::array<std::string_view, 4> kResponseFields{"jsonrpc", "id", "result", "error"};
constexpr std::array<std::string_view, 3> kErrorFields{"code", "message", "data"};

// "params", "result" and "data" are noted by address instead of copied: only
// the attempt that succeeds takes them (see take()). Null reads as absent.
std::optional<const Json*> member_ref(jr::RecordReader& r, std::string_view key) {
  return r.optional(key, jr::as_ref);
}

// Moves a noted member out of a parsed text the reader owns, or copies it
// from a value that is only lent.
std::optional<Json> take(std::optional<const Json*> at, bool owned) {
  // An absent member gives nothing. With owned set, the parsed value is given up rather than
  // copied, which depends on read_message never reading it again after a successful attempt.
  if (!at) return std::nullopt;
  if (owned) return std::move(const_cast<Json&>(**at));  // the parsed text is ours and dropped after
  return **at;
}

// Reads the nested error object of a response. data is always copied, never moved, whichever
// caller lent the value.
jr::Decoded<JsonRpcError> read_error_record(const Json& value) {
  auto r = jr::RecordReader::open(value, "JsonRpcError", kErrorFields);
  if (!r) return tl::unexpected(std::move(r.error()));
  JsonRpcError out;
  out.code = r->required("code", jr::as_i32);
  out.message = r->required("message", jr::as_string);
  out.data = take(member_ref(*r, "data"), /*owned=*/false);
  return r->finish(std::move(out));
}

// One attempt of the reading ladder. `value` belongs to read_message when
// `owned`, so a successful attempt moves its members out.
jr::Decoded<JsonRpcRequest> read_request_record(const Json& value, std::span<const std::string> repeated, bool owned) {
  auto r = jr::RecordReader::open(value, "JsonRpcRequest", kRequestFields);
  if (!r) return tl::unexpected(std::move(r.error()));
  // Applies the repeated top-level keys that read_message noted to this attempt; the public
  // readers pass an empty list.
  r->refuse_repeated(repeated);
  JsonRpcRequest out;
  out.jsonrpc = r->required("jsonrpc", jr::as_string);
  out.id = r->required("id", read_id);
  out.method = r->required("method", jr::as_string);
  auto params = member_ref(*r, "params");
  // Stops before take() when any field failed, so a failed attempt never moves params out of the
  // shared parse and the next attempt still finds them.
  if (r->failed()) return r->finish(std::move(out));
  out.params = take(params, owned);
  return out;
}

jr::Decoded<JsonRpcNotification> read_notification_record(const Json& value, std::span<const std::string> repeated,
                                                          bool owned) {
  auto r = jr::RecordReader::open(value, "JsonRpcNotification", kNotificationFields);
  if (!r) return tl::unexpected(std::move(r.error()));
  r->refuse_repeated(repeated);
  JsonRpcNotification out;
  out.jsonrpc = r->required("jsonrpc", jr::as_string);
  out.method = r->required("method", jr::as_string);
  auto params = member_ref(*r, "params");
  // Same order as in the request reader: params is taken only once every field has passed.
  if (r->failed()) return r->finish(std::move(out));
  out.params = take(params, owned);
  return out;
}

jr::Decoded<JsonRpcResponse> read_response_record(const Json& value, std::span<const std::string> repeated,
                                                  bool owned) {
  auto r = jr::RecordReader::open(value, "JsonRpcResponse", kResponseFields);
  if (!r) return tl::unexpected(std::move(r.error()));
  r->refuse_repeated(repeated);
  JsonRpcResponse out;
  out.jsonrpc = r->required("jsonrpc", jr::as_string);
  out.id = r->required("id", read_id);
  auto result = member_ref(*r, "result");
  out.error = r->optional("error", read_error_record);
  // error is read and copied before the check, result is taken only after it; both may end up set,
  // or neither.
  if (r->failed()) return r->finish(std::move(out));
  out.result = take(result, owned);
  return out;
}

// Gives an id its JSON form: the null alternative becomes JSON null, and a string or int64 is
// stored as itself. The writers and to_string both use it.
OrderedJson id_json(const RequestId& id) {
  return std::visit(
      [](const auto& v) -> OrderedJson {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::nullptr_t>)
          return nullptr;
        else
          return v;
      },
      id.value);
}

}  // namespace

// Compact dump of id_json, so a string id keeps its quotes and a number has none.
std::string to_string(const RequestId& id) {
  return qarno::common::dump_compact(id_json(id));
}

// Compared field by field; params goes through optional_json_equal, so a missing params differs
// from a present JSON null.
bool operator==(const JsonRpcRequest& a, const JsonRpcRequest& b) {
  return a.jsonrpc == b.jsonrpc && a.id == b.id && a.method == b.method &&
         optional_json_equal(a.params, b.params);
}

bool operator==(const JsonRpcError& a, const JsonRpcError& b) {
  return a.code == b.code && a.message == b.message && optional_json_equal(a.data, b.data);
}

bool operator==(const JsonRpcResponse& a, const JsonRpcResponse& b) {
  return a.jsonrpc == b.jsonrpc && a.id == b.id && optional_json_equal(a.result, b.result) &&
         a.error == b.error;
}

bool operator==(const JsonRpcNotification& a, const JsonRpcNotification& b) {
  return a.jsonrpc == b.jsonrpc && a.method == b.method && optional_json_equal(a.params, b.params);
}

JsonRpcError JsonRpcError::from(MCPError error) {
  JsonRpcError out;
  out.code = error.code();
  out.message = error.display();
  out.data = error.data();
  return out;
}

// The result is kept even when it is JSON null, so the written response holds "result": null
// rather than leaving the member out.
JsonRpcResponse JsonRpcResponse::success(RequestId id, Json result) {
  return JsonRpcResponse{"2.0", std::move(id), std::move(result), std::nullopt};
}

JsonRpcResponse JsonRpcResponse::from_error(RequestId id, MCPError error) {
  return JsonRpcResponse{"2.0", std::move(id), std::nullopt, JsonRpcError::from(std::move(error))};
}

JsonRpcNotification JsonRpcNotification::with_params(std::string method, Json params) {
  return JsonRpcNotification{"2.0", std::move(method), std::move(params)};
}

// Members are assigned in the order they must appear, which OrderedJson keeps; an absent params is
// left out, not written as null.
OrderedJson to_ordered_json(const JsonRpcRequest& r) {
  OrderedJson o = OrderedJson::object();
  o["jsonrpc"] = r.jsonrpc;
  o["id"] = id_json(r.id);
  o["method"] = r.method;
  if (r.params) o["params"] = OrderedJson(*r.params);
  return o;
}

OrderedJson to_ordered_json(const JsonRpcError& e) {
  OrderedJson o = OrderedJson::object();
  o["code"] = e.code;
  o["message"] = e.message;
  if (e.data) o["data"] = OrderedJson(*e.data);
  return o;
}

OrderedJson to_ordered_json(const JsonRpcResponse& r) {
  OrderedJson o = OrderedJson::object();
  o["jsonrpc"] = r.jsonrpc;
  o["id"] = id_json(r.id);
  if (r.result) o["result"] = OrderedJson(*r.result);
  // error is written as a nested ordered object; when both result and error are set, both are
  // written.
  if (r.error) o["error"] = to_ordered_json(*r.error);
  return o;
}

OrderedJson to_ordered_json(const JsonRpcNotification& n) {
  OrderedJson o = OrderedJson::object();
  o["jsonrpc"] = n.jsonrpc;
  o["method"] = n.method;
  if (n.params) o["params"] = OrderedJson(*n.params);
  return o;
}

// Dispatches to the overload for whichever record the variant holds.
OrderedJson to_ordered_json(const JsonRpcMessage& m) {
  return std::visit([](const auto& record) { return to_ordered_json(record); }, m);
}

// Each write_message overload dumps the same ordered form compactly.
std::string write_message(const JsonRpcMessage& m) {
  return qarno::common::dump_compact(to_ordered_json(m));
}
std::string write_message(const JsonRpcRequest& r) {
  return qarno::common::dump_compact(to_ordered_json(r));
}
std::string write_message(const JsonRpcResponse& r) {
  return qarno::common::dump_compact(to_ordered_json(r));
}
std::string write_message(const JsonRpcNotification& n) {
  return qarno::common::dump_compact(to_ordered_json(n));
}

tl::expected<JsonRpcMessage, JsonError> read_message(std::string_view text) {
  // A key the top-level object repeats fails only an attempt whose record
  // knows it; deeper, a repeated key makes the text unreadable.
  auto parsed = jr::parse_document(text, {jr::RepeatedKeys::NoteAtTop});
  // A text that is not JSON, or that repeats a key below the top level, fails here with the parse
  // error converted by json_error_of.
  if (!parsed) return tl::unexpected(error::json_error_of(parsed.error()));
  const Json& value = parsed->value;
  const std::span<const std::string> repeated = parsed->repeated_top_keys;
  // Order matters. A text with both id and method is taken as a request before the notification
  // attempt runs. One with method but no id fails the request attempt on its required id and is
  // read as a notification. One without method can only succeed as a response.
  if (auto r = read_request_record(value, repeated, /*owned=*/true)) return std::move(*r);
  if (auto n = read_notification_record(value, repeated, /*owned=*/true)) return std::move(*n);
  if (auto r = read_response_record(value, repeated, /*owned=*/true)) return std::move(*r);
  // Only the generic text is reported when all three attempts fail; the errors of the separate
  // attempts are dropped.
  return tl::unexpected(error::data_error(std::string(kNoMessageVariant)));
}

// A lent value: there are no repeated keys to refuse and owned is false, so params is copied.
// data_result turns the reader's error into a JsonError.
tl::expected<JsonRpcRequest, JsonError> read_request(const Json& value) {
  return error::data_result(read_request_record(value, {}, /*owned=*/false));
}

tl::expected<JsonRpcNotification, JsonError> read_notification(const Json& value) {
  return error::data_result(read_notification_record(value, {}, /*owned=*/false));
}

tl::expected<JsonRpcResponse, JsonError> read_response(const Json& value) {
  return error::data_result(read_response_record(value, {}, /*owned=*/false));
}

tl::expected<JsonRpcError, JsonError> read_error(const Json& value) { return error::data_result(read_error_record(value)); }

}  // namespace wrenfold::core::protocol
