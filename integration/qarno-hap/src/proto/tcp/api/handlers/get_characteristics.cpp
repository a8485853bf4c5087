/*
 * Parses a GET characteristics query and answers it with one object per requested item. The (aid,
 * iid) pairs are grouped by accessory in the order each accessory is first mentioned. Each
 * accessory that is found gets one ReadRequest holding the attribute ids of its readable
 * characteristics, and each item records the index of that read. ValueService::read_all fills the
 * reads, and each item then picks its value by that index. Items for a missing accessory, a
 * missing characteristic or one without paired-read carry a status instead. Any such item turns
 * the reply into 207, with a status on every object.
 */
#include "integration/qarno-hap/src/proto/tcp/api/handlers/get_characteristics.hpp"

#include "integration/qarno-hap/src/proto/tcp/api/handlers/value_service.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/context.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/dispatcher.hpp"
#include "qarno-common/src/log.hpp"
#include "qarno-common/src/utils/text.hpp"
#include "qarno-core/src/http/extract.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace qarno::hap::proto::tcp::api::handlers {
namespace {

constexpr std::string_view kGetLogTarget = "qarno_hap::proto::tcp::api::handlers::get_characteristics";

using value_service::characteristic_value;
using value_service::ReadRequest;
using value_service::ValueService;
using qarno::common::utils::debug_quoted;
using types::Perm;

// The 400 error used for every malformed query shape.
HapError bad_query() { return HapError::http_status(codec::http::HttpStatusCode::BadRequest); }

// Always returns at least one part, and keeps empty ones: "" gives [""] and "a,,b" gives ["a", "",
// "b"]. In parse_read_query this means "id=" or "1" splits on '.' to a single part and is refused,
// and "1.2.3" gives three parts and is refused.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The error message is the same whatever made the parse fail, for example empty text or a
// non-digit.
tl::expected<std::int64_t, HapError> parse_id(std::string_view text) {
  auto n = core::http::parse_i64_decimal(text);
  if (!n) return tl::unexpected(HapError::parse_int(WrappedError::of("invalid digit found in string")));
  return *n;
}

// Renders the decoded pairs for the debug log in key order, because std::map iterates sorted.
std::string debug_map(const std::map<std::string, std::string>& pairs) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : pairs) {
    if (!first) out += ", ";
    first = false;
    out += debug_quoted(k) + ": " + debug_quoted(v);
  }
  return out + "}";
}

// The characteristics asked of one accessory, in request order.
struct AccessoryGroup {
  std::int64_t aid = 0;
  // Kept in request order with duplicates, so "1.10,1.10" reads iid 10 twice.
  std::vector<std::int64_t> iids;
};

}  // namespace

tl::expected<ReadQuery, HapError> parse_read_query(std::string_view query) {
  std::map<std::string, std::string> pairs;
  for (auto pair : split(query, '&')) {
    // Empty segments from "&&" or a trailing '&' are skipped rather than refused.
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = core::http::percent_decode(pair.substr(0, eq), true);
    // A pair without '=' decodes its value from empty text, so "meta" alone never sets a flag.
    auto value = core::http::percent_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    // One undecodable key or value refuses the whole query, not just that pair.
    if (!key || !value) return tl::unexpected(bad_query());
    pairs.insert_or_assign(std::move(*key), std::move(*value));
  }
  QLOG_DEBUG(kGetLogTarget, "get_characteristics queries: {}", debug_map(pairs));

  ReadQuery out;
  auto flag = [&](const char* key) {
    auto it = pairs.find(key);
    return it != pairs.end() && it->second == "1";
  };
  out.meta = flag("meta");
  out.perms = flag("perms");
  out.type = flag("type");
  out.ev = flag("ev");

  auto id = pairs.find("id");
  if (id == pairs.end()) return tl::unexpected(bad_query());
  // Example: "1.10,2.-3" yields (1,10) then (2,-3), because the parser reads signed numbers.
  for (auto item : split(id->second, ',')) {
    auto parts = split(item, '.');
    if (parts.size() != 2) return tl::unexpected(bad_query());
    auto aid = parse_id(parts[0]);
    if (!aid) return tl::unexpected(aid.error());
    auto iid = parse_id(parts[1]);
    if (!iid) return tl::unexpected(iid.error());
    out.ids.emplace_back(*aid, *iid);
  }
  return out;
}

boost::asio::awaitable<HandlerResult> GetCharacteristicsHandler::handle(std::shared_ptr<TcpConnectContext> ctx,
                                                                        RequestUrl url, Bytes) {
  // A request with no '?' at all is refused before parsing. An empty query string reaches
  // parse_read_query and fails there for lack of "id".
  if (!url.query) co_return bad_request();
  auto query = parse_read_query(*url.query);
  if (!query) co_return tl::unexpected(query.error());

  const auto& bridge = ctx->bridge();
  // Accessories in the order of their first mention.
  std::vector<AccessoryGroup> groups;
  for (auto [aid, iid] : query->ids) {
    // Linear search keeps first-mention order. For "1.10,2.11,1.12" the groups are 1:[10,12] and
    // 2:[11], so the response lists 1.10, 1.12, 2.11.
    auto it = std::find_if(groups.begin(), groups.end(), [aid = aid](const auto& g) { return g.aid == aid; });
    if (it == groups.end()) it = groups.insert(groups.end(), AccessoryGroup{aid, {}});
    it->iids.push_back(iid);
  }

  // One entry per requested item: the characteristic to read, or the
  // status that answers it.
  struct Item {
    std::int64_t aid = 0;
    std::int64_t iid = 0;
    accessory::objects::CharacteristicsObject characteristic;
    HapStatus status = HapStatus::Success;
    // Only meaningful for Success items; failed items keep 0 and never index the values.
    std::size_t read = 0;  // index of its accessory's read
  };
  std::vector<Item> items;
  std::vector<ReadRequest> reads;
  for (const auto& group : groups) {
    QLOG_DEBUG(kGetLogTarget, "get_characteristics aid: {}, cid_list: [{}]", group.aid, fmt::join(group.iids, ", "));
    auto accessory = bridge.accessories.get_accessory(group.aid);
    if (!accessory) {
      QLOG_ERROR(kGetLogTarget, "{}", accessory.error().to_string());
      // A missing accessory adds no ReadRequest, so the read indices stay aligned only with
      // accessories that were found.
      for (auto iid : group.iids) items.push_back({group.aid, iid, nullptr, HapStatus::ResourceDoesNotExist, 0});
      continue;
    }
    // A read is created even if none of its characteristics turns out readable, so every found
    // accessory still gets its own index.
    ReadRequest read{{}, accessory->value_mode()};
    for (auto iid : group.iids) {
      auto c = accessory->get_characteristic(iid);
      if (!c) {
        QLOG_ERROR(kGetLogTarget, "Unknown characteristic bid {},cid {}", bridge.bridge_id, iid);
        items.push_back({group.aid, iid, nullptr, HapStatus::ResourceDoesNotExist, 0});
        continue;
      }
      if (!(*c)->has_perm(Perm::PairedRead)) {
        items.push_back({group.aid, iid, nullptr, HapStatus::WriteOnlyCharacteristic, 0});
        continue;
      }
      // A characteristic without an attr_id adds nothing to the read but still points at it, and
      // characteristic_value receives that accessory's result.
      if ((*c)->attr_id) read.attr_ids.push_back(*(*c)->attr_id);
      // reads.size() is the index this accessory's read will have once it is pushed after the
      // loop.
      items.push_back({group.aid, iid, std::move(*c), HapStatus::Success, reads.size()});
    }
    reads.push_back(std::move(read));
  }
  // The indexing below relies on read_all returning one result per ReadRequest, in the same order.
  const auto values = co_await ValueService(bridge.state_machine).read_all(std::move(reads));

  const bool multi_status =
      std::any_of(items.begin(), items.end(), [](const Item& i) { return i.status != HapStatus::Success; });
  CharacteristicResponseBody<ReadResponseObject> body;
  body.characteristics.reserve(items.size());
  for (auto& item : items) {
    ReadResponseObject r;
    r.iid = item.iid;
    r.aid = item.aid;
    // The status field appears only in a 207 reply; a plain 200 omits it on every object.
    if (multi_status) r.status = code(item.status);
    if (item.status == HapStatus::Success) {
      const auto& c = *item.characteristic;
      r.value = characteristic_value(c, values[item.read]);
      // meta already includes perms and type, so the separate flags matter only when meta is off.
      if (query->meta) {
        r.hap_type = c.hap_type;
        r.format = c.format;
        r.perms = c.perms;
        r.unit = c.unit;
        r.max_value = c.max_value;
        r.min_value = c.min_value;
        r.step_value = c.step_value;
        r.max_len = c.max_len;
      } else {
        if (query->perms) r.perms = c.perms;
        if (query->type) r.hap_type = c.hap_type;
      }
      // Only Success items report ev; failed items carry just aid, iid and status.
      if (query->ev) r.ev = ctx->subscriptions()->contains(item.aid, item.iid);
    }
    body.characteristics.push_back(std::move(r));
  }
  std::string text = body.to_json();
  QLOG_INFO(kGetLogTarget, "bid :{} get_characteristics response body:{}", bridge.bridge_id, debug_quoted(text));
  co_return codec::http::response(multi_status ? codec::http::HttpStatusCode::MultiStatus : codec::http::HttpStatusCode::Ok,
                           Bytes(text.begin(), text.end()), true);
}

}  // namespace qarno::hap::proto::tcp::api::handlers
