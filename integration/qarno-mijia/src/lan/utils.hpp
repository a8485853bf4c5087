#pragma once
// The miIO payload cipher: AES-128-CBC with PKCS#7 padding, key MD5(token),
// IV MD5(key followed by token).

#include "integration/qarno-mijia/src/lan/proto/message.hpp"

#include <array>
#include <span>
#include <vector>

#include <tl/expected.hpp>

namespace qarno::mijia::lan::utils {

using proto::message::Token;

struct KeyIv {
  std::array<unsigned char, 16> key{};
  std::array<unsigned char, 16> iv{};
};

KeyIv key_iv(const Token& token);
// An empty plaintext gives an empty payload.
std::vector<unsigned char> encrypt(const Token& token, std::span<const unsigned char> plaintext);
// An empty input gives an empty output; a length that is not a multiple of
// 16 or bad padding is refused.
tl::expected<std::vector<unsigned char>, std::string> decrypt(const Token& token, std::span<const unsigned char> ciphertext);

}  // namespace qarno::mijia::lan::utils
