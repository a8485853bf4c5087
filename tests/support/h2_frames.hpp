#pragma once
// HTTP/2 frames written by hand, for tests that act as a client no library
// would be: one that keeps its windows shut, opens streams it never reads,
// or sends nothing but settings and pings. Requests are HPACK blocks of
// literals without indexing (no Huffman coding), so the server's decoder
// keeps no state for them. Received frames are split but not decoded.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qarno::testing::h2 {

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum FrameType : std::uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kRstStream = 0x3,
  kSettings = 0x4,
  kPing = 0x6,
  kGoAway = 0x7,
  kWindowUpdate = 0x8,
};
inline constexpr std::uint8_t kEndStream = 0x1;
inline constexpr std::uint8_t kAck = 0x1;
inline constexpr std::uint8_t kEndHeaders = 0x4;
inline constexpr std::uint16_t kInitialWindowSize = 0x4;
inline constexpr std::uint32_t kCancel = 0x8;

inline void put_be(std::string& out, std::uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  put_be(out, static_cast<std::uint32_t>(payload.size()), 3);
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  put_be(out, stream & 0x7fffffff, 4);
  out.append(payload);
  return out;
}

inline std::string settings(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& entries = {}) {
  std::string payload;
  for (const auto& [id, value] : entries) {
    put_be(payload, id, 2);
    put_be(payload, value, 4);
  }
  return frame(kSettings, 0, 0, payload);
}

// The client preface and its SETTINGS.
inline std::string preface(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& entries = {}) {
  return std::string(kPreface) + settings(entries);
}

inline std::string ping(std::string_view eight_bytes = "qarnoqrn") { return frame(kPing, 0, 0, eight_bytes); }

inline std::string window_update(std::uint32_t stream, std::uint32_t increment) {
  std::string payload;
  put_be(payload, increment & 0x7fffffff, 4);
  return frame(kWindowUpdate, 0, stream, payload);
}

// An HPACK integer with an N-bit prefix whose high bits are `first`.
inline void hpack_int(std::string& out, std::uint8_t first, int prefix_bits, std::uint32_t value) {
  const std::uint32_t max = (1u << prefix_bits) - 1;
  if (value < max) {
    out.push_back(static_cast<char>(first | value));
    return;
  }
  out.push_back(static_cast<char>(first | max));
  value -= max;
  while (value >= 128) {
    out.push_back(static_cast<char>((value % 128) | 128));
    value /= 128;
  }
  out.push_back(static_cast<char>(value));
}

// A literal header field without indexing whose name is entry `name_index`
// of the static table (2 :method, 4 :path, 6 :scheme, 1 :authority).
inline void hpack_literal(std::string& out, std::uint32_t name_index, std::string_view value) {
  hpack_int(out, 0x00, 4, name_index);
  hpack_int(out, 0x00, 7, static_cast<std::uint32_t>(value.size()));
  out.append(value);
}

// A complete request without a body on `stream` (odd, rising).
inline std::string request(std::uint32_t stream, std::string_view method, std::string_view path) {
  std::string block;
  hpack_literal(block, 2, method);
  hpack_literal(block, 6, "http");
  hpack_literal(block, 4, path);
  hpack_literal(block, 1, "127.0.0.1");
  return frame(kHeaders, kEndHeaders | kEndStream, stream, block);
}

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

// The complete frames of what a server sent after its connection preface
// (which is itself a SETTINGS frame); a trailing partial frame is left out.
inline std::vector<Frame> frames(std::string_view bytes) {
  std::vector<Frame> out;
  while (bytes.size() >= 9) {
    const auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    const std::size_t length = (u(0) << 16) | (u(1) << 8) | u(2);
    if (bytes.size() < 9 + length) break;
    out.push_back(Frame{static_cast<std::uint8_t>(u(3)), static_cast<std::uint8_t>(u(4)),
                        ((u(5) << 24) | (u(6) << 16) | (u(7) << 8) | u(8)) & 0x7fffffff,
                        std::string(bytes.substr(9, length))});
    bytes.remove_prefix(9 + length);
  }
  return out;
}

// How many frames of `type` (on `stream`, when given) `bytes` holds.
inline std::size_t count(std::string_view bytes, std::uint8_t type, std::uint32_t stream = 0) {
  std::size_t n = 0;
  for (const auto& f : frames(bytes))
    if (f.type == type && (stream == 0 || f.stream == stream)) ++n;
  return n;
}

// The error code of the RST_STREAM for `stream`, or -1 when none came.
inline std::int64_t reset_code(std::string_view bytes, std::uint32_t stream) {
  for (const auto& f : frames(bytes)) {
    if (f.type != kRstStream || f.stream != stream || f.payload.size() != 4) continue;
    std::uint32_t code = 0;
    for (char c : f.payload) code = (code << 8) | static_cast<unsigned char>(c);
    return code;
  }
  return -1;
}

}  // namespace qarno::testing::h2
