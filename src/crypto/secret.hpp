#pragma once
// Holders for key material that wipe their bytes when they go away: fixed-size keys, growable
// buffers (every buffer they give back to the heap is zeroed first) and a guard for texts such as a
// recovery phrase that must be wiped in place.
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kalvoro::crypto {

template <std::size_t N>
struct SecretArray : std::array<std::uint8_t, N> {
  ~SecretArray() { sodium_memzero(this->data(), N); }
  static SecretArray from(std::span<const std::uint8_t> bytes) {
    SecretArray out{};
    for (std::size_t i = 0; i < N && i < bytes.size(); ++i) out[i] = bytes[i];
    return out;
  }
  std::span<const std::uint8_t, N> view() const { return std::span<const std::uint8_t, N>(this->data(), N); }
};

using Key32 = SecretArray<32>;

template <class T>
struct ZeroingAllocator {
  using value_type = T;
  ZeroingAllocator() noexcept = default;
  template <class U>
  ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    sodium_memzero(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const ZeroingAllocator<U>&) const noexcept {
    return true;
  }
};

// A byte buffer whose storage is zeroed before the heap gets it back.
using SecretBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

inline void wipe(std::string& text) {
  sodium_memzero(text.data(), text.size());
  text.clear();
}
inline void wipe(std::vector<std::uint8_t>& bytes) {
  sodium_memzero(bytes.data(), bytes.size());
  bytes.clear();
}

// Wipes the referenced text when the scope ends.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) : text_(text) {}
  ~WipeOnExit() { wipe(text_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& text_;
};

}  // namespace kalvoro::crypto
