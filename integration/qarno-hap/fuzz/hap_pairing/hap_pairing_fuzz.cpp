// The HAP dispatcher and its pairing endpoints on one connection of a fresh
// bridge, driven by a sequence of steps. Each step is one byte (kind in the
// low three bits, flags above) and, for the raw kinds, a little-endian
// 16-bit length and that many bytes:
//   0 raw POST /pair-setup       1 raw POST /pair-verify    2 raw POST /pairings
//   3 honest pair-setup M1       4 honest M3 (flag 1: a wrong code)
//   5 honest M5 (flags: flip one byte of it)
//   6 honest pair-verify M1+M3 (flag 1: tamper M3)
//   7 raw request: method byte, target length byte, target, then the body
// An honest controller (tests/pairing_client.hpp) follows the bridge's
// replies, so mutated bodies reach the deep steps: M5 after a good M3, and
// /pairings on a verified admin connection.
//
// Every request must be answered: the pairing endpoints with "200 OK" and a
// TLV8 body holding State, the gate with 470, unknown routes with 404; only a
// target that is no URL may fail (with HttpUrl). A reply that opens the
// session must leave the connection verified.

#include "integration/qarno-hap/tests/dispatch_rig.hpp"
#include "integration/qarno-hap/tests/pairing_client.hpp"
#include "qarno-common/fuzz/fuzz_logging.hpp"

#include <cstdlib>
#include <optional>

using namespace qarno::hap;
namespace api = proto::tcp::api;
namespace http = codec::http;
namespace tlv = codec::tlv;

namespace {

struct World {
  World() {
    auto c = storage::config::Config::make_default();
    c.host = boost::asio::ip::make_address("127.0.0.1");
    config = std::make_shared<const storage::config::Config>(std::move(c));
  }
  // Before the core services, which log from their start.
  bool logging = qarno::fuzz::install_fuzz_logging();
  test::CoreServices core{1};
  std::shared_ptr<const storage::config::Config> config;
};

World& world() {
  static World w;
  return w;
}

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return pos_ >= size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  Bytes bytes(std::size_t n) {
    n = std::min(n, size_ - pos_);
    Bytes out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
  }
  Bytes sized() {
    const std::size_t n = byte() | static_cast<std::size_t>(byte()) << 8;
    return bytes(n);
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

bool is_pairing_path(const std::string& target) {
  return target == "/pair-setup" || target == "/pair-verify" || target == "/pairings";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  test::DispatchRig rig(w.core, *w.config);
  const auto& ctx = rig.ctx;

  auto send = [&](http::HttpMethod method, std::string target, Bytes body) -> std::optional<http::HttpResponse> {
    auto result = rig.dispatch(method, target, std::move(body));
    if (!result) {
      if (result.error().kind() != HapError::Kind::HttpUrl) std::abort();
      return std::nullopt;
    }
    const http::HttpResponse& reply = *result;
    const bool gated = !ctx->verified() && target != "/pair-setup" && target != "/pair-verify";
    if (method == http::HttpMethod::POST && is_pairing_path(target)) {
      if (gated) {
        if (reply.status() != http::HttpStatusCode::ConnectionAuthorizationRequired) std::abort();
      } else {
        if (reply.status() != http::HttpStatusCode::Ok) std::abort();
        auto items = tlv::decode(reply.body());
        if (!items || items->get(tlv::kState) == nullptr) std::abort();
      }
    }
    if (reply.opens_session() && !ctx->verified()) std::abort();
    return reply;
  };
  auto post = [&](const char* path, Bytes body) { return send(http::HttpMethod::POST, path, std::move(body)); };

  test::PairingClient client;
  std::optional<tlv::TlvMap> setup_m2;
  bool m3_done = false;
  const auto& ltpk = w.config->device_ed25519_keypair->public_key();

  Reader in(data, size);
  for (int steps = 0; !in.done() && steps < 32; ++steps) {
    const std::uint8_t op = in.byte();
    const std::uint8_t flags = op >> 3;
    switch (op & 7) {
      case 0: post("/pair-setup", in.sized()); break;
      case 1: post("/pair-verify", in.sized()); break;
      case 2: post("/pairings", in.sized()); break;
      case 3: {
        auto r = post("/pair-setup", test::PairingClient::setup_m1());
        if (!r) break;
        auto items = tlv::decode(r->body());
        if (items && items->get(tlv::kSalt) && items->get(tlv::kPublicKey)) setup_m2 = *items;
        break;
      }
      case 4: {
        if (!setup_m2) break;
        const std::string code = (flags & 1) ? "000-00-001" : w.config->pin.to_string();
        auto r = post("/pair-setup", client.setup_m3(*setup_m2, code));
        m3_done = r && client.server_proof_ok(*tlv::decode(r->body()));
        break;
      }
      case 5: {
        if (!m3_done) break;
        Bytes m5 = client.setup_m5();
        if (flags != 0) m5[flags % m5.size()] ^= static_cast<std::uint8_t>(in.byte() | 1);
        post("/pair-setup", std::move(m5));
        break;
      }
      case 6: {
        auto m2 = post("/pair-verify", client.verify_m1());
        if (!m2) break;
        auto items = tlv::decode(m2->body());
        if (!items) break;
        auto m3 = client.verify_m3(*items, ByteView(ltpk));
        if (!m3) break;
        if (flags & 1) m3->back() ^= 1;
        post("/pair-verify", std::move(*m3));
        break;
      }
      case 7: {
        const auto method = static_cast<http::HttpMethod>(in.byte() % 9);
        Bytes target = in.bytes(in.byte());
        send(method, std::string(as_text(target)), in.sized());
        break;
      }
    }
  }
  return 0;
}
