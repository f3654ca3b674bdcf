// The libssh we build reads the session's socket in large pieces: one poll takes what the
// kernel holds (up to its read size), where upstream's takes 4 KiB and needs a poll and a
// recv for each further 4 KiB of a download.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "fixtures/sshd_fixture.h"

namespace hv {
namespace {

constexpr std::uint64_t kUpstreamReadSize = 4096;
// What the kernel is to hold before the one poll; below the channel's first window (64,000
// bytes), all the server may send before libssh adjusts it.
constexpr int kPending = 49152;

TEST(LibsshSocketRead, OnePollTakesWhatTheKernelHolds) {
  test::SshdFixture server;
  ssh_session s = ssh_new();
  ASSERT_NE(s, nullptr);
  int port = server.port();
  int no = 0;
  ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, server.user().c_str());
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ASSERT_EQ(ssh_connect(s), SSH_OK) << ssh_get_error(s);
  ssh_key key = nullptr;
  ASSERT_EQ(ssh_pki_import_privkey_file(server.private_key_path().c_str(), nullptr, nullptr, nullptr, &key), SSH_OK);
  ASSERT_EQ(ssh_userauth_publickey(s, nullptr, key), SSH_AUTH_SUCCESS) << ssh_get_error(s);
  ssh_key_free(key);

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

}  // namespace
}  // namespace hv
