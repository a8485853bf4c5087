#pragma once
// MCP records exchanged inside JSON-RPC params and results, their JSON forms,
// and the three interfaces through which the framework calls what it serves:
// Tool, Prompt and Resource.
//
// JSON forms: objects keep their keys in ascending order; absent optional
// members are left out (never null). Keys are fixed per key and mixed in
// style ("mimeType", "inputSchema", "protocolVersion", "listChanged",
// "is_error").

#include "package/wrenkit/wrenfold-core/src/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wrenfold::core::context {
class Context;
}

namespace wrenfold::core::types {

using Json = nlohmann::json;
using error::JsonError;
using error::MCPError;
using error::Result;

struct ToolsCapability {
  std::optional<bool> list_changed;  // "listChanged"
  friend bool operator==(const ToolsCapability&, const ToolsCapability&) = default;
};

struct ResourcesCapability {
  std::optional<bool> list_changed;  // "listChanged"
  std::optional<bool> subscribe;     // "subscribe"
  friend bool operator==(const ResourcesCapability&, const ResourcesCapability&) = default;
};

struct PromptsCapability {
  std::optional<bool> list_changed;  // "listChanged"
  friend bool operator==(const PromptsCapability&, const PromptsCapability&) = default;
};

struct LoggingCapability {
  friend bool operator==(const LoggingCapability&, const LoggingCapability&) = default;
};

struct ServerCapabilities {
  std::optional<ToolsCapability> tools;
  std::optional<ResourcesCapability> resources;
  std::optional<PromptsCapability> prompts;
  std::optional<LoggingCapability> logging;
  friend bool operator==(const ServerCapabilities&, const ServerCapabilities&) = default;
};

// What the server announces.
struct ServerInfo {
  std::string name;
  std::string version;
  std::optional<std::string> protocol_version;  // "protocolVersion"
  std::optional<ServerCapabilities> capabilities;
  friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};

// Read from "clientInfo" of "initialize"; never written.
struct ClientInfo {
  std::string name;
  std::string version;
  friend bool operator==(const ClientInfo&, const ClientInfo&) = default;
};

struct ToolInfo {
  std::string name;
  std::optional<std::string> description;
  Json input_schema;  // "inputSchema"
};

// One item of a tool result or of a prompt message: written as an object
// whose "type" names the variant ("text", "image", "resource").
struct ToolContent {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Image {
    std::string data;
    std::string mime_type;  // "mimeType"
    friend bool operator==(const Image&, const Image&) = default;
  };
  struct Resource {
    std::string uri;
    std::optional<std::string> mime_type;  // "mimeType"
    friend bool operator==(const Resource&, const Resource&) = default;
  };

  std::variant<Text, Image, Resource> value;

  static ToolContent text(std::string text) { return ToolContent{Text{std::move(text)}}; }
  friend bool operator==(const ToolContent&, const ToolContent&) = default;
};

using PromptMessageContent = ToolContent;

struct ToolResult {
  std::vector<ToolContent> content;
  bool is_error = false;  // "is_error"

  // One text item, not an error (an empty text still gives one item).
  static ToolResult text(std::string text);
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

struct ResourceInfo {
  std::string uri;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;  // "mimeType"
  friend bool operator==(const ResourceInfo&, const ResourceInfo&) = default;
};

struct ResourceContent {
  std::string uri;
  std::optional<std::string> mime_type;  // "mimeType"
  std::optional<std::string> text;
  std::optional<std::string> blob;

  // MIME type "text/plain", that text, no blob.
  static ResourceContent text_content(std::string uri, std::string text);
  friend bool operator==(const ResourceContent&, const ResourceContent&) = default;
};

struct PromptArgument {
  std::string name;
  std::optional<std::string> description;
  bool required = false;
  friend bool operator==(const PromptArgument&, const PromptArgument&) = default;
};

struct PromptInfo {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::vector<PromptArgument>> arguments;  // set but empty: written as []
  friend bool operator==(const PromptInfo&, const PromptInfo&) = default;
};

enum class PromptRole { User, Assistant, System };

struct PromptMessage {
  PromptRole role = PromptRole::User;
  PromptMessageContent content;
  friend bool operator==(const PromptMessage&, const PromptMessage&) = default;
};

struct PromptResult {
  std::optional<std::string> description;
  std::vector<PromptMessage> messages;
  friend bool operator==(const PromptResult&, const PromptResult&) = default;
};

// JSON values of the records (cannot fail).
Json to_json(const ServerCapabilities& capabilities);
Json to_json(const ServerInfo& info);
Json to_json(const ToolInfo& info);
Json to_json(const ToolContent& content);
// Carries "is_error" and, for standard MCP clients, "isError" with the same
// value.
Json to_json(const ToolResult& result);
// The same, moving the texts into the value instead of copying them.
Json to_json(ToolResult&& result);
Json to_json(const ResourceInfo& info);
Json to_json(const ResourceContent& content);
Json to_json(const PromptArgument& argument);
Json to_json(const PromptInfo& info);
Json to_json(const PromptMessage& message);
Json to_json(const PromptResult& result);
std::string_view to_string(PromptRole role);

// Readers; failures are data errors with the reader's text.
tl::expected<ClientInfo, JsonError> read_client_info(const Json& value);
// "is_error" defaults to false; when it is missing, the standard "isError"
// is honoured, so a result in the usual MCP shape keeps its error flag.
tl::expected<ToolResult, JsonError> read_tool_result(const Json& value);
tl::expected<ToolContent, JsonError> read_tool_content(const Json& value);

// Implementations are shared between the registries and the tasks that call
// them: every operation takes the object read-only and may run on any task,
// also concurrently with other operations.
class Tool {
 public:
  virtual ~Tool() = default;
  // The tool's own record, not rebuilt per call.
  virtual const ToolInfo& info() const = 0;
  // `arguments` is what the client sent under "arguments" (an empty object
  // when it sent none), whatever its JSON type.
  virtual boost::asio::awaitable<Result<ToolResult>> execute(Json arguments) const = 0;
};

class Prompt {
 public:
  virtual ~Prompt() = default;
  virtual const PromptInfo& info() const = 0;
  virtual boost::asio::awaitable<Result<PromptResult>> get(Json::object_t arguments) const = 0;
};

class Resource {
 public:
  virtual ~Resource() = default;
  virtual const ResourceInfo& info() const = 0;
  virtual boost::asio::awaitable<Result<ResourceContent>> read(std::string uri) const = 0;
  // The dispatcher reads through this operation. `context` lives until the
  // returned operation completes.
  virtual boost::asio::awaitable<Result<ResourceContent>> read_with_context(
      std::string uri, const context::Context& context) const = 0;
  // By default a list of exactly one entry, a copy of info().
  virtual boost::asio::awaitable<Result<std::vector<ResourceInfo>>> list() const;
};

}  // namespace wrenfold::core::types
