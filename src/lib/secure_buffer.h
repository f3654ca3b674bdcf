// Buffers for secrets (passwords, passphrases, key material, decrypted vault text): their
// bytes are overwritten with zeros when they are released or cleared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>

namespace hv {

inline void wipe(void* p, std::size_t n) {
  if (p && n) OPENSSL_cleanse(p, n);
}
// Wipes the whole allocation, not only the characters in use. A short string lives inside
// the string object itself (no allocation), where no allocator sees it: this covers both.
template <class Traits, class Alloc>
void wipe(std::basic_string<char, Traits, Alloc>& s) {
  wipe(s.data(), s.capacity());
  s.clear();
}

// An allocator that zeroes memory before handing it back.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const { return true; }
};

// Growing a SecureBytes or SecureString copies through the wiping allocator, so no stale
// copy of the secret is left in freed memory. A SecureString short enough to live inside
// the object is not allocated at all: its owner wipes it (wipe above) before it goes.
using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;
using SecureString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// The copy is always allocated (never kept inside the string object), so moving it hands
// the buffer over and the allocator wipes it when it goes.
inline SecureString secure_copy(std::string_view s) {
  SecureString out;
  out.reserve(s.size() < 32 ? 32 : s.size());
  out.assign(s.data(), s.size());
  return out;
}

// Wipes a plain string when it leaves scope: for secrets that arrive as std::string from a
// library (JSON arguments) and must not linger.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& s) : s_(s) {}
  ~WipeOnExit() { wipe(s_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
 private:
  std::string& s_;
};

}  // namespace hv
