/*
 * Handles pair-verify in two round trips. parse_step turns the TLV body into a StartStep or
 * FinishStep by its state, and handle0 routes it and wraps the result as a TLV reply. M1 makes an
 * ephemeral X25519 secret, derives the shared secret and a session key, signs and seals the
 * bridge's identity, and stores all of it in the connection's pair_verify slot. M3 opens the
 * controller's proof with that stored key and checks its signature against the stored pairing. It
 * then marks the connection verified and sets the controller id and the session slot, in that
 * order. Only a successful M4 reply carries the session-opening mark.
 */
#include "integration/qarno-hap/src/proto/tcp/api/handlers/pair_verify.hpp"

#include "integration/qarno-hap/src/crypto/aead.hpp"
#include "integration/qarno-hap/src/crypto/ed25519.hpp"
#include "integration/qarno-hap/src/crypto/session_keys.hpp"
#include "integration/qarno-hap/src/crypto/x25519.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/context.hpp"
#include "qarno-common/src/log.hpp"

#include <boost/uuid/uuid_io.hpp>

namespace qarno::hap::proto::tcp::api::handlers {
namespace {

namespace tlv = codec::tlv;
using tlv::Error;
using tlv::Value;

constexpr std::string_view kPairVerifyLogTarget = "qarno_hap::proto::tcp::api::handlers::pair_verify";

// Appends raw bytes; used to build the signed-info concatenations.
void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

}  // namespace

// An undecodable body or unknown state answers with state 0; a missing field answers with the
// state that step would have replied with.
tl::expected<Step, StepError> parse_step(ByteView body) {
  auto items = tlv::decode(body);
  if (!items) return fail(tlv::to_tlv_error(items.error()), 0);
  const auto state = first_byte(*items, tlv::kState);
  if (state == 1) {
    const Bytes* key = items->get(tlv::kPublicKey);
    if (key == nullptr) return fail(Error::Unknown, 2);
    return StartStep{*key};
  }
  if (state == 3) {
    const Bytes* data = items->get(tlv::kEncryptedData);
    if (data == nullptr) return fail(Error::Unknown, 4);
    return FinishStep{*data};
  }
  return fail(Error::Unknown, 0);
}

boost::asio::awaitable<HandlerResult> PairVerifyHandler::handle(std::shared_ptr<TcpConnectContext> ctx, RequestUrl,
                                                                Bytes body) {
  // The HttpResponse converts to the expected-valued HandlerResult, so this handler never returns
  // a HapError.
  co_return handle0(*ctx, body);
}

codec::http::HttpResponse PairVerifyHandler::handle0(TcpConnectContext& ctx, ByteView body) {
  auto step = parse_step(body);
  if (!step) return tlv_reply(tl::unexpected(step.error()));
  if (auto* start = std::get_if<StartStep>(&*step)) return tlv_reply(handle_start(ctx, start->controller_public_key));
  auto result = handle_finish(ctx, std::get<FinishStep>(*step).encrypted_data);
  // Only finish failures are logged here, with the peer address.
  if (!result) {
    QLOG_ERROR(kPairVerifyLogTarget, "pair verify M3: received verify finish request err addr {},:{}", ctx.peer().to_string(),
               tlv::debug_name(result.error().code));
    return tlv_reply(std::move(result));
  }
  auto reply = tlv_reply(std::move(result));
  // The mark goes only on a successful M4, so the connection switches to encrypted frames only
  // after verification.
  reply.mark_opens_session();
  return reply;
}

StepResult PairVerifyHandler::handle_start(TcpConnectContext& ctx, ByteView controller_key) {
  QLOG_DEBUG(kPairVerifyLogTarget, "======Pair Verify====== M1/4: received verify start request");
  // Shorter keys are refused and longer ones are cut: a 40-byte key uses its first 32 bytes for
  // both the DH and the signature.
  if (controller_key.size() < 32) return fail(Error::Unknown, 2);
  controller_key = controller_key.first(32);

  auto secret = crypto::X25519Secret::generate(random_);
  if (!secret) return fail(tlv::to_tlv_error(secret.error()), 2);
  auto shared = secret->diffie_hellman(controller_key);
  if (!shared) return fail(tlv::to_tlv_error(shared.error()), 2);
  const crypto::X25519PublicKey& accessory_key = secret->public_key();

  const std::string accessory_id = accessory_pairing_id(bridge_);
  // The bridge signs its ephemeral key || accessory pairing id || the controller's key, in that
  // order.
  Bytes accessory_info;
  append(accessory_info, accessory_key);
  append(accessory_info, as_bytes(accessory_id));
  append(accessory_info, controller_key);
  auto signature = bridge_.bridge_config->device_ed25519_keypair->sign(accessory_info);
  if (!signature) return fail(tlv::to_tlv_error(signature.error()), 2);

  std::vector<Value> inner;
  inner.push_back(Value::identifier(Bytes(accessory_id.begin(), accessory_id.end())));
  inner.push_back(Value::signature(Bytes(signature->begin(), signature->end())));

  auto session_key = crypto::pair_verify_encrypt_key(ByteView(shared->data(), shared->size()));
  if (!session_key) return fail(tlv::to_tlv_error(session_key.error()), 2);
  auto sealed = crypto::aead_seal(ByteView(session_key->data(), session_key->size()),
                                  crypto::nonce_from_label(crypto::kPairVerifyMsg02), {},
                                  tlv::encode(std::move(inner)));
  // Any seal failure is reported as an Aead error, whatever its cause.
  if (!sealed) return fail(tlv::to_tlv_error(crypto::CryptoError::Aead), 2);

  {
    auto& slot = ctx.pair_verify();
    std::lock_guard lock(slot.mutex);
    PairVerifySession session;
    session.accessory_public_key = accessory_key;
    std::copy(controller_key.begin(), controller_key.end(), session.controller_public_key.begin());
    session.shared_secret = *shared;
    session.session_key = *session_key;
    // emplace replaces any earlier M1 state, so a repeated M1 restarts the exchange with a new
    // ephemeral key.
    slot.value.emplace(std::move(session));
  }

  QLOG_DEBUG(kPairVerifyLogTarget, "======Pair Verify====== M2/4: sending verify start response");
  std::vector<Value> reply;
  reply.push_back(Value::state(2));
  reply.push_back(Value::public_key(Bytes(accessory_key.begin(), accessory_key.end())));
  reply.push_back(Value::encrypted_data(std::move(*sealed)));
  return reply;
}

StepResult PairVerifyHandler::handle_finish(TcpConnectContext& ctx, ByteView encrypted) {
  const std::string peer = ctx.peer().to_string();
  QLOG_DEBUG(kPairVerifyLogTarget, "client:[{}]======Pair Verify====== M3/4: IOS=>Accessory received verify finish request",
             peer);
  auto& slot = ctx.pair_verify();
  std::lock_guard lock(slot.mutex);
  // An M3 without a prior M1 on this connection has no session key to open it.
  if (!slot.value) {
    QLOG_ERROR(kPairVerifyLogTarget, "M3 empty m2_session");
    return fail(Error::Unknown, 4);
  }
  const PairVerifySession& session = *slot.value;
  // Opens with the key derived at M1; the M3 nonce label differs from the M2 one.
  auto plaintext = crypto::aead_open(ByteView(session.session_key.data(), session.session_key.size()),
                                     crypto::nonce_from_label(crypto::kPairVerifyMsg03), {}, encrypted);
  if (!plaintext) return fail(tlv::to_tlv_error(plaintext.error()), 4);

  auto sub = tlv::decode(*plaintext);
  if (!sub) return fail(tlv::to_tlv_error(sub.error()), 4);
  const Bytes* identifier = sub->get(tlv::kIdentifier);
  if (identifier == nullptr) {
    QLOG_ERROR(kPairVerifyLogTarget, "M3: device pairing ID not found");
    return fail(Error::Unknown, 4);
  }
  QLOG_DEBUG(kPairVerifyLogTarget, "raw device pairing ID: {}", debug_bytes(*identifier));
  const Bytes* signature = sub->get(tlv::kSignature);
  if (signature == nullptr) {
    QLOG_ERROR(kPairVerifyLogTarget, "M3: device_signature not found");
    return fail(Error::Unknown, 4);
  }
  // The length is checked before parsing the id, so a bad signature fails before any storage
  // look-up.
  if (signature->size() != crypto::kEd25519SignatureSize) {
    return fail(tlv::to_tlv_error(crypto::CryptoError::InvalidSignature), 4);
  }
  QLOG_DEBUG(kPairVerifyLogTarget, "device signature: {}", debug_bytes(*signature));

  auto id = controller_uuid(*identifier);
  if (!id) return fail(id.error(), 4);
  const std::string id_text = boost::uuids::to_string(*id);
  QLOG_DEBUG(kPairVerifyLogTarget, "device pairing UUID: {}", id_text);

  auto pairing = bridge_.storage->load_pairing(*id);
  if (!pairing) {
    QLOG_ERROR(kPairVerifyLogTarget, "client:[{}],loading pairing:{} err:{}", peer, id_text, pairing.error().to_string());
    // Any load failure, including an unknown controller, answers Authentication.
    return fail(Error::Authentication, 4);
  }
  if (!crypto::ed25519_public_key_valid(pairing->public_key)) {
    return fail(tlv::to_tlv_error(crypto::CryptoError::InvalidKey), 4);
  }
  // The controller signed its ephemeral key || identifier || the bridge's ephemeral key, rebuilt
  // here from the stored session.
  Bytes controller_info;
  append(controller_info, session.controller_public_key);
  append(controller_info, *identifier);
  append(controller_info, session.accessory_public_key);
  if (auto ok = crypto::ed25519_verify(pairing->public_key, controller_info, *signature); !ok) {
    return fail(tlv::to_tlv_error(ok.error()), 4);
  }

  // From here the connection keeps its place in a full table; one closed
  // to make room meanwhile is not verified.
  if (!ctx.server().connections.mark_verified(ctx.connection_id())) {
    QLOG_INFO(kPairVerifyLogTarget, "client:[{}] M3: connection closed to make room", peer);
    return fail(Error::Unknown, 4);
  }
  // Runs only after the signature and the connection's place in the table are confirmed.
  if (auto set = ctx.controller_id().set(*id); !set) {
    QLOG_ERROR(kPairVerifyLogTarget, "M3: controller ID set err:{}", boost::uuids::to_string(set.error()));
    return fail(Error::Unknown, 4);
  }
  // The established session carries the controller id and the raw shared secret, not the M2/M3
  // session key.
  framed::SharedSecretSession established;
  std::copy(id->begin(), id->end(), established.controller_id.begin());
  established.shared_secret = session.shared_secret;
  if (auto set = ctx.session_slot()->set(std::move(established)); !set) {
    QLOG_ERROR(kPairVerifyLogTarget, "M3: session sender err:{}", set.error().debug_string());
    return fail(Error::Unknown, 4);
  }
  QLOG_DEBUG(kPairVerifyLogTarget, "======Pair Verify====== M4/4: Accessory=>IOS Verify Finish Response");
  std::vector<Value> reply;
  reply.push_back(Value::state(4));
  return reply;
}

}  // namespace qarno::hap::proto::tcp::api::handlers
