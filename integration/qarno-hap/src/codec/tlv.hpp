#pragma once
// TLV8, the body format of the pairing endpoints (application/pairing+tlv8):
// one-byte type, one-byte length, value; values over 255 bytes travel as
// consecutive fragments of the same type. Stateless.

#include "integration/qarno-hap/src/types/bytes.hpp"
#include "integration/qarno-hap/src/types/error.hpp"
#include "integration/qarno-hap/src/crypto/crypto_error.hpp"

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace qarno::hap::codec::tlv {

// The pairing error code carried by an `Error` item (kTLVError_*).
enum class Error : std::uint8_t {
  Unknown = 1,
  Authentication = 2,
  Backoff = 3,
  MaxPeers = 4,
  MaxTries = 5,
  Unavailable = 6,
  Busy = 7,
};
std::string_view debug_name(Error e);

// Type codes of the items.
inline constexpr std::uint8_t kMethod = 0x00;
inline constexpr std::uint8_t kIdentifier = 0x01;
inline constexpr std::uint8_t kSalt = 0x02;
inline constexpr std::uint8_t kPublicKey = 0x03;
inline constexpr std::uint8_t kProof = 0x04;
inline constexpr std::uint8_t kEncryptedData = 0x05;
inline constexpr std::uint8_t kState = 0x06;
inline constexpr std::uint8_t kError = 0x07;
inline constexpr std::uint8_t kRetryDelay = 0x08;
inline constexpr std::uint8_t kCertificate = 0x09;
inline constexpr std::uint8_t kSignature = 0x0A;
inline constexpr std::uint8_t kPermissions = 0x0B;
inline constexpr std::uint8_t kFragmentData = 0x0C;
inline constexpr std::uint8_t kFragmentLast = 0x0D;
inline constexpr std::uint8_t kFlags = 0x13;
inline constexpr std::uint8_t kSeparator = 0xFF;

// One outgoing item. Its value bytes are fixed when it is made.
class Value {
 public:
  enum class Kind : std::uint8_t {
    Method,
    Identifier,
    Salt,
    PublicKey,
    Proof,
    EncryptedData,
    State,
    Error,
    RetryDelay,
    Certificate,
    Signature,
    Permissions,
    FragmentData,
    FragmentLast,
    Flags,
    Separator,
  };

  static Value method(std::uint8_t m) { return {Kind::Method, Bytes{m}}; }
  static Value identifier(Bytes utf8) { return {Kind::Identifier, std::move(utf8)}; }
  static Value salt(const std::array<std::uint8_t, 16>& s) { return {Kind::Salt, Bytes(s.begin(), s.end())}; }
  static Value public_key(Bytes b) { return {Kind::PublicKey, std::move(b)}; }
  static Value proof(Bytes b) { return {Kind::Proof, std::move(b)}; }
  static Value encrypted_data(Bytes b) { return {Kind::EncryptedData, std::move(b)}; }
  static Value state(std::uint8_t s) { return {Kind::State, Bytes{s}}; }
  static Value error(tlv::Error e) { return {Kind::Error, Bytes{static_cast<std::uint8_t>(e)}}; }
  // Only the low 16 bits travel, little-endian.
  static Value retry_delay(std::int64_t seconds);
  static Value certificate(Bytes b) { return {Kind::Certificate, std::move(b)}; }
  static Value signature(Bytes b) { return {Kind::Signature, std::move(b)}; }
  static Value permissions(std::uint8_t p) { return {Kind::Permissions, Bytes{p}}; }
  static Value fragment_data(Bytes b) { return {Kind::FragmentData, std::move(b)}; }
  static Value fragment_last(Bytes b) { return {Kind::FragmentLast, std::move(b)}; }
  // Four bytes little-endian.
  static Value flags(std::uint32_t f);
  // Written as FF 01 00.
  static Value separator() { return {Kind::Separator, Bytes{0x00}}; }

  Kind kind() const { return kind_; }
  static std::uint8_t type_code(Kind kind);
  // (type byte, value bytes); the bytes are moved out, not copied.
  std::pair<std::uint8_t, Bytes> as_tlv() &&;

 private:
  Value(Kind kind, Bytes bytes) : kind_(kind), bytes_(std::move(bytes)) {}
  Kind kind_;
  Bytes bytes_;
};

// Appends one item, cut into fragments of 255 bytes when longer (an empty
// value is written as the type and a zero length).
void encode_item(std::uint8_t type, ByteView value, Bytes& out);
// The body of `items`, in list order.
Bytes encode(const std::vector<std::pair<std::uint8_t, Bytes>>& items);
// The body of a reply built as a list of items (the `Encodable` of the list).
Bytes encode(std::vector<Value> items);

// A decoded body: one value per type, a later item of a type replacing an
// earlier one unless it continues it as a fragment.
class TlvMap {
 public:
  // The value of `type`, or nullptr.
  const Bytes* get(std::uint8_t type) const;
  void insert_or_assign(std::uint8_t type, Bytes value);
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<std::pair<std::uint8_t, Bytes>> items_;
};

enum class DecodeError : std::uint8_t {
  TruncatedHeader,  // one byte left where a two-byte item header is due
  TruncatedValue,   // an item's length runs past the end of the body
};
std::string_view debug_name(DecodeError e);

tl::expected<TlvMap, DecodeError> decode(ByteView body);

// Conversions of failures into the pairing error code of a reply. Each logs
// the failure's debug form at error level first.
Error to_tlv_error(const HapError& e);             // Unknown
Error to_tlv_error(crypto::CryptoError e);  // Authentication (Unknown for Internal)
Error to_tlv_error(DecodeError e);                 // Unknown
// Identifier text that is not UTF-8 or not a UUID: Unknown.
Error unknown_error(std::string_view debug_form);

}  // namespace qarno::hap::codec::tlv
