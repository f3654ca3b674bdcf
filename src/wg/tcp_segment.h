// A read-only look at the TCP segment in an IPv4 packet from or for the tunnel: where its
// headers end, its ports and numbers, and its options. No checksum is checked (WireGuard has
// authenticated the packet); anything malformed is simply not a segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace hv {

// The big-endian 32-bit number at `at`.
inline std::uint32_t load_be32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

struct TcpSegment {
  std::span<const std::uint8_t> packet;
  std::size_t ip = 0;   // IPv4 header length
  std::size_t tcp = 0;  // TCP header length, options included

  std::uint32_t word(std::size_t at) const { return load_be32(packet, at); }
  std::uint16_t src_port() const { return std::uint16_t(packet[ip] << 8 | packet[ip + 1]); }
  std::uint16_t dst_port() const { return std::uint16_t(packet[ip + 2] << 8 | packet[ip + 3]); }
  std::uint32_t dst_addr() const { return word(16); }
  std::uint32_t seq() const { return word(ip + 4); }
  std::uint32_t ack() const { return word(ip + 8); }
  std::uint8_t flags() const { return packet[ip + 13]; }
  // The payload's length by the IPv4 total length.
  std::size_t payload() const {
    std::size_t total = std::size_t(packet[2]) << 8 | packet[3];
    return total > ip + tcp ? total - ip - tcp : 0;
  }

  // Calls `f(kind, body)` for each option up to the end option; stops early when `f` returns
  // false or a length is malformed.
  template <class F>
  void each_option(F f) const {
    std::size_t end = ip + tcp;
    for (std::size_t i = ip + 20; i < end;) {
      std::uint8_t kind = packet[i];
      if (kind == 0) return;
      if (kind == 1) {
        ++i;
        continue;
      }
      if (i + 1 >= end) return;
      std::size_t len = packet[i + 1];
      if (len < 2 || i + len > end) return;
      if (!f(kind, packet.subspan(i + 2, len - 2))) return;
      i += len;
    }
  }
};

// The segment when `packet` is an IPv4 packet (not a later fragment) holding both headers whole.
inline std::optional<TcpSegment> tcp_segment(std::span<const std::uint8_t> packet) {
  if (packet.size() < 40 || (packet[0] >> 4) != 4 || packet[9] != 6) return std::nullopt;
  if ((packet[6] & 0x1f) != 0 || packet[7] != 0) return std::nullopt;
  std::size_t ip = std::size_t(packet[0] & 0x0f) * 4;
  if (ip < 20 || packet.size() < ip + 20) return std::nullopt;
  std::size_t tcp = std::size_t(packet[ip + 12] >> 4) * 4;
  if (tcp < 20 || packet.size() < ip + tcp) return std::nullopt;
  return TcpSegment{packet, ip, tcp};
}

inline constexpr std::uint8_t kTcpOptionSack = 5;

}  // namespace hv
