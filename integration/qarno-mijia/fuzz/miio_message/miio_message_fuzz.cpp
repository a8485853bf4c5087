// miIO datagrams from the LAN, read with one fixed device token as the
// receive task reads the data packets of a known device. The first byte
// chooses the mode:
//  - raw (bit 0 clear): the rest is the datagram, as anyone on the LAN could
//    send it. The header parse must agree with the length field; what it
//    accepts packs back to the bytes it covers; a payload that decrypts
//    encrypts back to itself; the reply reader never crashes.
//  - sealed (bit 0 set): the rest is the plaintext of a reply, sealed as the
//    device holding the token would (encrypted, checksum made with the
//    token). Bit 1 changes one byte of the packet (at the second byte's
//    position, by the third byte, odd so it always changes), bit 2 adds
//    bytes after the packet. An untouched packet must parse to what was
//    sealed, pass the checksum and decrypt to the plaintext; it is refused
//    only for text that is not UTF-8 or not a reply, and what it accepts
//    nlohmann::json reads alike. A changed packet must be refused (by the
//    parse, or by the checksum).

#include "integration/qarno-mijia/src/lan/proto/message.hpp"
#include "integration/qarno-mijia/src/lan/reply.hpp"
#include "integration/qarno-mijia/src/lan/utils.hpp"
#include "qarno-common/fuzz/fuzz_logging.hpp"
#include "qarno-common/src/utils/text.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string_view>
#include <vector>

using namespace qarno::mijia::lan;
using proto::message::kHeaderLength;
using proto::message::Message;
using reply::ReplyDrop;
using Bytes = std::vector<unsigned char>;

namespace {

constexpr std::uint32_t kDid = 0x0aabbccd;
constexpr proto::message::Token kToken = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                          0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

bool same(const Message& a, const Message& b) {
  return a.magic == b.magic && a.length == b.length && a.reserved == b.reserved && a.did == b.did &&
         a.stamp == b.stamp && a.checksum == b.checksum && a.payload == b.payload;
}

void check_raw(std::span<const unsigned char> wire) {
  auto m = Message::parse(wire);
  const std::size_t length = wire.size() >= 4 ? std::size_t{wire[2]} << 8 | wire[3] : 0;
  const bool fits = wire.size() >= kHeaderLength && length >= kHeaderLength && length <= wire.size();
  if (m.has_value() != fits) std::abort();
  if (!m) return;
  if (m->length != length || m->payload.size() != length - kHeaderLength) std::abort();
  if (m->pack_to_vec() != Bytes(wire.begin(), wire.begin() + static_cast<long>(length))) std::abort();

  const std::size_t n = m->payload.size();
  if (auto plain = utils::decrypt(kToken, m->payload); plain) {
    if (n % 16 != 0 || (n > 0 && (plain->size() >= n || plain->size() + 16 < n))) std::abort();
    if (utils::encrypt(kToken, *plain) != m->payload) std::abort();
  } else if (n == 0) {
    std::abort();  // an empty payload decrypts to nothing
  }
  const bool signed_with_token = m->checksum_matches(kToken);
  auto r = reply::read_reply(kDid, kToken, *m);
  if ((!r && r.error() == ReplyDrop::Checksum) == signed_with_token) std::abort();
}

void check_sealed(std::uint8_t mode, std::span<const unsigned char> in) {
  if (in.size() < 3) return;
  const std::size_t tamper_at = in[0];
  const auto tamper_by = static_cast<unsigned char>(in[1] | 1);
  const auto stamp = static_cast<std::uint32_t>(in[2]) * 0x01010101u;
  const Bytes plaintext(in.begin() + 3, in.end());

  Message sealed;
  sealed.payload = utils::encrypt(kToken, plaintext);
  if (sealed.payload.size() + kHeaderLength > 0xffff) return;
  sealed.length = static_cast<std::uint16_t>(kHeaderLength + sealed.payload.size());
  sealed.did = kDid;
  sealed.stamp = stamp;
  sealed.checksum_with(kToken);
  Bytes wire = sealed.pack_to_vec();
  const bool tampered = (mode & 2) != 0;
  if (tampered) wire[tamper_at % wire.size()] ^= tamper_by;
  if (mode & 4) wire.insert(wire.end(), {0x21, 0x31, 0x00, 0x20});

  auto m = Message::parse(wire);
  if (tampered) {
    if (!m) return;
    auto r = reply::read_reply(kDid, kToken, *m);
    if (r || r.error() != ReplyDrop::Checksum) std::abort();
    return;
  }
  if (!m || !same(*m, sealed) || !m->checksum_matches(kToken)) std::abort();
  auto plain = utils::decrypt(kToken, m->payload);
  if (!plain || *plain != plaintext) std::abort();

  auto r = reply::read_reply(kDid, kToken, *m);
  const std::string_view text(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
  if (!r) {
    if (r.error() == ReplyDrop::Checksum || r.error() == ReplyDrop::Cipher) std::abort();
    if ((r.error() == ReplyDrop::NotUtf8) == qarno::common::utils::is_valid_utf8(text)) std::abort();
    return;
  }
  const auto other = nlohmann::json::parse(text, nullptr, false);
  if (other.is_discarded() || !other.is_object()) std::abort();
  const auto id = other.find("id");
  const auto result = other.find("result");
  if (id == other.end() || result == other.end() || !id->is_number_integer()) std::abort();
  // "-0" is the integer 0, which nlohmann::json holds as a signed number.
  if (!id->is_number_unsigned() && id->get<std::int64_t>() != 0) std::abort();
  if (id->get<std::uint64_t>() != r->id || *result != r->result) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qarno::fuzz::install_fuzz_logging();
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::span<const unsigned char> rest(data + 1, size - 1);
  if (mode & 1) {
    check_sealed(mode, rest);
  } else {
    check_raw(rest);
  }
  return 0;
}
