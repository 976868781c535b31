#pragma once
// Byte strings. SecureBytes holds key material: its storage is wiped (OPENSSL_cleanse) whenever it is
// released, including on reallocation, so secrets do not linger in freed memory.

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace mls {

using Bytes = std::vector<uint8_t>;
using BytesView = std::span<const uint8_t>;

template <class T>
struct CleansingAllocator {
  using value_type = T;

  CleansingAllocator() = default;
  template <class U>
  CleansingAllocator(const CleansingAllocator<U>&) {}

  T* allocate(std::size_t count) { return std::allocator<T>{}.allocate(count); }
  void deallocate(T* pointer, std::size_t count) {
    OPENSSL_cleanse(pointer, count * sizeof(T));
    std::allocator<T>{}.deallocate(pointer, count);
  }

  friend bool operator==(const CleansingAllocator&, const CleansingAllocator&) { return true; }
};

using SecureBytes = std::vector<uint8_t, CleansingAllocator<uint8_t>>;

inline SecureBytes to_secure(BytesView bytes) { return SecureBytes(bytes.begin(), bytes.end()); }
inline Bytes to_bytes(BytesView bytes) { return Bytes(bytes.begin(), bytes.end()); }
inline BytesView as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Compares in time that depends only on the lengths (which are public): used for tags, MACs and hashes.
inline bool constant_time_equal(BytesView a, BytesView b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace mls
