// Connecting: the client configuration every session gets, the walk along the jump chain
// (the first leg over `open_transport`, each later leg inside a direct-tcpip channel of the
// hop before it), the host-key check and the login of every hop and of the target, and the
// `ssh_connect` command that turns an authenticated target into a registered connection
// with its shell session loop or end watcher. `connect_ssh` is also the way in for other
// modules that need an SSH session of their own (the sync back-end over SFTP).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <libssh/libssh.h>

#include "lib/app_error.h"
#include "lib/dispatch.h"
#include "lib/runtime.h"
#include "ssh/connect_params.h"
#include "ssh/session_actor.h"

namespace hv {

// The algorithm preferences, most preferred first, as far as libssh 0.10 implements them.
// Left out for want of an implementation there: the hybrid ML-KEM key exchange
// ("mlkem768x25519-sha256") and the 6,144- and 7,680-bit groups ("diffie-hellman-group17-sha512",
// "diffie-hellman-group15-sha512"). The extension-negotiation and strict key-exchange
// markers ("ext-info-c", "kex-strict-c-v00@openssh.com") are not settable: libssh appends
// them to the client's offer by itself.
inline constexpr const char* kKexAlgorithms =
    "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group-exchange-sha256,"
    "diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256";
inline constexpr const char* kHostKeyAlgorithms =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa";
inline constexpr const char* kCiphers =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
inline constexpr const char* kMacs =
    "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256";
inline constexpr const char* kCompression = "none,zlib,zlib@openssh.com";
inline constexpr std::uint64_t kRekeyBytes = 1'073'741'824;
inline constexpr std::uint32_t kRekeySeconds = 3'600;
inline constexpr unsigned kKeepAliveMisses = 3;

// The keep-alive interval a `keepAliveSecs` value means: none for 0, and none for anything
// past a year, which outlasts every session (and would overflow the clock's arithmetic).
inline constexpr std::uint64_t kKeepAliveLongestSecs = 366ull * 24 * 3600;
inline std::optional<std::chrono::seconds> keepalive_interval(std::uint64_t secs) {
  if (secs == 0 || secs > kKeepAliveLongestSecs) return std::nullopt;
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

// Applies the client configuration to a session that has not connected yet: the lists
// above, the re-keying limits, no reading of ~/.ssh/config, and the server's name (host,
// port and the user to log in as; libssh orders the host-key algorithms by what the
// user's known_hosts holds for that host and port). A host text holding "@" is refused,
// since libssh would read a user name out of it.
AppResult<void> apply_client_config(ssh_session session, const std::string& host, std::uint16_t port,
                                    const std::string& username);

// What `connect_ssh` hands over. The target's traffic runs through the jump sessions, so
// the caller holds them as long as it uses the target.
struct ConnectedSsh {
  std::shared_ptr<SessionActor> handle;
  std::vector<std::shared_ptr<SessionActor>> jump_handles;
  std::string forward_key;
  bool via_tunnel = false;
};

// Connects, verifies and authenticates every jump host in order and then the target.
// Ignores `shell`, `cols` and `rows`; opens no channel on the target. On failure every
// session opened so far is closed and the error of the hop that failed is returned.
Task<AppResult<ConnectedSsh>> connect_ssh(const ConnectParams& request);

// Ends a connection's sessions from the target down. Each hop's session otherwise lives as
// long as the bridge of the session it carries, and a target that has gone silent never
// closes the hop's channel to it. The hops are closed once the target's session has ended,
// so that its disconnect goes out through them, or after kHopsCloseWait at the latest.
void close_chain(std::shared_ptr<SessionActor> target, std::vector<std::shared_ptr<SessionActor>> hops);
inline constexpr std::chrono::seconds kHopsCloseWait{2};

// The parameters a jump host logs in with: its own credentials when it has any that are
// not blank, otherwise the target request's method and credentials.
ConnectParams jump_hop_params(const JumpHost& hop, const ConnectParams& request);

// Takes the next forward key ("fwd-1", "fwd-2", ...) from the process-wide counter.
std::string take_forward_key();

// The body of `ssh_connect`.
Task<CommandOutcome> ssh_connect_command(CommandContext& ctx);

}  // namespace hv
