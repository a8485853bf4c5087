/*
 * Builds the JSON forms of the MCP records, reads three of them back, and supplies a few factory
 * helpers plus the default Resource::list. Each writer builds an nlohmann object key by key and
 * leaves unset optional members out. Each reader is a private function built on qarno's
 * RecordReader with a table of field names in declared order, and its public read_* wrapper turns
 * the reader's DecodeError into a JsonError through error::data_result. The ToolResult reader
 * calls the ToolContent reader for each item of "content".
 */
#include "package/wrenkit/wrenfold-core/src/types.hpp"

#include "qarno-common/src/json_read.hpp"

#include <fmt/format.h>

#include <array>

namespace wrenfold::core::types {
namespace {

namespace jr = qarno::common::json_read;

// Used for tools, resources and prompts: an empty object when list_changed is unset, otherwise
// {"listChanged": value}, so an explicit false is still written.
Json capability_flags(const std::optional<bool>& list_changed) {
  Json o = Json::object();
  if (list_changed) o["listChanged"] = *list_changed;
  return o;
}

// Field names in declared order, handed to RecordReader::open for ClientInfo.
constexpr std::array<std::string_view, 2> kClientInfoFields{"name", "version"};

// The fields of each content variant in declared order (its array form
// follows the tag).
constexpr std::array<std::string_view, 1> kTextFields{"text"};
// Image reads both members as required; Resource's mimeType is read as optional below.
constexpr std::array<std::string_view, 2> kImageFields{"data", "mimeType"};
constexpr std::array<std::string_view, 2> kResourceFields{"uri", "mimeType"};

// "is_error" may be left out of the array form.
constexpr std::array<std::string_view, 2> kToolResultFields{"content", "is_error"};

// Both members are required strings; finish(out) gives either the filled record or the reader's
// failure.
jr::Decoded<ClientInfo> read_client_info_record(const Json& value) {
  auto r = jr::RecordReader::open(value, "ClientInfo", kClientInfoFields);
  if (!r) return tl::unexpected(std::move(r.error()));
  ClientInfo out;
  out.name = r->required("name", jr::as_string);
  out.version = r->required("version", jr::as_string);
  return r->finish(std::move(out));
}

// The tag is found first, then the body is read with the field table of the variant it names.
// Example: ["image","AAA","image/png"] gives tag "image" and rest ["AAA","image/png"], read as
// data then mimeType.
jr::Decoded<ToolContent> read_tool_content_record(const Json& value) {
  static constexpr std::string_view kExpected = "`text`, `image`, `resource`";
  // The tag is the "type" member, or the first element of the array form.
  const Json* tag = nullptr;
  Json rest;  // the array form without its tag
  if (value.is_object()) {
    auto it = value.find("type");
    // An object without "type" fails here, before any variant is tried.
    if (it == value.end()) return tl::unexpected(jr::DecodeError("missing field `type`"));
    tag = &*it;
  } else if (value.is_array()) {
    // An empty array has no element to serve as the tag.
    if (value.empty())
      return tl::unexpected(jr::DecodeError("invalid length 0, expected tuple variant with tag `type`"));
    tag = &value.front();
    // Copies the elements after the tag, so the variant reader sees its first field at position
    // zero.
    rest = Json(Json::array_t(value.begin() + 1, value.end()));
  } else {
    // Strings, numbers, booleans and null are neither form.
    return tl::unexpected(jr::DecodeError::invalid_type(value, "internally tagged enum ToolContent"));
  }
  // A non-string tag such as 3 or null fails before any name comparison.
  if (!tag->is_string()) return tl::unexpected(jr::DecodeError::invalid_type(*tag, "variant identifier"));
  const auto& name = tag->get_ref<const std::string&>();
  // The object form passes the whole object, "type" member included, to the variant reader.
  const Json& body = value.is_array() ? rest : value;

  if (name == "text") {
    auto r = jr::RecordReader::open(body, "Text", kTextFields);
    if (!r) return tl::unexpected(std::move(r.error()));
    ToolContent::Text text;
    text.text = r->required("text", jr::as_string);
    return r->finish(ToolContent{std::move(text)});
  }
  if (name == "image") {
    auto r = jr::RecordReader::open(body, "Image", kImageFields);
    if (!r) return tl::unexpected(std::move(r.error()));
    ToolContent::Image image;
    image.data = r->required("data", jr::as_string);
    image.mime_type = r->required("mimeType", jr::as_string);
    return r->finish(ToolContent{std::move(image)});
  }
  if (name == "resource") {
    auto r = jr::RecordReader::open(body, "Resource", kResourceFields);
    if (!r) return tl::unexpected(std::move(r.error()));
    ToolContent::Resource resource;
    resource.uri = r->required("uri", jr::as_string);
    // A resource may come without mimeType, matching the writer, which omits it when unset.
    resource.mime_type = r->optional("mimeType", jr::as_string);
    return r->finish(ToolContent{std::move(resource)});
  }
  // Any tag other than the three names ends here with the list of accepted ones.
  return tl::unexpected(jr::DecodeError(fmt::format("unknown variant `{}`, expected one of {}", name, kExpected)));
}

jr::Decoded<ToolResult> read_tool_result_record(const Json& value) {
  auto r = jr::RecordReader::open(value, "ToolResult", kToolResultFields, 1);
  if (!r) return tl::unexpected(std::move(r.error()));
  ToolResult out;
  // Each item of "content" goes through the ToolContent reader above.
  out.content = r->required("content", [](const Json& v) { return jr::as_list(v, read_tool_content_record); });
  // "is_error" wins when present; only when it is absent, and only for the object form, is
  // "isError" consulted. A non-boolean "isError" is ignored, so {"content":[],"isError":"yes"}
  // reads with is_error false.
  const auto is_error = r->optional("is_error", jr::as_bool);
  if (is_error) {
    out.is_error = *is_error;
  } else if (value.is_object()) {
    auto it = value.find("isError");
    if (it != value.end() && it->is_boolean()) out.is_error = it->get<bool>();
  }
  return r->finish(std::move(out));
}

}  // namespace

// One text item and is_error false.
ToolResult ToolResult::text(std::string text) {
  return ToolResult{{ToolContent::text(std::move(text))}, false};
}

ResourceContent ResourceContent::text_content(std::string uri, std::string text) {
  return ResourceContent{std::move(uri), std::string("text/plain"), std::move(text), std::nullopt};
}

// Each enumerator gives its lower-case name.
std::string_view to_string(PromptRole role) {
  switch (role) {
    case PromptRole::User:
      return "user";
    case PromptRole::Assistant:
      return "assistant";
    case PromptRole::System:
      return "system";
  }
  // Reached only for a value outside the three enumerators, such as one cast from an integer; it
  // is written as "user".
  return "user";
}

// Each capability appears only when set. Example: resources with list_changed unset and subscribe
// true gives {"resources":{"subscribe":true}}; logging has no fields and is written as an empty
// object.
Json to_json(const ServerCapabilities& c) {
  Json o = Json::object();
  if (c.tools) o["tools"] = capability_flags(c.tools->list_changed);
  if (c.resources) {
    Json r = capability_flags(c.resources->list_changed);
    if (c.resources->subscribe) r["subscribe"] = *c.resources->subscribe;
    o["resources"] = std::move(r);
  }
  if (c.prompts) o["prompts"] = capability_flags(c.prompts->list_changed);
  if (c.logging) o["logging"] = Json::object();
  return o;
}

Json to_json(const ServerInfo& info) {
  Json o = Json::object();
  o["name"] = info.name;
  o["version"] = info.version;
  // protocolVersion and capabilities are left out when unset; name and version are always written.
  if (info.protocol_version) o["protocolVersion"] = *info.protocol_version;
  if (info.capabilities) o["capabilities"] = to_json(*info.capabilities);
  return o;
}

Json to_json(const ToolInfo& info) {
  Json o = Json::object();
  o["name"] = info.name;
  if (info.description) o["description"] = *info.description;
  // The schema is copied as it stands and always present.
  o["inputSchema"] = info.input_schema;
  return o;
}

Json to_json(const ToolContent& content) {
  Json o = Json::object();
  // The final else covers ToolContent::Resource, the only alternative left among the variant's
  // three.
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, ToolContent::Text>) {
          o["type"] = "text";
          o["text"] = c.text;
        } else if constexpr (std::is_same_v<C, ToolContent::Image>) {
          o["type"] = "image";
          o["data"] = c.data;
          o["mimeType"] = c.mime_type;
        } else {
          o["type"] = "resource";
          o["uri"] = c.uri;
          if (c.mime_type) o["mimeType"] = *c.mime_type;
        }
      },
      content.value);
  return o;
}

Json to_json(const ToolResult& result) {
  Json content = Json::array();
  for (const auto& c : result.content) content.push_back(to_json(c));
  Json o = Json::object();
  o["content"] = std::move(content);
  // Both spellings carry the same flag; the reader prefers "is_error".
  o["is_error"] = result.is_error;
  o["isError"] = result.is_error;
  return o;
}

Json to_json(const ResourceInfo& info) {
  Json o = Json::object();
  o["uri"] = info.uri;
  o["name"] = info.name;
  if (info.description) o["description"] = *info.description;
  if (info.mime_type) o["mimeType"] = *info.mime_type;
  return o;
}

// Text and blob are separate optionals; both, either or neither may appear.
Json to_json(const ResourceContent& content) {
  Json o = Json::object();
  o["uri"] = content.uri;
  if (content.mime_type) o["mimeType"] = *content.mime_type;
  if (content.text) o["text"] = *content.text;
  if (content.blob) o["blob"] = *content.blob;
  return o;
}

Json to_json(const PromptArgument& argument) {
  Json o = Json::object();
  o["name"] = argument.name;
  if (argument.description) o["description"] = *argument.description;
  // Always written, false included.
  o["required"] = argument.required;
  return o;
}

Json to_json(const PromptInfo& info) {
  Json o = Json::object();
  o["name"] = info.name;
  if (info.description) o["description"] = *info.description;
  // Unset arguments are left out, while a set but empty list is written as [].
  if (info.arguments) {
    Json args = Json::array();
    for (const auto& a : *info.arguments) args.push_back(to_json(a));
    o["arguments"] = std::move(args);
  }
  return o;
}

Json to_json(const PromptMessage& message) {
  Json o = Json::object();
  // The role goes through to_string; the content uses the ToolContent writer.
  o["role"] = to_string(message.role);
  o["content"] = to_json(message.content);
  return o;
}

Json to_json(const PromptResult& result) {
  Json messages = Json::array();
  for (const auto& m : result.messages) messages.push_back(to_json(m));
  Json o = Json::object();
  // Description is optional; "messages" is always present, even as an empty array.
  if (result.description) o["description"] = *result.description;
  o["messages"] = std::move(messages);
  return o;
}

// The wrapper only converts the reader's failure into a data JsonError.
tl::expected<ClientInfo, JsonError> read_client_info(const Json& value) {
  return error::data_result(read_client_info_record(value));
}

tl::expected<ToolContent, JsonError> read_tool_content(const Json& value) {
  return error::data_result(read_tool_content_record(value));
}

tl::expected<ToolResult, JsonError> read_tool_result(const Json& value) {
  return error::data_result(read_tool_result_record(value));
}

// Wraps a copy of info() in a one-element vector; an override may give several entries.
boost::asio::awaitable<Result<std::vector<ResourceInfo>>> Resource::list() const {
  co_return std::vector<ResourceInfo>{info()};
}

}  // namespace wrenfold::core::types
