#pragma once
// A Mi Home device on the LAN as the miIO transport meets it: a UDP socket on
// 127.0.0.1 that sends handshake answers and replies made with the
// transport's own codec, and reads the requests it is sent.

#include "integration/qarno-mijia/src/lan/proto/message.hpp"
#include "integration/qarno-mijia/src/lan/utils.hpp"
#include "qarno-common/src/json.hpp"
#include "tests/support/waiting.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::mijia::testing {

using LanBytes = std::vector<unsigned char>;

inline LanBytes lan_from_hex(std::string_view hex) {
  LanBytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The token every test device shares.
inline lan::proto::message::Token lan_token() {
  lan::proto::message::Token t{};
  const auto b = lan_from_hex("00112233445566778899aabbccddeeff");
  std::copy(b.begin(), b.end(), t.begin());
  return t;
}

// A reply packet made with the transport's own codec.
inline LanBytes lan_reply_packet(std::uint32_t did, const std::string& json,
                                 const lan::proto::message::Token& t = lan_token()) {
  lan::proto::message::Message m;
  m.payload = lan::utils::encrypt(t, LanBytes(json.begin(), json.end()));
  m.length = static_cast<std::uint16_t>(32 + m.payload.size());
  m.did = did;
  m.stamp = 7;
  m.checksum_with(t);
  return m.pack_to_vec();
}

// A device's answer to a handshake: a bare header with its stamp.
inline LanBytes lan_handshake(std::uint32_t did, std::uint32_t stamp) {
  lan::proto::message::Message m;
  m.did = did;
  m.stamp = stamp;
  m.checksum.fill(0xff);
  return m.pack_to_vec();
}

// The JSON request a data packet carries, or none when it does not parse,
// is not checksummed with `t` or does not decrypt.
inline std::optional<qarno::common::Json> lan_request_json(const LanBytes& packet,
                                                           const lan::proto::message::Token& t = lan_token()) {
  auto m = lan::proto::message::Message::parse(packet);
  if (!m || !m->checksum_matches(t)) return std::nullopt;
  auto plain = lan::utils::decrypt(t, m->payload);
  if (!plain) return std::nullopt;
  auto json = qarno::common::Json::parse(plain->begin(), plain->end(), nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  return json;
}

// A UDP socket on 127.0.0.1 playing one device.
class LanPeer {
 public:
  LanPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~LanPeer() { ::close(fd_); }
  LanPeer(const LanPeer&) = delete;
  LanPeer& operator=(const LanPeer&) = delete;

  void send_to(std::uint16_t port, const LanBytes& bytes) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The next datagram within `limit`, or none.
  std::optional<LanBytes> receive(std::chrono::milliseconds limit = qarno::testing::kPatience) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    LanBytes buf(2048);
    const auto n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

 private:
  int fd_ = -1;
};

}  // namespace qarno::mijia::testing
