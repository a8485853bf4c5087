#pragma once
// DNS wire-format helpers of the mDNS daemon: the structural check that every
// received datagram passes before libmdnsd's parser sees it, DNS-SD TXT record
// encoding and decoding, and the name rules of what we publish.

#include "qarno-core/src/mdns/events.hpp"

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::core::mdns {

// mDNS messages may be up to 9000 bytes (RFC 6762, section 17).
inline constexpr std::size_t kMaxMdnsMessage = 9000;

// Accepts only a message that libmdnsd's parser can take without reading
// outside it or overrunning its fixed tables: every name ends inside the
// message, compression pointers point strictly backwards, labels are at most
// 63 bytes and names at most 255, record data lies inside the message and
// A/AAAA/SRV/PTR data has the size and shape of its type, and the counts of
// records and names and the decoded size stay within fixed limits.
tl::expected<void, std::string> check_dns_message(std::span<const std::uint8_t> message);

// The rdata of a TXT record: one "key=value" string per entry, in key order;
// an empty map gives the single empty string a TXT record needs. Refused: an
// empty key, a key with '=' or a byte outside printable ASCII, an entry longer
// than 255 bytes, or a record longer than `max_total` bytes.
tl::expected<std::vector<std::uint8_t>, std::string> encode_txt(const std::map<std::string, std::string>& properties,
                                                                std::size_t max_total);

// The entries of TXT rdata in order. Empty strings and entries with an empty
// key are skipped; a string running past the end is cut there.
std::vector<TxtProperty> decode_txt(std::span<const std::uint8_t> rdata);

// A multicast question for `name` (already normalized) and `type`, class IN.
std::vector<std::uint8_t> encode_query(std::string_view name, std::uint16_t type);

// `name` with a trailing dot added when missing, if every label is 1 to 63
// bytes without NUL and the whole name fits 255 bytes on the wire.
tl::expected<std::string, std::string> normalize_name(std::string_view name);

// ASCII lower case, for comparing names (DNS names compare without case).
std::string lower_ascii(std::string_view text);

}  // namespace qarno::core::mdns
