/*
 * Encodes and decodes MIPS envelopes as a flat run of records, each a 4-byte little-endian length,
 * a type byte and that many data bytes. pack writes the id record first and the payload record
 * last. unpack walks the records until the input ends exactly, checking each record's bounds
 * before reading it, and reads the three text types through parse_string_with_null.
 */
#include "integration/qarno-mijia/src/client/mqtt/mips.hpp"

#include "integration/qarno-mijia/src/types/error_payloads.hpp"
#include "qarno-common/src/utils/text.hpp"

#include <algorithm>

namespace qarno::mijia::client::mqtt::mips {
namespace {

using qarno::common::utils::debug_quoted;

constexpr std::uint8_t kTypeId = 0;
constexpr std::uint8_t kTypeRetTopic = 1;
constexpr std::uint8_t kTypePayload = 2;
constexpr std::uint8_t kTypeMsgFrom = 3;
// A header is 4 length bytes plus 1 type byte.
constexpr std::size_t kHeaderLen = 5;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // Least significant byte first: 0x01020304 is written as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void put_text(std::vector<std::uint8_t>& out, std::uint8_t type, const std::string& text) {
  // The length counts the trailing 0x00: "ab" is written as length 3, the type byte, 'a', 'b', 0.
  put_u32(out, static_cast<std::uint32_t>(text.size() + 1));
  out.push_back(type);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

std::string debug_opt(const std::optional<std::string>& v) {
  return v ? "Some(" + debug_quoted(*v) + ")" : std::string("None");
}

}  // namespace

std::string MipsError::debug_string() const { return "InvalidData(" + debug_quoted(message_) + ")"; }

std::vector<std::uint8_t> MipsMessage::pack() const {
  std::vector<std::uint8_t> out;
  // An exact upper bound: four headers, 4 id bytes, and each text plus its terminator.
  out.reserve(kHeaderLen * 4 + 4 + payload.size() + 1 + (msg_from ? msg_from->size() + 1 : 0) +
              (ret_topic ? ret_topic->size() + 1 : 0));
  // Id record: length 4, type 0, then mid.
  put_u32(out, 4);
  out.push_back(kTypeId);
  put_u32(out, mid);
  if (msg_from) put_text(out, kTypeMsgFrom, *msg_from);
  if (ret_topic) put_text(out, kTypeRetTopic, *ret_topic);
  put_text(out, kTypePayload, payload);
  return out;
}

tl::expected<MipsMessage, MipsError> MipsMessage::unpack(std::span<const std::uint8_t> data) {
  if (data.empty()) return tl::unexpected(MipsError::invalid_data("payload is required"));
  MipsMessage msg;
  const std::uint64_t size = data.size();
  std::uint64_t p = 0;
  while (p < size) {
    // A trailing fragment shorter than a header, for example 3 bytes after a complete record, is
    // refused here instead of being read past the end.
    if (size - p < kHeaderLen) return tl::unexpected(MipsError::invalid_data("insufficient data for header"));
    const std::uint64_t len = get_u32(data.data() + p);
    const std::uint8_t type = data[p + 4];
    const std::uint64_t end = p + kHeaderLen + len;  // no overflow: both terms < 2^33
    // A header declaring 10 data bytes with only 6 bytes left ends the parse here.
    if (end > size) return tl::unexpected(MipsError::invalid_data("insufficient data for payload"));
    const auto record = data.subspan(p + kHeaderLen, len);
    switch (type) {
      case kTypeId:
        if (len != 4) return tl::unexpected(MipsError::invalid_data("invalid ID length: " + std::to_string(len)));
        msg.mid = get_u32(record.data());
        break;
      case kTypeRetTopic:
      case kTypePayload:
      case kTypeMsgFrom: {
        // A record of length 0 fails inside parse_string_with_null, so an empty text is never
        // received.
        auto text = parse_string_with_null(record);
        if (!text) return tl::unexpected(std::move(text.error()));
        if (type == kTypeRetTopic) msg.ret_topic = std::move(*text);
        else if (type == kTypeMsgFrom) msg.msg_from = std::move(*text);
        else msg.payload = std::move(*text);
        break;
      }
      default:
        // Unknown types are skipped, but their length still advances p, so the following records
        // stay aligned.
        break;
    }
    p = end;
  }
  // Also refuses input holding only id or unknown records.
  if (msg.payload.empty()) return tl::unexpected(MipsError::invalid_data("payload is required"));
  return msg;
}

tl::expected<std::string, MipsError> parse_string_with_null(std::span<const std::uint8_t> data) {
  if (data.empty()) return tl::unexpected(MipsError::invalid_data("string data is empty"));
  // Bytes after the first 0x00 are discarded; without a 0x00 the whole record is the text.
  const auto nul = std::find(data.begin(), data.end(), std::uint8_t{0});
  const auto text = data.first(static_cast<std::size_t>(nul - data.begin()));
  // Record bytes 00 41 give an empty prefix and are refused, even though a byte follows the 0x00.
  if (text.empty()) return tl::unexpected(MipsError::invalid_data("string content is empty"));
  if (auto bad = mijia::types::error::Utf8Error::check(text))
    return tl::unexpected(MipsError::invalid_data("invalid UTF-8 sequence: " + bad->to_string()));
  return std::string(text.begin(), text.end());
}

std::string MipsMessage::debug_string() const {
  return "MipsMessage { mid: " + std::to_string(mid) + ", payload: " + debug_quoted(payload) +
         ", msg_from: " + debug_opt(msg_from) + ", ret_topic: " + debug_opt(ret_topic) + " }";
}

}  // namespace qarno::mijia::client::mqtt::mips
