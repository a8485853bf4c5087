/*
 * Checks received DNS messages for structure and builds or reads the wire pieces the daemon needs.
 * check_dns_message reads the header counts, then walks every question and record in sequence
 * through one MessageChecker. That checker's name() follows compression pointers and keeps a count
 * of names and decoded bytes across the whole message, so its limits apply to the message and not
 * to each name. The TXT helpers convert between a key-ordered map and length-prefixed rdata, and
 * the name helpers serve building questions and comparing names.
 */
#include "qarno-core/src/mdns/dns_wire.hpp"

#include <fmt/format.h>

namespace qarno::core::mdns {

namespace {

// Limits that keep libmdnsd's parser inside its 64 KiB arena and its table of
// 512 cached names, with room to spare; real mDNS messages stay far below.
constexpr std::size_t kMaxRecords = 256;
constexpr std::size_t kMaxNames = 400;
constexpr std::size_t kMaxDecodedNameBytes = 16384;
// Each pointer must also land strictly lower than the last (see name()), so a chain cannot loop;
// this bound caps how long a descending chain may be.
constexpr std::size_t kMaxPointerHops = 64;

// DNS record type codes; only these get an rdata shape check in record(), and every other type is
// bounded by its rdlength alone.
constexpr std::uint16_t kTypeA = 1, kTypeNs = 2, kTypeCname = 5, kTypePtr = 12, kTypeAaaa = 28, kTypeSrv = 33;

// Its names_ and decoded_ totals grow with every name() call, so one checker serves exactly one
// message.
class MessageChecker {
 public:
  explicit MessageChecker(std::span<const std::uint8_t> m) : m_(m) {}

  // Checks the name at `pos`; returns the offset just past its in-place part.
  tl::expected<std::size_t, std::string> name(std::size_t pos) {
    std::size_t p = pos;
    std::size_t floor = pos;  // every pointer must go below all it has visited
    // Offset just past the in-place part of the name; 0 means not yet known, which no real end can
    // be, since every end is at least 1.
    std::size_t end = 0;
    // Starts at 1 for the terminating zero byte, and each label adds its length plus its length
    // byte, e.g. "a.local." gives 1 + 2 + 6 = 9.
    std::size_t wire = 1;
    std::size_t hops = 0;
    for (;;) {
      if (p >= m_.size()) return tl::unexpected(fmt::format("name at {} runs past the end", pos));
      const std::uint8_t len = m_[p];
      // Top two bits 11 mark a compression pointer whose other 14 bits are an offset, e.g. bytes
      // C0 0C point to offset 12.
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= m_.size()) return tl::unexpected(fmt::format("cut compression pointer at {}", p));
        const std::size_t target = (std::size_t{len & 0x3Fu} << 8) | m_[p + 1];
        // Requiring each target below the lowest offset visited so far makes every chain strictly
        // descending.
        if (target >= floor) return tl::unexpected(fmt::format("compression pointer at {} does not go back", p));
        if (++hops > kMaxPointerHops) return tl::unexpected(fmt::format("name at {} has too many pointers", pos));
        // Only the first pointer ends the in-place part; later hops read labels elsewhere in the
        // message.
        if (end == 0) end = p + 2;
        floor = target;
        p = target;
        continue;
      }
      // The other two prefixes (01 and 10) are neither plain labels nor pointers and are refused.
      if ((len & 0xC0) != 0) return tl::unexpected(fmt::format("unsupported label type at {}", p));
      if (len == 0) {
        if (end == 0) end = p + 1;
        break;
      }
      if (p + 1 + len > m_.size()) return tl::unexpected(fmt::format("label at {} runs past the end", p));
      for (std::size_t i = p + 1; i <= p + len; ++i) {
        if (m_[i] == 0) return tl::unexpected(fmt::format("NUL byte in label at {}", p));
      }
      wire += len + 1u;
      if (wire > 255) return tl::unexpected(fmt::format("name at {} is longer than 255 bytes", pos));
      p += 1u + len;
    }
    // Counted once the name is complete; a name built by pointers to earlier labels still adds its
    // full decoded length to decoded_.
    if (++names_ > kMaxNames) return tl::unexpected(std::string("too many names"));
    decoded_ += wire;
    if (decoded_ > kMaxDecodedNameBytes) return tl::unexpected(std::string("names too long in total"));
    return end;
  }

  // Big-endian read, e.g. bytes 01 00 give 256.
  tl::expected<std::uint16_t, std::string> u16(std::size_t pos) const {
    if (pos + 2 > m_.size()) return tl::unexpected(fmt::format("message cut at {}", pos));
    return static_cast<std::uint16_t>((m_[pos] << 8) | m_[pos + 1]);
  }

  tl::expected<std::size_t, std::string> question(std::size_t pos) {
    auto end = name(pos);
    if (!end) return end;
    // A question is its name followed by a 2-byte type and a 2-byte class.
    if (*end + 4 > m_.size()) return tl::unexpected(fmt::format("question at {} is cut", pos));
    return *end + 4;
  }

  tl::expected<std::size_t, std::string> record(std::size_t pos) {
    auto end = name(pos);
    if (!end) return end;
    const std::size_t fixed = *end;
    // The fixed part after the name is type (2), class (2), TTL (4) and rdlength (2), so type sits
    // at +0 and rdlength at +8; this check keeps both reads in range.
    if (fixed + 10 > m_.size()) return tl::unexpected(fmt::format("record at {} is cut", pos));
    const std::uint16_t type = *u16(fixed);
    const std::uint16_t rdlength = *u16(fixed + 8);
    const std::size_t rdata = fixed + 10;
    const std::size_t rdata_end = rdata + rdlength;
    if (rdata_end > m_.size()) return tl::unexpected(fmt::format("record data at {} runs past the end", rdata));
    // Checks a name that starts inside this record's rdata and must also end inside it; pointers
    // in it may still lead elsewhere in the message, which name() bounds.
    auto name_within = [&](std::size_t at) -> tl::expected<void, std::string> {
      if (at >= rdata_end) return tl::unexpected(fmt::format("record data at {} too short", rdata));
      auto name_end = name(at);
      if (!name_end) return tl::unexpected(name_end.error());
      if (*name_end > rdata_end) return tl::unexpected(fmt::format("name in record data at {} overruns it", rdata));
      return {};
    };
    switch (type) {
      case kTypeA:
        if (rdlength != 4) return tl::unexpected(fmt::format("A record at {} is not 4 bytes", pos));
        break;
      case kTypeAaaa:
        if (rdlength != 16) return tl::unexpected(fmt::format("AAAA record at {} is not 16 bytes", pos));
        break;
      case kTypeSrv:
        // SRV rdata is priority, weight and port (6 bytes) then the target name, which needs at
        // least its one terminating byte, hence 7.
        if (rdlength < 7) return tl::unexpected(fmt::format("SRV record at {} too short", pos));
        if (auto ok = name_within(rdata + 6); !ok) return tl::unexpected(ok.error());
        break;
      case kTypePtr:
      case kTypeNs:
      case kTypeCname:
        if (auto ok = name_within(rdata); !ok) return tl::unexpected(ok.error());
        break;
      // Other types, TXT among them, are bounded only by rdlength.
      default: break;
    }
    return rdata_end;
  }

 private:
  std::span<const std::uint8_t> m_;
  std::size_t names_ = 0;
  std::size_t decoded_ = 0;
};

}  // namespace

tl::expected<void, std::string> check_dns_message(std::span<const std::uint8_t> message) {
  if (message.size() < 12) return tl::unexpected(std::string("shorter than a DNS header"));
  if (message.size() > kMaxMdnsMessage) return tl::unexpected(std::string("longer than 9000 bytes"));
  MessageChecker check(message);
  // Header counts at offsets 4, 6, 8 and 10 are questions, answers, authority and additional
  // records; the 12-byte check above keeps these reads in range.
  const std::size_t qd = *check.u16(4);
  const std::size_t records = std::size_t{*check.u16(6)} + *check.u16(8) + *check.u16(10);
  // Summed in size_t from 16-bit counts, so the total cannot wrap; e.g. 1 question and 300 answers
  // is refused.
  if (qd + records > kMaxRecords) return tl::unexpected(std::string("too many records"));
  std::size_t pos = 12;
  for (std::size_t i = 0; i < qd; ++i) {
    auto next = check.question(pos);
    if (!next) return tl::unexpected(next.error());
    pos = *next;
  }
  for (std::size_t i = 0; i < records; ++i) {
    auto next = check.record(pos);
    if (!next) return tl::unexpected(next.error());
    pos = *next;
  }
  return {};
}

// Writes one length-prefixed string per entry in the map's key order; the length byte counts key,
// '=' and value, e.g. {"v", "1"} gives 03 'v' '=' '1'.
tl::expected<std::vector<std::uint8_t>, std::string> encode_txt(const std::map<std::string, std::string>& properties,
                                                                std::size_t max_total) {
  std::vector<std::uint8_t> out;
  for (const auto& [key, value] : properties) {
    if (key.empty()) return tl::unexpected(std::string("TXT key is empty"));
    for (unsigned char c : key) {
      if (c < 0x20 || c > 0x7E || c == '=')
        return tl::unexpected(fmt::format("TXT key {:?} has a byte that is not allowed", key));
    }
    const std::size_t entry = key.size() + 1 + value.size();
    // The entry's length has to fit in its single length byte.
    if (entry > 255) return tl::unexpected(fmt::format("TXT entry {:?} is longer than 255 bytes", key));
    out.push_back(static_cast<std::uint8_t>(entry));
    out.insert(out.end(), key.begin(), key.end());
    // Every entry gets '=', so an empty value is written as "key=" and decodes back to an empty
    // value rather than to no value.
    out.push_back('=');
    out.insert(out.end(), value.begin(), value.end());
  }
  // An empty map still yields one zero-length string, so the rdata is never empty.
  if (out.empty()) out.push_back(0);
  if (out.size() > max_total)
    return tl::unexpected(fmt::format("TXT record of {} bytes is longer than {}", out.size(), max_total));
  return out;
}

// i advances by the declared length even when the data is shorter, so a cut string is read up to
// the end and then ends the loop.
std::vector<TxtProperty> decode_txt(std::span<const std::uint8_t> rdata) {
  std::vector<TxtProperty> out;
  std::size_t i = 0;
  while (i < rdata.size()) {
    const std::size_t len = rdata[i];
    const std::size_t begin = i + 1;
    const std::size_t end = std::min(begin + len, rdata.size());
    i = begin + len;
    // A zero-length string, or one whose length byte is the last byte, yields nothing.
    if (begin >= end) continue;
    std::string_view entry(reinterpret_cast<const char*>(rdata.data()) + begin, end - begin);
    const auto eq = entry.find('=');
    // An entry starting with '=' has an empty key and is dropped; "flag" becomes a key without
    // value and "k=" a key with an empty value.
    if (eq == 0) continue;
    if (eq == std::string_view::npos) {
      out.push_back({std::string(entry), std::nullopt});
    } else {
      out.push_back({std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1))});
    }
  }
  return out;
}

// Header of ID 0, flags 0 and one question; the name is split at dots, e.g. "_x._tcp.local." gives
// 02 "_x" 04 "_tcp" 05 "local" 00. Empty labels from doubled or trailing dots are skipped and
// labels over 63 bytes are cut to 63.
std::vector<std::uint8_t> encode_query(std::string_view name, std::uint16_t type) {
  std::vector<std::uint8_t> out = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};  // id 0, flags 0, one question
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    const std::size_t len = std::min<std::size_t>(dot - start, 63);
    if (len > 0) {
      out.push_back(static_cast<std::uint8_t>(len));
      out.insert(out.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(start + len));
    }
    start = dot + 1;
  }
  out.push_back(0);
  out.push_back(static_cast<std::uint8_t>(type >> 8));
  out.push_back(static_cast<std::uint8_t>(type & 0xFF));
  // Class 1 (IN) with the top bit clear, which in mDNS asks for multicast replies.
  out.push_back(0);
  out.push_back(1);
  return out;
}

tl::expected<std::string, std::string> normalize_name(std::string_view name) {
  std::string out(name);
  if (out.empty() || out == ".") return tl::unexpected(std::string("empty name"));
  if (out.back() != '.') out.push_back('.');
  std::size_t wire = 1;
  std::size_t start = 0;
  while (start < out.size()) {
    // out always ends in '.' by now, so this find never returns npos.
    const std::size_t dot = out.find('.', start);
    const std::size_t len = dot - start;
    if (len == 0) return tl::unexpected(fmt::format("name {:?} has an empty label", name));
    if (len > 63) return tl::unexpected(fmt::format("name {:?} has a label longer than 63 bytes", name));
    // Only a NUL before this label's dot counts, so each byte is checked within its own label.
    if (out.find('\0', start) < dot) return tl::unexpected(fmt::format("name {:?} holds a NUL byte", name));
    wire += len + 1;
    start = dot + 1;
  }
  if (wire > 255) return tl::unexpected(fmt::format("name {:?} is longer than 255 bytes", name));
  return out;
}

// Only A to Z change; bytes above 0x7F pass through unchanged, so non-ASCII labels compare byte
// for byte.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace qarno::core::mdns
