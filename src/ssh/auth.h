// Logging one SSH session in: the password method (with the keyboard-interactive fallback),
// the key method and the agent method. The connect step calls `authenticate` for every jump
// host and for the target once the transport is up and the host key has been accepted.
//
// libssh runs the session in non-blocking mode under the session actor, so a login is a
// step machine: `Authenticator::step` makes as much progress as the session allows and
// returns nothing while libssh answers "again"; the owner of the session re-runs it after
// every poll round until it yields the outcome. In blocking mode one call finishes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <libssh/libssh.h>

#include "lib/app_error.h"
#include "lib/runtime.h"
#include "lib/secure_buffer.h"
#include "ssh/connect_params.h"
#include "ssh/private_key.h"

namespace hv {

// What authentication reads of a connect request or of a jump host's parameters. The values
// are kept as the caller got them; which of them count as absent is decided here.
// Authentication takes the credentials of a connect request (or of the parameters built for
// a jump host).
using AuthParams = Credentials;
inline AuthParams auth_params_of(const ConnectParams& p) { return static_cast<const Credentials&>(p); }

// The method kinds a server can name in a failure reply, in the order of their codes.
enum class AuthMethodKind : std::uint8_t { None, Password, PublicKey, HostBased, KeyboardInteractive };
using AuthMethodList = std::vector<AuthMethodKind>;

const char* auth_method_name(AuthMethodKind kind);
// libssh keeps the server's list as a bit set, so the list comes back in code order.
AuthMethodList auth_methods_from_mask(int mask);
// "password, keyboard-interactive"; an empty list reads "none".
std::string describe_auth_methods(const AuthMethodList& methods);

// The step outcome: nothing while the session has to be polled again.
using AuthStep = std::optional<AppResult<void>>;

// The key a login will use, decoded ahead of it: decoding an encrypted key runs a slow key
// derivation and reading a file may wait on a disk, neither of which may hold up the
// session's actor. Made by `prepare_key` on the blocking pool.
struct PreparedKey {
  // The key method: what `load_key` gave. The password method: its key, or absent.
  std::optional<AppResult<SshKey>> key;
};
PreparedKey prepare_key(const AuthParams& params);

class Authenticator {
 public:
  // The session must be connected (key exchange done, host key accepted). It is borrowed:
  // it has to outlive the authenticator, and nothing else may use it meanwhile. Without a
  // prepared key the key is decoded at the first step.
  Authenticator(ssh_session session, AuthParams params, std::optional<PreparedKey> prepared = std::nullopt);
  ~Authenticator();
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  AuthStep step();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Runs an authenticator to its end on the calling thread, waiting on the session's socket
// between steps when the session is non-blocking. For code that owns a session outright
// (tests, tools); sessions under the actor are driven by the actor instead.
AppResult<void> authenticate_blocking(ssh_session session, AuthParams params);

// Logs the session of `actor` in (anything with the session actor's `poll_until`). The
// authenticator is made on the actor thread at the first step, and lives as long as the
// step does.
template <class Actor>
Task<AppResult<void>> authenticate(Actor& actor, AuthParams params) {
  struct Run {
    AuthParams params;
    std::optional<PreparedKey> prepared;
    std::unique_ptr<Authenticator> auth;
  };
  auto run = std::make_shared<Run>(Run{std::move(params), std::nullopt, nullptr});
  // The key is decoded here on the blocking pool, before the steps go to the actor: a
  // protected key runs bcrypt, and a key file may wait on a disk.
  auto prepare = [run] { return prepare_key(run->params); };
  run->prepared = co_await run_blocking(std::move(prepare));
  auto step = [run](ssh_session session) -> AuthStep {
    if (!run->auth)
      run->auth = std::make_unique<Authenticator>(session, std::move(run->params), std::move(run->prepared));
    return run->auth->step();
  };
  co_return co_await actor.poll_until(step);
}

}  // namespace hv
