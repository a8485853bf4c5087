#pragma once
// The per-request context the dispatcher builds for every request: what the
// server announces, who the client is, and a metadata map seeded from the
// request's params; plus two identifiers and a notifier that an embedding
// application may give its requests (the framework sets none of them).

#include "package/wrenkit/wrenfold-core/src/error.hpp"
#include "package/wrenkit/wrenfold-core/src/types.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace wrenfold::core::context {

using Json = nlohmann::json;

// Sends the client a notification with `method` and `params`. Shared by every
// copy of a context; whoever sets one makes it safe to call from any task.
using Notifier = std::function<boost::asio::awaitable<error::Result<void>>(std::string method, Json params)>;

class Context {
 public:
  // A context holding `server_info`, without client info, session id, user
  // id or notifier, and with an empty metadata map.
  explicit Context(types::ServerInfo server_info);

  const types::ServerInfo& server_info() const { return server_info_; }
  const std::optional<types::ClientInfo>& client_info() const { return client_info_; }
  void set_client_info(types::ClientInfo info) { client_info_ = std::move(info); }

  // Identifiers an embedding application may give its requests (which
  // conversation, on whose behalf). The dispatcher sets neither; both are
  // plain values, copied with the context.
  const std::optional<std::string>& session_id() const { return session_id_; }
  void set_session_id(std::optional<std::string> id) { session_id_ = std::move(id); }
  const std::optional<std::string>& user_id() const { return user_id_; }
  void set_user_id(std::optional<std::string> id) { user_id_ = std::move(id); }

  // Null when the context cannot notify; the dispatcher never sets one.
  const std::shared_ptr<const Notifier>& notifier() const { return notifier_; }
  void set_notifier(std::shared_ptr<const Notifier> notifier) { notifier_ = std::move(notifier); }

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
  std::optional<std::string> session_id_;
  std::optional<std::string> user_id_;
  std::shared_ptr<Metadata> metadata_;
  std::shared_ptr<const Notifier> notifier_;
};

}  // namespace wrenfold::core::context
