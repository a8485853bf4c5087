#pragma once
// The MIPS envelope: the binary payload of every MQTT message exchanged with
// the local central gateway. A plain concatenation of records, each a 32-bit
// little-endian data length L, a type byte and L data bytes:
//   0 message id (L = 4, little-endian), 1 reply topic, 2 payload,
//   3 sender tag (texts: UTF-8 bytes and one 0x00);
// other types are skipped. A pure codec: no state, safe from any thread.

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qarno::mijia::client::mqtt::mips {

// A refused envelope. The only kind is `InvalidData` with its message.
class MipsError {
 public:
  static MipsError invalid_data(std::string message) { return MipsError(std::move(message)); }

  const std::string& message() const { return message_; }
  std::string to_string() const { return message_; }
  // InvalidData("...").
  std::string debug_string() const;

  friend bool operator==(const MipsError&, const MipsError&) = default;

 private:
  explicit MipsError(std::string message) : message_(std::move(message)) {}
  std::string message_;
};

struct MipsMessage {
  std::uint32_t mid = 0;  // 0 when a received envelope had no id record
  std::string payload;    // never empty once received
  std::optional<std::string> msg_from{};
  std::optional<std::string> ret_topic{};

  // Records in the order mid, msg_from, ret_topic, payload. Texts are
  // written as they are (an inner 0x00 or an empty text is not refused,
  // though the reader refuses the latter).
  std::vector<std::uint8_t> pack() const;

  // Reads one envelope; records must cover the input exactly, and a later
  // record of a type replaces an earlier one. Lengths are taken as 64-bit,
  // so a declared length near 2^32 is refused rather than wrapped.
  static tl::expected<MipsMessage, MipsError> unpack(std::span<const std::uint8_t> data);

  // MipsMessage { mid: .., payload: "..", msg_from: Some(".."), ret_topic: None }.
  std::string debug_string() const;

  friend bool operator==(const MipsMessage&, const MipsMessage&) = default;
};

// The text of one string record: the bytes before the first 0x00 (all of
// them without one), which must be non-empty UTF-8.
tl::expected<std::string, MipsError> parse_string_with_null(std::span<const std::uint8_t> data);

}  // namespace qarno::mijia::client::mqtt::mips
