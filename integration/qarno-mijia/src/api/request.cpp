/*
 * Reads the /api/mijia gateway requests. QueryFields splits a query string once for a fixed list
 * of keys and offers typed getters that record only the first failure; each from_query calls the
 * getters in order and then finish. The JSON records go through RecordReader, with
 * decode_cloud_server and decode_connect_type checking the two constrained fields. Query refusals
 * are 400 with one shared prefix.
 */
#include "integration/qarno-mijia/src/api/request.hpp"

#include <algorithm>
#include <charconv>

namespace qarno::mijia::api::request {
namespace {

namespace jr = qarno::common::json_read;
using qarno::common::Json;

// This is the same text as the input readers' query refusals, so both kinds of query error look
// alike to the client.
constexpr std::string_view kQueryPrefix = "Failed to deserialize query string: ";

jr::Decoded<std::string> decode_cloud_server(const Json& v) {
  auto text = jr::as_string(v);
  // A value that is not a string keeps the reader's own type error.
  if (!text) return text;
  // It becomes part of certificate file names and the cloud broker's host.
  if (auto ok = gateway::validate_cloud_server(*text); !ok)
    return tl::unexpected(jr::DecodeError("invalid value: " + jr::describe(v) +
                                          ", expected a region code of 1 to 8 lower-case letters or digits"));
  return text;
}

}  // namespace

namespace {

// The one key of the queries that name a gateway.
Extracted<std::string> virtual_did_query(std::string_view query) {
  auto q = QueryFields::read(query, {"virtual_did"});
  if (!q) return tl::unexpected(std::move(q.error()));
  std::string did = q->required_string("virtual_did");
  return q->finish(std::move(did));
}

}  // namespace

Extracted<QueryFields> QueryFields::read(std::string_view query, std::initializer_list<std::string_view> keys) {
  // query_values yields one optional value per listed key, in the same order as keys.
  auto values = core::http::query_values(query, keys);
  if (!values) return tl::unexpected(std::move(values.error()));
  QueryFields fields;
  fields.keys_.assign(keys.begin(), keys.end());
  fields.values_ = std::move(*values);
  return fields;
}

const std::optional<std::string>* QueryFields::find(std::string_view key) const {
  // keys_ and values_ are parallel: a key's position in keys_ is the index of its value. A key
  // that was not given to read yields nullptr.
  const auto it = std::find(keys_.begin(), keys_.end(), key);
  return it == keys_.end() ? nullptr : &values_[static_cast<std::size_t>(it - keys_.begin())];
}

void QueryFields::fail(std::string what) {
  // Only the first failure is kept, so the message names the earliest bad field in call order;
  // later getters still run and return placeholders.
  if (!fault_) fault_ = Rejection{400, std::string(kQueryPrefix) + what};
}

std::string QueryFields::required_string(std::string_view key) {
  const auto* v = find(key);
  // A key that was never read and a key absent from the query both count as missing; the empty
  // string returned is only a placeholder.
  if (!v || !*v) {
    fail("missing field `" + std::string(key) + "`");
    return {};
  }
  return **v;
}

std::optional<bool> QueryFields::optional_bool(std::string_view key) {
  const auto* v = find(key);
  if (!v || !*v) return std::nullopt;
  if (**v == "true") return true;
  if (**v == "false") return false;
  fail("provided string was not `true` or `false` for `" + std::string(key) + "`");
  return std::nullopt;
}

std::uint64_t QueryFields::required_u64(std::string_view key) {
  const auto* v = find(key);
  if (!v || !*v) {
    fail("missing field `" + std::string(key) + "`");
    return 0;
  }
  const std::string& text = **v;
  std::string_view digits = text;
  // A single leading '+' is allowed. A '-' is left for from_chars, which refuses it as an invalid
  // digit for an unsigned type.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t out = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // Cases: "" gives the empty-string error, and "+" or "12a" gives an invalid digit because the
  // whole text must be consumed. "18446744073709551616" is too large, since from_chars still
  // reaches the end but reports result_out_of_range.
  if (text.empty()) {
    fail("cannot parse integer from empty string");
  } else if (digits.empty() || end != digits.data() + digits.size() ||
             (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    fail("invalid digit found in string for `" + std::string(key) + "`");
  } else if (ec == std::errc::result_out_of_range) {
    fail("number too large to fit in target type for `" + std::string(key) + "`");
  }
  // After a failure out is only a placeholder: 0, or 12 for "12a" because from_chars stored the
  // part it read.
  return out;
}

std::optional<std::string> QueryFields::optional_string(std::string_view key) {
  const auto* v = find(key);
  // A key that was never read and a key absent from the query both give nullopt.
  return v ? *v : std::nullopt;
}

std::optional<std::int64_t> QueryFields::optional_i64(std::string_view key) {
  const auto* v = find(key);
  if (!v || !*v) return std::nullopt;
  const std::string& text = **v;
  // Fast path: a valid value returns at once, and the checks below only choose the message for a
  // failure.
  if (auto value = core::http::parse_i64_decimal(text)) return value;
  std::string_view digits = text;
  // The sign is stripped only to classify the failure. All digits after it means the value did not
  // fit, as with "9223372036854775808"; "-" alone or "1.5" is an invalid digit.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  const bool all_digits =
      !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (text.empty()) {
    fail("cannot parse integer from empty string for `" + std::string(key) + "`");
  } else if (all_digits) {
    fail("number too large to fit in target type for `" + std::string(key) + "`");
  } else {
    fail("invalid digit found in string for `" + std::string(key) + "`");
  }
  return std::nullopt;
}

jr::Decoded<gateway::ConnectType> decode_connect_type(const Json& v) {
  // Non-strings fail with the reader's type error. Strings go to parse_connect_type, and an
  // unknown one is named in the message, as in unknown variant `Mesh`.
  if (!v.is_string()) return tl::unexpected(jr::DecodeError::invalid_type(v, "one of `Cloud`, `Local`, `Auto`"));
  auto parsed = gateway::parse_connect_type(v.get_ref<const std::string&>());
  if (!parsed)
    return tl::unexpected(jr::DecodeError("unknown variant `" + v.get<std::string>() +
                                          "`, expected one of `Cloud`, `Local`, `Auto`"));
  return *parsed;
}

jr::Decoded<AddGatewayRequest> AddGatewayRequest::decode(const Json& v) {
  auto r = jr::RecordReader::open(v, "AddGatewayRequest");
  if (!r) return tl::unexpected(r.error());
  AddGatewayRequest out;
  // cloud_server must pass decode_cloud_server; local_info may be absent and is read by
  // LocalInfo::from_json when present.
  out.cloud_server = r->required("cloud_server", decode_cloud_server);
  out.connect_type = r->required("connect_type", decode_connect_type);
  out.local_info = r->optional("local_info", gateway::LocalInfo::from_json);
  return r->finish(std::move(out));
}

jr::Decoded<UpdateGatewayConnectRequest> UpdateGatewayConnectRequest::decode(const Json& v) {
  auto r = jr::RecordReader::open(v, "UpdateGatewayConnectRequest");
  if (!r) return tl::unexpected(r.error());
  UpdateGatewayConnectRequest out;
  out.virtual_did = r->required("virtual_did", jr::as_string);
  out.connect_type = r->required("connect_type", decode_connect_type);
  out.local_info = r->optional("local_info", gateway::LocalInfo::from_json);
  return r->finish(std::move(out));
}

jr::Decoded<LoadDeviceRequest> LoadDeviceRequest::decode(const Json& v) {
  auto r = jr::RecordReader::open(v, "LoadDeviceRequest");
  if (!r) return tl::unexpected(r.error());
  LoadDeviceRequest out;
  out.virtual_did = r->required("virtual_did", jr::as_string);
  return r->finish(std::move(out));
}

Extracted<LoadDeviceRequest> LoadDeviceRequest::from_query(std::string_view query) {
  // Shares virtual_did_query with GetAuthUrlRequest, so both refuse a missing virtual_did with the
  // same message.
  auto did = virtual_did_query(query);
  if (!did) return tl::unexpected(std::move(did.error()));
  return LoadDeviceRequest{std::move(*did)};
}

Extracted<GetAuthUrlRequest> GetAuthUrlRequest::from_query(std::string_view query) {
  auto did = virtual_did_query(query);
  if (!did) return tl::unexpected(std::move(did.error()));
  return GetAuthUrlRequest{std::move(*did)};
}

Extracted<AuthRequest> AuthRequest::from_query(std::string_view query) {
  auto q = QueryFields::read(query, {"code", "state"});
  if (!q) return tl::unexpected(std::move(q.error()));
  AuthRequest out;
  out.code = q->required_string("code");
  out.state = q->required_string("state");
  return q->finish(std::move(out));
}

Extracted<AuthByUrlRequest> AuthByUrlRequest::from_query(std::string_view query) {
  auto q = QueryFields::read(query, {"url", "reauthorize"});
  if (!q) return tl::unexpected(std::move(q.error()));
  AuthByUrlRequest out;
  out.url = q->required_string("url");
  // An absent reauthorize means false, but a present value other than true or false is still
  // refused.
  out.reauthorize = q->optional_bool("reauthorize").value_or(false);
  return q->finish(std::move(out));
}

Extracted<ScanGatewayRequest> ScanGatewayRequest::from_query(std::string_view query) {
  auto q = QueryFields::read(query, {"timeout"});
  if (!q) return tl::unexpected(std::move(q.error()));
  ScanGatewayRequest out;
  // timeout is required, so a query without it is refused; a value of 0 passes here.
  out.timeout = q->required_u64("timeout");
  return q->finish(std::move(out));
}

}  // namespace qarno::mijia::api::request
