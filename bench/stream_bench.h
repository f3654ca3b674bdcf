// What the stream benchmarks share: a fixed pseudo-random chunk, so that nothing on the way
// can compress it, and a sender that writes a given number of bytes of it into a socket.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace hv::bench {

inline constexpr std::size_t kStreamChunk = 256u << 10;

inline const std::vector<char>& stream_pattern() {
  static const std::vector<char> p = [] {
    std::vector<char> v(kStreamChunk);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (auto& c : v) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    return v;
  }();
  return p;
}

// Sends `total` bytes of the pattern; false when the socket refuses some.
inline bool send_all_bytes(int fd, std::uint64_t total) {
  const auto& p = stream_pattern();
  for (std::uint64_t sent = 0; sent < total;) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(p.size(), total - sent));
    ssize_t w = ::send(fd, p.data(), n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    sent += static_cast<std::uint64_t>(w);
  }
  return true;
}

}  // namespace hv::bench
