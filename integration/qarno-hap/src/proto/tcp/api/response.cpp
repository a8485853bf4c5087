/*
 * Builds the JSON text of HAP characteristic responses and events by hand, and parses PUT
 * /characteristics bodies into WriteObjects. Each response object appends itself to a caller's
 * string: iid and aid come first, and optional fields appear only when set. Each also offers a
 * Some/None style debug_string for logs. parse_write_request reads the body through the json_read
 * record reader. event_response wraps a list of events in an EVENT/1.0 message with the HAP JSON
 * content type.
 */
#include "integration/qarno-hap/src/proto/tcp/api/response.hpp"

#include "qarno-common/src/json.hpp"
#include "qarno-common/src/json_read.hpp"
#include "qarno-common/src/utils/text.hpp"

#include <fmt/format.h>

namespace qarno::hap::proto::tcp::api {
namespace {

using qarno::common::dump_compact;
namespace json_read = qarno::common::json_read;
using Json = nlohmann::json;

// Each key starts with a comma, so it is only correct after an earlier field. The append_json
// methods write iid and aid first to make that hold.
void append_key(std::string& out, std::string_view key) {
  out += ",\"";
  out += key;
  out += "\":";
}

void append_text(std::string& out, std::string_view text) {
  out += '"';
  out += text;  // type codes, formats, perms and units are plain ASCII
  out += '"';
}

// Formats an optional JSON value as Some(compact JSON) or None for the debug strings.
std::string optional_debug(const std::optional<Json>& v) {
  return v ? "Some(" + dump_compact(*v) + ")" : std::string("None");
}

template <class T>
std::string optional_number(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

std::string optional_bool(const std::optional<bool>& v) {
  return v ? (*v ? "Some(true)" : "Some(false)") : std::string("None");
}

// The fields are read one after another without checks in between. finish then returns either the
// filled object or the reader's error.
json_read::Decoded<WriteObject> read_write_object(const Json& v) {
  auto r = json_read::RecordReader::open(v, "WriteObject");
  if (!r) return tl::unexpected(std::move(r.error()));
  WriteObject w;
  w.iid = r->required("iid", json_read::as_i64);
  w.aid = r->required("aid", json_read::as_i64);
  w.ev = r->optional("ev", json_read::as_bool);
  w.value = r->optional("value", json_read::as_any);
  w.auth_data = r->optional("authData", json_read::as_string);
  w.remote = r->optional("remote", json_read::as_bool);
  return r->finish(std::move(w));
}

}  // namespace

void EventObject::append_json(std::string& out) const {
  out += fmt::format("{{\"iid\":{},\"aid\":{},\"value\":", iid, aid);
  // Invalid UTF-8 inside a string value is replaced, so writing never fails.
  out += dump_compact(value);
  out += '}';
}

std::string EventObject::debug_string() const {
  return fmt::format("EventObject {{ value: {}, iid: {}, aid: {} }}", dump_compact(value), iid, aid);
}

void ReadResponseObject::append_json(std::string& out) const {
  out += fmt::format("{{\"iid\":{},\"aid\":{}", iid, aid);
  if (status) {
    append_key(out, "status");
    // status is written as a bare integer, for example -70402, not as a quoted string.
    out += std::to_string(*status);
  }
  if (hap_type) {
    append_key(out, "type");
    append_text(out, hap_type->to_code());
  }
  if (format) {
    append_key(out, "format");
    append_text(out, types::as_str(*format));
  }
  if (perms) {
    append_key(out, "perms");
    out += '[';
    for (std::size_t i = 0; i < perms->size(); ++i) {
      if (i != 0) out += ',';
      append_text(out, types::as_str((*perms)[i]));
    }
    out += ']';
  }
  if (ev) {
    append_key(out, "ev");
    out += *ev ? "true" : "false";
  }
  if (value) {
    append_key(out, "value");
    // Values are written as compact JSON, so strings, numbers and booleans keep their own JSON
    // form.
    out += dump_compact(*value);
  }
  if (unit) {
    append_key(out, "unit");
    append_text(out, types::as_str(*unit));
  }
  if (max_value) {
    // Range limits are written as the JSON values they hold rather than converted to one numeric
    // type.
    append_key(out, "maxValue");
    out += dump_compact(*max_value);
  }
  if (min_value) {
    append_key(out, "minValue");
    out += dump_compact(*min_value);
  }
  if (step_value) {
    // step_value goes out under the key minStep.
    append_key(out, "minStep");
    out += dump_compact(*step_value);
  }
  if (max_len) {
    append_key(out, "maxLen");
    out += std::to_string(*max_len);
  }
  out += '}';
}

std::string ReadResponseObject::debug_string() const {
  std::string perms_text = "None";
  if (perms) {
    // Perms are listed in their stored order and joined with ", ", for example Some([pr, pw, ev]).
    perms_text = "Some([";
    for (std::size_t i = 0; i < perms->size(); ++i) {
      if (i != 0) perms_text += ", ";
      perms_text += types::as_str((*perms)[i]);
    }
    perms_text += "])";
  }
  return fmt::format(
      "ReadResponseObject {{ iid: {}, aid: {}, status: {}, hap_type: {}, format: {}, perms: {}, ev: {}, value: {}, "
      "unit: {}, max_value: {}, min_value: {}, step_value: {}, max_len: {} }}",
      iid, aid, optional_number(status), hap_type ? "Some(" + hap_type->debug_string() + ")" : std::string("None"),
      format ? fmt::format("Some({})", types::debug_name(*format)) : std::string("None"), perms_text, optional_bool(ev),
      optional_debug(value), unit ? fmt::format("Some({})", types::as_str(*unit)) : std::string("None"),
      optional_debug(max_value), optional_debug(min_value), optional_debug(step_value), optional_number(max_len));
}

std::string WriteObject::debug_string() const {
  return fmt::format("WriteObject {{ iid: {}, aid: {}, ev: {}, value: {}, auth_data: {}, remote: {} }}", iid, aid,
                     optional_bool(ev), optional_debug(value),
                     auth_data ? "Some(" + qarno::common::utils::debug_quoted(*auth_data) + ")" : std::string("None"),
                     optional_bool(remote));
}

tl::expected<std::vector<WriteObject>, std::string> parse_write_request(std::string_view body) {
  auto parsed = json_read::parse(body);
  // A syntax error returns only the parser's message. Structure errors after this return the
  // reader's full error text.
  if (!parsed) return tl::unexpected(std::move(parsed.error().message));
  auto r = json_read::RecordReader::open(*parsed, "CharacteristicResponseBody");
  if (!r) return tl::unexpected(r.error().to_string());
  // The top-level object must hold a characteristics list, and each element is read by
  // read_write_object.
  auto items = r->required("characteristics", [](const Json& list) { return json_read::as_list(list, read_write_object); });
  auto read = r->finish(std::move(items));
  if (!read) return tl::unexpected(read.error().to_string());
  return std::move(*read);
}

void WriteResponseObject::append_json(std::string& out) const {
  // status is always written here, unlike in ReadResponseObject where it is optional.
  out += fmt::format("{{\"iid\":{},\"aid\":{},\"status\":{}}}", iid, aid, status);
}

std::string WriteResponseObject::debug_string() const {
  return fmt::format("WriteResponseObject {{ iid: {}, aid: {}, status: {} }}", iid, aid, status);
}

tl::expected<codec::http::HttpResponse, HapError> event_response(std::vector<EventObject> events) {
  codec::http::HttpResponse r;
  // EVENT/1.0 replaces the HTTP version, while the headers and body are built as for a response.
  r.set_version("EVENT/1.0");
  r.header("Content-Type", std::string(codec::http::kContentTypeHapJson));
  CharacteristicResponseBody<EventObject> body{std::move(events)};
  std::string json = body.to_json();
  // Content-Length is the byte length of the serialised JSON text, which is why it is set only
  // after to_json has run.
  r.header("Content-Length", json.size());
  r.set_body(Bytes(json.begin(), json.end()));
  return r;
}

}  // namespace qarno::hap::proto::tcp::api
