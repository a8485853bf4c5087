// MCP messages as the assistant's WebSocket delivers them: the input is one
// text for read_message, and what it carries (the params of a request or a
// notification, the result of a response) goes to the typed readers the
// framework feeds from it: the client info of "initialize", a tool result
// and its content items. A model written here from the record shapes,
// over nlohmann::json's own reading of the text (json_facts.hpp), says what
// must happen:
//  - the text is refused as unreadable exactly when it is not JSON, nests
//    deeper than 128 levels or repeats a key below the top level, with the
//    reader's text ("<detail> at line L column C", "duplicate key `k`",
//    "nesting deeper than 128 levels");
//  - otherwise it reads as the first of request, notification, response
//    whose record fits (an object, or an array of exactly the record's
//    fields; a repeated top-level key fails a record that names it), or is
//    refused as data ("data did not match any variant of untagged enum
//    JsonRpcMessage"); the record holds the text's members exactly;
//  - whatever is accepted is written, read back to an equal message of the
//    same kind, and written again to the same text; the same holds for the
//    typed records (the client info written as its two members), and a
//    typed reader refuses with a data error in the reader's words exactly
//    what the model refuses.

#include "package/wrenkit/wrenfold-core/src/protocol.hpp"
#include "package/wrenkit/wrenfold-core/src/types.hpp"
#include "qarno-common/fuzz/json_facts.hpp"
#include "qarno-common/src/json.hpp"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace {

using namespace wrenfold::core;
using protocol::JsonRpcMessage;
using protocol::JsonRpcNotification;
using protocol::JsonRpcRequest;
using protocol::JsonRpcResponse;
using protocol::RequestId;
using qarno::fuzz::Json;
using qarno::fuzz::same_value;
using Repeats = std::span<const std::string>;

// ---- The model -----------------------------------------------------------------

enum class Kind { Text, Id, Any, I32, Bool, ErrorRecord, ContentList };

struct Field {
  std::string_view key;
  Kind kind;
  bool required;
};

constexpr Field kRequest[] = {
    {"jsonrpc", Kind::Text, true}, {"id", Kind::Id, true}, {"method", Kind::Text, true}, {"params", Kind::Any, false}};
constexpr Field kNotification[] = {
    {"jsonrpc", Kind::Text, true}, {"method", Kind::Text, true}, {"params", Kind::Any, false}};
constexpr Field kResponse[] = {{"jsonrpc", Kind::Text, true},
                               {"id", Kind::Id, true},
                               {"result", Kind::Any, false},
                               {"error", Kind::ErrorRecord, false}};
constexpr Field kError[] = {{"code", Kind::I32, true}, {"message", Kind::Text, true}, {"data", Kind::Any, false}};
constexpr Field kClientInfo[] = {{"name", Kind::Text, true}, {"version", Kind::Text, true}};
constexpr Field kText[] = {{"text", Kind::Text, true}};
constexpr Field kImage[] = {{"data", Kind::Text, true}, {"mimeType", Kind::Text, true}};
constexpr Field kResource[] = {{"uri", Kind::Text, true}, {"mimeType", Kind::Text, false}};

bool record_fits(const Json& v, std::span<const Field> fields, Repeats repeated = {},
                 std::size_t min_array = std::numeric_limits<std::size_t>::max());

bool content_fits(const Json& v);

bool fits(const Json& v, Kind kind) {
  switch (kind) {
    case Kind::Text:
      return v.is_string();
    case Kind::Id:
      if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max();
      return v.is_string() || v.is_null() || v.is_number_integer();
    case Kind::Any:
      return true;
    case Kind::I32:
      if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max();
      return v.is_number_integer() && v.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
             v.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
    case Kind::Bool:
      return v.is_boolean();
    case Kind::ErrorRecord:
      return record_fits(v, kError);
    case Kind::ContentList:
      return v.is_array() && std::all_of(v.begin(), v.end(), content_fits);
  }
  std::abort();
}

// A missing optional member, or a null one, is absent; a required one must
// be there and fit (null included, where the kind takes it).
bool member_fits(const Json* v, const Field& f) {
  if (v == nullptr) return !f.required;
  if (v->is_null() && !f.required) return true;
  return fits(*v, f.kind);
}

bool record_fits(const Json& v, std::span<const Field> fields, Repeats repeated, std::size_t min_array) {
  if (v.is_object()) {
    for (const auto& f : fields) {
      const auto it = v.find(f.key);
      const bool present = it != v.end();
      if (present && std::find(repeated.begin(), repeated.end(), f.key) != repeated.end()) return false;
      if (!member_fits(present ? &*it : nullptr, f)) return false;
    }
    return true;
  }
  if (!v.is_array() || v.size() > fields.size() || v.size() < std::min(min_array, fields.size())) return false;
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!member_fits(i < v.size() ? &v[i] : nullptr, fields[i])) return false;
  return true;
}

std::span<const Field> content_fields(std::string_view tag) {
  if (tag == "text") return kText;
  if (tag == "image") return kImage;
  if (tag == "resource") return kResource;
  return {};
}

bool content_fits(const Json& v) {
  if (v.is_object()) {
    const auto tag = v.find("type");
    if (tag == v.end() || !tag->is_string()) return false;
    const auto fields = content_fields(tag->get_ref<const std::string&>());
    return !fields.empty() && record_fits(v, fields);
  }
  if (!v.is_array() || v.empty() || !v[0].is_string()) return false;
  const auto fields = content_fields(v[0].get_ref<const std::string&>());
  return !fields.empty() && record_fits(Json(Json::array_t(v.begin() + 1, v.end())), fields);
}

// "is_error" may be left out of the array form.
constexpr Field kToolResult[] = {{"content", Kind::ContentList, true}, {"is_error", Kind::Bool, false}};

// ---- Checks ----------------------------------------------------------------------

bool reader_text(std::string_view text) {
  for (std::string_view p : {"missing field `", "invalid type: ", "invalid length ", "invalid value: ",
                             "unknown variant `", "duplicate field `"})
    if (text.starts_with(p)) return true;
  return false;
}

template <class T>
void check_data_refusal(const tl::expected<T, error::JsonError>& r) {
  if (r || r.error().error_class != error::JsonErrorClass::Data || !reader_text(r.error().text)) std::abort();
  // A value of the wrong type is named by the value, not by its kind.
  constexpr std::string_view kInvalidType = "invalid type: ";
  const std::string_view text = r.error().text;
  if (!text.starts_with(kInvalidType)) return;
  const auto named = text.substr(kInvalidType.size());
  for (std::string_view form : {"null,", "boolean `", "integer `", "floating point `", "string \"", "sequence,", "map,"})
    if (named.starts_with(form)) return;
  std::abort();
}

void check_optional(const std::optional<Json>& got, const Json* want) {
  if (want == nullptr || want->is_null()) {
    if (got) std::abort();
  } else if (!got || !same_value(*got, *want)) {
    std::abort();
  }
}

// The member of the text that a record field was read from.
const Json* source(const Json& v, std::span<const Field> fields, std::string_view key) {
  if (v.is_object()) {
    const auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
  }
  const auto at = static_cast<std::size_t>(
      std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.key == key; }) - fields.begin());
  return at < v.size() ? &v[at] : nullptr;
}

RequestId id_of(const Json& v) {
  if (v.is_string()) return RequestId::string(v.get<std::string>());
  if (v.is_null()) return RequestId::null();
  return RequestId::number(v.get<std::int64_t>());
}

void check_members(const JsonRpcMessage& m, const Json& v) {
  if (const auto* r = std::get_if<JsonRpcRequest>(&m)) {
    if (r->jsonrpc != *source(v, kRequest, "jsonrpc") || r->method != *source(v, kRequest, "method")) std::abort();
    if (!(r->id == id_of(*source(v, kRequest, "id")))) std::abort();
    check_optional(r->params, source(v, kRequest, "params"));
  } else if (const auto* n = std::get_if<JsonRpcNotification>(&m)) {
    if (n->jsonrpc != *source(v, kNotification, "jsonrpc") || n->method != *source(v, kNotification, "method"))
      std::abort();
    check_optional(n->params, source(v, kNotification, "params"));
  } else {
    const auto& s = std::get<JsonRpcResponse>(m);
    if (s.jsonrpc != *source(v, kResponse, "jsonrpc") || !(s.id == id_of(*source(v, kResponse, "id")))) std::abort();
    check_optional(s.result, source(v, kResponse, "result"));
    const Json* e = source(v, kResponse, "error");
    if ((e != nullptr && !e->is_null()) != s.error.has_value()) std::abort();
    if (s.error) {
      if (s.error->code != source(*e, kError, "code")->get<std::int32_t>() ||
          s.error->message != *source(*e, kError, "message"))
        std::abort();
      check_optional(s.error->data, source(*e, kError, "data"));
    }
  }
}

void check_round_trip(const JsonRpcMessage& m) {
  const std::string text = protocol::write_message(m);
  auto again = protocol::read_message(text);
  if (!again || again->index() != m.index() || !(*again == m)) std::abort();
  if (protocol::write_message(*again) != text) std::abort();
}

void check_client_info(const Json& v) {
  auto info = types::read_client_info(v);
  if (info.has_value() != record_fits(v, kClientInfo)) std::abort();
  if (!info) return check_data_refusal(info);
  if (info->name != *source(v, kClientInfo, "name") || info->version != *source(v, kClientInfo, "version"))
    std::abort();
  auto again = types::read_client_info(Json{{"name", info->name}, {"version", info->version}});
  if (!again || !(*again == *info)) std::abort();
}

void check_tool_content(const Json& v) {
  auto content = types::read_tool_content(v);
  if (content.has_value() != content_fits(v)) std::abort();
  if (!content) return check_data_refusal(content);
  const Json written = types::to_json(*content);
  auto again = types::read_tool_content(written);
  if (!again || !(*again == *content) || types::to_json(*again) != written) std::abort();
}

void check_tool_result(const Json& v) {
  auto result = types::read_tool_result(v);
  if (result.has_value() != record_fits(v, kToolResult, {}, 1)) std::abort();
  if (!result) return check_data_refusal(result);
  const Json* content = source(v, kToolResult, "content");
  if (result->content.size() != content->size()) std::abort();
  // "is_error" when it is there, else the standard "isError" when that is a
  // boolean, else false.
  const Json* flag = source(v, kToolResult, "is_error");
  bool want = false;
  if (flag != nullptr && flag->is_boolean()) {
    want = flag->get<bool>();
  } else if (v.is_object() && v.contains("isError") && v["isError"].is_boolean()) {
    want = v["isError"].get<bool>();
  }
  if (result->is_error != want) std::abort();
  const Json written = types::to_json(*result);
  auto again = types::read_tool_result(written);
  if (!again || !(*again == *result) || types::to_json(*again) != written) std::abort();
}

void check_payload(const Json& p) {
  if (p.is_object()) {
    if (const auto it = p.find("clientInfo"); it != p.end()) check_client_info(*it);
    if (const auto it = p.find("content"); it != p.end() && it->is_array())
      for (const auto& item : *it) check_tool_content(item);
  }
  check_tool_result(p);
  check_tool_content(p);
}

template <class T>
int variant_index() {
  return static_cast<int>(JsonRpcMessage(T{}).index());
}

void check_unreadable(const error::JsonError& e, const qarno::fuzz::TextFacts& facts) {
  using qarno::fuzz::Stop;
  switch (facts.stop) {
    case Stop::Syntax:
    case Stop::EndOfInput: {
      const auto want = facts.stop == Stop::Syntax ? error::JsonErrorClass::Syntax : error::JsonErrorClass::EndOfInput;
      if (e.error_class != want) std::abort();
      // "<nlohmann's description> at line L column C", the description cut
      // when long; a number too large for a double has no place.
      const auto where = qarno::fuzz::syntax_where(facts.what);
      if (!where) {
        if (!facts.what.starts_with(e.text.substr(0, std::min<std::size_t>(e.text.size(), 197)))) std::abort();
        return;
      }
      const std::string place = " at line " + std::to_string(where->line) + " column " + std::to_string(where->column);
      if (!e.text.ends_with(place)) std::abort();
      const std::string_view detail(e.text.data(), e.text.size() - place.size());
      if (detail != where->detail && !(detail.ends_with("...") && detail.size() <= 203)) std::abort();
      return;
    }
    case Stop::TooDeep:
      if (e.error_class != error::JsonErrorClass::Syntax || e.text != "nesting deeper than 128 levels") std::abort();
      return;
    case Stop::RepeatedKey:
      if (e.error_class != error::JsonErrorClass::Syntax || e.text != "duplicate key `" + facts.stop_key + "`")
        std::abort();
      return;
    case Stop::None:
    case Stop::TooManyValues:
      break;
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto facts = qarno::fuzz::text_facts(text, {qarno::common::json_read::RepeatedKeys::NoteAtTop});
  auto m = protocol::read_message(text);

  if (facts.stop != qarno::fuzz::Stop::None) {
    if (m) std::abort();
    check_unreadable(m.error(), facts);
    return 0;
  }
  const Json& v = facts.value;
  const Repeats repeated = facts.top_repeats;
  // Tried in this order; the index is the alternative's in JsonRpcMessage.
  int want = -1;
  if (record_fits(v, kRequest, repeated)) {
    want = variant_index<JsonRpcRequest>();
  } else if (record_fits(v, kNotification, repeated)) {
    want = variant_index<JsonRpcNotification>();
  } else if (record_fits(v, kResponse, repeated)) {
    want = variant_index<JsonRpcResponse>();
  }
  if (want < 0) {
    if (m || m.error().error_class != error::JsonErrorClass::Data ||
        m.error().text != "data did not match any variant of untagged enum JsonRpcMessage")
      std::abort();
    return 0;
  }
  if (!m || static_cast<int>(m->index()) != want) std::abort();
  check_members(*m, v);
  check_round_trip(*m);

  std::visit(
      [](const auto& record) {
        using R = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<R, JsonRpcResponse>) {
          if (record.result) check_payload(*record.result);
        } else {
          if (record.params) check_payload(*record.params);
        }
      },
      *m);
  return 0;
}
