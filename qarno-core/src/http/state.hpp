#pragma once
// The state every HTTP handler shares: one instance per server, read-only
// once built, behind a shared handle that every route holds.

#include "qarno-repository/src/repository.hpp"

#include <memory>

namespace qarno::core::http {

struct GlobalHttpState {
  // The shared repositories of the core store (areas, device assignments).
  qarno::repository::repository::Repositories repositories;
};

using SharedHttpState = std::shared_ptr<const GlobalHttpState>;

}  // namespace qarno::core::http
