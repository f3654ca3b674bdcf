// The libssh we build reads the session's socket in large pieces: one poll takes what the
// kernel holds (up to its read size), where upstream's takes 4 KiB and needs a poll and a
// recv for each further 4 KiB of a download. The channels it opens announce the window
// the session actor keeps, where upstream's announce 64,000 bytes. And it builds outgoing
// packets in place: the AEAD ciphers encrypt the packet where it lies and the header goes
// into room left in front of the payload.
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
#include <openssl/evp.h>

#include <string>
#include <vector>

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

// A session logged in to `server` with `command` running on a channel of it.
void start_exec(const test::SshdFixture& server, const char* command, ssh_session* s, ssh_channel* ch) {
  *s = ssh_new();
  ASSERT_NE(*s, nullptr);
  ASSERT_NO_FATAL_FAILURE(log_in(*s, server));
  *ch = ssh_channel_new(*s);
  ASSERT_EQ(ssh_channel_open_session(*ch), SSH_OK) << ssh_get_error(*s);
  ASSERT_EQ(ssh_channel_request_exec(*ch, command), SSH_OK) << ssh_get_error(*s);
}

TEST(LibsshSocketRead, OnePollTakesWhatTheKernelHolds) {
  test::SshdFixture server;
  ssh_session s = nullptr;
  ssh_channel ch = nullptr;
  ASSERT_NO_FATAL_FAILURE(start_exec(server, "head -c 1048576 /dev/zero", &s, &ch));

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

// An upload of many full packets, once per cipher the server is held to: the AEAD ciphers
// (encrypted in place) and the stream ciphers with a MAC before and after encryption (the
// scratch-buffer path). The server's digest of what it read must be ours of what we sent.
TEST(LibsshPacketBuild, EveryCipherCarriesAnUploadIntact) {
  struct Case {
    const char* cipher;
    const char* mac;
  };
  const Case cases[] = {
      {"aes256-gcm@openssh.com", "hmac-sha2-256"},
      {"aes128-gcm@openssh.com", "hmac-sha2-256"},
      {"chacha20-poly1305@openssh.com", "hmac-sha2-256"},
      {"aes256-ctr", "hmac-sha2-256-etm@openssh.com"},
      {"aes128-ctr", "hmac-sha2-512"},
  };
  // Not a multiple of any packet or block size, so that the last packet is a short one.
  std::vector<unsigned char> data(3 * 1048576 + 12345);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  ASSERT_EQ(EVP_Digest(data.data(), data.size(), md, &md_len, EVP_sha256(), nullptr), 1);
  std::string want;
  for (unsigned int i = 0; i < md_len; ++i) want += fmt::format("{:02x}", md[i]);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher);
    test::SshdOptions opts;
    opts.config = {std::string("Ciphers ") + c.cipher, std::string("MACs ") + c.mac};
    test::SshdFixture server(opts);
    ssh_session s = nullptr;
    ssh_channel ch = nullptr;
    ASSERT_NO_FATAL_FAILURE(start_exec(server, "sha256sum", &s, &ch));
    // Pieces of odd sizes: packets of every length up to the largest the server takes.
    for (std::size_t off = 0, step = 1; off < data.size(); step = step * 7 % 65521 + 1) {
      const std::size_t n = std::min(data.size() - off, step);
      ASSERT_EQ(ssh_channel_write(ch, data.data() + off, static_cast<uint32_t>(n)), static_cast<int>(n))
          << ssh_get_error(s);
      off += n;
    }
    ASSERT_EQ(ssh_channel_send_eof(ch), SSH_OK);
    std::string out;
    char buf[256];
    for (int n; (n = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 30000)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(out.substr(0, want.size()), want);
    ssh_channel_free(ch);
    ssh_disconnect(s);
    ssh_free(s);
  }
}

}  // namespace
}  // namespace hv
