#include "package/wrenkit/wrenfold-core/src/types.hpp"

#include "package/wrenkit/wrenfold-core/src/record_reader.hpp"

#include <fmt/format.h>

#include <array>

namespace wrenfold::core::types {
namespace {

using record_reader::FieldSpec;
using record_reader::FieldVisitor;
using record_reader::read_string;

template <typename T>
std::optional<std::string> assign(T& slot, tl::expected<T, std::string> value) {
  if (!value) return std::move(value.error());
  slot = std::move(*value);
  return std::nullopt;
}

std::optional<std::string> assign_optional(std::optional<std::string>& slot, const Json& v) {
  if (v.is_null()) {
    slot.reset();
    return std::nullopt;
  }
  auto s = read_string(v);
  if (!s) return std::move(s.error());
  slot = std::move(*s);
  return std::nullopt;
}

Json capability_flags(const std::optional<bool>& list_changed) {
  Json o = Json::object();
  if (list_changed) o["listChanged"] = *list_changed;
  return o;
}

constexpr std::array<FieldSpec, 2> kClientInfoFields{{{"name", true}, {"version", true}}};

class ClientInfoVisitor final : public FieldVisitor {
 public:
  ClientInfo out;
  std::optional<std::string> visit(std::size_t field, const Json& v) override {
    return field == 0 ? assign(out.name, read_string(v)) : assign(out.version, read_string(v));
  }
};

// The tag and the fields of each content variant, in declared order.
constexpr std::array<FieldSpec, 1> kTextFields{{{"text", true}}};
constexpr std::array<FieldSpec, 2> kImageFields{{{"data", true}, {"mimeType", true}}};
constexpr std::array<FieldSpec, 2> kResourceFields{{{"uri", true}, {"mimeType", false}}};

class ContentVisitor final : public FieldVisitor {
 public:
  explicit ContentVisitor(ToolContent init) : out(std::move(init)) {}
  ToolContent out;
  std::optional<std::string> visit(std::size_t field, const Json& v) override {
    return std::visit(
        [&](auto& c) -> std::optional<std::string> {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, ToolContent::Text>)
            return assign(c.text, read_string(v));
          else if constexpr (std::is_same_v<C, ToolContent::Image>)
            return field == 0 ? assign(c.data, read_string(v)) : assign(c.mime_type, read_string(v));
          else
            return field == 0 ? assign(c.uri, read_string(v)) : assign_optional(c.mime_type, v);
        },
        out.value);
  }
};

constexpr std::array<FieldSpec, 2> kToolResultFields{{{"content", true}, {"is_error", false, true}}};

class ToolResultVisitor final : public FieldVisitor {
 public:
  ToolResult out;
  bool saw_is_error = false;
  std::optional<std::string> visit(std::size_t field, const Json& v) override {
    if (field == 1) {
      if (v.is_null()) return std::nullopt;
      if (!v.is_boolean()) return record_reader::invalid_type(v, "a boolean");
      out.is_error = v.get<bool>();
      saw_is_error = true;
      return std::nullopt;
    }
    if (!v.is_array()) return record_reader::invalid_type(v, "a sequence");
    out.content.clear();
    out.content.reserve(v.size());
    for (const auto& item : v) {
      auto c = read_tool_content(item);
      if (!c) return std::move(c.error().text);
      out.content.push_back(std::move(*c));
    }
    return std::nullopt;
  }
};

}  // namespace

ToolResult ToolResult::text(std::string text) {
  return ToolResult{{ToolContent::text(std::move(text))}, false};
}

ResourceContent ResourceContent::text_content(std::string uri, std::string text) {
  return ResourceContent{std::move(uri), std::string("text/plain"), std::move(text), std::nullopt};
}

std::string_view to_string(PromptRole role) {
  switch (role) {
    case PromptRole::User:
      return "user";
    case PromptRole::Assistant:
      return "assistant";
    case PromptRole::System:
      return "system";
  }
  return "user";
}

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
  if (info.protocol_version) o["protocolVersion"] = *info.protocol_version;
  if (info.capabilities) o["capabilities"] = to_json(*info.capabilities);
  return o;
}

Json to_json(const ToolInfo& info) {
  Json o = Json::object();
  o["name"] = info.name;
  if (info.description) o["description"] = *info.description;
  o["inputSchema"] = info.input_schema;
  return o;
}

Json to_json(const ToolContent& content) {
  Json o = Json::object();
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
  o["is_error"] = result.is_error;
  o["isError"] = result.is_error;
  return o;
}

Json to_json(ToolResult&& result) {
  Json content = Json::array();
  for (auto& c : result.content) {
    if (auto* text = std::get_if<ToolContent::Text>(&c.value)) {
      Json item = Json::object();
      item["type"] = "text";
      item["text"] = std::move(text->text);
      content.push_back(std::move(item));
    } else {
      content.push_back(to_json(c));
    }
  }
  Json o = Json::object();
  o["content"] = std::move(content);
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
  o["required"] = argument.required;
  return o;
}

Json to_json(const PromptInfo& info) {
  Json o = Json::object();
  o["name"] = info.name;
  if (info.description) o["description"] = *info.description;
  if (info.arguments) {
    Json args = Json::array();
    for (const auto& a : *info.arguments) args.push_back(to_json(a));
    o["arguments"] = std::move(args);
  }
  return o;
}

Json to_json(const PromptMessage& message) {
  Json o = Json::object();
  o["role"] = to_string(message.role);
  o["content"] = to_json(message.content);
  return o;
}

Json to_json(const PromptResult& result) {
  Json messages = Json::array();
  for (const auto& m : result.messages) messages.push_back(to_json(m));
  Json o = Json::object();
  if (result.description) o["description"] = *result.description;
  o["messages"] = std::move(messages);
  return o;
}

tl::expected<ClientInfo, JsonError> read_client_info(const Json& value) {
  ClientInfoVisitor visitor;
  if (auto err = record_reader::read_record(value, "ClientInfo", kClientInfoFields, visitor))
    return tl::unexpected(record_reader::data_error(std::move(*err)));
  return std::move(visitor.out);
}

tl::expected<ToolContent, JsonError> read_tool_content(const Json& value) {
  static constexpr std::string_view kExpected = "`text`, `image`, `resource`";
  // The tag is the "type" member, or the first element of the array form.
  const Json* tag = nullptr;
  Json rest;  // the array form without its tag
  if (value.is_object()) {
    auto it = value.find("type");
    if (it == value.end()) return tl::unexpected(record_reader::data_error("missing field `type`"));
    tag = &*it;
  } else if (value.is_array()) {
    if (value.empty())
      return tl::unexpected(
          record_reader::data_error("invalid length 0, expected tuple variant with tag `type`"));
    tag = &value.front();
    rest = Json(Json::array_t(value.begin() + 1, value.end()));
  } else {
    return tl::unexpected(
        record_reader::data_error(record_reader::invalid_type(value, "internally tagged enum ToolContent")));
  }
  if (!tag->is_string())
    return tl::unexpected(record_reader::data_error(record_reader::invalid_type(*tag, "variant identifier")));
  const auto& name = tag->get_ref<const std::string&>();

  auto read_variant = [&](ToolContent init, std::string_view record,
                          std::span<const FieldSpec> fields) -> tl::expected<ToolContent, JsonError> {
    ContentVisitor visitor(std::move(init));
    const Json& body = value.is_array() ? rest : value;
    if (auto err = record_reader::read_record(body, record, fields, visitor))
      return tl::unexpected(record_reader::data_error(std::move(*err)));
    return std::move(visitor.out);
  };
  if (name == "text") return read_variant(ToolContent{ToolContent::Text{}}, "Text", kTextFields);
  if (name == "image") return read_variant(ToolContent{ToolContent::Image{}}, "Image", kImageFields);
  if (name == "resource")
    return read_variant(ToolContent{ToolContent::Resource{}}, "Resource", kResourceFields);
  return tl::unexpected(
      record_reader::data_error(fmt::format("unknown variant `{}`, expected one of {}", name, kExpected)));
}

tl::expected<ToolResult, JsonError> read_tool_result(const Json& value) {
  ToolResultVisitor visitor;
  if (auto err = record_reader::read_record(value, "ToolResult", kToolResultFields, visitor))
    return tl::unexpected(record_reader::data_error(std::move(*err)));
  if (!visitor.saw_is_error && value.is_object()) {
    auto it = value.find("isError");
    if (it != value.end() && it->is_boolean()) visitor.out.is_error = it->get<bool>();
  }
  return std::move(visitor.out);
}

boost::asio::awaitable<Result<std::vector<ResourceInfo>>> Resource::list() const {
  co_return std::vector<ResourceInfo>{info()};
}

}  // namespace wrenfold::core::types
