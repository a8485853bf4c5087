/*
 * Encodes and decodes TLV8 bodies and maps failures to pairing error codes. Outgoing items are
 * built as `Value`s, turned into (type, bytes) pairs and encoded in list order, with long values
 * split into 255-byte fragments. `decode` walks the body once, joins runs of full fragments of one
 * type and stores each finished value in a `TlvMap`. The `to_tlv_error` overloads log the failure
 * before returning the code that the reply carries.
 */
#include "integration/qarno-hap/src/codec/tlv.hpp"

#include "qarno-common/src/log.hpp"

namespace qarno::hap::codec::tlv {
namespace {

constexpr std::string_view kLogTarget = "qarno_hap::codec::tlv";
constexpr std::size_t kMaxFragment = 255;

}  // namespace

std::string_view debug_name(Error e) {
  switch (e) {
    case Error::Unknown: return "Unknown";
    case Error::Authentication: return "Authentication";
    case Error::Backoff: return "Backoff";
    case Error::MaxPeers: return "MaxPeers";
    case Error::MaxTries: return "MaxTries";
    case Error::Unavailable: return "Unavailable";
    case Error::Busy: return "Busy";
  }
  // Reached only for a value outside the declared enumerators.
  return "Unknown";
}

std::string_view debug_name(DecodeError e) {
  switch (e) {
    case DecodeError::TruncatedHeader: return "TruncatedHeader";
    case DecodeError::TruncatedValue: return "TruncatedValue";
  }
  return "TruncatedValue";
}

Value Value::retry_delay(std::int64_t seconds) {
  // Truncates to 16 bits. 70000 seconds keeps 70000 − 65536 = 4464 (0x1170), written low byte
  // first as 70 11. A negative count wraps the same way.
  const auto low = static_cast<std::uint16_t>(seconds);
  return {Kind::RetryDelay, Bytes{static_cast<std::uint8_t>(low), static_cast<std::uint8_t>(low >> 8)}};
}

Value Value::flags(std::uint32_t f) {
  // Low byte first, so flags 0x10 becomes 10 00 00 00.
  return {Kind::Flags, Bytes{static_cast<std::uint8_t>(f), static_cast<std::uint8_t>(f >> 8),
                             static_cast<std::uint8_t>(f >> 16), static_cast<std::uint8_t>(f >> 24)}};
}

std::uint8_t Value::type_code(Kind kind) {
  switch (kind) {
    case Kind::Method: return kMethod;
    case Kind::Identifier: return kIdentifier;
    case Kind::Salt: return kSalt;
    case Kind::PublicKey: return kPublicKey;
    case Kind::Proof: return kProof;
    case Kind::EncryptedData: return kEncryptedData;
    case Kind::State: return kState;
    case Kind::Error: return kError;
    case Kind::RetryDelay: return kRetryDelay;
    case Kind::Certificate: return kCertificate;
    case Kind::Signature: return kSignature;
    case Kind::Permissions: return kPermissions;
    case Kind::FragmentData: return kFragmentData;
    case Kind::FragmentLast: return kFragmentLast;
    case Kind::Flags: return kFlags;
    case Kind::Separator: return kSeparator;
  }
  // Reached only for a `Kind` outside the declared enumerators.
  return kSeparator;
}

// Callable only on an rvalue; the `Value` is left with moved-from bytes.
std::pair<std::uint8_t, Bytes> Value::as_tlv() && { return {type_code(kind_), std::move(bytes_)}; }

void encode_item(std::uint8_t type, ByteView value, Bytes& out) {
  // Handled apart because the fragment loop writes nothing for an empty value, which would drop
  // the item.
  if (value.empty()) {
    out.push_back(type);
    out.push_back(0);
    return;
  }
  while (!value.empty()) {
    // A 300-byte value goes out as type, 255, 255 bytes, then type, 45, the remaining 45 bytes.
    const std::size_t n = std::min(value.size(), kMaxFragment);
    out.push_back(type);
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), value.begin(), value.begin() + static_cast<std::ptrdiff_t>(n));
    value = value.subspan(n);
  }
}

namespace {

// Must agree with `encode_item`: two header bytes per fragment. 300 bytes gives 300 + 2·2 = 304,
// 255 gives 257, and 256 gives 260.
std::size_t encoded_size(std::size_t value_size) {
  if (value_size == 0) return 2;
  return value_size + 2 * ((value_size + kMaxFragment - 1) / kMaxFragment);
}

}  // namespace

Bytes encode(const std::vector<std::pair<std::uint8_t, Bytes>>& items) {
  std::size_t total = 0;
  for (const auto& [type, value] : items) total += encoded_size(value.size());
  Bytes out;
  // Reserves the exact total, so encoding does not reallocate midway.
  out.reserve(total);
  for (const auto& [type, value] : items) encode_item(type, value, out);
  return out;
}

Bytes encode(std::vector<Value> items) {
  std::vector<std::pair<std::uint8_t, Bytes>> pairs;
  pairs.reserve(items.size());
  // `items` is taken by value, so each item's bytes can be moved out instead of copied.
  for (auto& item : items) pairs.push_back(std::move(item).as_tlv());
  return encode(pairs);
}

// Types are kept unique by `insert_or_assign`, so the first match is the only one.
const Bytes* TlvMap::get(std::uint8_t type) const {
  for (const auto& [t, v] : items_) {
    if (t == type) return &v;
  }
  return nullptr;
}

void TlvMap::insert_or_assign(std::uint8_t type, Bytes value) {
  for (auto& [t, v] : items_) {
    if (t == type) {
      v = std::move(value);
      return;
    }
  }
  items_.emplace_back(type, std::move(value));
}

// An empty body yields an empty map. Any truncation discards everything decoded so far.
tl::expected<TlvMap, DecodeError> decode(ByteView body) {
  TlvMap map;
  Bytes pending;
  bool have_previous = false;
  std::uint8_t previous = 0;
  std::size_t pos = 0;
  while (pos < body.size()) {
    // A single trailing byte cannot hold a type and a length.
    if (body.size() - pos < 2) return tl::unexpected(DecodeError::TruncatedHeader);
    const std::uint8_t type = body[pos];
    const std::size_t len = body[pos + 1];
    pos += 2;
    if (body.size() - pos < len) return tl::unexpected(DecodeError::TruncatedValue);
    // Bytes are pending only after a full 255-byte fragment. A following item of another type
    // means that run has ended, so it is stored before the new item starts.
    if (have_previous && type != previous && !pending.empty()) {
      map.insert_or_assign(previous, std::move(pending));
      pending = Bytes();
    }
    pending.insert(pending.end(), body.begin() + static_cast<std::ptrdiff_t>(pos),
                   body.begin() + static_cast<std::ptrdiff_t>(pos + len));
    pos += len;
    have_previous = true;
    previous = type;
    // A full fragment with more body after it may be continued by the next item, so it stays
    // pending. 05,255,⟨255 bytes⟩,05,10,⟨10 bytes⟩ yields one 265-byte value for type 5.
    if (len == kMaxFragment && pos < body.size()) continue;
    // An item of a type already in the map that does not continue it replaces the earlier value.
    map.insert_or_assign(type, std::move(pending));
    pending = Bytes();
  }
  return map;
}

Error to_tlv_error(const HapError& e) {
  QLOG_ERROR(kLogTarget, "{}", e.debug_string());
  // Every store or protocol failure becomes Unknown; the details appear only in the log.
  return Error::Unknown;
}

Error to_tlv_error(crypto::CryptoError e) {
  QLOG_ERROR(kLogTarget, "{}", crypto::debug_name(e));
  // Only Internal maps to Unknown; every other crypto failure reports an authentication failure to
  // the controller.
  return e == crypto::CryptoError::Internal ? Error::Unknown : Error::Authentication;
}

Error to_tlv_error(DecodeError e) {
  QLOG_ERROR(kLogTarget, "{}", debug_name(e));
  return Error::Unknown;
}

Error unknown_error(std::string_view debug_form) {
  // Only the caller's debug text is logged; the code returned is always Unknown.
  QLOG_ERROR(kLogTarget, "{}", debug_form);
  return Error::Unknown;
}

}  // namespace qarno::hap::codec::tlv
