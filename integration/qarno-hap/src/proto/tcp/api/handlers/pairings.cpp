/*
 * Serves the pairings endpoint. handle0 decodes the TLV8 body, requires State 1 and a Method of
 * add, remove or list, then hands off to one of three steps. Each step first requires the
 * connection's verified controller to be a stored admin. Every reply goes through tlv_reply, so
 * failures are still 200 responses carrying State and Error. Add stores the pairing and publishes
 * PairingCreated. Remove deletes pairings, publishes PairingRemoved per removed id, and closes the
 * removed controllers' sessions; the requester's own connection is only flagged to close after the
 * reply.
 */
#include "integration/qarno-hap/src/proto/tcp/api/handlers/pairings.hpp"

#include "integration/qarno-hap/src/crypto/ed25519.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/context.hpp"
#include "qarno-common/src/log.hpp"

#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <set>

namespace qarno::hap::proto::tcp::api::handlers {
namespace {

namespace tlv = codec::tlv;
using tlv::Error;
using tlv::Value;

constexpr std::string_view kPairingsLogTarget = "qarno_hap::proto::tcp::api::handlers::pairings";

// Method byte values from the request's Method item. Any other value is refused with State 0.
constexpr std::uint8_t kMethodAdd = 3;
constexpr std::uint8_t kMethodRemove = 4;
constexpr std::uint8_t kMethodList = 5;

// The success reply shared by all three methods: a single State 2 item, which list then extends
// with its entries.
std::vector<Value> state_two() {
  std::vector<Value> reply;
  reply.push_back(Value::state(2));
  return reply;
}

}  // namespace

boost::asio::awaitable<HandlerResult> PairingsHandler::handle(std::shared_ptr<TcpConnectContext> ctx, RequestUrl,
                                                              Bytes body) {
  // The work runs synchronously; the coroutine only wraps it. The shared pointer held in this
  // frame keeps ctx alive for the call.
  co_return handle0(*ctx, body);
}

codec::http::HttpResponse PairingsHandler::handle0(TcpConnectContext& ctx, ByteView body) {
  auto items = tlv::decode(body);
  // An undecodable body, a wrong State or an unknown method is answered with State 0, before any
  // step runs. Errors after dispatch use State 2.
  if (!items) return tlv_reply(fail(tlv::to_tlv_error(items.error()), 0));
  const Bytes* state = items->get(tlv::kState);
  // State must be exactly the single byte 1; for example {1, 0} or a missing item fails.
  if (state == nullptr || *state != Bytes{1}) return tlv_reply(fail(Error::Unknown, 0));
  const auto method = first_byte(*items, tlv::kMethod);
  // first_byte gives nullopt for a missing or empty Method, which equals none of the three
  // constants and is therefore refused.
  if (method != kMethodAdd && method != kMethodRemove && method != kMethodList) {
    return tlv_reply(fail(Error::Unknown, 0));
  }

  const Bytes* identifier = items->get(tlv::kIdentifier);
  if (method == kMethodAdd) {
    const Bytes* public_key = items->get(tlv::kPublicKey);
    const auto permissions = first_byte(*items, tlv::kPermissions);
    // Permissions must be 0 or 1, which keeps the later cast to Permissions within those two
    // values. For example, 2 is refused here before the admin check runs.
    if (identifier == nullptr || public_key == nullptr || !permissions || *permissions > 1) {
      return tlv_reply(fail(Error::Unknown, 2));
    }
    return tlv_reply(handle_add(ctx, *identifier, *public_key, *permissions));
  }
  if (method == kMethodRemove) {
    if (identifier == nullptr) return tlv_reply(fail(Error::Unknown, 2));
    bool close_own = false;
    // close_own is only known after the step has run. The connection is marked to close rather
    // than closed, so this reply is still sent.
    auto reply = tlv_reply(handle_remove(ctx, *identifier, close_own));
    if (close_own) reply.mark_closes_connection();
    return reply;
  }
  return tlv_reply(handle_list(ctx));
}

tl::expected<void, Error> PairingsHandler::check_admin(const TcpConnectContext& ctx) {
  const Uuid* id = ctx.controller_id().get();
  if (id == nullptr) {
    QLOG_ERROR(kPairingsLogTarget, "check_admin: controller_id is None");
    return tl::unexpected(Error::Authentication);
  }
  // The admin check rereads storage on every request, so a controller removed or demoted since
  // verifying is refused.
  auto pairing = bridge_.storage->load_pairing(*id);
  if (!pairing) {
    QLOG_ERROR(kPairingsLogTarget, "check_admin: load pairing error: {}", tlv::debug_name(Error::Authentication));
    return tl::unexpected(Error::Authentication);
  }
  if (pairing->permissions != Permissions::Admin) {
    QLOG_ERROR(kPairingsLogTarget, "check_admin: controller {} is not admin: {}", boost::uuids::to_string(*id),
               tlv::debug_name(Error::Authentication));
    return tl::unexpected(Error::Authentication);
  }
  return {};
}

StepResult PairingsHandler::handle_add(TcpConnectContext& ctx, ByteView identifier, ByteView public_key,
                                       std::uint8_t permissions) {
  QLOG_INFO(kPairingsLogTarget, "pairings M1/2=====: received add pairing request");
  if (auto admin = check_admin(ctx); !admin) return fail(admin.error(), 2);
  auto id = controller_uuid(identifier);
  if (!id) return fail(id.error(), 2);
  // The key length is checked before storage is read, so std::equal below compares exactly
  // kEd25519PublicKeySize bytes of the stored key.
  if (public_key.size() != crypto::kEd25519PublicKeySize) return fail(Error::Unknown, 2);

  Pairing pairing;
  auto stored = bridge_.storage->load_pairing(*id);
  if (stored) {
    // An existing pairing can only have its permissions changed. Both keys must be valid and
    // byte-identical, otherwise the add is refused.
    if (!crypto::ed25519_public_key_valid(stored->public_key) || !crypto::ed25519_public_key_valid(public_key)) {
      return fail(Error::Authentication, 2);
    }
    if (!std::equal(public_key.begin(), public_key.end(), stored->public_key.begin())) {
      return fail(Error::Unknown, 2);
    }
    QLOG_INFO(kPairingsLogTarget, "updating pairing for {}", boost::uuids::to_string(*id));
    pairing = *stored;
    pairing.permissions = static_cast<Permissions>(permissions);
  } else {
    // The peer limit applies only to new pairings; updating an existing one never counts against
    // it. For example, with max_peers 16 and 16 stored, a new add fails because 16 + 1 > 16.
    if (const auto& max_peers = bridge_.bridge_config->max_peers) {
      auto count = bridge_.storage->count_pairings();
      if (!count) return fail(Error::Unknown, 2);
      if (*count + 1 > *max_peers) return fail(Error::MaxPeers, 2);
    }
    QLOG_INFO(kPairingsLogTarget, "creating pairing for {}", boost::uuids::to_string(*id));
    pairing.id = *id;
    pairing.permissions = static_cast<Permissions>(permissions);
    std::copy(public_key.begin(), public_key.end(), pairing.public_key.begin());
  }
  // PairingCreated is published only after storage accepted the write.
  if (!bridge_.storage->upset_pairing(pairing)) return fail(Error::Unknown, 2);
  bridge_.event_bus.publish(accessory::event::PairingCreated{pairing});
  QLOG_INFO(kPairingsLogTarget, "pairings M2/2: sending add pairing end");
  return state_two();
}

StepResult PairingsHandler::handle_remove(TcpConnectContext& ctx, ByteView identifier, bool& close_own) {
  QLOG_INFO(kPairingsLogTarget, "pairings M1: received remove pairing request");
  if (auto admin = check_admin(ctx); !admin) return fail(admin.error(), 2);
  auto id = controller_uuid(identifier);
  if (!id) return fail(id.error(), 2);
  // If this delete fails, nothing else happens: no event is published and no sessions are closed.
  if (!bridge_.storage->delete_pairing(*id)) return fail(Error::Unknown, 2);
  std::vector<Uuid> removed{*id};

  // A bridge without an admin could never be managed again: it goes back
  // to unpaired, ready for a new pair-setup.
  auto remaining = bridge_.storage->list_pairings();
  if (!remaining) return fail(Error::Unknown, 2);
  const bool admin_left = std::any_of(remaining->begin(), remaining->end(),
                                      [](const Pairing& p) { return p.permissions == Permissions::Admin; });
  // An empty remainder needs no cascade. When pairings remain but none is an admin, each one is
  // deleted and its id recorded. A delete failure mid-loop returns Unknown, leaving the earlier
  // deletions done and no events published.
  if (!admin_left && !remaining->empty()) {
    QLOG_INFO(kPairingsLogTarget, "no admin left: removing every pairing");
    for (const Pairing& p : *remaining) {
      if (!bridge_.storage->delete_pairing(p.id)) return fail(Error::Unknown, 2);
      removed.push_back(p.id);
    }
  }
  // The count is read after all deletions, so every PairingRemoved carries the final count. For
  // example, a cascade from 3 pairings to 0 sends 0 in all three events.
  auto count = bridge_.storage->count_pairings();
  if (!count) return fail(Error::Unknown, 2);
  for (const Uuid& gone : removed) bridge_.event_bus.publish(accessory::event::PairingRemoved{gone, *count});
  if (*count == 0) ctx.server().pair_setup.reset_failures();

  const std::set<Uuid> gone(removed.begin(), removed.end());
  // Other connections of removed controllers are closed now. The current connection's id is passed
  // alongside, and the requester's own connection is handled afterwards through close_own.
  const std::size_t closed = ctx.server().connections.close_controllers(gone, ctx.connection_id());
  if (closed > 0) QLOG_INFO(kPairingsLogTarget, "closed {} session(s) of removed controllers", closed);
  const Uuid* own = ctx.controller_id().get();
  // The requester closes its own session when its id is among the removed ones, including when
  // only the cascade removed it.
  close_own = own != nullptr && gone.contains(*own);

  QLOG_INFO(kPairingsLogTarget, "pairings M2: sending remove pairing response");
  return state_two();
}

StepResult PairingsHandler::handle_list(TcpConnectContext& ctx) {
  QLOG_INFO(kPairingsLogTarget, "pairings M1: received list pairings request");
  if (auto admin = check_admin(ctx); !admin) return fail(admin.error(), 2);
  auto pairings = bridge_.storage->list_pairings();
  if (!pairings) return fail(Error::Unknown, 2);
  // After State 2, each pairing adds Identifier, PublicKey, Permissions and a Separator, so a
  // non-empty list ends with a separator.
  std::vector<Value> reply = state_two();
  for (const Pairing& p : *pairings) {
    // Identifiers go out in the UUID's text form, which is the form controller_uuid parses on add.
    const std::string id = boost::uuids::to_string(p.id);
    reply.push_back(Value::identifier(Bytes(id.begin(), id.end())));
    reply.push_back(Value::public_key(Bytes(p.public_key.begin(), p.public_key.end())));
    reply.push_back(Value::permissions(static_cast<std::uint8_t>(p.permissions)));
    reply.push_back(Value::separator());
  }
  QLOG_INFO(kPairingsLogTarget, "pairings M2: sending list pairings response");
  return reply;
}

}  // namespace qarno::hap::proto::tcp::api::handlers
