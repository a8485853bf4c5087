/*
 * HTTP handlers for areas: list, create, update, delete, reorder, and assigning a device to an
 * area. Each handler that takes a body reads it as a JSON object and opens a RecordReader on it.
 * It reads the fields and then uses them only after finish, checked through body_record, accepts
 * the record. It then calls the area repository and wraps the result as an ApiResp. Repository
 * failures go through map_repo_err. Rows become QarnoAreaItem through to_item and are serialized
 * by to_json or write_json. routes binds the handlers to their paths.
 */
#include "qarno-core/src/http/api/area.hpp"

#include "qarno-common/src/json_read.hpp"
#include "qarno-common/src/utils/text.hpp"
#include "qarno-core/src/http/extract.hpp"

namespace qarno::core::http::api::area {
namespace {

using output::ApiResp;
using output::into_response;
using output::Unit;
using qarno::common::Json;
using qarno::common::OrderedJson;
namespace json_read = qarno::common::json_read;
using qarno::repository::repository::FieldUpdate;
using qarno::repository::repository::QarnoAreaRepository;

const QarnoAreaRepository& repo(const RequestContext& ctx) {
  return ctx.state->ctx.repositories()->qarno_area_repository;
}

template <class T>
Response respond(const ApiResp<T>& resp) {
  return into_response(resp);
}

// Every repository failure becomes an error ApiResp with the message that map_repo_err chooses.
Response fail(const qarno::repository::errors::RepositoryError& e) { return into_response(map_repo_err(e)); }

// "aliases" and "ordered_ids": arrays of strings.
json_read::Decoded<std::vector<std::string>> as_text_list(const Json& v) {
  // A non-array value is rejected here with the message "an array of strings", before the elements
  // are read.
  if (!v.is_array()) return tl::unexpected(json_read::DecodeError::invalid_type(v, "an array of strings"));
  return json_read::as_string_list(v);
}

// A present value becomes set and an absent one becomes keep, so no update made this way can clear
// a column.
FieldUpdate<std::string> text_update(std::optional<std::string> v) {
  return v ? FieldUpdate<std::string>::set(std::move(*v)) : FieldUpdate<std::string>::keep();
}

// Only name is required; every optional field that is absent is passed to the repository as
// nullopt.
struct CreateAreaBody {
  std::string name;
  std::optional<std::string> picture;
  std::optional<std::vector<std::string>> aliases;
  std::optional<std::string> floor_id;
};

// Every field: null and absent both leave the stored value.
struct UpdateAreaBody {
  std::optional<std::string> name;
  std::optional<std::string> picture;
  std::optional<std::vector<std::string>> aliases;
  std::optional<std::string> floor_id;
};

// Items keep the order in which list_areas returns the rows.
Response list_areas(const RequestContext& ctx) {
  auto rows = repo(ctx).list_areas();
  if (!rows) return fail(rows.error());
  std::vector<QarnoAreaItem> items;
  items.reserve(rows->size());
  for (const auto& row : *rows) items.push_back(to_item(row));
  return respond(output::success(std::move(items)));
}

Response create_area(const RequestContext& ctx) {
  auto body = json_object_body(ctx.request);
  // A body that is not a JSON object is answered with the response its error builds, before any
  // field is read.
  if (!body) return body.error().into_response();
  auto r = json_read::RecordReader::open(*body, "CreateAreaBody");
  if (!r) return body_shape_rejection(r.error()).into_response();
  CreateAreaBody in;
  in.name = r->required("name", json_read::as_string);
  in.picture = r->optional("picture", json_read::as_string);
  in.aliases = r->optional("aliases", as_text_list);
  in.floor_id = r->optional("floor_id", json_read::as_string);
  auto read = body_record(r->finish(std::move(in)));
  if (!read) return read.error().into_response();

  // name is passed without a move; picture and floor_id are moved, because read is not used after
  // this call.
  auto row = repo(ctx).create_area(read->name, std::move(read->picture), read->aliases, std::move(read->floor_id));
  if (!row) return fail(row.error());
  return respond(output::success(to_item(*row)));
}

Response update_area(const RequestContext& ctx) {
  auto id = path_i64(ctx.params, "id");
  if (!id) return id.error().into_response();
  auto body = json_object_body(ctx.request);
  if (!body) return body.error().into_response();
  auto r = json_read::RecordReader::open(*body, "UpdateAreaBody");
  if (!r) return body_shape_rejection(r.error()).into_response();
  UpdateAreaBody in;
  in.name = r->optional("name", json_read::as_string);
  in.picture = r->optional("picture", json_read::as_string);
  in.aliases = r->optional("aliases", as_text_list);
  in.floor_id = r->optional("floor_id", json_read::as_string);
  auto read = body_record(r->finish(std::move(in)));
  if (!read) return read.error().into_response();

  // The API never asks the store to clear a column: null and absent both
  // keep it.
  auto alias_update = read->aliases ? FieldUpdate<std::vector<std::string>>::set(std::move(*read->aliases))
                                    : FieldUpdate<std::vector<std::string>>::keep();
  // The string_view points into read->name, which lives until the call returns. A null or absent
  // name becomes nullopt, and the name is kept.
  auto row = repo(ctx).update_area(*id, read->name ? std::optional<std::string_view>(*read->name) : std::nullopt,
                                   text_update(std::move(read->picture)), std::move(alias_update),
                                   text_update(std::move(read->floor_id)));
  if (!row) return fail(row.error());
  // The result nests an optional inside the expected. An empty optional means no area has this id,
  // and it is answered as an API error, not a repository failure.
  if (!*row) return respond(output::with_err("区域不存在"));
  return respond(output::success(to_item(**row)));
}

Response delete_area(const RequestContext& ctx) {
  auto id = path_i64(ctx.params, "id");
  if (!id) return id.error().into_response();
  auto deleted = repo(ctx).delete_area(*id);
  if (!deleted) return fail(deleted.error());
  // false means nothing was deleted for this id, and it gets the same not-found message that
  // update uses.
  if (!*deleted) return respond(output::with_err("区域不存在"));
  return respond(output::success(Unit{}));
}

Response reorder_areas(const RequestContext& ctx) {
  auto body = json_object_body(ctx.request);
  if (!body) return body.error().into_response();
  auto r = json_read::RecordReader::open(*body, "ReorderAreasBody");
  if (!r) return body_shape_rejection(r.error()).into_response();
  // Ids arrive as strings. For example, ["3","1"] becomes {3, 1} and is handed to reorder_areas in
  // that order.
  auto ordered_ids = r->required("ordered_ids", as_text_list);
  auto texts = body_record(r->finish(std::move(ordered_ids)));
  if (!texts) return texts.error().into_response();
  std::vector<std::int64_t> ids;
  ids.reserve(texts->size());
  for (const auto& t : *texts) {
    auto id = parse_i64_decimal(t);
    // The first text that does not parse rejects the whole request before the repository is
    // called.
    if (!id) return respond(output::with_err("ordered_ids 格式无效"));
    ids.push_back(*id);
  }
  auto done = repo(ctx).reorder_areas(ids);
  if (!done) return fail(done.error());
  return respond(output::success(Unit{}));
}

Response set_device_area(const RequestContext& ctx) {
  auto body = json_object_body(ctx.request);
  if (!body) return body.error().into_response();
  auto r = json_read::RecordReader::open(*body, "SetDeviceAreaBody");
  if (!r) return body_shape_rejection(r.error()).into_response();
  std::string did = r->required("did", json_read::as_string);
  std::optional<std::string> area_text = r->optional("area_id", json_read::as_string);
  // The record given to finish is not used; did and area_text were read already, and only a failed
  // finish matters here.
  if (auto read = body_record(r->finish(0)); !read) return read.error().into_response();

  std::optional<std::int64_t> area;
  // An absent area_id, or one that is blank after trimming, leaves area as nullopt for
  // set_device_area. For example, " 12 " gives 12, while "x" is rejected.
  if (area_text) {
    auto trimmed = qarno::common::utils::trim_white_space(*area_text);
    if (!trimmed.empty()) {
      area = parse_i64_decimal(trimmed);
      if (!area) return respond(output::with_err("area_id 格式无效"));
    }
  }
  auto done = repo(ctx).set_device_area(did, area);
  if (!done) return fail(done.error());
  return respond(output::success(Unit{}));
}

}  // namespace

// Optional fields are written as JSON null, and OrderedJson keeps the keys in the order they are
// assigned here.
void to_json(OrderedJson& j, const QarnoAreaItem& item) {
  const auto opt = [](const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); };
  j = OrderedJson::object();
  j["id"] = item.id;
  j["name"] = item.name;
  j["normalized_name"] = item.normalized_name;
  j["picture"] = opt(item.picture);
  j["aliases"] = item.aliases ? OrderedJson(*item.aliases) : OrderedJson(nullptr);
  j["floor_id"] = opt(item.floor_id);
  j["sort_order"] = item.sort_order;
  j["created_at"] = item.created_at;
  j["updated_at"] = item.updated_at;
}

// Writes the same keys, in the same order and with the same null handling, as to_json; a change to
// one must be made to both.
void QarnoAreaItem::write_json(json::JsonWriter& w) const {
  w.begin_object();
  w.key("id").string(id);
  w.key("name").string(name);
  w.key("normalized_name").string(normalized_name);
  w.key("picture").optional_string(picture);
  w.key("aliases");
  if (aliases) {
    w.begin_array();
    for (const auto& a : *aliases) w.string(a);
    w.end_array();
  } else {
    w.null();
  }
  w.key("floor_id").optional_string(floor_id);
  w.key("sort_order").integer(sort_order);
  w.key("created_at").string(created_at);
  w.key("updated_at").string(updated_at);
  w.end_object();
}

// The numeric row id is sent to clients as a decimal string; aliases go through aliases_db_to_vec.
QarnoAreaItem to_item(const qarno::repository::repository::AreaRow& row) {
  return QarnoAreaItem{std::to_string(row.id), row.name,          row.normalized_name,
                       row.picture,           aliases_db_to_vec(row.aliases), row.floor_id,
                       row.sort_order,        row.created_at,     row.updated_at};
}

// Parses the stored aliases. For example, ["a"," ","b "] gives {"a","b"}. If any element is not a
// string, the result is no aliases at all. An empty result, such as from [], also gives nullopt,
// so clients see null and never an empty array.
std::optional<std::vector<std::string>> aliases_db_to_vec(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  // A column that does not read as JSON reads as no aliases.
  const Json parsed = json_read::parse(*stored, json_read::kLastKeyWins).value_or(Json());
  std::vector<std::string> out;
  if (parsed.is_array()) {
    for (const auto& e : parsed) {
      if (!e.is_string()) {
        out.clear();
        break;
      }
      auto trimmed = qarno::common::utils::trim_white_space(e.get_ref<const std::string&>());
      if (!trimmed.empty()) out.emplace_back(trimmed);
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

output::ApiResp<Unit> map_repo_err(const qarno::repository::errors::RepositoryError& error) {
  using Kind = qarno::repository::errors::RepositoryError::Kind;
  // For a database error that has a cause, the client gets the cause's text instead of the
  // wrapping error's text.
  if (error.kind() == Kind::DatabaseError && error.cause()) return output::with_err(error.cause()->to_string());
  return output::with_err(error.to_string());
}

// /areas/reorder is a POST route, while the :id routes answer only PUT and DELETE.
Router routes() {
  Router r;
  r.route(Method::Get, "/api/qarno/areas", sync_handler(list_areas));
  r.route(Method::Post, "/api/qarno/areas", sync_handler(create_area));
  r.route(Method::Post, "/api/qarno/areas/reorder", sync_handler(reorder_areas));
  r.route(Method::Put, "/api/qarno/areas/:id", sync_handler(update_area));
  r.route(Method::Delete, "/api/qarno/areas/:id", sync_handler(delete_area));
  r.route(Method::Post, "/api/qarno/device/area", sync_handler(set_device_area));
  return r;
}

}  // namespace qarno::core::http::api::area
