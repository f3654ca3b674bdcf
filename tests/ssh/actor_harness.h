// The test-only pieces around the session actor: a blocking runner for tasks, a plain key
// login into the shared sshd fixture, and helpers for loopback sockets.
#pragma once

#include "fixtures/sshd_fixture.h"
#include "ssh/actor_login.h"
#include "support/run_task.h"
#include "fixtures/subprocess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "lib/runtime.h"
#include "ssh/session_actor.h"

namespace hv::test {

namespace fs = std::filesystem;

inline int free_port() { return static_cast<int>(free_tcp_port()); }

inline int tcp_connect(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

inline int tcp_listen(int* port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(s, 16);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return s;
}

inline std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Reads until the peer shuts its sending side down.
inline std::string read_all_until_eof(int fd) { return read_all(fd); }

// Connects `actor` over the connected socket `fd` and logs `user` in with the key at `key`.
// Host keys are not checked here: that is the transport's job, not the actor's.
inline AppResult<void> login(const std::shared_ptr<SessionActor>& actor, int fd, const fs::path& key,
                             const std::string& user) {
  return handshake_and_key_login(actor, fd, 0, user, key);
}

inline std::shared_ptr<SessionActor> connect_actor(const SshdFixture& sshd, int* fd_out = nullptr) {
  int fd = tcp_connect(sshd.port());
  if (fd < 0) throw std::runtime_error("cannot reach sshd");
  auto actor = SessionActor::create(nullptr, "test");
  auto r = login(actor, fd, sshd.private_key_path(), sshd.user());
  if (!r) throw std::runtime_error("login failed: " + r.error().debug());
  if (fd_out) *fd_out = fd;
  return actor;
}

struct ExecOutput {
  std::string out;
  std::string err;
  std::optional<std::uint32_t> status;
  std::optional<AppError> error;
};

// Runs `cmd` on a fresh exec channel and collects everything until the channel closes.
inline Task<ExecOutput> exec(std::shared_ptr<SessionActor> actor, std::string cmd, std::string input = {}) {
  ExecOutput o;
  auto ch = co_await actor->open_session(deadline_in(std::chrono::seconds(30)));
  if (!ch) {
    o.error = ch.error();
    co_return o;
  }
  auto channel = *ch;
  auto req = co_await channel->request_exec(cmd, deadline_in(std::chrono::seconds(30)));
  if (!req) {
    o.error = req.error();
    co_return o;
  }
  if (!input.empty()) {
    auto w = co_await channel->write(input);
    if (!w) o.error = w.error();
    (void)co_await channel->send_eof();
  }
  for (;;) {
    auto ev = co_await channel->next();
    if (ev.kind == ChannelEvent::Kind::Stdout) o.out.append(ev.data.begin(), ev.data.end());
    else if (ev.kind == ChannelEvent::Kind::Stderr) o.err.append(ev.data.begin(), ev.data.end());
    else if (ev.kind == ChannelEvent::Kind::ExitStatus) o.status = ev.exit_status;
    else if (ev.kind == ChannelEvent::Kind::Closed) {
      if (ev.error) o.error = ev.error;
      break;
    }
  }
  co_return o;
}

}  // namespace hv::test
