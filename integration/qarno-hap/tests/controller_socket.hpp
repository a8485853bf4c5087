#pragma once
// A controller's connection to a bridge on 127.0.0.1 at the byte level, for
// tests: plain requests until `start_session`, then session frames (the
// controller's keys, a counter per direction). Blocking; every read waits at
// most the given time.

#include "integration/qarno-hap/src/crypto/aead.hpp"
#include "integration/qarno-hap/src/crypto/session_keys.hpp"
#include "integration/qarno-hap/tests/pairing_client.hpp"
#include "tests/support/raw_client.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace qarno::hap::test {

struct Reply {
  std::string status_line;  // "HTTP/1.1 200 OK"
  std::string head;
  Bytes body;
};

class ControllerSocket {
 public:
  explicit ControllerSocket(int port) : raw_(port) {}

  // Sends `request` (a whole HTTP request), framed once the session started.
  void send(std::string_view request) {
    if (!session_) {
      raw_.send(std::string(request));
      return;
    }
    std::string wire;
    for (std::size_t pos = 0; pos < request.size(); pos += 1024) {
      const std::size_t n = std::min<std::size_t>(1024, request.size() - pos);
      wire += seal_frame(as_bytes(request.substr(pos, n)));
    }
    raw_.send(wire);
  }
  void send_raw(std::string_view bytes) { raw_.send(std::string(bytes)); }

  // One sealed frame carrying `plaintext` (any length, for refusal tests).
  std::string seal_frame(ByteView plaintext) {
    const std::uint8_t aad[2] = {static_cast<std::uint8_t>(plaintext.size()),
                                 static_cast<std::uint8_t>(plaintext.size() >> 8)};
    Bytes out(aad, aad + 2);
    (void)session_->to_bridge.seal(crypto::nonce_from_counter(sent_++), ByteView(aad, 2), plaintext, out);
    return std::string(as_text(out));
  }

  std::string post_request(std::string_view path, ByteView body) const {
    return "POST " + std::string(path) + " HTTP/1.1\r\nContent-Type: application/pairing+tlv8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(as_text(body));
  }
  std::optional<Reply> post(std::string_view path, ByteView body) {
    send(post_request(path, body));
    return read_reply();
  }
  // PUT /characteristics with the JSON `body`.
  static std::string put_request(std::string_view body) {
    return "PUT /characteristics HTTP/1.1\r\nContent-Type: application/hap+json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }
  std::optional<Reply> put(std::string_view body) {
    send(put_request(body));
    return read_reply();
  }
  std::optional<Reply> get(std::string_view target) {
    send("GET " + std::string(target) + " HTTP/1.1\r\nHost: bridge\r\n\r\n");
    return read_reply();
  }

  // The next whole reply, or none on time-out or close.
  std::optional<Reply> read_reply(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto r = take_reply()) return r;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      if (!raw_.read_more(std::min(left, std::chrono::milliseconds(50))) && closed_now()) return std::nullopt;
      absorb();
    }
  }

  // True once the bridge closed the connection (within `timeout`).
  bool wait_closed(std::chrono::milliseconds timeout) { return raw_.wait_closed(timeout); }
  // This end's port: the one the bridge's log lines name.
  int local_port() const { return raw_.local_port(); }

  // From now on both directions are session frames.
  void start_session(ByteView shared_secret) {
    auto keys = *crypto::derive_control_keys(shared_secret);
    session_.emplace(Session{*crypto::ChaCha20Poly1305::create(keys.write_key.span()),
                             *crypto::ChaCha20Poly1305::create(keys.read_key.span())});
  }

  // Pair-setup as `client` with the setup code `pin` (plain exchanges); true
  // when the bridge stored the pairing.
  bool pair_setup(PairingClient& client, std::string_view pin) {
    auto m2 = post("/pair-setup", PairingClient::setup_m1());
    if (!m2) return false;
    auto m4 = post("/pair-setup", client.setup_m3(*tlv::decode(m2->body), pin));
    if (!m4) return false;
    auto m6 = post("/pair-setup", client.setup_m5());
    return m6 && client.read_m6(*tlv::decode(m6->body)).has_value();
  }

  // Pair-verify as `client` on this connection (a plain exchange); starts the
  // session on success.
  bool pair_verify(PairingClient& client, ByteView accessory_ltpk) {
    auto m2 = post("/pair-verify", client.verify_m1());
    if (!m2) return false;
    auto m3 = client.verify_m3(*tlv::decode(m2->body), accessory_ltpk);
    if (!m3) return false;
    auto m4 = post("/pair-verify", *m3);
    if (!m4 || tlv::decode(m4->body)->get(tlv::kError) != nullptr) return false;
    start_session(client.shared_secret());
    return true;
  }

 private:
  struct Session {
    crypto::ChaCha20Poly1305 to_bridge;
    crypto::ChaCha20Poly1305 from_bridge;
  };

  // Whether the bridge has closed the connection. RawClient counts the time
  // left in whole milliseconds, so a bound of 1 ms would not poll at all
  // and a closed connection would look open until the read's time-out.
  bool closed_now() { return raw_.wait_closed(std::chrono::milliseconds(2)); }

  // Moves what the socket delivered into the plaintext of replies.
  void absorb() {
    wire_ += raw_.received();
    raw_.clear();
    if (!session_) {
      plain_ += wire_;
      wire_.clear();
      return;
    }
    while (wire_.size() >= 18) {
      const std::size_t n = static_cast<std::uint8_t>(wire_[0]) | static_cast<std::uint8_t>(wire_[1]) << 8;
      if (wire_.size() < n + 18) break;
      Bytes out;
      const auto* p = reinterpret_cast<const std::uint8_t*>(wire_.data());
      if (!session_->from_bridge.open(crypto::nonce_from_counter(received_++), ByteView(p, 2),
                                      ByteView(p + 2, n), ByteView(p + 2 + n, 16), out)) {
        throw std::runtime_error("a reply frame does not decrypt");
      }
      plain_ += std::string(as_text(out));
      wire_.erase(0, n + 18);
    }
  }

  std::optional<Reply> take_reply() {
    absorb();
    const auto head_end = plain_.find("\r\n\r\n");
    if (head_end == std::string::npos) return std::nullopt;
    Reply r;
    r.head = plain_.substr(0, head_end);
    r.status_line = r.head.substr(0, r.head.find("\r\n"));
    std::size_t length = 0;
    const auto cl = r.head.find("Content-Length: ");
    if (cl != std::string::npos) length = std::stoul(r.head.substr(cl + 16));
    if (plain_.size() < head_end + 4 + length) return std::nullopt;
    const std::string body = plain_.substr(head_end + 4, length);
    r.body = Bytes(body.begin(), body.end());
    plain_.erase(0, head_end + 4 + length);
    return r;
  }

  qarno::testing::RawClient raw_;
  std::string wire_;
  std::string plain_;
  std::optional<Session> session_;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
};

}  // namespace qarno::hap::test
