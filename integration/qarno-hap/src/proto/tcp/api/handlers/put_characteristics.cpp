#include "integration/qarno-hap/src/proto/tcp/api/handlers/put_characteristics.hpp"

#include "integration/qarno-hap/src/proto/bridge.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/context.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/response.hpp"
#include "qarno-common/src/json.hpp"
#include "qarno-common/src/log.hpp"
#include "qarno-common/src/utils/text.hpp"

#include <algorithm>

namespace qarno::hap::proto::tcp::api::handlers {
namespace {

constexpr std::string_view kPutLogTarget = "qarno_hap::proto::tcp::api::handlers::put_characteristics";

using accessory::objects::format_value;
using types::value_mode::ValueMode;
using core::state::WriteError;
using qarno::common::dump_compact;
using types::Perm;

// The body as text for the log: Ok("...") or, for bytes that are not UTF-8,
// Err(..).
std::string debug_body(const Bytes& body) {
  const std::string_view text = as_text(body);
  if (!qarno::common::utils::is_valid_utf8(text)) return "Err(Utf8Error: invalid utf-8 sequence)";
  return "Ok(" + qarno::common::utils::debug_quoted(text) + ")";
}

HapStatus status_of(WriteError error) {
  switch (error) {
    case WriteError::Timeout: return HapStatus::OperationTimedOut;
    case WriteError::Refused:
    case WriteError::ChannelClosed:
    case WriteError::NoState: break;
  }
  return HapStatus::ServiceCommunicationFailure;
}

// A value the core only stores: changed, and announced to the connections
// subscribed to any characteristic of this bridge that shows the attribute
// (no device report will follow to do it), straight onto their I/O loops. An
// attribute the core holds no state for (its virtual device was never
// registered) cannot take it. Done only once the value is stored, so an
// acknowledged write survives a crash; a value the store refuses (a full
// disk) is an error for the controller and leaves the value before, which is
// what a restart would show.
//
// Announced by the state machine as the value enters memory, under the
// attribute's order, and only then: a value that a later write or report had
// already replaced is never announced, and racing writes of one attribute are
// announced in the order memory took them. Through each connection's own
// queue, so that order holds on every connection whichever loop announces.
boost::asio::awaitable<HapStatus> write_state(const accessory::BridgeContext& bridge, const std::string& attr_id,
                                              const nlohmann::json& value) {
  QLOG_DEBUG(kPutLogTarget, "write_attribute state only: attr_id:{},value:{}", attr_id, dump_compact(value));
  core::state::StateMachine::OnApplied announce = [&bridge, &attr_id](const nlohmann::json& applied) {
    for (const auto& [aid, iid] : bridge.accessories.characteristics_of(attr_id))
      proto::bridge::announce_change(bridge, aid, iid, applied, accessory::context::EventDelivery::InOrder);
  };
  // Named before the co_await: see the g++ 12 rule in docs/architecture.md.
  auto storing = bridge.state_machine.store_attr(attr_id, value, std::move(announce));
  auto stored = co_await std::move(storing);
  if (!stored) {
    co_return stored.error() == core::state::StoreAttrError::Refused ? HapStatus::OutOfResources
                                                                     : HapStatus::ServiceCommunicationFailure;
  }
  co_return HapStatus::Success;
}

struct AccessoryGroup {
  std::int64_t aid = 0;
  std::vector<WriteObject> items;
};

}  // namespace

boost::asio::awaitable<HandlerResult> PutCharacteristicsHandler::handle(std::shared_ptr<TcpConnectContext> ctx,
                                                                        RequestUrl, Bytes body) {
  auto parsed = parse_write_request(as_text(body));
  if (!parsed) {
    QLOG_ERROR(kPutLogTarget, "put chars body json 解析错误:{}", debug_body(body));
    co_return tl::unexpected(HapError::json(WrappedError::of(parsed.error())));
  }
  QLOG_DEBUG(kPutLogTarget, "put chars body:{}", CharacteristicResponseBody<WriteObject>{*parsed}.debug_string());

  // Accessories in the order of their first mention.
  std::vector<AccessoryGroup> groups;
  for (auto& item : *parsed) {
    auto it = std::find_if(groups.begin(), groups.end(), [aid = item.aid](const auto& g) { return g.aid == aid; });
    if (it == groups.end()) it = groups.insert(groups.end(), AccessoryGroup{item.aid, {}});
    it->items.push_back(std::move(item));
  }

  const accessory::BridgeContext& bridge = ctx->bridge();
  CharacteristicResponseBody<WriteResponseObject> result;
  bool failed = false;
  for (const auto& group : groups) {
    auto accessory = bridge.accessories.get_accessory(group.aid);
    for (const auto& item : group.items) {
      HapStatus status = HapStatus::Success;
      if (!accessory) {
        status = HapStatus::ResourceDoesNotExist;
      } else {
        if (item.ev) {
          auto c = accessory->get_characteristic(item.iid);
          if (!c) {
            status = HapStatus::ResourceDoesNotExist;
          } else if (!(*c)->has_perm(Perm::Events)) {
            status = HapStatus::NotificationNotSupported;
          } else if (*item.ev) {
            ctx->subscribe(item.aid, item.iid);
          } else {
            ctx->unsubscribe(item.aid, item.iid);
          }
        }
        if (status == HapStatus::Success && item.value) {
          auto c = accessory->get_characteristic(item.iid);
          if (!c) {
            status = HapStatus::ResourceDoesNotExist;
          } else if (!(*c)->has_perm(Perm::PairedWrite)) {
            status = HapStatus::ReadOnlyCharacteristic;
          } else if ((*c)->attr_id) {
            const std::string& attr_id = *(*c)->attr_id;
            auto value = format_value((*c)->format, *item.value);
            if (accessory->value_mode() == ValueMode::State) {
              status = co_await write_state(bridge, attr_id, value);
            } else {
              QLOG_DEBUG(kPutLogTarget, "write_attribute: attr_id:{},value:{}", attr_id, dump_compact(value));
              auto written = co_await bridge.state_machine.write_attribute_sync(attr_id, std::move(value), "hap");
              if (!written) status = status_of(written.error());
            }
          }
        }
        if (!item.ev && !item.value) status = HapStatus::InvalidValueInRequest;
      }
      if (status != HapStatus::Success) failed = true;
      result.characteristics.push_back(WriteResponseObject{item.iid, item.aid, code(status)});
    }
  }

  if (!failed) {
    codec::http::HttpResponse r;
    r.set_status(codec::http::HttpStatusCode::NoContent);
    co_return r;
  }
  std::string text = result.to_json();
  co_return codec::http::response(codec::http::HttpStatusCode::MultiStatus, Bytes(text.begin(), text.end()), true);
}

}  // namespace qarno::hap::proto::tcp::api::handlers
