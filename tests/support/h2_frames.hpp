#pragma once
// HTTP/2 frames written by hand, for tests that act as a client no library
// would be: one that keeps its windows shut, opens streams it never reads,
// sends nothing but settings and pings, or sends bodies it never ends (while
// obeying the server's flow control, SendWindows). Requests are HPACK blocks
// of literals without indexing (no Huffman coding), so the server's decoder
// keeps no state for them. Received frames are split but not decoded.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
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
inline constexpr std::uint32_t kNoError = 0x0;
inline constexpr std::uint32_t kProtocolError = 0x1;
inline constexpr std::uint32_t kInternalError = 0x2;
inline constexpr std::uint32_t kCancel = 0x8;
// What HTTP/2 allows the connection and each stream before the server's
// SETTINGS say otherwise, and the largest DATA payload it takes unasked.
inline constexpr std::int64_t kDefaultWindow = 65535;
inline constexpr std::size_t kDefaultMaxFrame = 16384;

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

inline std::string settings_ack() { return frame(kSettings, kAck, 0, ""); }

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

// A literal header field without indexing with a name of its own (lower
// case, as HTTP/2 wants).
inline void hpack_field(std::string& out, std::string_view name, std::string_view value) {
  out.push_back('\0');
  hpack_int(out, 0x00, 7, static_cast<std::uint32_t>(name.size()));
  out.append(name);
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

// The HEADERS of a request whose body follows (no END_STREAM), with a
// content-length when `length` is given.
inline std::string request_head(std::uint32_t stream, std::string_view method, std::string_view path,
                                std::optional<std::uint64_t> length = std::nullopt) {
  std::string block;
  hpack_literal(block, 2, method);
  hpack_literal(block, 6, "http");
  hpack_literal(block, 4, path);
  hpack_literal(block, 1, "127.0.0.1");
  if (length) hpack_literal(block, 28, std::to_string(*length));  // 28: content-length
  return frame(kHeaders, kEndHeaders, stream, block);
}

// The trailers that end a request's body: a HEADERS frame with
// END_STREAM after its DATA. A name beginning with ':' is sent as it is.
inline std::string trailers(std::uint32_t stream,
                            const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string block;
  for (const auto& [name, value] : fields) hpack_field(block, name, value);
  return frame(kHeaders, kEndHeaders | kEndStream, stream, block);
}

inline std::string data(std::uint32_t stream, std::string_view payload, bool end_stream = false) {
  return frame(kData, end_stream ? kEndStream : 0, stream, payload);
}

inline constexpr std::uint8_t kPadded = 0x8;

// A DATA frame padded by `padding` zero bytes; it takes `payload`, the pad
// length byte and the padding from the flow-control windows.
inline std::string padded_data(std::uint32_t stream, std::string_view payload, std::uint8_t padding,
                               bool end_stream = false) {
  std::string body(1, static_cast<char>(padding));
  body.append(payload);
  body.append(padding, '\0');
  return frame(kData, static_cast<std::uint8_t>(kPadded | (end_stream ? kEndStream : 0)), stream, body);
}

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

// The complete frames of what a server sent after its connection preface
// (which is itself a SETTINGS frame); a trailing partial frame is left out
// (`consumed`, when given, is set to the bytes the complete frames take).
inline std::vector<Frame> frames(std::string_view bytes, std::size_t* consumed = nullptr) {
  std::vector<Frame> out;
  const std::size_t all = bytes.size();
  if (consumed) *consumed = 0;
  while (bytes.size() >= 9) {
    const auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    const std::size_t length = (u(0) << 16) | (u(1) << 8) | u(2);
    if (bytes.size() < 9 + length) break;
    out.push_back(Frame{static_cast<std::uint8_t>(u(3)), static_cast<std::uint8_t>(u(4)),
                        ((u(5) << 24) | (u(6) << 16) | (u(7) << 8) | u(8)) & 0x7fffffff,
                        std::string(bytes.substr(9, length))});
    bytes.remove_prefix(9 + length);
    if (consumed) *consumed = all - bytes.size();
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

// The DATA payloads `bytes` holds for `stream`, joined.
inline std::string body(std::string_view bytes, std::uint32_t stream) {
  std::string out;
  for (const auto& f : frames(bytes))
    if (f.type == kData && f.stream == stream) out += f.payload;
  return out;
}

// What a client that obeys flow control may still send, kept from what the
// server sends: its SETTINGS_INITIAL_WINDOW_SIZE and its WINDOW_UPDATEs, on
// the connection and on each stream.
class SendWindows {
 public:
  // Takes in the frames of `received` (everything the server has sent, from
  // its first byte) not taken in before; the number of SETTINGS among them
  // (not acknowledgements), each of which the client must acknowledge.
  std::size_t take(std::string_view received) {
    std::size_t consumed = 0;
    std::size_t settings = 0;
    for (const auto& f : frames(received.substr(seen_), &consumed)) {
      const auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t i = at; i < at + 4; ++i) v = (v << 8) | static_cast<unsigned char>(f.payload[i]);
        return v;
      };
      if (f.type == kSettings && !(f.flags & kAck)) {
        ++settings;
        for (std::size_t at = 0; at + 6 <= f.payload.size(); at += 6) {
          const auto id = static_cast<std::uint16_t>((static_cast<unsigned char>(f.payload[at]) << 8) |
                                                     static_cast<unsigned char>(f.payload[at + 1]));
          if (id == kInitialWindowSize) initial_ = u32(at + 2);
        }
      } else if (f.type == kWindowUpdate && f.payload.size() == 4) {
        const std::int64_t increment = u32(0) & 0x7fffffff;
        if (f.stream == 0) connection_ += increment;
        else credit_[f.stream] += increment;
      }
    }
    seen_ += consumed;
    return settings;
  }
  std::int64_t connection() const { return connection_; }
  std::int64_t stream(std::uint32_t id) const {
    auto it = credit_.find(id);
    return initial_ + (it == credit_.end() ? 0 : it->second);
  }
  // The most that may go on `id` now, in one DATA frame at most.
  std::size_t room(std::uint32_t id) const {
    const std::int64_t room = std::min({connection_, stream(id), static_cast<std::int64_t>(kDefaultMaxFrame)});
    return room > 0 ? static_cast<std::size_t>(room) : 0;
  }
  void sent(std::uint32_t id, std::size_t bytes) {
    connection_ -= static_cast<std::int64_t>(bytes);
    credit_[id] -= static_cast<std::int64_t>(bytes);
  }

 private:
  std::size_t seen_ = 0;
  std::int64_t connection_ = kDefaultWindow;
  std::int64_t initial_ = kDefaultWindow;
  std::map<std::uint32_t, std::int64_t> credit_;  // WINDOW_UPDATEs less bytes sent, per stream
};

}  // namespace qarno::testing::h2
