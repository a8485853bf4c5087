/*
 * Runs the three pair-setup round trips through handle0. It decodes the TLV body, dispatches on
 * state 1, 3 or 5, then counts the step's outcome on the connection. M1 checks that counter,
 * refuses a bridge that is already paired, and asks the server's PairSetupGate to admit this
 * connection before starting SRP with the bridge pin. The SRP server is kept in the connection's
 * pair_setup slot under its mutex, so M3 and M5 must come on the same connection after M1. M3
 * checks the client proof. M5 decrypts and checks the controller's signed identity, stores it as
 * an admin pairing, and answers with the bridge's sealed signed identity. Failures after admission
 * call gate.end so that another connection can begin.
 */
#include "integration/qarno-hap/src/proto/tcp/api/handlers/pair_setup.hpp"

#include "integration/qarno-hap/src/crypto/aead.hpp"
#include "integration/qarno-hap/src/crypto/ed25519.hpp"
#include "integration/qarno-hap/src/crypto/session_keys.hpp"
#include "integration/qarno-hap/src/crypto/srp.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/context.hpp"
#include "qarno-common/src/log.hpp"

namespace qarno::hap::proto::tcp::api::handlers {
namespace {

namespace tlv = codec::tlv;
using tlv::Error;
using tlv::Value;

constexpr std::string_view kPairSetupLogTarget = "qarno_hap::proto::tcp::api::handlers::pair_setup";

// Failed steps a connection may make before M1 answers MaxTries.
constexpr std::uint16_t kMaxConnectionFailures = 100;

// Appends raw bytes to a secret buffer; used to build the signed-info concatenations in M5.
void append(crypto::SecretBytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

}  // namespace

boost::asio::awaitable<HandlerResult> PairSetupHandler::handle(std::shared_ptr<TcpConnectContext> ctx, RequestUrl,
                                                               Bytes body) {
  co_return tlv_reply(handle0(*ctx, body));
}

StepResult PairSetupHandler::handle0(TcpConnectContext& ctx, ByteView body) {
  auto items = tlv::decode(body);
  // Early returns here and for missing fields or unknown states skip the failure counter below, so
  // only steps that were dispatched count.
  if (!items) return fail(tlv::to_tlv_error(items.error()), 0);
  const auto state = first_byte(*items, tlv::kState);
  StepResult result;
  if (state == 1) {
    result = handle_start(ctx);
  } else if (state == 3) {
    const Bytes* a_pub = items->get(tlv::kPublicKey);
    const Bytes* proof = items->get(tlv::kProof);
    if (a_pub == nullptr || proof == nullptr) return fail(Error::Unknown, 4);
    result = handle_verify(ctx, *a_pub, *proof);
  } else if (state == 5) {
    const Bytes* encrypted = items->get(tlv::kEncryptedData);
    if (encrypted == nullptr) return fail(Error::Unknown, 6);
    result = handle_exchange(ctx, *encrypted);
  } else {
    return fail(Error::Unknown, 0);
  }
  auto& failures = ctx.pair_setup_failures();
  if (result) {
    // A successful step resets the connection's count, so only consecutive failures add up.
    failures.store(0);
  } else {
    std::uint16_t n = failures.load();
    // Saturating increment: at UINT16_MAX the count stays put. compare_exchange_weak reloads n
    // when it fails, so a concurrent change is retried rather than lost.
    while (n != UINT16_MAX && !failures.compare_exchange_weak(n, static_cast<std::uint16_t>(n + 1))) {
    }
  }
  return result;
}

std::optional<StepError> PairSetupHandler::refuse_when_paired(std::uint8_t state) {
  // A store error maps to its TLV error, and a count above zero maps to Unavailable. Both answer
  // at the given state.
  auto count = bridge_.storage->count_pairings();
  if (!count) return StepError{tlv::to_tlv_error(count.error()), state};
  if (*count > 0) {
    QLOG_INFO(kPairSetupLogTarget, "pair setup refused: the bridge is paired already");
    return StepError{Error::Unavailable, state};
  }
  return std::nullopt;
}

StepResult PairSetupHandler::handle_start(TcpConnectContext& ctx) {
  QLOG_INFO(kPairSetupLogTarget, "======Pair Setup====== M1/6: IOS=>Accessory SRP Start Request");
  // Strictly greater: with 100 counted failures M1 still proceeds, and with 101 it answers
  // MaxTries.
  if (ctx.pair_setup_failures().load() > kMaxConnectionFailures) return fail(Error::MaxTries, 2);
  // Checked before gate.begin, so a refused request never holds the gate.
  if (auto refused = refuse_when_paired(2)) return tl::unexpected(*refused);
  auto& gate = ctx.server().pair_setup;
  switch (gate.begin(ctx.connection_id())) {
    case PairSetupGate::Admission::Admitted: break;
    case PairSetupGate::Admission::Busy:
      QLOG_INFO(kPairSetupLogTarget, "pair setup refused: another controller is pairing");
      return fail(Error::Busy, 2);
    case PairSetupGate::Admission::MaxTries:
      QLOG_INFO(kPairSetupLogTarget, "pair setup refused: too many wrong setup codes");
      return fail(Error::MaxTries, 2);
  }
  auto srp = crypto::SrpServer::start(crypto::SrpGroup::rfc5054_3072(), crypto::kPairSetupUsername,
                                      bridge_.bridge_config->pin.to_string(), random_);
  if (!srp) {
    // No session will follow, so the admission is released at once.
    gate.end(ctx.connection_id());
    return fail(tlv::to_tlv_error(srp.error()), 2);
  }
  // Both values are taken before the SRP server is moved into the slot below.
  Bytes b_pub = srp->public_value();
  const auto salt = srp->salt();
  {
    auto& slot = ctx.pair_setup();
    std::lock_guard lock(slot.mutex);
    // emplace replaces any earlier session, so a repeated M1 on one connection discards the
    // previous exchange.
    slot.value.emplace(PairSetupSession{std::move(*srp)});
  }
  QLOG_INFO(kPairSetupLogTarget, "======Pair Setup====== M2/6: Accessory=>IOS SRP Start Response");
  std::vector<Value> reply;
  reply.push_back(Value::state(2));
  reply.push_back(Value::public_key(std::move(b_pub)));
  reply.push_back(Value::salt(salt));
  return reply;
}

StepResult PairSetupHandler::handle_verify(TcpConnectContext& ctx, ByteView a_pub, ByteView client_proof) {
  QLOG_INFO(kPairSetupLogTarget, "pair setup M3: Start");
  auto& slot = ctx.pair_setup();
  std::lock_guard lock(slot.mutex);
  // Without an M1 session the gate is not touched, because this connection may not hold it.
  if (!slot.value) return fail(Error::Unknown, 4);
  auto server_proof = slot.value->srp.verify(a_pub, client_proof);
  if (!server_proof) {
    // A wrong code ends the exchange: the next guess must start over at M1,
    // where the failure counts are consulted.
    slot.value.reset();
    auto& gate = ctx.server().pair_setup;
    // An Internal crypto error does not count as a wrong code toward the server-wide MaxTries
    // limit; any other verify failure does.
    if (server_proof.error() != crypto::CryptoError::Internal) gate.proof_failed();
    gate.end(ctx.connection_id());
    return fail(tlv::to_tlv_error(server_proof.error()), 4);
  }
  QLOG_INFO(kPairSetupLogTarget, "pair setup M4: sending SRP verify response");
  std::vector<Value> reply;
  reply.push_back(Value::state(4));
  reply.push_back(Value::proof(Bytes(server_proof->begin(), server_proof->end())));
  return reply;
}

StepResult PairSetupHandler::handle_exchange(TcpConnectContext& ctx, ByteView encrypted) {
  QLOG_INFO(kPairSetupLogTarget, "pair setup M5: received exchange request");
  auto& slot = ctx.pair_setup();
  std::lock_guard lock(slot.mutex);
  if (!slot.value) {
    QLOG_ERROR(kPairSetupLogTarget, "pair setup M5: session is none");
    return fail(Error::Unknown, 6);
  }
  auto& gate = ctx.server().pair_setup;
  // Any failure from here on ends the exchange.
  auto failed = [&](Error code) {
    gate.end(ctx.connection_id());
    return fail(code, 6);
  };
  const auto& session_key = slot.value->srp.session_key();
  if (!session_key) return failed(Error::Unknown);
  const ByteView k(session_key->data(), session_key->size());

  // The same derived key opens M5 and seals M6, with different nonce labels.
  auto encrypt_key = crypto::pair_setup_encrypt_key(k);
  if (!encrypt_key) return failed(tlv::to_tlv_error(encrypt_key.error()));
  const ByteView key(encrypt_key->data(), encrypt_key->size());
  auto plaintext = crypto::aead_open(key, crypto::nonce_from_label(crypto::kPairSetupMsg05), {}, encrypted);
  if (!plaintext) return failed(tlv::to_tlv_error(plaintext.error()));

  auto sub = tlv::decode(*plaintext);
  if (!sub) return failed(tlv::to_tlv_error(sub.error()));
  const Bytes* identifier = sub->get(tlv::kIdentifier);
  const Bytes* ltpk = sub->get(tlv::kPublicKey);
  if (identifier == nullptr || ltpk == nullptr) return failed(Error::Unknown);
  // The key must be valid before it is used to verify the signature below.
  if (!crypto::ed25519_public_key_valid(*ltpk)) return failed(tlv::to_tlv_error(crypto::CryptoError::InvalidKey));
  const Bytes* signature = sub->get(tlv::kSignature);
  if (signature == nullptr) return failed(Error::Unknown);
  // The length is checked up front so a malformed signature is reported as InvalidSignature.
  if (signature->size() != crypto::kEd25519SignatureSize) {
    return failed(tlv::to_tlv_error(crypto::CryptoError::InvalidSignature));
  }

  auto controller_x = crypto::pair_setup_controller_sign_key(k);
  if (!controller_x) return failed(tlv::to_tlv_error(controller_x.error()));
  // The controller signed X || identifier || LTPK, and the same concatenation is rebuilt here in
  // that order.
  crypto::SecretBytes signed_info;
  append(signed_info, ByteView(controller_x->data(), controller_x->size()));
  append(signed_info, *identifier);
  append(signed_info, *ltpk);
  if (auto ok = crypto::ed25519_verify(*ltpk, ByteView(signed_info.data(), signed_info.size()), *signature); !ok) {
    return failed(tlv::to_tlv_error(ok.error()));
  }

  auto id = controller_uuid(*identifier);
  if (!id) return failed(id.error());
  // Checked again just before storing, because the count read at M1 may be stale by now.
  if (auto refused = refuse_when_paired(6)) return failed(refused->code);

  Pairing pairing;
  pairing.id = *id;
  pairing.permissions = Permissions::Admin;
  // Copies the key bytes into the fixed-size pairing key.
  std::copy(ltpk->begin(), ltpk->end(), pairing.public_key.begin());
  if (auto stored = bridge_.storage->upset_pairing(pairing); !stored) {
    return failed(tlv::to_tlv_error(stored.error()));
  }
  QLOG_DEBUG(kPairSetupLogTarget, "pairing: {} saved", pairing.debug_string());

  const std::string accessory_id = accessory_pairing_id(bridge_);
  const auto& key_pair = *bridge_.bridge_config->device_ed25519_keypair;
  auto accessory_x = crypto::pair_setup_accessory_sign_key(k);
  if (!accessory_x) return failed(tlv::to_tlv_error(accessory_x.error()));
  // The bridge signs X || accessory pairing id || its public key, mirroring the controller's
  // layout.
  crypto::SecretBytes accessory_info;
  append(accessory_info, ByteView(accessory_x->data(), accessory_x->size()));
  append(accessory_info, as_bytes(accessory_id));
  append(accessory_info, key_pair.public_key());
  auto accessory_signature = key_pair.sign(ByteView(accessory_info.data(), accessory_info.size()));
  if (!accessory_signature) return failed(tlv::to_tlv_error(accessory_signature.error()));

  std::vector<Value> inner;
  inner.push_back(Value::identifier(Bytes(accessory_id.begin(), accessory_id.end())));
  inner.push_back(Value::public_key(Bytes(key_pair.public_key().begin(), key_pair.public_key().end())));
  inner.push_back(Value::signature(Bytes(accessory_signature->begin(), accessory_signature->end())));
  auto sealed =
      crypto::aead_seal(key, crypto::nonce_from_label(crypto::kPairSetupMsg06), {}, tlv::encode(std::move(inner)));
  if (!sealed) return failed(tlv::to_tlv_error(sealed.error()));

  // Published only after the reply is sealed, so no fallible step remains once listeners hear of
  // the pairing.
  bridge_.event_bus.publish(accessory::event::PairingCreated{pairing});
  // A completed pairing clears the server-wide wrong-code count, then frees the gate for other
  // connections.
  gate.reset_failures();
  gate.end(ctx.connection_id());
  QLOG_DEBUG(kPairSetupLogTarget, "pair setup M6: sending exchange response");
  std::vector<Value> reply;
  reply.push_back(Value::state(6));
  reply.push_back(Value::encrypted_data(std::move(*sealed)));
  return reply;
}

}  // namespace qarno::hap::proto::tcp::api::handlers
