#pragma once
// The area routes of the management API: list, create, rename, reorder and
// delete areas, and assign a device to an area. Each reads its request, checks
// the id texts, makes one repository call and answers with the envelope
// (HTTP 200 for failures too). Area ids travel as decimal text.

#include "qarno-common/src/json.hpp"
#include "qarno-core/src/http/output.hpp"
#include "qarno-core/src/http/router.hpp"
#include "qarno-repository/src/errors.hpp"
#include "qarno-repository/src/repository/qarno_area_repository.hpp"

#include <optional>
#include <string>
#include <vector>

namespace qarno::core::http::api::area {

struct QarnoAreaItem {
  std::string id;  // decimal
  std::string name;
  std::string normalized_name;
  std::optional<std::string> picture;
  std::optional<std::vector<std::string>> aliases;
  std::optional<std::string> floor_id;
  std::int32_t sort_order = 0;
  std::string created_at;
  std::string updated_at;

  void write_json(json::JsonWriter& w) const;
};

void to_json(qarno::common::OrderedJson& j, const QarnoAreaItem& item);

QarnoAreaItem to_item(const qarno::repository::repository::AreaRow& row);

// The stored alias text as a list: none stays none; text that is not a JSON
// array of strings counts as empty; elements trimmed of White_Space, empty
// ones dropped; an empty result is none.
std::optional<std::vector<std::string>> aliases_db_to_vec(const std::optional<std::string>& stored);

// A failure envelope for a store error: the database layer's own text for
// DatabaseError, "record not found: " and the text, or the BadRequest text.
output::ApiResp<output::Unit> map_repo_err(const qarno::repository::errors::RepositoryError& error);

// GET and POST "/api/qarno/areas", POST "/api/qarno/areas/reorder", PUT and
// DELETE "/api/qarno/areas/:id", POST "/api/qarno/device/area".
Router routes();

}  // namespace qarno::core::http::api::area
