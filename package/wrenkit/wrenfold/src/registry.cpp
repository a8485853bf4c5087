/*
 * Collects tool, prompt, resource and hook registrations into one process-wide inventory and turns
 * those entries into registry objects. Registrar constructors append to the inventory under a
 * mutex, and global_inventory hands out a copy. register_from_inventory on each registry then
 * wraps every entry in a MacroGenerated adapter that checks or converts arguments and results. The
 * registries guard their maps with shared mutexes, so lookups run concurrently and registration is
 * exclusive. The resource registry must receive set_server_info before its
 * register_from_inventory, because each resource keeps the shared server-info cell and reads it on
 * every read.
 */
#include "package/wrenkit/wrenfold/src/registry.hpp"

#include <fmt/format.h>

#include <mutex>

namespace wrenfold::registry {
namespace {

struct GlobalInventory {
  std::mutex mutex;
  Inventory inventory;  // guarded by mutex
};

// A function-local static is built on first use, so a registrar that runs during static
// initialisation of another translation unit still finds a constructed inventory.
GlobalInventory& global() {
  static GlobalInventory g;
  return g;
}

// Every registrar goes through here, so concurrent registrations never touch the vectors
// unguarded.
template <typename F>
void add_to_global(F&& add) {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  add(g.inventory);
}

// The text item a non-ToolResult handler value becomes.
Result<std::string> result_text(const Json& value) {
  // Examples: null gives "", true gives "true", the string "hi" gives hi without quotes, 42 gives
  // "42", and {"a":1} gives two-space indented JSON.
  switch (value.type()) {
    case Json::value_t::null:
      return std::string();
    case Json::value_t::boolean:
      return std::string(value.get<bool>() ? "true" : "false");
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::array:
    case Json::value_t::object:
      try {
        // The strict error handler throws on invalid UTF-8 in a string, and that becomes an
        // internal error rather than an escaping exception.
        return value.dump(2, ' ', false, Json::error_handler_t::strict);
      } catch (const nlohmann::json::exception& e) {
        return tl::unexpected(
            MCPError::internal_error(fmt::format("Failed to serialize result: {}", e.what())));
      }
    // Numbers and any other remaining kinds use compact dump output.
    default:
      return value.dump();
  }
}

}  // namespace

// Returns a copy, so later registrations do not change an inventory that has already been taken.
Inventory global_inventory() {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  return g.inventory;
}

ToolRegistrar::ToolRegistrar(ToolRegistration r) {
  // The lambda runs synchronously inside add_to_global, so moving the by-reference capture of r is
  // done before the constructor returns.
  add_to_global([&](Inventory& inv) { inv.tools.push_back(std::move(r)); });
}
PromptRegistrar::PromptRegistrar(PromptRegistration r) {
  add_to_global([&](Inventory& inv) { inv.prompts.push_back(std::move(r)); });
}
ResourceRegistrar::ResourceRegistrar(ResourceRegistration r) {
  add_to_global([&](Inventory& inv) { inv.resources.push_back(std::move(r)); });
}
StartupHookRegistrar::StartupHookRegistrar(hooks::StartupHook h) {
  add_to_global([&](Inventory& inv) { inv.startup_hooks.push_back(std::move(h)); });
}
ShutdownHookRegistrar::ShutdownHookRegistrar(hooks::ShutdownHook h) {
  add_to_global([&](Inventory& inv) { inv.shutdown_hooks.push_back(std::move(h)); });
}

// ---- Wrappers ---------------------------------------------------------------

MacroGeneratedTool::MacroGeneratedTool(ToolInfo info, decltype(ToolRegistration::handler) handler)
    : info_(std::move(info)), handler_(std::move(handler)) {}

boost::asio::awaitable<Result<ToolResult>> MacroGeneratedTool::execute(Json arguments) const {
  // Non-object arguments, including null or an array, are refused before the handler runs.
  if (!arguments.is_object())
    co_return tl::unexpected(MCPError::invalid_params("Parameters must be an object"));
  // The object is moved out of the argument's storage, so the handler gets the map without a copy.
  auto value = co_await handler_(std::move(arguments.get_ref<Json::object_t&>()));
  if (!value) co_return tl::unexpected(std::move(value.error()));
  // A value that read_tool_result recognises is returned unchanged, and only other values are
  // flattened into one text item.
  if (auto as_result = core::types::read_tool_result(*value)) co_return std::move(*as_result);
  auto text = result_text(*value);
  if (!text) co_return tl::unexpected(std::move(text.error()));
  co_return ToolResult::text(std::move(*text));
}

MacroGeneratedPrompt::MacroGeneratedPrompt(PromptInfo info, decltype(PromptRegistration::handler) handler)
    : info_(std::move(info)), handler_(std::move(handler)) {}

boost::asio::awaitable<Result<PromptResult>> MacroGeneratedPrompt::get(Json::object_t arguments) const {
  co_return co_await handler_(std::move(arguments));
}

MacroGeneratedResource::MacroGeneratedResource(ResourceInfo info, uri_template::UriTemplate uri_template,
                                               decltype(ResourceRegistration::handler) handler,
                                               std::shared_ptr<ServerInfoCell> server_info)
    : info_(std::move(info)),
      template_(std::move(uri_template)),
      handler_(std::move(handler)),
      server_info_(std::move(server_info)) {}

boost::asio::awaitable<Result<ResourceContent>> MacroGeneratedResource::read(std::string uri) const {
  ServerInfo info;
  {
    // The info is copied under a shared lock so that a concurrent set_server_info cannot change it
    // halfway. The fresh Context then carries only this snapshot.
    std::shared_lock lock(server_info_->mutex);
    info = server_info_->info;
  }
  Context context(std::move(info));
  co_return co_await read_with_context(std::move(uri), context);
}

boost::asio::awaitable<Result<ResourceContent>> MacroGeneratedResource::read_with_context(
    std::string uri, const Context& context) const {
  // Template variables are bound from the URI, and a URI that does not match yields the matcher's
  // error without calling the handler.
  auto vars = template_.match_uri(uri);
  if (!vars) co_return tl::unexpected(std::move(vars.error()));
  auto text = co_await handler_(uri, std::move(*vars), context);
  if (!text) co_return tl::unexpected(std::move(text.error()));
  co_return ResourceContent::text_content(std::move(uri), std::move(*text));
}

// ---- Registries -------------------------------------------------------------

Result<void> ToolRegistry::register_tool(std::shared_ptr<Tool> tool) {
  std::string name = tool->info().name;
  // The name is copied before the lock because the tool is moved into the map afterwards.
  std::unique_lock lock(mutex_);
  if (tools_.contains(name))
    return tl::unexpected(MCPError::server_error(-32001, fmt::format("Tool '{}' already registered", name)));
  // order_ keeps registration order for list, while tools_ serves lookups by name. Both hold the
  // same shared pointer.
  order_.push_back(tool);
  tools_.emplace(std::move(name), std::move(tool));
  return {};
}

Result<std::shared_ptr<Tool>> ToolRegistry::get(const std::string& name) const {
  std::shared_lock lock(mutex_);
  auto it = tools_.find(name);
  if (it == tools_.end())
    return tl::unexpected(MCPError::method_not_found(fmt::format("Tool '{}' not found", name)));
  return it->second;
}

Result<std::vector<ToolInfo>> ToolRegistry::list() const {
  std::shared_lock lock(mutex_);
  std::vector<ToolInfo> out;
  out.reserve(order_.size());
  for (const auto& t : order_) out.push_back(t->info());
  return out;
}

Result<void> ToolRegistry::register_from_inventory(const Inventory& inventory) {
  for (const auto& r : inventory.tools) {
    // Entries registered before a duplicate stay registered, and the walk stops at the first
    // failure.
    auto added = register_tool(std::make_shared<MacroGeneratedTool>(r.info(), r.handler));
    if (!added) return added;
  }
  return {};
}

Result<void> PromptRegistry::register_prompt(std::shared_ptr<Prompt> prompt) {
  std::string name = prompt->info().name;
  std::unique_lock lock(mutex_);
  if (prompts_.contains(name))
    return tl::unexpected(
        MCPError::server_error(-32003, fmt::format("Prompt '{}' already registered", name)));
  order_.push_back(prompt);
  prompts_.emplace(std::move(name), std::move(prompt));
  return {};
}

Result<std::shared_ptr<Prompt>> PromptRegistry::get(const std::string& name) const {
  std::shared_lock lock(mutex_);
  auto it = prompts_.find(name);
  if (it == prompts_.end())
    return tl::unexpected(MCPError::method_not_found(fmt::format("Prompt '{}' not found", name)));
  return it->second;
}

Result<std::vector<PromptInfo>> PromptRegistry::list() const {
  std::shared_lock lock(mutex_);
  std::vector<PromptInfo> out;
  out.reserve(order_.size());
  for (const auto& p : order_) out.push_back(p->info());
  return out;
}

Result<void> PromptRegistry::register_from_inventory(const Inventory& inventory) {
  for (const auto& r : inventory.prompts) {
    auto added = register_prompt(std::make_shared<MacroGeneratedPrompt>(r.info(), r.handler));
    if (!added) return added;
  }
  return {};
}

void ResourceRegistry::set_server_info(ServerInfo info) {
  std::unique_lock lock(server_info_mutex_);
  // Once the cell exists it is updated in place, so resources already holding it see the new info
  // on their next read.
  if (server_info_) {
    std::unique_lock cell_lock(server_info_->mutex);
    server_info_->info = std::move(info);
    return;
  }
  server_info_ = std::make_shared<ServerInfoCell>(std::move(info));
}

Result<std::shared_ptr<Resource>> ResourceRegistry::get(const std::string& uri) const {
  {
    std::shared_lock lock(resources_mutex_);
    // An exact static URI wins. Only then are templates tried in registration order, and the first
    // one that matches is returned.
    if (auto it = resources_.find(uri); it != resources_.end()) return it->second;
  }
  {
    std::shared_lock lock(templates_mutex_);
    for (const auto& [tpl, resource] : templates_)
      if (tpl.match_uri(uri)) return resource;
  }
  return tl::unexpected(MCPError::method_not_found(fmt::format("Resource '{}' not found", uri)));
}

Result<std::vector<ResourceInfo>> ResourceRegistry::list() const {
  std::vector<ResourceInfo> out;
  {
    std::shared_lock lock(resources_mutex_);
    // Static resources come first, then templates in the order they were registered.
    for (const auto& [_, r] : resources_) out.push_back(r->info());
  }
  {
    std::shared_lock lock(templates_mutex_);
    for (const auto& [_, r] : templates_) out.push_back(r->info());
  }
  return out;
}

Result<void> ResourceRegistry::register_from_inventory(const Inventory& inventory) {
  for (const auto& r : inventory.resources) {
    ResourceInfo info = r.info();
    uri_template::UriTemplate tpl(r.uri_template);
    // The error is built lazily, so a pattern that is not a duplicate pays nothing for formatting.
    auto duplicate = [&] {
      return tl::unexpected(
          MCPError::server_error(-32002, fmt::format("Resource '{}' already registered", tpl.pattern())));
    };
    {
      // A pattern counts as a duplicate if it equals an existing template's pattern or a static
      // resource's URI.
      std::shared_lock lock(templates_mutex_);
      for (const auto& [existing, _] : templates_)
        if (existing.pattern() == tpl.pattern()) return duplicate();
    }
    {
      std::shared_lock lock(resources_mutex_);
      if (resources_.contains(tpl.pattern())) return duplicate();
    }
    std::shared_ptr<ServerInfoCell> cell;
    {
      std::shared_lock lock(server_info_mutex_);
      cell = server_info_;
    }
    // Without a cell the resource would have no server info to read, so registration fails with an
    // internal error.
    if (!cell)
      return tl::unexpected(MCPError::internal_error("Server info not set before resource registration"));
    auto resource =
        std::make_shared<MacroGeneratedResource>(std::move(info), tpl, r.handler, std::move(cell));
    std::unique_lock lock(templates_mutex_);
    // Every inventory resource is stored as a template, even one without variables. It is
    // therefore found through the template scan in get.
    templates_.emplace_back(std::move(tpl), std::move(resource));
  }
  return {};
}

}  // namespace wrenfold::registry
