/*
 * Serves GET /accessories by first reading the values of every accessory in one batch through the
 * value service. It then writes the database JSON accessory by accessory, taking each
 * characteristic's value from that accessory's read result and its "ev" flag from the connection's
 * subscriptions. The reads are built and consumed in the same map order, so a running index pairs
 * each accessory with its own results.
 */
#include "integration/qarno-hap/src/proto/tcp/api/handlers/accessories.hpp"

#include "integration/qarno-hap/src/proto/tcp/api/handlers/value_service.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/context.hpp"
#include "qarno-common/src/log.hpp"

namespace qarno::hap::proto::tcp::api::handlers {
namespace {

constexpr std::string_view kLogTarget = "qarno_hap::proto::tcp::api::handlers::accessories";

using accessory::objects::CharacteristicsObjectInner;
using value_service::characteristic_value;
using value_service::ReadRequest;
using value_service::ValueMap;
using value_service::ValueService;
using types::Perm;

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Every attribute id of the accessory, service by service in list order (an
// id on two characteristics is listed twice).
std::vector<std::string> attribute_ids(const accessory::Accessory& accessory) {
  // Characteristics without an attribute id add nothing to the read.
  std::vector<std::string> ids;
  for (const auto& service : accessory.object().services)
    for (const auto& c : service.characteristics)
      if (c->attr_id) ids.push_back(*c->attr_id);
  return ids;
}

}  // namespace

boost::asio::awaitable<Bytes> AccessoriesHandler::listing(const SubscriptionSet& subscriptions) const {
  const auto& accessories = bridge_.accessories.accessories();
  std::vector<ReadRequest> reads;
  reads.reserve(accessories.size());
  // One read per accessory, pushed in map order; values[index] in the second loop relies on this
  // order.
  for (const auto& [aid, accessory] : accessories) reads.push_back({attribute_ids(accessory), accessory.value_mode()});
  const auto values = co_await ValueService(bridge_.state_machine).read_all(std::move(reads));

  Bytes body;
  // Reserves the last size plus 4096 bytes of slack, so a listing as large as the previous one
  // does not reallocate; the first listing reserves only 4096.
  body.reserve(last_size_.load(std::memory_order_relaxed) + 4096);
  append(body, "{\"accessories\":[");
  std::size_t index = 0;
  for (const auto& [aid, accessory] : accessories) {
    const ValueMap& read = values[index];
    // Puts a comma before every accessory but the first; index advances only after its results
    // have been taken.
    if (index++ != 0) body.push_back(',');
    const std::int64_t shown_aid = aid;
    // The aid a controller reads and writes by: the database's key.
    accessory.object().append_json(body, shown_aid, [&](Bytes& out, const CharacteristicsObjectInner& c) {
      // A characteristic without the events permission keeps its stored flag; one with it shows
      // whether this connection subscribed to (aid, iid).
      std::optional<bool> ev = c.event_notifications;
      if (c.has_perm(Perm::Events)) ev = subscriptions.contains(shown_aid, c.iid);
      c.append_json(out, characteristic_value(c, read), ev);
    });
  }
  append(body, "]}");
  // Relaxed order is enough for a value that is only a size hint; concurrent listings may
  // overwrite each other's value, which affects only the next reservation.
  last_size_.store(body.size(), std::memory_order_relaxed);
  co_return body;
}

boost::asio::awaitable<HandlerResult> AccessoriesHandler::handle(std::shared_ptr<TcpConnectContext> ctx, RequestUrl,
                                                                 Bytes) {
  Bytes body = co_await listing(*ctx->subscriptions());
  QLOG_DEBUG(kLogTarget, "accessory list JSON: {}", as_text(body));
  co_return codec::http::response(codec::http::HttpStatusCode::Ok, std::move(body), true);
}

}  // namespace qarno::hap::proto::tcp::api::handlers
