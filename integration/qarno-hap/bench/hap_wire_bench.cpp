// The HomeKit wire layer's hot paths: a session frame each way, a long head
// in pieces, a pairing body's TLV8 decode, and the SRP work of pair-setup.

#include "integration/qarno-hap/src/codec/tlv.hpp"
#include "integration/qarno-hap/src/crypto/aead.hpp"
#include "integration/qarno-hap/src/crypto/session_keys.hpp"
#include "integration/qarno-hap/src/crypto/srp.hpp"
#include "integration/qarno-hap/src/proto/tcp/framed/hap_codec.hpp"
#include "integration/qarno-hap/tests/srp_client.hpp"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

using namespace qarno::hap;
using namespace qarno::hap::proto;

std::array<std::uint8_t, 32> secret() {
  std::array<std::uint8_t, 32> s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i + 1);
  return s;
}

std::shared_ptr<tcp::framed::SessionSlot> session_slot() {
  auto slot = std::make_shared<tcp::framed::SessionSlot>();
  tcp::framed::SharedSecretSession session;
  auto s = secret();
  std::memcpy(session.shared_secret.data(), s.data(), s.size());
  (void)slot->set(std::move(session));
  return slot;
}

// A reply whose wire form is exactly 1024 bytes: one full frame.
codec::http::HttpResponse reply_of_1kib() {
  for (std::size_t body = 900;; ++body) {
    auto r = codec::http::response(codec::http::HttpStatusCode::Ok, Bytes(body, 'x'), true);
    if (r.serialized_size() == 1024) return r;
  }
}

// Bridge encrypts a 1 KiB reply, the controller decrypts it.
void BM_FrameEncryptDecrypt1KiB(benchmark::State& state) {
  auto slot = session_slot();
  tcp::framed::HapCodec codec(slot);
  Bytes wire;
  codec::http::HttpResponse m4;  // the plain reply that opens the session
  m4.mark_opens_session();
  (void)codec.encode(std::move(m4), wire);
  auto keys = crypto::derive_control_keys(secret());
  auto controller = crypto::ChaCha20Poly1305::create(keys->read_key.span());
  const auto reply = reply_of_1kib();
  std::uint64_t counter = 0;
  Bytes plain;
  for (auto _ : state) {
    wire.clear();
    if (!codec.encode(reply, wire)) state.SkipWithError("encode");
    const std::size_t n = wire[0] | (wire[1] << 8);
    plain.clear();
    if (!controller->open(crypto::nonce_from_counter(counter++), ByteView(wire.data(), 2), ByteView(wire.data() + 2, n),
                          ByteView(wire.data() + 2 + n, 16), plain)) {
      state.SkipWithError("open");
    }
    benchmark::DoNotOptimize(plain.data());
  }
  if (wire.size() != 1024 + 18) state.SkipWithError("reply is not one full frame");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_FrameEncryptDecrypt1KiB);

// The cipher alone: one 1 KiB message sealed per iteration (nonce, two bytes
// of additional data, tag), the figure to set beside `openssl speed`.
void BM_AeadSeal1KiB(benchmark::State& state) {
  auto cipher = crypto::ChaCha20Poly1305::create(Bytes(32, 9));
  const Bytes plain(1024, 0x42);
  const std::uint8_t aad[2] = {0x00, 0x04};
  Bytes out;
  out.reserve(2048);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    out.clear();
    if (!cipher->seal(crypto::nonce_from_counter(counter++), aad, plain, out)) state.SkipWithError("seal");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_AeadSeal1KiB);

// The controller's 1 KiB request frame through the bridge's decoder
// (decrypt, find the head, parse, take the body).
void BM_FrameDecodeRequest1KiB(benchmark::State& state) {
  auto slot = session_slot();
  auto keys = crypto::derive_control_keys(secret());
  auto controller = crypto::ChaCha20Poly1305::create(keys->write_key.span());
  const std::string head = "PUT /characteristics HTTP/1.1\r\nHost: bridge\r\nContent-Length: 956\r\n\r\n";
  const std::string request = head + std::string(1024 - head.size(), 'v');
  if (head.size() != 68) state.SkipWithError("head size changed");
  // Pre-seal enough frames with consecutive counters for one codec.
  constexpr std::size_t kBatch = 4096;
  Bytes frames;
  for (std::size_t i = 0; i < kBatch; ++i) {
    const std::uint8_t aad[2] = {0x00, 0x04};
    frames.insert(frames.end(), aad, aad + 2);
    (void)controller->seal(crypto::nonce_from_counter(i), aad, as_bytes(request), frames);
  }
  const std::size_t frame_size = 1024 + 18;
  std::optional<tcp::framed::HapCodec> codec;
  tcp::framed::ByteBuffer rx;
  std::size_t next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      codec.emplace(slot);
      next = 0;
      state.ResumeTiming();
    }
    rx.append(ByteView(frames.data() + next * frame_size, frame_size));
    ++next;
    auto r = codec->decode(rx);
    if (!r || !*r) state.SkipWithError("decode");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_FrameDecodeRequest1KiB);

// The longest head taken (16 KiB) through the plain decoder in pieces of
// range(0) bytes, as a slow peer or many frames deliver it; its padding is
// letters (range(1) == 0) or CRs (1), which make every position a candidate
// for the end of the head. The search goes on where the last one stopped,
// so the cost per byte stays flat however finely the head is cut; a fresh
// search per piece would make small pieces cost a pass over the whole
// buffer each.
void BM_Head16KiBInPieces(benchmark::State& state) {
  const auto piece = static_cast<std::size_t>(state.range(0));
  const char pad = state.range(1) == 0 ? 'p' : '\r';
  constexpr std::size_t kLength = tcp::framed::HapCodec::kMaxHeadLength;
  const std::string start = "GET /characteristics HTTP/1.1\r\nHost: bridge\r\nX-Pad: ";
  const std::string head = start + std::string(kLength - start.size() - 4, pad) + "\r\n\r\n";
  for (auto _ : state) {
    tcp::framed::HapCodec codec(std::make_shared<tcp::framed::SessionSlot>());
    tcp::framed::ByteBuffer rx;
    bool decoded = false;
    for (std::size_t pos = 0; pos < head.size(); pos += piece) {
      rx.append(as_bytes(std::string_view(head).substr(pos, piece)));
      auto r = codec.decode(rx);
      if (!r) state.SkipWithError("decode");
      decoded = r && *r;
    }
    if (!decoded) state.SkipWithError("no request");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLength));
}
BENCHMARK(BM_Head16KiBInPieces)->ArgsProduct({{1, 64, 1024, 16384}, {0, 1}});

// A pair-setup M3 body: State, a 384-byte public key in two fragments, a
// 64-byte proof.
void BM_Tlv8DecodePairingBody(benchmark::State& state) {
  std::vector<codec::tlv::Value> items;
  items.push_back(codec::tlv::Value::state(3));
  items.push_back(codec::tlv::Value::public_key(Bytes(384, 0xA5)));
  items.push_back(codec::tlv::Value::proof(Bytes(64, 0x5A)));
  const Bytes body = codec::tlv::encode(std::move(items));
  for (auto _ : state) {
    auto m = codec::tlv::decode(body);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Tlv8DecodePairingBody);

class FixedRandom : public crypto::RandomSource {
 public:
  tl::expected<void, crypto::CryptoError> fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
    return {};
  }

 private:
  std::uint8_t next_ = 7;
};

// M1 -> M2 on the bridge: salt and b drawn, verifier and B computed.
void BM_SrpServerStart(benchmark::State& state) {
  FixedRandom random;
  for (auto _ : state) {
    auto s =
        crypto::SrpServer::start(crypto::SrpGroup::rfc5054_3072(), crypto::kPairSetupUsername, "031-45-154", random);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SrpServerStart)->Unit(benchmark::kMillisecond);

// M3 -> M4 on the bridge: K from A, the client's proof checked, the server
// proof made.
void BM_SrpServerProof(benchmark::State& state) {
  FixedRandom random;
  auto server =
      crypto::SrpServer::start(crypto::SrpGroup::rfc5054_3072(), crypto::kPairSetupUsername, "031-45-154", random);
  const test::TestClient client(Bytes(32, 0x33), server->salt(), server->public_value(), "031-45-154");
  for (auto _ : state) {
    auto m2 = server->verify(client.a_pub, client.proof);
    if (!m2) state.SkipWithError("proof refused");
    benchmark::DoNotOptimize(m2);
  }
}
BENCHMARK(BM_SrpServerProof)->Unit(benchmark::kMillisecond);

}  // namespace
