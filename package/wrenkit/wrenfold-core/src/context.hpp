#pragma once
// The per-request context the dispatcher builds for every request: what the
// server announces, who the client is, and a metadata map seeded from the
// request's params.

#include "package/wrenkit/wrenfold-core/src/types.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace wrenfold::core::context {

using Json = nlohmann::json;

class Context {
 public:
  // A context holding `server_info`, without client info and with an empty
  // metadata map.
  explicit Context(types::ServerInfo server_info);

  const types::ServerInfo& server_info() const { return server_info_; }
  const std::optional<types::ClientInfo>& client_info() const { return client_info_; }
  void set_client_info(types::ClientInfo info) { client_info_ = std::move(info); }

  // Inserts an entry or replaces the value of an existing key. The metadata
  // map is shared by all copies of this context (it is what middlewares and
  // resources receive read-only and may still annotate); its mutex is held
  // for the one insertion only.
  void set_metadata(std::string key, Json value) const;
  // A copy of the metadata map (keys in ascending order).
  Json::object_t metadata() const;

 private:
  struct Metadata {
    mutable std::mutex mutex;
    Json::object_t entries;  // guarded by mutex
  };

  types::ServerInfo server_info_;
  std::optional<types::ClientInfo> client_info_;
  std::shared_ptr<Metadata> metadata_;
};

}  // namespace wrenfold::core::context
