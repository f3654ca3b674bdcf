// Test helper: a session actor connected to an sshd fixture and logged in with the
// fixture's key (the host key is not checked: the server is our own on 127.0.0.1), and a
// way to run a coroutine to its end from a test.
#pragma once

#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <libssh/libssh.h>

#include "fixtures/sshd_fixture.h"
#include "lib/runtime.h"
#include "ssh/session_actor.h"
#include "support/run_task.h"

namespace hv::test {

// The handshake and a login of `user` with the key at `key`, on an actor whose socket is
// either given (`fd` >= 0, the actor owns it then) or opened by libssh to 127.0.0.1:`port`.
inline AppResult<void> handshake_and_key_login(const std::shared_ptr<SessionActor>& actor, int fd, int port,
                                               const std::string& user, const std::filesystem::path& key) {
  auto set = run_task(actor->call([user, port](ssh_session s) {
    int no = 0;
    ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
    if (port > 0) ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  }));
  if (!set) return unexpected(set.error());
  if (fd >= 0) {
    auto adopted = run_task(actor->adopt_socket(fd));
    if (!adopted) return adopted;
  }
  auto connected = run_task(actor->poll_until(
      [](ssh_session s) -> std::optional<AppResult<void>> {
        int rc = ssh_connect(s);
        if (rc == SSH_AGAIN) return std::nullopt;
        if (rc != SSH_OK) return AppResult<void>(unexpected(AppError::ssh(ssh_get_error(s))));
        return AppResult<void>();
      },
      deadline_in(std::chrono::seconds(20))));
  if (!connected) return connected;
  ssh_key raw = nullptr;
  if (ssh_pki_import_privkey_file(key.c_str(), nullptr, nullptr, nullptr, &raw) != SSH_OK)
    return unexpected(AppError::key("cannot read the test key"));
  std::shared_ptr<ssh_key_struct> k(raw, &ssh_key_free);
  return run_task(actor->poll_until(
      [k](ssh_session s) -> std::optional<AppResult<void>> {
        int rc = ssh_userauth_publickey(s, nullptr, k.get());
        if (rc == SSH_AUTH_AGAIN) return std::nullopt;
        if (rc != SSH_AUTH_SUCCESS) return AppResult<void>(unexpected(AppError::auth(ssh_get_error(s))));
        return AppResult<void>();
      },
      deadline_in(std::chrono::seconds(20))));
}

inline AppResult<std::shared_ptr<SessionActor>> try_login_actor(const SshdFixture& server) {
  auto actor = SessionActor::create(nullptr, "test");
  auto r = handshake_and_key_login(actor, -1, server.port(), server.user(), server.private_key_path());
  if (!r) return unexpected(r.error());
  return actor;
}

inline std::shared_ptr<SessionActor> login_actor(const SshdFixture& server) {
  auto r = try_login_actor(server);
  if (!r) throw std::runtime_error("login failed: " + r.error().display() + "\n" + server.log());
  return *r;
}

}  // namespace hv::test
