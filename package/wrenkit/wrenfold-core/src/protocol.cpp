#include "package/wrenkit/wrenfold-core/src/protocol.hpp"

#include "package/wrenkit/wrenfold-core/src/record_reader.hpp"
#include "qarno-common/src/json.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace wrenfold::core::protocol {
namespace {

using record_reader::FieldSpec;
using record_reader::FieldVisitor;
using record_reader::read_string;

constexpr std::string_view kNoMessageVariant =
    "data did not match any variant of untagged enum JsonRpcMessage";
constexpr std::string_view kNoIdVariant = "data did not match any variant of untagged enum RequestId";

bool optional_json_equal(const std::optional<Json>& a, const std::optional<Json>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || qarno::common::json_equal(*a, *b);
}

// An optional member: null and missing both mean absent.
std::optional<Json> optional_value(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return v;
}

tl::expected<RequestId, std::string> read_id(const Json& v) {
  if (v.is_string()) return RequestId::string(v.get<std::string>());
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return tl::unexpected(std::string(kNoIdVariant));
      return RequestId::number(static_cast<std::int64_t>(u));
    }
    return RequestId::number(v.get<std::int64_t>());
  }
  if (v.is_null()) return RequestId::null();
  return tl::unexpected(std::string(kNoIdVariant));
}

tl::expected<std::int32_t, std::string> read_code(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      return static_cast<std::int32_t>(u);
    return tl::unexpected(fmt::format("invalid value: integer `{}`, expected i32", u));
  }
  if (v.is_number_integer()) {
    auto s = v.get<std::int64_t>();
    if (s >= std::numeric_limits<std::int32_t>::min() && s <= std::numeric_limits<std::int32_t>::max())
      return static_cast<std::int32_t>(s);
    return tl::unexpected(fmt::format("invalid value: integer `{}`, expected i32", s));
  }
  return tl::unexpected(record_reader::invalid_type(v, "i32"));
}

template <typename T>
std::optional<std::string> assign(T& slot, tl::expected<T, std::string> value) {
  if (!value) return std::move(value.error());
  slot = std::move(*value);
  return std::nullopt;
}

constexpr std::array<FieldSpec, 4> kRequestFields{
    {{"jsonrpc", true}, {"id", true}, {"method", true}, {"params", false}}};
constexpr std::array<FieldSpec, 3> kNotificationFields{
    {{"jsonrpc", true}, {"method", true}, {"params", false}}};
constexpr std::array<FieldSpec, 4> kResponseFields{
    {{"jsonrpc", true}, {"id", true}, {"result", false}, {"error", false}}};
constexpr std::array<FieldSpec, 3> kErrorFields{{{"code", true}, {"message", true}, {"data", false}}};

// The visitors note where "params" and "result" are instead of copying
// them: only the attempt that succeeds takes them (see take()).
const Json* present(const Json& v) {
  return v.is_null() ? nullptr : &v;
}

// Moves a noted member out of a parsed text the reader owns, or copies it
// from a value that is only lent.
std::optional<Json> take(const Json* at, bool owned) {
  if (!at) return std::nullopt;
  if (owned) return std::move(const_cast<Json&>(*at));  // the parsed text is ours and dropped after
  return *at;
}

class RequestVisitor final : public FieldVisitor {
 public:
  JsonRpcRequest out;
  const Json* params_at = nullptr;
  std::optional<std::string> visit(std::size_t field, const Json& v) override {
    switch (field) {
      case 0:
        return assign(out.jsonrpc, read_string(v));
      case 1:
        return assign(out.id, read_id(v));
      case 2:
        return assign(out.method, read_string(v));
      default:
        params_at = present(v);
        return std::nullopt;
    }
  }
  JsonRpcRequest finish(bool owned) {
    out.params = take(params_at, owned);
    return std::move(out);
  }
};

class NotificationVisitor final : public FieldVisitor {
 public:
  JsonRpcNotification out;
  const Json* params_at = nullptr;
  std::optional<std::string> visit(std::size_t field, const Json& v) override {
    switch (field) {
      case 0:
        return assign(out.jsonrpc, read_string(v));
      case 1:
        return assign(out.method, read_string(v));
      default:
        params_at = present(v);
        return std::nullopt;
    }
  }
  JsonRpcNotification finish(bool owned) {
    out.params = take(params_at, owned);
    return std::move(out);
  }
};

class ErrorVisitor final : public FieldVisitor {
 public:
  JsonRpcError out;
  std::optional<std::string> visit(std::size_t field, const Json& v) override {
    switch (field) {
      case 0:
        return assign(out.code, read_code(v));
      case 1:
        return assign(out.message, read_string(v));
      default:
        out.data = optional_value(v);
        return std::nullopt;
    }
  }
  JsonRpcError finish(bool) { return std::move(out); }
};

class ResponseVisitor final : public FieldVisitor {
 public:
  JsonRpcResponse out;
  const Json* result_at = nullptr;
  std::optional<std::string> visit(std::size_t field, const Json& v) override {
    switch (field) {
      case 0:
        return assign(out.jsonrpc, read_string(v));
      case 1:
        return assign(out.id, read_id(v));
      case 2:
        result_at = present(v);
        return std::nullopt;
      default: {
        if (v.is_null()) {
          out.error.reset();
          return std::nullopt;
        }
        auto e = read_error(v);
        if (!e) return std::move(e.error().text);
        out.error = std::move(*e);
        return std::nullopt;
      }
    }
  }
  JsonRpcResponse finish(bool owned) {
    out.result = take(result_at, owned);
    return std::move(out);
  }
};

// Runs one attempt of the reading ladder over either input form; `parsed`
// belongs to read_message, so a successful attempt moves its values out.
template <typename Visitor, std::size_t N>
tl::expected<decltype(Visitor::out), JsonError> attempt(record_reader::ParsedText& parsed,
                                                        std::string_view name,
                                                        const std::array<FieldSpec, N>& fields) {
  Visitor visitor;
  auto err = parsed.root_is_object ? record_reader::read_record(parsed.members, fields, visitor)
                                   : record_reader::read_record(parsed.value, name, fields, visitor);
  if (err) return tl::unexpected(record_reader::data_error(std::move(*err)));
  return visitor.finish(/*owned=*/true);
}

template <typename Visitor, std::size_t N>
tl::expected<decltype(Visitor::out), JsonError> read_value(const Json& value, std::string_view name,
                                                           const std::array<FieldSpec, N>& fields) {
  Visitor visitor;
  if (auto err = record_reader::read_record(value, name, fields, visitor))
    return tl::unexpected(record_reader::data_error(std::move(*err)));
  return visitor.finish(/*owned=*/false);
}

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

std::string to_string(const RequestId& id) {
  return qarno::common::dump_compact(id_json(id));
}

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

JsonRpcResponse JsonRpcResponse::success(RequestId id, Json result) {
  return JsonRpcResponse{"2.0", std::move(id), std::move(result), std::nullopt};
}

JsonRpcResponse JsonRpcResponse::from_error(RequestId id, MCPError error) {
  return JsonRpcResponse{"2.0", std::move(id), std::nullopt, JsonRpcError::from(std::move(error))};
}

JsonRpcNotification JsonRpcNotification::with_params(std::string method, Json params) {
  return JsonRpcNotification{"2.0", std::move(method), std::move(params)};
}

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

OrderedJson to_ordered_json(const JsonRpcMessage& m) {
  return std::visit([](const auto& record) { return to_ordered_json(record); }, m);
}

std::string write_message(const JsonRpcMessage& m) {
  return std::visit([](const auto& record) { return write_message(record); }, m);
}
std::string write_message(const JsonRpcRequest& r) {
  return qarno::common::dump_compact(to_ordered_json(r));
}
std::string write_message(const JsonRpcResponse& r) {
  if (r.result.has_value() == r.error.has_value()) return qarno::common::dump_compact(to_ordered_json(r));
  // The same text as the ordered tree gives, written straight from the
  // records: a result (a tool's whole answer) is not copied into a tree of
  // its own first.
  std::string out = "{\"jsonrpc\":";
  out.reserve(64);
  qarno::common::dump_compact_into(Json(r.jsonrpc), out);
  out += ",\"id\":";
  qarno::common::dump_compact_into(id_json(r.id), out);
  if (r.result) {
    out += ",\"result\":";
    qarno::common::dump_compact_into(*r.result, out);
  } else {
    out += ",\"error\":";
    qarno::common::dump_compact_into(to_ordered_json(*r.error), out);
  }
  out += '}';
  return out;
}
std::string write_message(const JsonRpcNotification& n) {
  return qarno::common::dump_compact(to_ordered_json(n));
}

tl::expected<JsonRpcMessage, JsonError> read_message(std::string_view text) {
  auto parsed = record_reader::parse_text(text);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  if (auto r = attempt<RequestVisitor>(*parsed, "JsonRpcRequest", kRequestFields)) return std::move(*r);
  if (auto n = attempt<NotificationVisitor>(*parsed, "JsonRpcNotification", kNotificationFields))
    return std::move(*n);
  if (auto r = attempt<ResponseVisitor>(*parsed, "JsonRpcResponse", kResponseFields)) return std::move(*r);
  return tl::unexpected(record_reader::data_error(std::string(kNoMessageVariant)));
}

tl::expected<JsonRpcRequest, JsonError> read_request(const Json& value) {
  return read_value<RequestVisitor>(value, "JsonRpcRequest", kRequestFields);
}

tl::expected<JsonRpcNotification, JsonError> read_notification(const Json& value) {
  return read_value<NotificationVisitor>(value, "JsonRpcNotification", kNotificationFields);
}

tl::expected<JsonRpcResponse, JsonError> read_response(const Json& value) {
  return read_value<ResponseVisitor>(value, "JsonRpcResponse", kResponseFields);
}

tl::expected<JsonRpcError, JsonError> read_error(const Json& value) {
  return read_value<ErrorVisitor>(value, "JsonRpcError", kErrorFields);
}

}  // namespace wrenfold::core::protocol
