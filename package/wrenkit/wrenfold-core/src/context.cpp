/*
 * Implements the metadata accessors; every copy of a Context shares one Metadata block, and both
 * accessors lock its mutex.
 */
#include "package/wrenkit/wrenfold-core/src/context.hpp"

namespace wrenfold::core::context {

Context::Context(types::ServerInfo server_info)
    : server_info_(std::move(server_info)), metadata_(std::make_shared<Metadata>()) {}

void Context::set_metadata(std::string key, Json value) const {
  std::lock_guard lock(metadata_->mutex);
  metadata_->entries.insert_or_assign(std::move(key), std::move(value));
}

Json::object_t Context::metadata() const {
  std::lock_guard lock(metadata_->mutex);
  // Returned by value, so the copy is made while the lock is held.
  return metadata_->entries;
}

}  // namespace wrenfold::core::context
