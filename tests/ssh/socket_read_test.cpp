// The libssh we build reads the session's socket in large pieces: one poll takes what the
// kernel holds (up to its read size), where upstream's takes 4 KiB and needs a poll and a
// recv for each further 4 KiB of a download. And the channels it opens announce the window
// the session actor keeps, where upstream's announce 64,000 bytes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <fmt/format.h>

#include "fixtures/sshd_fixture.h"
#include "ssh/session_actor.h"

namespace hv {
namespace {

constexpr std::uint64_t kUpstreamReadSize = 4096;
// What the kernel is to hold before the one poll; below the channel's first window (64,000
// bytes), all the server may send before libssh adjusts it.
constexpr int kPending = 49152;

// A session logged in to `server` with its key; over `fd` when given (a connected socket
// the session then owns).
void log_in(ssh_session s, const test::SshdFixture& server, int fd = -1) {
  int port = server.port();
  int no = 0;
  ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, server.user().c_str());
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  if (fd >= 0) ssh_options_set(s, SSH_OPTIONS_FD, &fd);
  ASSERT_EQ(ssh_connect(s), SSH_OK) << ssh_get_error(s);
  ssh_key key = nullptr;
  ASSERT_EQ(ssh_pki_import_privkey_file(server.private_key_path().c_str(), nullptr, nullptr, nullptr, &key), SSH_OK);
  ASSERT_EQ(ssh_userauth_publickey(s, nullptr, key), SSH_AUTH_SUCCESS) << ssh_get_error(s);
  ssh_key_free(key);
}

TEST(LibsshSocketRead, OnePollTakesWhatTheKernelHolds) {
  test::SshdFixture server;
  ssh_session s = ssh_new();
  ASSERT_NE(s, nullptr);
  ASSERT_NO_FATAL_FAILURE(log_in(s, server));

  ssh_channel ch = ssh_channel_new(s);
  ASSERT_EQ(ssh_channel_open_session(ch), SSH_OK) << ssh_get_error(s);
  ASSERT_EQ(ssh_channel_request_exec(ch, "head -c 1048576 /dev/zero"), SSH_OK) << ssh_get_error(s);

  // Nothing reads the socket until the server's data waits in the kernel.
  const int fd = ssh_get_fd(s);
  int pending = 0;
  for (int i = 0; i < 2000 && pending < kPending; ++i) {
    ::poll(nullptr, 0, 10);
    ASSERT_EQ(::ioctl(fd, FIONREAD, &pending), 0);
  }
  ASSERT_GE(pending, kPending);

  ssh_counter_struct counter{};
  ssh_set_counters(s, &counter, nullptr);
  ssh_event event = ssh_event_new();
  ssh_event_add_session(event, s);
  ssh_event_dopoll(event, 0);
  EXPECT_GT(counter.in_bytes, 4 * kUpstreamReadSize);
  EXPECT_LE(counter.in_bytes, static_cast<std::uint64_t>(pending));

  ssh_event_remove_session(event, s);
  ssh_event_free(event);
  ssh_set_counters(s, nullptr, nullptr);
  ssh_channel_free(ch);
  ssh_disconnect(s);
  ssh_free(s);
}

// Upstream's 64,000 bytes hold a download's first round trip to that much: libssh widens the
// window only once data has come. Here the server may send the whole window at once, before
// the client has read a byte: nothing below reads the socket after the exec request.
TEST(LibsshChannelWindow, TheServerMayFillTheWholeWindowBeforeTheClientReads) {
  constexpr int kUpstreamWindow = 64000;
  // Small enough for the kernel to hold without SO_RCVBUFFORCE (net.core.rmem_max's default
  // allows about 200 KiB of window), well above upstream's window.
  constexpr int kOutput = 160 << 10;
  static_assert(kOutput < kChannelWindow && kOutput > 2 * kUpstreamWindow);
  test::SshdFixture server;
  // Room in the kernel for all of it, so that only the channel's window can stop the server.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  int room = 4 * kOutput;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(server.port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ssh_session s = ssh_new();
  ASSERT_NE(s, nullptr);
  ASSERT_NO_FATAL_FAILURE(log_in(s, server, fd));

  ssh_channel ch = ssh_channel_new(s);
  ASSERT_EQ(ssh_channel_open_session(ch), SSH_OK) << ssh_get_error(s);
  ssh_set_blocking(s, 0);
  ASSERT_NE(ssh_channel_request_exec(ch, fmt::format("head -c {} /dev/zero", kOutput).c_str()), SSH_ERROR)
      << ssh_get_error(s);

  // What the server sends waits in the kernel; it stops where the window ends.
  int pending = 0;
  for (int i = 0, last = -1, still = 0; i < 1000 && still < 20; ++i) {
    ::poll(nullptr, 0, 10);
    ASSERT_EQ(::ioctl(fd, FIONREAD, &pending), 0);
    still = pending == last ? still + 1 : 0;
    last = pending;
  }
  EXPECT_GT(pending, 2 * kUpstreamWindow);
  EXPECT_GE(pending, kOutput);

  ssh_channel_free(ch);
  ssh_disconnect(s);
  ssh_free(s);
  ::close(fd);  // libssh leaves a descriptor given by option open
}

}  // namespace
}  // namespace hv
