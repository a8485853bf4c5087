// Management API bodies, as any client of the HTTP listener can send them.
// The first byte chooses the reader (its value modulo the number of readers)
// and, in bits 4-5, the content type (three JSON forms and text/plain); the
// rest is the body. The readers: parse_json_body (a repeated key unreadable,
// or a wrong shape), the core's login and area routes through their router
// (over a store with no tables, so an accepted body only reaches a refused
// statement), two Mi Home gateway records, two HomeKit bridge records (an
// object or an array of the field values) and the HomeKit PUT
// /characteristics body. nlohmann::json's own reading of the text
// (json_facts.hpp) and a model of each record written here say what must
// happen:
//  - a body that is not JSON, nests deeper than 128 levels or repeats a key
//    is refused with 400 and the shared reader's own text (the Mi Home
//    routes: a repeated key with 422 and the same text; the HomeKit write:
//    the text alone); a body sent as another type with 415;
//  - a JSON body is refused with 422 exactly when the record does not fit,
//    and the refusal names the member the reader must name: the first
//    unfit member in the value's order (its path, in each API's wording),
//    else the first missing field;
//  - what is accepted holds the body's values exactly, nested no deeper
//    than the bound; the core routes answer with an envelope (HTTP 200).

#include "integration/qarno-hap/src/api/request.hpp"
#include "integration/qarno-hap/src/db/types/bridge_category.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/response.hpp"
#include "integration/qarno-mijia/src/api/request.hpp"
#include "qarno-common/fuzz/fuzz_logging.hpp"
#include "qarno-common/fuzz/json_facts.hpp"
#include "qarno-common/src/json_read.hpp"
#include "qarno-core/src/context.hpp"
#include "qarno-core/src/http/api/area.hpp"
#include "qarno-core/src/http/api/user.hpp"
#include "qarno-core/src/http/extract.hpp"
#include "qarno-core/src/http/router.hpp"
#include "qarno-repository/src/repository.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace {

using namespace qarno;
using core::http::Extracted;
using core::http::Method;
using core::http::Request;
using core::http::Response;
using fuzz::Json;
using fuzz::same_value;
namespace json_read = qarno::common::json_read;

constexpr std::string_view kUnreadable = "Failed to parse the request body as JSON: ";
constexpr std::string_view kWrongShape = "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view kNotJson = "Expected request with `Content-Type: application/json`";

// ---- The model ---------------------------------------------------------------------

enum class Kind { Text, Bool, I64, I32, U16, U8, Any, TextList, Category, ConnectType, CloudServer, LocalInfo, WriteItems };

struct Field {
  std::string_view key;
  Kind kind;
  bool required;
};

struct Shape {
  std::span<const Field> fields;
  bool array_form;  // an array of exactly the field values is read too
};

constexpr Field kLogin[] = {{"username", Kind::Text, true}, {"password", Kind::Text, true}};
constexpr Field kCreateArea[] = {{"name", Kind::Text, true},
                                 {"picture", Kind::Text, false},
                                 {"aliases", Kind::TextList, false},
                                 {"floor_id", Kind::Text, false}};
constexpr Field kUpdateArea[] = {{"name", Kind::Text, false},
                                 {"picture", Kind::Text, false},
                                 {"aliases", Kind::TextList, false},
                                 {"floor_id", Kind::Text, false}};
constexpr Field kReorderAreas[] = {{"ordered_ids", Kind::TextList, true}};
constexpr Field kSetDeviceArea[] = {{"did", Kind::Text, true}, {"area_id", Kind::Text, false}};
constexpr Field kLocalInfo[] = {{"did", Kind::Text, true},      {"host", Kind::Text, true},
                                {"fullname", Kind::Text, true}, {"group_id", Kind::Text, true},
                                {"port", Kind::U16, true},      {"suite_mqtt", Kind::Bool, true},
                                {"role", Kind::U8, true}};
constexpr Field kAddGateway[] = {{"cloud_server", Kind::CloudServer, true},
                                 {"connect_type", Kind::ConnectType, true},
                                 {"local_info", Kind::LocalInfo, false}};
constexpr Field kUpdateGateway[] = {{"virtual_did", Kind::Text, true},
                                    {"connect_type", Kind::ConnectType, true},
                                    {"local_info", Kind::LocalInfo, false}};
constexpr Field kAddBridge[] = {{"name", Kind::Text, true},
                                {"pin", Kind::Text, false},
                                {"max_peers", Kind::I32, false},
                                {"port", Kind::U16, true},
                                {"category", Kind::Category, true}};
constexpr Field kUpdateBridge[] = {{"name", Kind::Text, false},         {"pin", Kind::Text, false},
                                   {"max_peers", Kind::I32, false},     {"port", Kind::U16, false},
                                   {"single_accessory", Kind::Bool, false}, {"category", Kind::Category, false},
                                   {"disabled", Kind::Bool, false},     {"status_flag", Kind::I32, false}};
constexpr Field kWriteBody[] = {{"characteristics", Kind::WriteItems, true}};
constexpr Field kWriteObject[] = {{"iid", Kind::I64, true},       {"aid", Kind::I64, true},
                                  {"ev", Kind::Bool, false},      {"value", Kind::Any, false},
                                  {"authData", Kind::Text, false}, {"remote", Kind::Bool, false}};

// Where a record reader must fail: the path of the member (empty: the
// value itself), and for a missing field its key (the path is then the
// record's).
struct Fault {
  std::string path;
  std::string missing;
};

std::string step(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

template <class T>
bool integer_fits(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  if (!v.is_number_integer()) return false;
  const auto s = v.get<std::int64_t>();
  if constexpr (std::is_signed_v<T>) return s >= std::numeric_limits<T>::min() && s <= std::numeric_limits<T>::max();
  return s >= 0 && static_cast<std::uint64_t>(s) <= std::numeric_limits<T>::max();
}

bool one_of(const Json& v, std::span<const std::string_view> names) {
  return v.is_string() && std::find(names.begin(), names.end(), v.get_ref<const std::string&>()) != names.end();
}

std::optional<Fault> record_fault(const Json& v, Shape shape, const std::string& path);

std::optional<Fault> kind_fault(const Json& v, Kind kind, const std::string& path) {
  static constexpr std::string_view kConnectTypes[] = {"Cloud", "Local", "Auto"};
  const auto here = std::optional<Fault>(Fault{path, {}});
  switch (kind) {
    case Kind::Text: return v.is_string() ? std::nullopt : here;
    case Kind::Bool: return v.is_boolean() ? std::nullopt : here;
    case Kind::I64: return integer_fits<std::int64_t>(v) ? std::nullopt : here;
    case Kind::I32: return integer_fits<std::int32_t>(v) ? std::nullopt : here;
    case Kind::U16: return integer_fits<std::uint16_t>(v) ? std::nullopt : here;
    case Kind::U8: return integer_fits<std::uint8_t>(v) ? std::nullopt : here;
    case Kind::Any: return std::nullopt;
    case Kind::Category: return one_of(v, hap::db::types::bridge_category::kBridgeCategoryNames) ? std::nullopt : here;
    case Kind::ConnectType: return one_of(v, kConnectTypes) ? std::nullopt : here;
    case Kind::CloudServer: {
      if (!v.is_string()) return here;
      const auto& s = v.get_ref<const std::string&>();
      const bool code = !s.empty() && s.size() <= 8 &&
                        std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
      return code ? std::nullopt : here;
    }
    case Kind::LocalInfo: return record_fault(v, {kLocalInfo, false}, path);
    case Kind::TextList:
    case Kind::WriteItems: {
      if (!v.is_array()) return here;
      for (std::size_t i = 0; i < v.size(); ++i) {
        const std::string at = path + "[" + std::to_string(i) + "]";
        auto f = kind == Kind::TextList ? kind_fault(v[i], Kind::Text, at) : record_fault(v[i], {kWriteObject, false}, at);
        if (f) return f;
      }
      return std::nullopt;
    }
  }
  std::abort();
}

std::optional<Fault> member_fault(const Json& v, const Field& f, const std::string& path) {
  if (v.is_null() && !f.required) return std::nullopt;  // null is absence
  return kind_fault(v, f.kind, step(path, f.key));
}

std::optional<Fault> record_fault(const Json& v, Shape shape, const std::string& path) {
  const auto fields = shape.fields;
  if (v.is_object()) {
    // Members in the value's order first, then missing fields in the order
    // the record names them.
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      const auto f = std::find_if(fields.begin(), fields.end(), [&](const Field& x) { return x.key == key; });
      if (f == fields.end()) continue;
      if (auto fault = member_fault(*it, *f, path)) return fault;
    }
    for (const auto& f : fields)
      if (f.required && !v.contains(f.key)) return Fault{path, std::string(f.key)};
    return std::nullopt;
  }
  if (!shape.array_form || !v.is_array() || v.size() != fields.size()) return Fault{path, {}};
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (auto fault = member_fault(v[i], fields[i], path)) return fault;
  return std::nullopt;
}

// ---- The core routes -------------------------------------------------------------

// The login and area routes over a store without tables. Built once; the
// state machine's task is never run.
const core::http::Router& core_router() {
  static const core::http::Router* router = [] {
    auto conn = repository::db::connect_memory({.min_connections = 1, .max_connections = 2});
    if (!conn) std::abort();
    auto repos = repository::repository::make_repositories(*conn);
    static boost::asio::io_context idle;
    auto bus = core::eventbus::Eventbus::create();
    auto sm = core::state::StateMachine::create(idle.get_executor(), bus, repos->qarno_state_repository);
    auto dm = core::device_manager::DeviceManager::create(repos, bus, sm);
    auto ctx = core::context::CoreContext::create(repos, bus, dm, sm, nullptr);
    auto* r = new core::http::Router(core::http::api::user::routes());
    r->merge(core::http::api::area::routes());
    r->with_state(std::make_shared<const core::http::GlobalHttpState>(core::http::GlobalHttpState{ctx}));
    return r;
  }();
  return *router;
}

Response route(const Request& request) {
  boost::asio::io_context io;
  std::optional<Response> out;
  boost::asio::co_spawn(io, core_router().handle(request), [&](std::exception_ptr e, Response r) {
    if (e) std::abort();  // the router never throws
    out = std::move(r);
  });
  io.run();
  if (!out) std::abort();
  return std::move(*out);
}

// ---- Checks ------------------------------------------------------------------------

// How a 422 names the failing member.
enum class Wording {
  Core,   // "<kind detail> at `<path>`"
  MiHome  // "<path>: <detail>"
};

void check_fault_text(std::string_view text, const Fault& want, Wording wording) {
  std::string_view detail = text;
  if (wording == Wording::Core) {
    if (!want.path.empty()) {
      const std::string at = " at `" + want.path + "`";
      if (!detail.ends_with(at)) std::abort();
      detail.remove_suffix(at.size());
    } else if (detail.ends_with("`") && detail.find(" at `") != std::string_view::npos && want.missing.empty()) {
      std::abort();
    }
  } else if (!want.path.empty()) {
    const std::string at = want.path + ": ";
    if (!detail.starts_with(at)) std::abort();
    detail.remove_prefix(at.size());
  }
  if (!want.missing.empty()) {
    if (detail != "missing field `" + want.missing + "`") std::abort();
  } else if (detail.starts_with("invalid type: ")) {
    // The core and HomeKit routes name a value of the wrong type by its kind,
    // the Mi Home routes by the value; a fraction where an integer belongs is
    // shown as sent in both.
    static constexpr std::string_view kKinds[] = {"null,", "a boolean,", "a number,", "a string,", "an array,",
                                                  "an object,", "floating point `"};
    static constexpr std::string_view kValues[] = {"null,", "boolean `", "integer `", "floating point `",
                                                   "string \"", "sequence,", "map,"};
    const auto named = detail.substr(std::string_view("invalid type: ").size());
    const auto& forms = wording == Wording::Core ? kKinds : kValues;
    if (std::none_of(std::begin(forms), std::end(forms), [&](std::string_view f) { return named.starts_with(f); }))
      std::abort();
  } else if (!detail.starts_with("invalid value: ") && !detail.starts_with("invalid length ") &&
             !detail.starts_with("unknown variant `")) {
    std::abort();
  }
}

// The refusal a body must get before any record is read, or none.
std::optional<core::http::Rejection> unreadable(std::string_view body, const fuzz::TextFacts& facts, bool repeat_is_shape) {
  if (facts.stop == fuzz::Stop::None) return std::nullopt;
  auto own = json_read::parse(body);
  if (own) std::abort();
  if (repeat_is_shape && own.error().fault == json_read::ParseFault::RepeatedKey)
    return core::http::Rejection{422, std::string(kWrongShape) + own.error().message};
  return core::http::Rejection{400, std::string(kUnreadable) + own.error().message};
}

template <class T>
void expect_rejection(const Extracted<T>& got, const core::http::Rejection& want) {
  if (got || got.error().status != want.status || got.error().message != want.message) std::abort();
}

template <class T>
void check_shape_refusal(const Extracted<T>& got, const Fault& want, Wording wording) {
  if (got || got.error().status != 422 || !got.error().message.starts_with(kWrongShape)) std::abort();
  check_fault_text(std::string_view(got.error().message).substr(kWrongShape.size()), want, wording);
}

// The member of the body a field was read from (null when absent).
const Json& member(const Json& v, Shape shape, std::string_view key) {
  static const Json absent;
  if (v.is_object()) return v.contains(key) ? v.at(std::string(key)) : absent;
  const auto at = static_cast<std::size_t>(
      std::find_if(shape.fields.begin(), shape.fields.end(), [&](const Field& f) { return f.key == key; }) -
      shape.fields.begin());
  return v[at];
}

template <class T>
bool holds(const std::optional<T>& got, const Json& want) {
  return want.is_null() ? !got.has_value() : got.has_value() && Json(*got) == want;
}

void check_core_route(const Request& request, std::span<const Field> fields, const fuzz::TextFacts& facts,
                      bool json_type) {
  const Response r = route(request);
  if (!json_type) {
    if (r.status != 415 || r.body != kNotJson) std::abort();
    return;
  }
  if (auto want = unreadable(request.body, facts, false)) {
    if (r.status != want->status || r.body != want->message) std::abort();
    return;
  }
  const Json& v = facts.value;
  const auto fault = v.is_object() ? record_fault(v, {fields, false}, "") : std::optional<Fault>(Fault{});
  if (fault) {
    if (r.status != 422 || !r.body.starts_with(kWrongShape)) std::abort();
    check_fault_text(std::string_view(r.body).substr(kWrongShape.size()), *fault, Wording::Core);
    return;
  }
  // Accepted: the handler answers with its envelope (here a store error or
  // a refused id text, as the store has no tables).
  if (r.status != 200) std::abort();
  auto envelope = json_read::parse(r.body);
  if (!envelope || !envelope->is_object() || !envelope->contains("code") || !envelope->contains("msg")) std::abort();
}

void check_parse_json_body(std::string_view body, const fuzz::TextFacts& facts, core::http::RepeatedKey repeated) {
  auto got = core::http::parse_json_body(body, repeated);
  if (auto want = unreadable(body, facts, repeated == core::http::RepeatedKey::WrongShape))
    return expect_rejection(got, *want);
  if (!got || !same_value(*got, facts.value) || fuzz::depth_of(*got) > json_read::kMaxDepth) std::abort();
}

template <class T>
void check_mi_home(const Request& request, std::span<const Field> fields, const fuzz::TextFacts& facts,
                   bool json_type) {
  auto got = mijia::api::request::json_body<T>(request);
  if (!json_type) return expect_rejection(got, core::http::Rejection{415, std::string(kNotJson)});
  if (auto want = unreadable(request.body, facts, true)) return expect_rejection(got, *want);
  const Json& v = facts.value;
  // A body that is not an object is refused by the core's reader, in its
  // wording.
  if (!v.is_object()) return check_shape_refusal(got, Fault{}, Wording::Core);
  if (auto fault = record_fault(v, {fields, false}, "")) return check_shape_refusal(got, *fault, Wording::MiHome);
  if (!got) std::abort();
  const Shape shape{fields, false};
  if (got->connect_type != *mijia::db::entity::mijia_gateway::parse_connect_type(v["connect_type"].get<std::string>()))
    std::abort();
  const Json& local = member(v, shape, "local_info");
  if (local.is_null() != !got->local_info.has_value()) std::abort();
  if (got->local_info) {
    const auto& l = *got->local_info;
    if (l.did != local["did"] || l.host != local["host"] || l.fullname != local["fullname"] ||
        l.group_id != local["group_id"] || Json(l.port) != local["port"] || l.suite_mqtt != local["suite_mqtt"] ||
        Json(l.role) != local["role"])
      std::abort();
  }
  if constexpr (std::is_same_v<T, mijia::api::request::AddGatewayRequest>) {
    if (got->cloud_server != v["cloud_server"]) std::abort();
  } else {
    if (got->virtual_did != v["virtual_did"]) std::abort();
  }
}

template <class T, class Read>
void check_hap(const Request& request, std::span<const Field> fields, const fuzz::TextFacts& facts, bool json_type,
               Read read) {
  auto got = read(request);
  if (!json_type) return expect_rejection(got, core::http::Rejection{415, std::string(kNotJson)});
  if (auto want = unreadable(request.body, facts, false)) return expect_rejection(got, *want);
  const Json& v = facts.value;
  const Shape shape{fields, true};
  if (auto fault = record_fault(v, shape, "")) return check_shape_refusal(got, *fault, Wording::Core);
  if (!got) std::abort();
  auto category = [](const auto& c) { return Json(hap::db::types::bridge_category::name(c)); };
  if constexpr (std::is_same_v<T, hap::api::request::AddBridgeRequest>) {
    if (got->name != member(v, shape, "name") || !holds(got->pin, member(v, shape, "pin")) ||
        !holds(got->max_peers, member(v, shape, "max_peers")) || Json(got->port) != member(v, shape, "port") ||
        category(got->category) != member(v, shape, "category"))
      std::abort();
  } else {
    const Json& c = member(v, shape, "category");
    if (!holds(got->name, member(v, shape, "name")) || !holds(got->pin, member(v, shape, "pin")) ||
        !holds(got->max_peers, member(v, shape, "max_peers")) || !holds(got->port, member(v, shape, "port")) ||
        !holds(got->single_accessory, member(v, shape, "single_accessory")) ||
        !holds(got->disabled, member(v, shape, "disabled")) ||
        !holds(got->status_flag, member(v, shape, "status_flag")) ||
        (c.is_null() ? got->category.has_value() : !got->category || category(*got->category) != c))
      std::abort();
  }
}

void check_write_request(std::string_view body, const fuzz::TextFacts& facts) {
  auto got = hap::proto::tcp::api::parse_write_request(body);
  if (auto want = unreadable(body, facts, false)) {
    if (got || want->message != std::string(kUnreadable) + got.error()) std::abort();
    return;
  }
  const Json& v = facts.value;
  if (auto fault = record_fault(v, {kWriteBody, false}, "")) {
    // "<detail> at <path>"
    if (got) std::abort();
    std::string_view text = got.error();
    if (!fault->path.empty()) {
      const std::string at = " at " + fault->path;
      if (!text.ends_with(at)) std::abort();
      text.remove_suffix(at.size());
    }
    if (!fault->missing.empty() ? text != "missing field `" + fault->missing + "`"
                                : !text.starts_with("invalid type: ") && !text.starts_with("invalid value: "))
      std::abort();
    return;
  }
  if (!got) std::abort();
  const Json& items = v["characteristics"];
  if (got->size() != items.size()) std::abort();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& w = (*got)[i];
    const Json& item = items[i];
    if (Json(w.iid) != item["iid"] || Json(w.aid) != item["aid"]) std::abort();
    const Json value = item.value("value", Json());
    if (value.is_null() ? w.value.has_value() : !w.value || !same_value(*w.value, value)) std::abort();
    // The body's own three levels (object, list, item) count towards the bound.
    if (w.value && fuzz::depth_of(*w.value) + 3 > json_read::kMaxDepth) std::abort();
    if (!holds(w.ev, item.value("ev", Json())) || !holds(w.remote, item.value("remote", Json())) ||
        !holds(w.auth_data, item.value("authData", Json())))
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qarno::fuzz::install_fuzz_logging();
  if (size == 0) return 0;
  static constexpr std::array<std::string_view, 4> kTypes = {"application/json", "application/hap+json; charset=utf-8",
                                                             " Application/JSON ", "text/plain"};
  const std::uint8_t mode = data[0];
  const std::string_view content_type = kTypes[(mode >> 4) & 3];
  const bool json_type = content_type != "text/plain";
  Request request;
  request.method = Method::Post;
  request.headers.push_back({"content-type", std::string(content_type)});
  request.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string_view body = request.body;
  const auto facts = fuzz::text_facts(body);

  switch ((mode & 15) % 12) {
    case 0:
      check_parse_json_body(body, facts, core::http::RepeatedKey::Unreadable);
      break;
    case 1:
      check_parse_json_body(body, facts, core::http::RepeatedKey::WrongShape);
      break;
    case 2:
      request.target = "/api/login/account";
      check_core_route(request, kLogin, facts, json_type);
      break;
    case 3:
      request.target = "/api/qarno/areas";
      check_core_route(request, kCreateArea, facts, json_type);
      break;
    case 4:
      request.method = Method::Put;
      request.target = "/api/qarno/areas/1";
      check_core_route(request, kUpdateArea, facts, json_type);
      break;
    case 5:
      request.target = "/api/qarno/areas/reorder";
      check_core_route(request, kReorderAreas, facts, json_type);
      break;
    case 6:
      request.target = "/api/qarno/device/area";
      check_core_route(request, kSetDeviceArea, facts, json_type);
      break;
    case 7:
      check_mi_home<mijia::api::request::AddGatewayRequest>(request, kAddGateway, facts, json_type);
      break;
    case 8:
      check_mi_home<mijia::api::request::UpdateGatewayConnectRequest>(request, kUpdateGateway, facts, json_type);
      break;
    case 9:
      check_hap<hap::api::request::AddBridgeRequest>(request, kAddBridge, facts, json_type,
                                                     hap::api::request::read_add_bridge_request);
      break;
    case 10:
      check_hap<hap::api::request::UpdateBridgeRequest>(request, kUpdateBridge, facts, json_type,
                                                        hap::api::request::read_update_bridge_request);
      break;
    default:
      check_write_request(body, facts);
      break;
  }
  return 0;
}
