#pragma once
// What an MCP server offers: tools and prompts by name, resources by exact
// URI or by URI template. Also the registration inventory (records declared
// anywhere in the program and read once per server) and the wrappers that
// turn its records into Tool, Prompt and Resource objects.
//
// Locking: each registry map or list has its own reader/writer lock, held
// for one lookup or one insertion and never two at once. Objects returned by
// get() are used after the lock is released, so a slow tool never blocks the
// registry. Entries are only added, never removed or replaced. These locks
// do not become unusable when a holder fails, so no lookup fails for a lock.

#include "package/wrenkit/wrenfold-core/src/context.hpp"
#include "package/wrenkit/wrenfold-core/src/error.hpp"
#include "package/wrenkit/wrenfold-core/src/types.hpp"
#include "package/wrenkit/wrenfold/src/hooks.hpp"
#include "package/wrenkit/wrenfold/src/uri_template.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wrenfold::registry {

using Json = nlohmann::json;
using core::context::Context;
using core::error::MCPError;
using core::error::Result;
using core::types::Prompt;
using core::types::PromptInfo;
using core::types::PromptResult;
using core::types::Resource;
using core::types::ResourceContent;
using core::types::ResourceInfo;
using core::types::ServerInfo;
using core::types::Tool;
using core::types::ToolInfo;
using core::types::ToolResult;

// ---- Registration records -------------------------------------------------

struct ToolRegistration {
  std::function<ToolInfo()> info;
  // Receives the arguments object; its JSON result becomes the tool result
  // (see MacroGeneratedTool).
  std::function<boost::asio::awaitable<Result<Json>>(Json::object_t arguments)> handler;
};

struct PromptRegistration {
  std::function<PromptInfo()> info;
  std::function<boost::asio::awaitable<Result<PromptResult>>(Json::object_t arguments)> handler;
};

struct ResourceRegistration {
  std::function<ResourceInfo()> info;
  std::string uri_template;
  // Receives the requested URI, the template's variables and the request's
  // context; its text becomes a "text/plain" resource content.
  std::function<boost::asio::awaitable<Result<std::string>>(
      std::string uri, uri_template::Variables variables, Context context)>
      handler;
};

// The collections a server is filled from, in collection order.
struct Inventory {
  std::vector<ToolRegistration> tools;
  std::vector<PromptRegistration> prompts;
  std::vector<ResourceRegistration> resources;
  std::vector<hooks::StartupHook> startup_hooks;
  std::vector<hooks::ShutdownHook> shutdown_hooks;
};

// A copy of the process-wide inventory. The registrars below add to it; they
// are meant for namespace-scope objects, so the inventory is complete before
// main starts (order within a translation unit is declaration order).
Inventory global_inventory();

struct ToolRegistrar {
  explicit ToolRegistrar(ToolRegistration registration);
};
struct PromptRegistrar {
  explicit PromptRegistrar(PromptRegistration registration);
};
struct ResourceRegistrar {
  explicit ResourceRegistrar(ResourceRegistration registration);
};
struct StartupHookRegistrar {
  explicit StartupHookRegistrar(hooks::StartupHook hook);
};
struct ShutdownHookRegistrar {
  explicit ShutdownHookRegistrar(hooks::ShutdownHook hook);
};

// ---- Wrappers ---------------------------------------------------------------

// A shared, replaceable ServerInfo: the resource registry hands it to every
// resource it builds, so a later version change reaches them all.
struct ServerInfoCell {
  explicit ServerInfoCell(ServerInfo i) : info(std::move(i)) {}
  mutable std::shared_mutex mutex;
  ServerInfo info;  // guarded by mutex
};

class MacroGeneratedTool final : public Tool {
 public:
  MacroGeneratedTool(ToolInfo info, decltype(ToolRegistration::handler) handler);
  const ToolInfo& info() const override { return info_; }
  // Arguments must be an object (InvalidParams "Parameters must be an
  // object"). A handler result that reads as a ToolResult is returned as it
  // is; any other value becomes one text item: "" for null, "true"/"false",
  // a number's JSON text, a string itself, arrays and objects pretty-printed.
  boost::asio::awaitable<Result<ToolResult>> execute(Json arguments) const override;

 private:
  ToolInfo info_;
  decltype(ToolRegistration::handler) handler_;
};

class MacroGeneratedPrompt final : public Prompt {
 public:
  MacroGeneratedPrompt(PromptInfo info, decltype(PromptRegistration::handler) handler);
  const PromptInfo& info() const override { return info_; }
  boost::asio::awaitable<Result<PromptResult>> get(Json::object_t arguments) const override;

 private:
  PromptInfo info_;
  decltype(PromptRegistration::handler) handler_;
};

class MacroGeneratedResource final : public Resource {
 public:
  MacroGeneratedResource(ResourceInfo info, uri_template::UriTemplate uri_template,
                         decltype(ResourceRegistration::handler) handler,
                         std::shared_ptr<ServerInfoCell> server_info);
  const ResourceInfo& info() const override { return info_; }
  // Builds a fresh context from the current server info.
  boost::asio::awaitable<Result<ResourceContent>> read(std::string uri) const override;
  boost::asio::awaitable<Result<ResourceContent>> read_with_context(std::string uri,
                                                                    const Context& context) const override;

 private:
  ResourceInfo info_;
  uri_template::UriTemplate template_;
  decltype(ResourceRegistration::handler) handler_;
  std::shared_ptr<ServerInfoCell> server_info_;
};

// ---- Registries -------------------------------------------------------------

class ToolRegistry {
 public:
  ToolRegistry() = default;
  ToolRegistry(const ToolRegistry&) = delete;
  ToolRegistry& operator=(const ToolRegistry&) = delete;

  // ServerError -32001 "Tool '<name>' already registered" when the name is
  // taken; the first registration stays.
  Result<void> register_tool(std::shared_ptr<Tool> tool);
  // MethodNotFound "Tool '<name>' not found"; names are case-sensitive.
  Result<std::shared_ptr<Tool>> get(const std::string& name) const;
  // One entry per tool, in registration order.
  Result<std::vector<ToolInfo>> list() const;
  // Registers every tool of the inventory; the first failure stops and is
  // returned (earlier registrations stay).
  Result<void> register_from_inventory(const Inventory& inventory);

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Tool>> tools_;  // guarded by mutex_
  std::vector<std::shared_ptr<Tool>> order_;                      // guarded by mutex_
};

class PromptRegistry {
 public:
  PromptRegistry() = default;
  PromptRegistry(const PromptRegistry&) = delete;
  PromptRegistry& operator=(const PromptRegistry&) = delete;

  // ServerError -32003 "Prompt '<name>' already registered".
  Result<void> register_prompt(std::shared_ptr<Prompt> prompt);
  // MethodNotFound "Prompt '<name>' not found".
  Result<std::shared_ptr<Prompt>> get(const std::string& name) const;
  Result<std::vector<PromptInfo>> list() const;
  Result<void> register_from_inventory(const Inventory& inventory);

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Prompt>> prompts_;  // guarded by mutex_
  std::vector<std::shared_ptr<Prompt>> order_;                        // guarded by mutex_
};

class ResourceRegistry {
 public:
  ResourceRegistry() = default;
  ResourceRegistry(const ResourceRegistry&) = delete;
  ResourceRegistry& operator=(const ResourceRegistry&) = delete;

  // Replaces the server info every resource of this registry sees (or sets
  // it the first time).
  void set_server_info(ServerInfo info);
  // Exact URI first, then the templates in registration order (the first
  // that matches wins); else MethodNotFound "Resource '<uri>' not found".
  Result<std::shared_ptr<Resource>> get(const std::string& uri) const;
  // Exact entries, then templated ones in registration order.
  Result<std::vector<ResourceInfo>> list() const;
  // Registers every resource of the inventory under its template; a pattern
  // registered twice fails with ServerError -32002 "Resource '<pattern>'
  // already registered", and registering before set_server_info with
  // InternalError "Server info not set before resource registration".
  Result<void> register_from_inventory(const Inventory& inventory);

 private:
  mutable std::shared_mutex resources_mutex_;
  std::unordered_map<std::string, std::shared_ptr<Resource>> resources_;  // guarded by resources_mutex_

  mutable std::shared_mutex templates_mutex_;
  std::vector<std::pair<uri_template::UriTemplate, std::shared_ptr<Resource>>>
      templates_;  // guarded by templates_mutex_

  mutable std::shared_mutex server_info_mutex_;
  std::shared_ptr<ServerInfoCell> server_info_;  // guarded by server_info_mutex_
};

}  // namespace wrenfold::registry
