// The WireGuard protocol state for the one peer of a tunnel: the handshake, up to three
// sessions (the current one, the one it replaced and a responder session awaiting its first
// message), the replay window, packets held until a session exists, and the timer rules.
// It performs no I/O and reads no clock of its own: the caller passes datagrams in and
// sends what comes out, and the clocks are given at creation so tests can drive time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "wg/handshake.h"

namespace hv::wg {

// What a call asks of its caller. `bytes` views the caller's output buffer.
struct Outcome {
  enum class Kind { Nothing, Network, TunnelV4, TunnelV6, Error };
  Kind kind = Kind::Nothing;
  std::span<const std::uint8_t> bytes;
  WgError error = WgError::InvalidPacket;

  static Outcome nothing() { return {}; }
  static Outcome fail(WgError e) { return {Kind::Error, {}, e}; }
  static Outcome network(std::span<const std::uint8_t> b) { return {Kind::Network, b}; }
};

// The timer constants of the protocol.
inline constexpr auto kRekeyAfterTime = std::chrono::seconds(120);
inline constexpr auto kRejectAfterTime = std::chrono::seconds(180);
inline constexpr auto kRekeyAttemptTime = std::chrono::seconds(90);
inline constexpr auto kRekeyTimeout = std::chrono::seconds(5);
inline constexpr auto kKeepaliveTimeout = std::chrono::seconds(10);
inline constexpr std::uint64_t kRekeyAfterMessages = 1ULL << 60;
inline constexpr std::uint64_t kRejectAfterMessages = ~0ULL - (1ULL << 13);
inline constexpr std::size_t kHeldPackets = 16;

// Moving the options into the peer wipes the keys they held; a copy wipes its own.
struct PeerOptions {
  Secret32 private_key;
  Bytes32 peer_public{};
  std::optional<Secret32> preshared_key;
  std::optional<std::uint16_t> persistent_keepalive;  // seconds; 0 or absent: off
  std::uint32_t tunnel_index = 0;                      // the upper 24 bits of our session indexes
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
};

class Peer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Peer(PeerOptions options);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // An initiation to send, or nothing while one sent less than 5 s ago is unanswered
  // (unless `force`).
  Outcome format_handshake_initiation(std::span<std::uint8_t> out, bool force);
  // Applies the timer rules; at most one datagram per call.
  Outcome update_timers(std::span<std::uint8_t> out);
  // Encrypts one IP packet. Without a session the packet is held and a handshake begun.
  Outcome encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out);
  // Handles one datagram from the peer. An empty `datagram` yields the next held packet,
  // now encrypted, once a session exists.
  Outcome decapsulate(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out);

  std::optional<Clock::duration> time_since_last_handshake() const;
  std::uint64_t tx_bytes() const { return tx_bytes_; }
  std::uint64_t rx_bytes() const { return rx_bytes_; }
  std::uint32_t tunnel_index() const { return tunnel_index_; }

 private:
  struct Session;
  Outcome start_handshake(std::span<std::uint8_t> out);
  Outcome seal(Session& s, std::span<const std::uint8_t> packet, std::span<std::uint8_t> out);
  Outcome read_data(std::span<const std::uint8_t> msg, std::span<std::uint8_t> out);
  Outcome send_held(std::span<std::uint8_t> out);
  Session* usable_current();
  Session* find(std::uint32_t local_index);
  std::uint32_t next_index();
  void install(SessionKeys& keys, bool confirmed);
  Outcome sent(std::span<const std::uint8_t> datagram, bool data);

  std::function<Clock::time_point()> now_;
  std::function<std::chrono::system_clock::time_point()> wall_;
  Handshake handshake_;
  std::uint32_t tunnel_index_;
  std::optional<std::uint16_t> keepalive_;
  std::uint8_t session_seq_ = 0;
  std::unique_ptr<Session> current_, previous_, next_;
  std::deque<std::vector<std::uint8_t>> held_;

  // Timer state.
  std::optional<Clock::time_point> attempts_began_;  // first initiation of the running series
  Clock::time_point last_initiation_{};
  Clock::duration retry_jitter_{};
  std::optional<Clock::time_point> last_handshake_;
  std::optional<Clock::time_point> last_sent_, last_received_;
  std::optional<Clock::time_point> last_data_sent_, last_data_received_;
  bool want_rekey_ = false;
  std::uint64_t tx_bytes_ = 0;
  std::uint64_t rx_bytes_ = 0;
};

}  // namespace hv::wg
