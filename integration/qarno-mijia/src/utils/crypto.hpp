#pragma once
// Ids and digests of the OAuth flow and the gateway certificates. Outputs
// are sent to Xiaomi's services or compared with what they send: lower-case
// hexadecimal, fixed lengths, no separators. Stateless; safe from any thread.

#include "integration/qarno-mijia/src/types/error.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace qarno::mijia::utils::crypto {

// The first 32 lower-case hex digits of SHA-256 over a followed by b.
std::string generate_uuid(std::string_view a, std::string_view b);

// Fills the span from a cryptographically strong source; false on failure.
using RandomSource = std::function<bool(std::span<unsigned char>)>;

// OpenSSL's CSPRNG.
bool system_random(std::span<unsigned char> out);

// 8 random bytes read as an unsigned 64-bit integer, least significant byte
// first, in decimal without leading zeros (1 to 20 digits). A failing source
// is a `CryptoError`.
tl::expected<std::string, MIoTError> ring_randbits_64(const RandomSource& source = system_random);

// SHA-1 of the bytes as 40 lower-case hex digits.
std::string sha1(std::string_view bytes);

// Lower-case hex of bytes.
std::string to_hex(std::span<const unsigned char> bytes);

}  // namespace qarno::mijia::utils::crypto
