#pragma once
// The per-connection codec of the HAP server: incoming bytes -> complete
// requests, outgoing messages -> bytes. Plain HTTP-style text until
// pair-verify fills the connection's session slot; from then on session
// frames (2-byte little-endian length n <= 1024, ChaCha20-Poly1305 ciphertext
// of n bytes, 16-byte tag, the length bytes as additional data, a 64-bit
// counter per direction in the nonce).
//
// One codec serves one connection and is not thread-safe: it is used only
// on the connection's I/O loop (the reader decodes, replies and
// notifications are encoded there), so `decode` and `encode` never overlap
// and no lock is needed. The session slot is shared with the connection's
// context and read with acquire ordering.

#include "integration/qarno-hap/src/types/bytes.hpp"
#include "integration/qarno-hap/src/crypto/secret.hpp"
#include "integration/qarno-hap/src/proto/tcp/framed/byte_buffer.hpp"
#include "integration/qarno-hap/src/codec/http.hpp"
#include "qarno-common/src/set_once_cell.hpp"

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace qarno::hap::proto::tcp::framed {

// An established session: the verified controller and the pair-verify
// shared secret from which both frame keys derive.
struct SharedSecretSession {
  std::array<std::uint8_t, 16> controller_id{};  // the controller's pairing UUID
  crypto::SecretArray<32> shared_secret;

  // Names both fields; the secret itself is never shown.
  std::string debug_string() const;
};

using SessionSlot = qarno::common::SetOnceCell<SharedSecretSession>;

class HapCodecError {
 public:
  enum class Kind : std::uint8_t {
    IoError,
    HttpHeaderError,
    LockErr,
    HttpHeaderMaxLenError,
    DecryptMaxLenError,
    HttpMethodError,
    HttpHeaderParseError,
    DecryptErr,
    EncryptErr,
  };

  static HapCodecError io(std::error_code ec) { return HapCodecError(Kind::IoError, {}, ec); }
  static HapCodecError parse(std::string text) { return HapCodecError(Kind::HttpHeaderParseError, std::move(text)); }
  static HapCodecError of(Kind kind) { return HapCodecError(kind); }

  Kind kind() const { return kind_; }
  // The text of `HttpHeaderParseError`.
  const std::string& text() const { return text_; }
  std::error_code io_error() const { return io_; }
  std::string debug_string() const;

  friend bool operator==(const HapCodecError&, const HapCodecError&) = default;

 private:
  explicit HapCodecError(Kind kind, std::string text = {}, std::error_code io = {})
      : kind_(kind), text_(std::move(text)), io_(io) {}
  Kind kind_;
  std::string text_;
  std::error_code io_;
};

class HapCodec {
 public:
  // The longest head taken, its closing CR LF CR LF included: the
  // management server's header limit. A frame carries at most 1024 bytes,
  // so a longer head (a read of many characteristics) spans frames.
  static constexpr std::size_t kMaxHeadLength = 16 * 1024;
  // The largest plaintext of one session frame, both directions.
  static constexpr std::size_t kMaxFrameLength = 1024;
  // The largest request body taken; a larger "Content-Length" is refused so
  // that a peer cannot make the connection buffer without bound.
  static constexpr std::uint64_t kMaxBodyLength = 1u << 20;

  explicit HapCodec(std::shared_ptr<const SessionSlot> session_slot);
  ~HapCodec();
  HapCodec(HapCodec&&) noexcept;
  HapCodec& operator=(HapCodec&&) noexcept;

  // The next complete request from `rx` (consumed bytes are removed), or
  // nothing while more bytes are needed. In encrypted mode every complete
  // frame already buffered is decrypted before nothing is reported, and a
  // decrypted buffer holding several requests yields them one per call: the
  // caller calls again until nothing is reported. A head may arrive in any
  // number of reads or frames; the call that holds kMaxHeadLength bytes
  // without the head's end fails with `HttpHeaderMaxLenError`. After an
  // error the codec is finished and every later call answers the same error.
  tl::expected<std::optional<codec::http::HttpFrame>, HapCodecError> decode(ByteBuffer& rx);

  // Appends `message` to `tx`: plain until the reply marked as opening the
  // session (the pair-verify M4, encoded after the slot is filled) has gone
  // out plain; from then on as session frames of at most 1024 plaintext
  // bytes each. Tying the switch to that reply keeps any other reply or
  // notification from taking its plain place. On error `tx` is left as it
  // was.
  tl::expected<void, HapCodecError> encode(const codec::http::HttpResponse& message, Bytes& tx);

  // Steps of `decode`, exposed for tests.
  tl::expected<std::optional<codec::http::HttpHeader>, HapCodecError> decode_http_head(ByteBuffer& buffer);
  std::optional<codec::http::HttpFrame> decode_http_frame(const codec::http::HttpHeader& header, ByteBuffer& buffer);

  std::uint64_t inbound_counter() const { return inbound_counter_; }
  std::uint64_t outbound_counter() const { return outbound_counter_; }

 private:
  struct Ciphers;

  // Parses a head off `buffer` into the pending head; false while the head
  // has not fully arrived. Each call searches only the bytes the previous
  // ones did not finish, so a head arriving in many pieces costs one pass.
  tl::expected<bool, HapCodecError> parse_head(ByteBuffer& buffer);
  tl::expected<std::optional<codec::http::HttpFrame>, HapCodecError> take_request(ByteBuffer& buffer);
  // Decrypts the next complete frame of `rx` into the plaintext buffer;
  // false when none is complete yet.
  tl::expected<bool, HapCodecError> decrypt_frame(ByteBuffer& rx, const SharedSecretSession& session);
  Ciphers* ciphers_for(const SharedSecretSession& session);
  HapCodecError fail(HapCodecError e);

  std::shared_ptr<const SessionSlot> session_slot_;
  std::optional<codec::http::HttpHeader> pending_head_;
  std::optional<std::uint16_t> pending_frame_length_;
  ByteBuffer plaintext_;
  // The first offset of the searched buffer (the receive buffer in plain
  // mode, the plaintext buffer once decrypting) not yet examined for the
  // end of a head. A search that finds nothing leaves it within that
  // buffer, so the first search of the plaintext buffer (empty when
  // decrypting starts) begins at 0 whatever plain bytes came before.
  std::size_t head_search_position_ = 0;
  std::uint64_t inbound_counter_ = 0;
  std::uint64_t outbound_counter_ = 0;
  bool outbound_encrypted_ = false;
  std::unique_ptr<Ciphers> ciphers_;
  Bytes scratch_;
  std::optional<HapCodecError> failed_;
};

}  // namespace qarno::hap::proto::tcp::framed
