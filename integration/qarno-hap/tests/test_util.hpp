/*
 * Converts between hex text, raw bytes and strings for test vectors. ScriptedRandom hands its
 * fixed byte sequence to code that asks for random bytes, so outputs built from those bytes are
 * reproducible, and left() shows how much of the script was used.
 */
#pragma once
// Small helpers shared by the HomeKit tests.

#include "integration/qarno-hap/src/types/bytes.hpp"
#include "integration/qarno-hap/src/types/setup.hpp"
#include "qarno-common/src/utils/text.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::hap::test {

// Reads nibbles in pairs and skips any character that is not a hex digit. An odd trailing nibble
// is dropped, so "0a:1" gives {0x0a}.
inline Bytes from_hex(std::string_view hex) {
  Bytes out;
  int hi = -1;
  for (char c : hex) {
    int v = qarno::common::utils::hex_digit_value(c);
    if (v < 0) continue;  // spaces and separators are allowed
    if (hi < 0) {
      hi = v;
    } else {
      // The first nibble of each pair is the high one: "a1" gives 0xa1.
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(ByteView bytes) { return qarno::common::utils::to_hex(bytes); }

// Hands out the given bytes in order, whatever size each draw asks for.
class ScriptedRandom {
 public:
  explicit ScriptedRandom(std::vector<std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  types::setup::RandomFill fill() {
    // The closure captures this, so the ScriptedRandom must outlive every use of the returned
    // fill.
    return [this](std::span<std::uint8_t> out) {
      for (auto& b : out) {
        if (bytes_.empty()) {
          // Once the script runs out, the test is marked failed but the draw still completes, with
          // zeros.
          ADD_FAILURE() << "random bytes exhausted";
          b = 0;
          continue;
        }
        b = bytes_.front();
        bytes_.pop_front();
      }
    };
  }
  std::size_t left() const { return bytes_.size(); }

 private:
  std::deque<std::uint8_t> bytes_;
};

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string text_of(ByteView bytes) { return std::string(as_text(bytes)); }

}  // namespace qarno::hap::test
