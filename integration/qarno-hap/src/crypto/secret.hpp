#pragma once
// Storage for keys and secrets that is wiped (OPENSSL_cleanse) when it is
// released, so no secret outlives its owner in freed memory.

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qarno::hap::crypto {

template <class T>
struct CleansingAllocator {
  using value_type = T;
  CleansingAllocator() = default;
  template <class U>
  CleansingAllocator(const CleansingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const CleansingAllocator<U>&) const noexcept {
    return true;
  }
};

// A growable secret. Note that growth reallocates through the allocator, so
// earlier buffers are wiped as well.
using SecretBytes = std::vector<std::uint8_t, CleansingAllocator<std::uint8_t>>;

// A fixed-size secret (a key, a shared secret) wiped on destruction.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() { bytes_.fill(0); }
  explicit SecretArray(std::span<const std::uint8_t, N> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { OPENSSL_cleanse(bytes_.data(), N); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<std::uint8_t, N> span() { return bytes_; }
  std::span<const std::uint8_t, N> span() const { return bytes_; }
  auto begin() const { return bytes_.begin(); }
  auto end() const { return bytes_.end(); }

  // Constant-time equality.
  bool operator==(const SecretArray& other) const { return CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), N) == 0; }

 private:
  std::array<std::uint8_t, N> bytes_;
};

}  // namespace qarno::hap::crypto
