/*
 * Turns a connection's bytes into requests and replies into bytes. `decode` in plain mode calls
 * `take_request` on the receive buffer directly; once the session slot holds a session,
 * `decrypt_frame` opens one frame at a time from the receive buffer into `plaintext_`, and
 * `take_request` reads requests from there instead. `take_request` keeps a head parsed by
 * `parse_head` in `pending_head_` until its body has fully arrived. `encode` writes plain text
 * until the session-opening reply has gone out, then seals frames with the lazily built `Ciphers`.
 * The first error is stored by `fail` and returned by every later `decode`.
 */
#include "integration/qarno-hap/src/proto/tcp/framed/hap_codec.hpp"

#include "integration/qarno-hap/src/types/error.hpp"
#include "integration/qarno-hap/src/crypto/aead.hpp"
#include "integration/qarno-hap/src/crypto/session_keys.hpp"
#include "qarno-common/src/log.hpp"
#include "qarno-common/src/utils/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace qarno::hap::proto::tcp::framed {
namespace {

constexpr std::string_view kLogTarget = "qarno_hap::proto::tcp::framed::hap_codec";
constexpr std::string_view kHeadEnd = "\r\n\r\n";

// Only `a` is case-folded, and only A to Z, so `lower` must already be lowercase: "Content-Length"
// matches "content-length", but "content-length" never matches "Content-Length".
bool iequals_ascii(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// An unsigned 64-bit decimal: an optional "+", then digits only.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Rejects the digit that would overflow: with v = 1844674407370955161, a final 5 gives
    // UINT64_MAX and passes, while a final 6 fails because (UINT64_MAX - 6) / 10 is one less than
    // v.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The part of `line` between its first colon and the next one (or the end);
// nothing when the line has no colon.
std::optional<std::string_view> first_field(std::string_view line) {
  // "Host: hub.local:51826" yields " hub.local"; the caller trims it, so the port after a second
  // colon is dropped.
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(colon + 1);
  return rest.substr(0, rest.find(':'));
}

}  // namespace

std::string SharedSecretSession::debug_string() const {
  std::string id;
  // Two lowercase hex digits per byte, giving 32 characters for the 16-byte id; the secret is
  // never formatted.
  for (std::uint8_t b : controller_id) id += fmt::format("{:02x}", b);
  return fmt::format("SharedSecretSession {{ controller_id: {}, shared_secret: <redacted> }}", id);
}

std::string HapCodecError::debug_string() const {
  switch (kind_) {
    case Kind::IoError: return fmt::format("IoError({})", io_.message());
    case Kind::HttpHeaderError: return "HttpHeaderError";
    case Kind::LockErr: return "LockErr";
    case Kind::HttpHeaderMaxLenError: return "HttpHeaderMaxLenError";
    case Kind::DecryptMaxLenError: return "DecryptMaxLenError";
    case Kind::HttpMethodError: return "HttpMethodError";
    case Kind::HttpHeaderParseError: return fmt::format("HttpHeaderParseError(\"{}\")", text_);
    case Kind::DecryptErr: return "DecryptErr";
    case Kind::EncryptErr: return "EncryptErr";
  }
  return "HapCodecError";
}

// The frame ciphers of a session, keyed once from the shared secret (the
// keys live inside the cipher contexts, which wipe them when freed).
struct HapCodec::Ciphers {
  crypto::ChaCha20Poly1305 inbound;   // controller -> bridge
  crypto::ChaCha20Poly1305 outbound;  // bridge -> controller
};

HapCodec::HapCodec(std::shared_ptr<const SessionSlot> session_slot) : session_slot_(std::move(session_slot)) {}
HapCodec::~HapCodec() = default;
HapCodec::HapCodec(HapCodec&&) noexcept = default;
HapCodec& HapCodec::operator=(HapCodec&&) noexcept = default;

// Every failure that reaches `decode` passes through here, which is why `decode` can answer the
// same error on every later call.
HapCodecError HapCodec::fail(HapCodecError e) {
  failed_ = e;
  return e;
}

// Built at most once per codec. A failed key derivation or cipher creation caches nothing and
// returns null, which the callers treat as a decrypt or encrypt error. Inbound uses the derived
// write key and outbound the read key.
HapCodec::Ciphers* HapCodec::ciphers_for(const SharedSecretSession& session) {
  if (ciphers_) return ciphers_.get();
  auto keys = crypto::derive_control_keys(session.shared_secret.span());
  if (!keys) return nullptr;
  auto in = crypto::ChaCha20Poly1305::create(keys->write_key.span());
  auto out = crypto::ChaCha20Poly1305::create(keys->read_key.span());
  if (!in || !out) return nullptr;
  ciphers_ = std::make_unique<Ciphers>(Ciphers{std::move(*in), std::move(*out)});
  return ciphers_.get();
}

// The parsed head is copied but stays in `pending_head_`, so a later `take_request` would treat it
// as already parsed and wait only for its body.
tl::expected<std::optional<codec::http::HttpHeader>, HapCodecError> HapCodec::decode_http_head(ByteBuffer& buffer) {
  auto parsed = parse_head(buffer);
  if (!parsed) return tl::unexpected(parsed.error());
  if (!*parsed) return std::optional<codec::http::HttpHeader>{};
  return std::optional<codec::http::HttpHeader>(*pending_head_);
}

tl::expected<bool, HapCodecError> HapCodec::parse_head(ByteBuffer& buffer) {
  const std::string_view all = as_text(buffer.view());
  // Only the first kMaxHeadLength bytes can hold the end of a head.
  const std::string_view window = all.substr(0, kMaxHeadLength);
  // Starts where the last unfinished search stopped. The window holds only complete terminators,
  // so a found `end` plus 4 never exceeds kMaxHeadLength.
  const std::size_t end = window.find(kHeadEnd, head_search_position_);
  if (end == std::string_view::npos) {
    if (all.size() >= kMaxHeadLength)
      return tl::unexpected(HapCodecError::of(HapCodecError::Kind::HttpHeaderMaxLenError));
    // The last three bytes may begin the end of the head: look at them again.
    head_search_position_ = window.size() - std::min(window.size(), kHeadEnd.size() - 1);
    return false;
  }
  head_search_position_ = 0;
  // The head is parsed where it lies and taken off the buffer at the end;
  // after a failure the codec is finished, so the bytes left do not matter.
  const std::string_view text = all.substr(0, end);
  if (!qarno::common::utils::is_valid_utf8(text))
    return tl::unexpected(HapCodecError::of(HapCodecError::Kind::HttpHeaderError));
  QLOG_DEBUG(kLogTarget, "请求头数据:{}", text);

  // With no CR LF in the head, the whole text is the request line and no header line is looked at.
  // A repeated Host or Content-Length header overwrites the earlier one.
  std::size_t line_end = text.find("\r\n");
  const std::string_view request_line = text.substr(0, line_end);

  std::optional<std::string> host;
  std::optional<std::uint64_t> content_length;
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = text.find("\r\n", start);
    const std::string_view line = text.substr(start, line_end == std::string_view::npos ? line_end : line_end - start);
    const std::string_view name = line.substr(0, line.find(':'));
    // A "host" line without a colon clears any host seen before it, while a Content-Length line
    // without one fails the whole head.
    if (iequals_ascii(name, "host")) {
      auto field = first_field(line);
      host = field ? std::optional<std::string>(std::string(qarno::common::utils::trim_white_space(*field)))
                   : std::nullopt;
    } else if (iequals_ascii(name, "content-length")) {
      auto field = first_field(line);
      if (!field) return tl::unexpected(HapCodecError::parse("content_length 为空"));
      auto value = parse_u64(qarno::common::utils::trim_white_space(*field));
      if (!value) return tl::unexpected(HapCodecError::parse("content_length 非法"));
      content_length = *value;
    }
  }

  // The request line: method, path and version split on single spaces.
  std::string_view words[3];
  std::size_t count = 0;
  std::size_t pos = 0;
  // Splits on single spaces into at most three words, so the third word keeps any spaces after the
  // second one: "GET /a HTTP/1.1 x" gives the version "HTTP/1.1 x".
  while (count < 3) {
    const std::size_t space = request_line.find(' ', pos);
    words[count++] = request_line.substr(pos, space == std::string_view::npos ? space : space - pos);
    if (space == std::string_view::npos) break;
    pos = space + 1;
  }
  if (count < 1) return tl::unexpected(HapCodecError::parse("method 解析失败"));
  auto method = codec::http::http_method_from_str(words[0]);
  if (!method) return tl::unexpected(HapCodecError::of(HapCodecError::Kind::HttpMethodError));
  if (count < 2) return tl::unexpected(HapCodecError::parse("path 解析失败"));
  if (count < 3) return tl::unexpected(HapCodecError::parse("version 解析失败"));
  // Checked only after the whole head has parsed. A missing Content-Length counts as an empty
  // body.
  if (content_length.value_or(0) > kMaxBodyLength) {
    return tl::unexpected(HapCodecError::of(HapCodecError::Kind::HttpHeaderMaxLenError));
  }

  pending_head_.emplace(codec::http::HttpHeader{*method, std::string(words[1]), std::string(words[2]), std::move(host),
                                         content_length.value_or(0)});
  // The head is removed from the buffer only on success, so the next search starts at the body.
  buffer.consume(end + kHeadEnd.size());
  return true;
}

// Unlike `take_request`, this takes its head from the caller and leaves `pending_head_` alone.
std::optional<codec::http::HttpFrame> HapCodec::decode_http_frame(const codec::http::HttpHeader& header, ByteBuffer& buffer) {
  if (buffer.size() < header.content_length) return std::nullopt;
  const auto n = static_cast<std::size_t>(header.content_length);
  codec::http::HttpFrame frame{header, Bytes(buffer.data(), buffer.data() + n)};
  buffer.consume(n);
  return frame;
}

tl::expected<std::optional<codec::http::HttpFrame>, HapCodecError> HapCodec::take_request(ByteBuffer& buffer) {
  using R = std::optional<codec::http::HttpFrame>;
  if (!pending_head_) {
    auto head = parse_head(buffer);
    if (!head) return tl::unexpected(head.error());
    if (!*head) return R{};
  }
  // The head stays pending across calls while its body is incomplete, so it is parsed only once.
  if (buffer.size() < pending_head_->content_length) return R{};
  const auto n = static_cast<std::size_t>(pending_head_->content_length);
  codec::http::HttpFrame frame{std::move(*pending_head_), Bytes(buffer.data(), buffer.data() + n)};
  buffer.consume(n);
  pending_head_.reset();
  return frame;
}

tl::expected<bool, HapCodecError> HapCodec::decrypt_frame(ByteBuffer& rx, const SharedSecretSession& session) {
  if (!pending_frame_length_) {
    if (rx.size() < 2) return false;
    // The little-endian length is read once and kept in `pending_frame_length_`, so a frame whose
    // body arrives over several reads does not read its length twice.
    const auto n = static_cast<std::uint16_t>(rx.data()[0] | (rx.data()[1] << 8));
    if (n > kMaxFrameLength) return tl::unexpected(HapCodecError::of(HapCodecError::Kind::HttpHeaderMaxLenError));
    pending_frame_length_ = n;
    rx.consume(2);
  }
  const std::size_t n = *pending_frame_length_;
  // The frame waits until its ciphertext and 16-byte tag are both buffered: a length of 5 needs 21
  // bytes after the prefix.
  if (rx.size() < n + crypto::kAeadTagSize) return false;

  Ciphers* ciphers = ciphers_for(session);
  // The additional data is the same two length bytes that came over the wire.
  const std::uint8_t aad[2] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
  const crypto::Nonce nonce = crypto::nonce_from_counter(inbound_counter_);
  ++inbound_counter_;
  // The ciphertext is copied into the plaintext buffer's free room and opened in place there. It
  // becomes live only after `commit`, so a frame that fails to open never mixes with requests
  // already decrypted.
  auto room = plaintext_.prepare(n);
  if (n != 0) std::memcpy(room.data(), rx.data(), n);
  tl::expected<void, crypto::CryptoError> opened = tl::unexpected(crypto::CryptoError::Internal);
  if (ciphers != nullptr)
    opened = ciphers->inbound.open_in_place(nonce, aad, room, ByteView(rx.data() + n, crypto::kAeadTagSize));
  rx.consume(n + crypto::kAeadTagSize);
  if (!opened) {
    // The unopened bytes in the uncommitted room are wiped before the error is returned.
    OPENSSL_cleanse(room.data(), room.size());
    QLOG_INFO(kLogTarget, "解密失败:{}", HapError::aead().to_string());
    return tl::unexpected(HapCodecError::of(HapCodecError::Kind::DecryptErr));
  }
  plaintext_.commit(n);
  pending_frame_length_.reset();
  return true;
}

tl::expected<std::optional<codec::http::HttpFrame>, HapCodecError> HapCodec::decode(ByteBuffer& rx) {
  if (failed_) return tl::unexpected(*failed_);
  const SharedSecretSession* session = session_slot_ ? session_slot_->get() : nullptr;
  if (session == nullptr) {
    auto r = take_request(rx);
    if (!r) return tl::unexpected(fail(r.error()));
    return r;
  }
  // Requests already decrypted are taken before any further frame is opened, and each pass opens
  // at most one frame. This order lets several requests in one frame, or one request spread across
  // frames, come out one per call.
  for (;;) {
    auto r = take_request(plaintext_);
    if (!r) return tl::unexpected(fail(r.error()));
    if (*r) {
      QLOG_DEBUG(kLogTarget, "解密后的数据:{}", (*r)->debug_string());
      return r;
    }
    auto decrypted = decrypt_frame(rx, *session);
    if (!decrypted) return tl::unexpected(fail(decrypted.error()));
    if (!*decrypted) return std::optional<codec::http::HttpFrame>{};
  }
}

tl::expected<void, HapCodecError> HapCodec::encode(const codec::http::HttpResponse& message, Bytes& tx) {
  const SharedSecretSession* session = session_slot_ ? session_slot_->get() : nullptr;
  if (!outbound_encrypted_) {
    // Everything up to and including the reply that completes pair-verify
    // goes out plain: the controller reads it before it has the session.
    if (session != nullptr && message.opens_session()) outbound_encrypted_ = true;
    message.serialize_into(tx);
    return {};
  }
  scratch_.clear();
  message.serialize_into(scratch_);
  const std::size_t start = tx.size();
  Ciphers* ciphers = ciphers_for(*session);
  // Rounds up: a 2500-byte message makes 3 frames of 1024, 1024 and 452 bytes, with 18 bytes of
  // length and tag each.
  const std::size_t frames = (scratch_.size() + kMaxFrameLength - 1) / kMaxFrameLength;
  tx.reserve(start + scratch_.size() + frames * (2 + crypto::kAeadTagSize));
  ByteView rest = scratch_;
  bool ok = ciphers != nullptr;
  while (ok && !rest.empty()) {
    const std::size_t n = std::min(rest.size(), kMaxFrameLength);
    const std::uint8_t aad[2] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
    tx.insert(tx.end(), aad, aad + 2);
    const crypto::Nonce nonce = crypto::nonce_from_counter(outbound_counter_);
    ++outbound_counter_;
    ok = ciphers->outbound.seal(nonce, aad, rest.first(n), tx).has_value();
    rest = rest.subspan(n);
  }
  if (!ok) {
    // Everything appended by this call is cut off, leaving `tx` as it was before the call.
    tx.resize(start);
    QLOG_INFO(kLogTarget, "加密失败:{}", HapError::aead().to_string());
    return tl::unexpected(HapCodecError::of(HapCodecError::Kind::EncryptErr));
  }
  return {};
}

}  // namespace qarno::hap::proto::tcp::framed
