#pragma once
// Identifiers a new HomeKit bridge needs before it can be paired: its device
// id, its setup id, the setup hash of its mDNS TXT record ("sh") and the setup
// URI behind its pairing QR code. Stateless; none of them fails or logs.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace qarno::hap::types::setup {

// The bridge's device id (MAC-address form); its text form is six upper-case
// hex pairs joined by ':'.
using DeviceId = std::array<std::uint8_t, 6>;

// Digits, then upper-case letters: the characters of a setup id and the
// digits of the base-36 setup payload.
inline constexpr std::string_view kSetupIdAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Fills its argument with random bytes. Production code uses
// os_random_fill; tests inject fixed sequences.
using RandomFill = std::function<void(std::span<std::uint8_t>)>;

// OpenSSL's CSPRNG (per-thread DRBGs). Its failure leaves no safe way to make
// identities, so it stops the process.
void os_random_fill(std::span<std::uint8_t> out);

// Six values, each the low byte of a fresh random 32-bit number (read little
// endian from four drawn bytes). No bit is forced: the multicast and
// locally-administered bits stay as drawn.
DeviceId rand_mac_addr(const RandomFill& fill = os_random_fill);

// Four characters of kSetupIdAlphabet, each drawn uniformly: a drawn byte of
// 252 or more (36 * 7) is rejected and drawn again, the rest are taken
// modulo 36.
std::string rand_setup_id(const RandomFill& fill = os_random_fill);

// Base64 (standard, padded) of the first four bytes of
// SHA-512(setup_id + upper-cased device_id): eight characters ending in "==".
// Only ASCII letters of the device id are upper-cased; all bytes are hashed
// as given.
std::string compute_setup_hash(std::string_view setup_id, std::string_view device_id);

struct SetupPayload {
  std::string setup_id;
  std::uint8_t category = 0;     // HAP accessory category identifier (bits 31-38)
  std::uint64_t setup_code = 0;  // the eight digits as one decimal number
  std::uint8_t version = 0;      // 3 bits (43-45)
  std::uint8_t reserved = 0;     // 4 bits (39-42)
  std::uint8_t flags = 0;        // 4 bits (27-30); 2 = reached over IP
};

// The 46-bit setup payload number. Each input is masked to its width before
// it is shifted into place; the setup code's mask keeps 31 bits, so an
// eight-digit code (always below 2^27) lands in bits 0-26 and a larger number
// would spill into the flags.
std::uint64_t setup_payload_number(const SetupPayload& payload) noexcept;

// "X-HM://" + the payload number as exactly nine base-36 digits (most
// significant first, zero-filled) + the setup id.
std::string gen_homekit_setup_uri(const SetupPayload& payload);

}  // namespace qarno::hap::types::setup
