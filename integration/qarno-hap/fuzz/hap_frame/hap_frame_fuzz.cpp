// Encrypted session frames. The first byte chooses the mode:
//  - raw (bit 0 set): the rest goes to the decoder as it is, as if an
//    attacker without the key wrote to the socket;
//  - structured: the rest is cut into plaintext pieces (two length bytes,
//    then that many bytes), each sealed as a correct frame with the
//    controller's key, one of them optionally tampered with (bit 1); the wire
//    is then delivered in reads of varying size.
// Every request the decoder yields is echoed back through the encoder, whose
// frames must all be at most 1024 bytes and decrypt to the plain reply.

#include "integration/qarno-hap/src/crypto/aead.hpp"
#include "integration/qarno-hap/src/crypto/session_keys.hpp"
#include "integration/qarno-hap/src/proto/tcp/framed/hap_codec.hpp"
#include "qarno-common/fuzz/fuzz_logging.hpp"

#include <cstdlib>
#include <cstring>

using namespace qarno::hap;
using namespace qarno::hap::proto;

namespace {

struct Keys {
  std::array<std::uint8_t, 32> secret{};
  std::optional<crypto::ChaCha20Poly1305> to_bridge;
  std::optional<crypto::ChaCha20Poly1305> from_bridge;
  Keys() {
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i * 13 + 1);
    auto keys = crypto::derive_control_keys(secret);
    to_bridge.emplace(std::move(*crypto::ChaCha20Poly1305::create(keys->write_key.span())));
    from_bridge.emplace(std::move(*crypto::ChaCha20Poly1305::create(keys->read_key.span())));
  }
};

Keys& keys() {
  static Keys k;
  return k;
}

void check_reply(const codec::http::HttpResponse& reply, const Bytes& wire, std::uint64_t& counter) {
  Bytes expected;
  reply.serialize_into(expected);
  Bytes plain;
  std::size_t pos = 0;
  while (pos < wire.size()) {
    if (wire.size() - pos < 18) std::abort();
    const std::size_t n = wire[pos] | (wire[pos + 1] << 8);
    if (n > tcp::framed::HapCodec::kMaxFrameLength || wire.size() - pos < 18 + n) std::abort();
    if (!keys().from_bridge->open(crypto::nonce_from_counter(counter++), ByteView(wire.data() + pos, 2),
                                  ByteView(wire.data() + pos + 2, n), ByteView(wire.data() + pos + 2 + n, 16), plain)) {
      std::abort();
    }
    pos += 2 + n + 16;
  }
  if (plain != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qarno::fuzz::install_fuzz_logging();
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  ++data;
  --size;

  Bytes wire;
  if (mode & 1) {
    wire.assign(data, data + size);
  } else {
    std::uint64_t sent = 0;
    const std::size_t tamper_at = (mode & 2) ? (mode >> 2) % 8 : SIZE_MAX;
    std::size_t pos = 0;
    while (pos < size) {
      std::size_t n = 0;
      if (size - pos >= 2) {
        n = (data[pos] | (data[pos + 1] << 8)) % (tcp::framed::HapCodec::kMaxFrameLength + 1);
        pos += 2;
      }
      n = std::min(n, size - pos);
      const std::uint8_t aad[2] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
      wire.insert(wire.end(), aad, aad + 2);
      if (!keys().to_bridge->seal(crypto::nonce_from_counter(sent), aad, ByteView(data + pos, n), wire)) std::abort();
      if (sent == tamper_at) wire.back() ^= 0x20;
      ++sent;
      pos += n;
      if (n == 0 && size - pos < 2) break;
    }
  }

  auto slot = std::make_shared<tcp::framed::SessionSlot>();
  tcp::framed::SharedSecretSession session;
  std::memcpy(session.shared_secret.data(), keys().secret.data(), 32);
  (void)slot->set(std::move(session));
  tcp::framed::HapCodec codec(slot);
  Bytes discard;
  codec::http::HttpResponse m4;  // the plain reply that opens the session
  m4.mark_opens_session();
  (void)codec.encode(std::move(m4), discard);

  const std::size_t chunk = 1 + (static_cast<std::size_t>(mode) * 37) % 1500;
  tcp::framed::ByteBuffer rx;
  std::uint64_t replies = 0;
  for (std::size_t pos = 0; pos < wire.size(); pos += chunk) {
    rx.append(ByteView(wire.data() + pos, std::min(chunk, wire.size() - pos)));
    for (;;) {
      auto r = codec.decode(rx);
      if (!r) {
        if (codec.decode(rx).has_value()) std::abort();
        return 0;
      }
      if (!r->has_value()) break;
      auto reply = codec::http::response(codec::http::HttpStatusCode::Ok, (*r)->body, true);
      Bytes out;
      if (!codec.encode(reply, out)) std::abort();
      check_reply(reply, out, replies);
    }
  }
  return 0;
}
