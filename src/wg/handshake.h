// The WireGuard handshake: Noise IKpsk2 over X25519, ChaCha20-Poly1305 and BLAKE2s, the
// MAC1/MAC2 fields of handshake messages and the cookie a loaded responder sends back. This
// holds the one peer's static keys and the handshake in flight; it yields session keys and
// knows nothing of timers or transport counters.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "wg/crypto.h"
#include "wg/errors.h"

namespace hv::wg {

inline constexpr std::uint8_t kTypeInitiation = 1;
inline constexpr std::uint8_t kTypeResponse = 2;
inline constexpr std::uint8_t kTypeCookie = 3;
inline constexpr std::uint8_t kTypeData = 4;
inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieSize = 64;
inline constexpr std::size_t kDataHeader = 16;
inline constexpr std::size_t kKeepaliveSize = kDataHeader + kAeadTag;

// Keys of one session, as the handshake leaves them.
struct SessionKeys {
  Bytes32 send{};
  Bytes32 recv{};
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  bool initiator = false;
  ~SessionKeys();
};

class Handshake {
 public:
  using Clock = std::chrono::steady_clock;

  // `psk` is all zeros when the configuration has none, as the protocol defines.
  Handshake(const Bytes32& private_key, const Bytes32& peer_public, const Bytes32& psk);
  ~Handshake();
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;

  // Writes an initiation (kInitiationSize bytes) under `local_index`; MAC2 is filled in while
  // a cookie from the peer is fresh. `wall` is the time stamped into the message.
  WgDone write_initiation(std::uint32_t local_index, std::chrono::system_clock::time_point wall, Clock::time_point now,
                                std::span<std::uint8_t> out);
  // Reads the peer's response to our initiation.
  WgExpected<SessionKeys> read_response(ByteView msg);
  // Reads an initiation from the peer and writes our response (kResponseSize bytes) under
  // `local_index`.
  WgExpected<SessionKeys> read_initiation(ByteView msg, std::uint32_t local_index, Clock::time_point now,
                                        std::span<std::uint8_t> out);
  // Reads a cookie reply to our last handshake message and keeps its cookie for MAC2.
  WgDone read_cookie(ByteView msg, Clock::time_point now);

  bool in_flight() const { return pending_.has_value(); }
  std::optional<std::uint32_t> pending_index() const {
    return pending_ ? std::optional<std::uint32_t>(pending_->local_index) : std::nullopt;
  }
  void abandon();

 private:
  struct Pending {
    std::uint32_t local_index = 0;
    Secret32 ephemeral;
    Bytes32 hash{};
    Secret32 chain;
  };
  void add_macs(std::span<std::uint8_t> msg, Clock::time_point now);
  bool mac1_valid(ByteView msg) const;

  Bytes32 private_{};
  Bytes32 public_{};
  Bytes32 peer_public_{};
  Bytes32 psk_{};
  Bytes32 static_shared_{};  // DH of the two static keys, fixed for the peer
  Bytes32 peer_mac1_key_{};  // for MAC1 of what we send
  Bytes32 own_mac1_key_{};   // for MAC1 of what we receive
  Bytes32 cookie_key_{};     // decrypts the peer's cookie replies
  std::optional<Pending> pending_;
  std::uint8_t last_timestamp_sent_[12]{};
  std::uint8_t last_timestamp_seen_[12]{};
  bool seen_timestamp_ = false;
  Bytes16 last_mac1_{};
  bool sent_mac1_ = false;
  std::optional<Bytes16> cookie_;
  Clock::time_point cookie_received_{};
};

}  // namespace hv::wg
