// Byte strings: plain ones for public data, SecureBytes for secrets (wiped with OPENSSL_cleanse whenever
// their storage is released, including on reallocation), and constant-time comparison for tags and MACs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "mls/codec/error.hpp"

namespace mls {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

void secure_wipe(void* data, std::size_t size);

template <class T>
struct CleansingAllocator {
  using value_type = T;
  CleansingAllocator() = default;
  template <class U>
  CleansingAllocator(const CleansingAllocator<U>&) {}  // NOLINT: allocator rebinding
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* pointer, std::size_t n) {
    secure_wipe(pointer, n * sizeof(T));
    std::allocator<T>{}.deallocate(pointer, n);
  }
  template <class U>
  bool operator==(const CleansingAllocator<U>&) const {
    return true;
  }
};

using SecureBytes = std::vector<std::uint8_t, CleansingAllocator<std::uint8_t>>;

inline SecureBytes to_secure(ByteView bytes) { return SecureBytes(bytes.begin(), bytes.end()); }
inline Bytes to_bytes(ByteView bytes) { return Bytes(bytes.begin(), bytes.end()); }
inline ByteView view(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Constant-time equality (the lengths are not secret).
bool equal_constant_time(ByteView a, ByteView b);

using zelquin::to_hex;
Result<Bytes> from_hex(std::string_view hex);

}  // namespace mls
