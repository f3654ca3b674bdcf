// The session actor against a real sshd: multiplexed channels from many threads, time-outs
// that leave the session healthy, back-pressure both ways, forwarded and direct-tcpip
// channels, a jump through a bridged channel, keep-alive failure and clean teardown.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <sstream>
#include <thread>
#include <fcntl.h>

#include "ssh/actor_harness.h"
#include "ssh/exec.h"

namespace hv::test {
namespace {

using namespace std::chrono_literals;

class SessionActorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sshd_ = new SshdFixture(); }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }
  static SshdFixture* sshd_;
};
SshdFixture* SessionActorTest::sshd_ = nullptr;

std::string seq_text(int n, const char* eol) {
  std::string s;
  for (int i = 1; i <= n; ++i) {
    s += std::to_string(i);
    s += eol;
  }
  return s;
}

TEST_F(SessionActorTest, ManyExecsFromManyThreadsWhileAShellStreams) {
  auto actor = connect_actor(*sshd_);

  // The shell streams a long output while the execs run.
  auto shell = start_task([](std::shared_ptr<SessionActor> a) -> Task<std::string> {
    auto ch = co_await a->open_session();
    if (!ch) co_return "open: " + ch.error().debug();
    auto c = *ch;
    auto pty = co_await c->request_pty("xterm-256color", 120, 40);
    if (!pty) co_return "pty: " + pty.error().debug();
    auto sh = co_await c->request_shell();
    if (!sh) co_return "shell: " + sh.error().debug();
    (void)co_await c->write(std::string_view("stty -echo; seq 1 200000; exit\n"));
    std::string out;
    for (;;) {
      auto ev = co_await c->next();
      if (ev.kind == ChannelEvent::Kind::Stdout) out.append(ev.data.begin(), ev.data.end());
      if (ev.kind == ChannelEvent::Kind::Closed) break;
    }
    co_return out;
  }(actor));

  constexpr int kThreads = 8, kRounds = 5, kParallel = 4;
  std::atomic<int> good{0};
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        std::vector<std::future<ExecOutput>> batch;
        for (int p = 0; p < kParallel; ++p) {
          std::string tag = "t" + std::to_string(t) + "-" + std::to_string(r) + "-" + std::to_string(p);
          batch.push_back(start_task(exec(actor, "echo " + tag + "; echo err-" + tag + " >&2; exit 7")));
        }
        for (int p = 0; p < kParallel; ++p) {
          auto o = batch[p].get();
          std::string tag = "t" + std::to_string(t) + "-" + std::to_string(r) + "-" + std::to_string(p);
          if (o.out == tag + "\n" && o.err == "err-" + tag + "\n" && o.status == 7u && !o.error) ++good;
          else failures[t] += "[" + tag + ": out=" + o.out + " err=" + o.err + " status=" + (o.status ? std::to_string(*o.status) : "none") + " error=" + (o.error ? o.error->debug() : "none") + "]";
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(good.load(), kThreads * kRounds * kParallel);

  auto out = shell.get();
  auto expected = seq_text(200000, "\r\n");
  auto at = out.find("1\r\n2\r\n3\r\n");
  ASSERT_NE(at, std::string::npos) << out.substr(0, 200);
  EXPECT_EQ(out.substr(at, expected.size()), expected);
}

TEST_F(SessionActorTest, AnAbandonedOperationDoesNotDisturbTheOthers) {
  auto actor = connect_actor(*sshd_);

  // An exec whose reader gives up: the next event times out, the channel is dropped.
  {
    auto ch = run_task(actor->open_session());
    ASSERT_TRUE(ch);
    ASSERT_TRUE(run_task((*ch)->request_exec("sleep 30; echo late")));
    auto ev = run_task((*ch)->next(SshClock::now() + 200ms));
    EXPECT_FALSE(ev.has_value());
  }
  // A step that never finishes, abandoned at its deadline, with its clean-up run.
  auto cleaned = std::make_shared<std::atomic<bool>>(false);
  auto stuck = run_task(actor->poll_until([](ssh_session) -> std::optional<int> { return std::nullopt; },
                                     deadline_in(150ms), [cleaned](ssh_session) { *cleaned = true; }));
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(is_timeout(stuck.error()));
  // An open abandoned before the server can answer.
  auto early = run_task(actor->open_session(SshClock::now()));
  EXPECT_FALSE(early);
  // A request abandoned before its answer closes its channel, nothing else.
  {
    auto ch = run_task(actor->open_session());
    ASSERT_TRUE(ch);
    auto r = run_task((*ch)->request_exec("echo never", SshClock::now()));
    if (!r) {
      EXPECT_TRUE(is_timeout(r.error()));
      auto ev = run_task((*ch)->next());
      while (ev.kind != ChannelEvent::Kind::Closed) ev = run_task((*ch)->next());
    }
  }
  // Meanwhile and afterwards everything else works.
  std::vector<std::future<ExecOutput>> runs;
  for (int i = 0; i < 10; ++i) runs.push_back(start_task(exec(actor, "echo ok" + std::to_string(i))));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(runs[i].get().out, "ok" + std::to_string(i) + "\n");
  EXPECT_TRUE(cleaned->load());
  auto n = run_task(actor->call([](ssh_session s) { return ssh_is_connected(s); }));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
}

TEST_F(SessionActorTest, ARequestWhoseAnswerOutputAndCloseComeInOnePollSucceeds) {
  auto actor = connect_actor(*sshd_);
  auto ch = run_task(actor->open_session());
  ASSERT_TRUE(ch);
  // Hold the actor so that the request and a nap after it are taken in the same round:
  // the request goes out, the nap keeps the actor from reading until the command has run,
  // and the next poll brings the answer, the output, the exit status and the close at once.
  auto hold = actor->call([](ssh_session) { std::this_thread::sleep_for(100ms); });
  auto req = (*ch)->request_exec("echo fast; exit 3");
  auto nap = actor->poll_until([](ssh_session) -> std::optional<int> {
    std::this_thread::sleep_for(500ms);
    return 1;
  });
  ASSERT_TRUE(run_task(std::move(hold)));
  auto r = run_task(std::move(req));
  ASSERT_TRUE(r) << r.error().debug();
  ASSERT_TRUE(run_task(std::move(nap)));
  std::string out;
  std::optional<std::uint32_t> status;
  for (;;) {
    auto ev = run_task((*ch)->next());
    if (ev.kind == ChannelEvent::Kind::Stdout) out.append(ev.data.begin(), ev.data.end());
    if (ev.kind == ChannelEvent::Kind::ExitStatus) status = ev.exit_status;
    if (ev.kind == ChannelEvent::Kind::Closed) {
      EXPECT_FALSE(ev.error);
      break;
    }
  }
  EXPECT_EQ(out, "fast\n");
  EXPECT_EQ(status, 3u);
}

// A reader that asks for more output than has come (wake_at_bytes) is handed it once the
// rest has come, or once more comes after the first held byte has waited 50 ms, and the
// end of the command passes on what is held. Pieces of 100 bytes 0.3 s apart arrive in
// rounds of their own, each one event for a reader that holds nothing back.
TEST_F(SessionActorTest, OutputHeldForAReaderThatAskedForMoreComesWithTheRestOrTheEnd) {
  const std::string piece = "printf %100s; sleep 0.3; ";
  struct Case {
    std::size_t wake_at;
    int pieces;
    std::vector<std::size_t> events;  // the sizes of the output events, in order
  } cases[] = {
      {1, 2, {100, 100}},
      {200, 2, {200}},             // the first piece waits for the second
      {1000, 3, {200, 100}},       // the second comes when the first is old; the end frees the third
      {1'000'000, 1, {100}},       // asks for more than is ever held back (256 KiB at most)
  };
  auto actor = connect_actor(*sshd_);
  for (const auto& c : cases) {
    auto ch = run_task(actor->open_session());
    ASSERT_TRUE(ch);
    (*ch)->wake_at_bytes(c.wake_at);
    std::string script = "sleep 0.2; ";  // the reader waits before the first piece comes
    for (int i = 0; i < c.pieces; ++i) script += piece;
    ASSERT_TRUE(run_task((*ch)->request_exec(script + "exit 3")));
    std::vector<std::size_t> events;
    std::optional<std::uint32_t> status;
    for (;;) {
      auto ev = run_task((*ch)->next());
      if (ev.kind == ChannelEvent::Kind::Stdout) events.push_back(ev.data.size());
      if (ev.kind == ChannelEvent::Kind::ExitStatus) status = ev.exit_status;
      if (ev.kind == ChannelEvent::Kind::Closed) break;
    }
    EXPECT_EQ(events, c.events) << "wake at " << c.wake_at;
    EXPECT_EQ(status, 3u) << "wake at " << c.wake_at;
  }
}

TEST_F(SessionActorTest, ASlowConsumerHoldsOnlyItsOwnChannelBack) {
  auto actor = connect_actor(*sshd_);
  auto ch = run_task(actor->open_session());
  ASSERT_TRUE(ch);
  // About 14 MB, far more than the channel buffer and the window together.
  ASSERT_TRUE(run_task((*ch)->request_exec("seq 1 1800000")));
  std::this_thread::sleep_for(300ms);  // let it fill everything up
  for (int i = 0; i < 5; ++i) EXPECT_EQ(run_task(exec(actor, "echo side" + std::to_string(i))).out, "side" + std::to_string(i) + "\n");
  std::string out;
  for (;;) {
    auto ev = run_task((*ch)->next());
    if (ev.kind == ChannelEvent::Kind::Stdout) out.append(ev.data.begin(), ev.data.end());
    if (ev.kind == ChannelEvent::Kind::Closed) break;
  }
  EXPECT_TRUE(out == seq_text(1800000, "\n")) << out.size();
}

TEST_F(SessionActorTest, AWriteWaitsForWindowSpaceWhileReadsGoOn) {
  auto actor = connect_actor(*sshd_);
  std::string big(12 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = '\n';
  auto counted = start_task(exec(actor, "sleep 0.2; wc -c", big));
  // Other channels keep being served while the big write waits for window space.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(run_task(exec(actor, "echo r" + std::to_string(i))).out, "r" + std::to_string(i) + "\n");
  auto o = counted.get();
  EXPECT_FALSE(o.error.has_value());
  EXPECT_EQ(o.out, std::to_string(big.size()) + "\n");
}

TEST_F(SessionActorTest, ATornDownSessionFailsEveryWaiter) {
  for (int variant = 0; variant < 2; ++variant) {
    SCOPED_TRACE(variant == 0 ? "socket lost" : "close()");
    int fd = -1;
    auto actor = connect_actor(*sshd_, &fd);
    auto ch = run_task(actor->open_session());
    ASSERT_TRUE(ch);
    ASSERT_TRUE(run_task((*ch)->request_exec("sleep 60")));
    auto reading = start_task((*ch)->next());
    auto stuck = start_task(actor->poll_until([](ssh_session) -> std::optional<int> { return std::nullopt; }));
    auto writing = start_task([](std::shared_ptr<ActorChannel> c) -> Task<AppResult<void>> {
      co_return co_await c->write(std::vector<std::uint8_t>(8 * 1024 * 1024, 'y'));
    }(*ch));
    auto closed = start_task(actor->wait_closed());
    std::this_thread::sleep_for(100ms);
    if (variant == 0) ::shutdown(fd, SHUT_RDWR);
    else actor->close();

    auto ev = reading.get();
    EXPECT_EQ(ev.kind, ChannelEvent::Kind::Closed);
    ASSERT_TRUE(ev.error.has_value());
    EXPECT_EQ(ev.error->kind(), AppError::Kind::Ssh);
    auto s = stuck.get();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), AppError::Kind::Ssh);
    EXPECT_FALSE(writing.get());
    auto why = closed.get();
    EXPECT_EQ(why.kind(), AppError::Kind::Ssh);
    if (variant == 1) EXPECT_EQ(why.message(), kSessionClosedText);
    else EXPECT_FALSE(why.message().empty());
    EXPECT_TRUE(actor->is_closed());
    // Later calls fail at once.
    auto later = run_task(actor->call([](ssh_session) { return 1; }));
    EXPECT_FALSE(later);
    EXPECT_FALSE(run_task(actor->open_session()));
    auto again = run_task((*ch)->next());
    EXPECT_EQ(again.kind, ChannelEvent::Kind::Closed);
  }
}

TEST_F(SessionActorTest, ServerOpenedForwardedChannelsReachTheirHandler) {
  auto actor = connect_actor(*sshd_);
  auto port = run_task(actor->listen_forward("127.0.0.1", 0, deadline_in(10s)));
  ASSERT_TRUE(port) << port.error().debug();
  ASSERT_NE(*port, 0);
  std::uint16_t bound = *port;
  actor->set_forward_handler(ForwardHandler{
      [bound](const ForwardedOpen& o) { return o.port == bound; },
      [](std::shared_ptr<ActorChannel> c, ForwardedOpen o) {
        Runtime::global().spawn([c, o]() -> Task<void> {
          (void)co_await c->write("hello on " + std::to_string(o.port) + "\n");
          for (;;) {  // echo what arrives until EOF
            auto ev = co_await c->next();
            if (ev.kind == ChannelEvent::Kind::Stdout) (void)co_await c->write(std::move(ev.data));
            if (ev.kind == ChannelEvent::Kind::Eof || ev.kind == ChannelEvent::Kind::Closed) break;
          }
          (void)co_await c->close();
        });
      }});
  int s = tcp_connect(bound);
  ASSERT_GE(s, 0);
  ASSERT_EQ(::write(s, "ping\n", 5), 5);
  ::shutdown(s, SHUT_WR);
  EXPECT_EQ(read_all(s), "hello on " + std::to_string(bound) + "\nping\n");
  ::close(s);
  EXPECT_TRUE(run_task(actor->cancel_forward("127.0.0.1", bound, deadline_in(10s))));
}

TEST_F(SessionActorTest, DirectTcpipBridgedToASocket) {
  auto actor = connect_actor(*sshd_);
  int port = 0;
  int listener = tcp_listen(&port);
  std::thread echo([listener] {
    int c = ::accept(listener, nullptr, nullptr);
    std::string all = read_all_until_eof(c);
    all = "echo:" + all;
    ::write(c, all.data(), all.size());
    ::close(c);
  });
  auto ch = run_task(actor->open_direct_tcpip("127.0.0.1", static_cast<std::uint16_t>(port), "127.0.0.1", 40000));
  ASSERT_TRUE(ch) << ch.error().debug();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto bridged = start_task((*ch)->bridge(pair[1]));
  std::string payload(3 * 1024 * 1024, 'z');
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < payload.size()) {
      ssize_t n = ::write(pair[0], payload.data() + off, payload.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::shutdown(pair[0], SHUT_WR);
  });
  std::string back = read_all(pair[0]);
  writer.join();
  echo.join();
  ::close(listener);
  ::close(pair[0]);
  EXPECT_TRUE(back == "echo:" + payload) << back.size();
  EXPECT_TRUE(bridged.get());
}

// A direct-tcpip target that sends `total` bytes of a position-dependent pattern to its one
// client and closes; `sent` counts what left it.
struct PatternSource {
  static char byte_at(std::size_t i) { return static_cast<char>((i * 2654435761u) >> 13); }
  explicit PatternSource(std::size_t total) : listener(tcp_listen(&port)) {
    thread = std::thread([this, total] {
      int c = ::accept(listener, nullptr, nullptr);
      std::vector<char> block(64u << 10);
      for (std::size_t off = 0; off < total;) {
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = byte_at(off + i);
        ssize_t n = ::send(c, block.data(), std::min(block.size(), total - off), MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
        sent = off;  // after a short write the block is made again from the new offset
      }
      ::close(c);
    });
  }
  ~PatternSource() {
    thread.join();
    ::close(listener);
  }
  int port = 0;
  int listener;
  std::atomic<std::size_t> sent{0};
  std::thread thread;
};

// A direct-tcpip channel to `port` bridged to one end of a socketpair; `fd` is the other
// end, with nothing to go up.
struct BridgedDownload {
  int fd = -1;
  std::shared_ptr<ActorChannel> channel;
  std::future<AppResult<void>> bridged;
};
// A `socket_buffer` above 0 makes the socketpair's buffers that small, so that the bridge's
// writer meets a full descriptor over and over.
BridgedDownload bridged_download(const std::shared_ptr<SessionActor>& actor, int port, int socket_buffer = 0) {
  BridgedDownload d;
  auto ch = run_task(actor->open_direct_tcpip("127.0.0.1", static_cast<std::uint16_t>(port), "127.0.0.1", 40002));
  int pair[2];
  if (!ch || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return d;
  if (socket_buffer > 0) {
    ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &socket_buffer, sizeof socket_buffer);
    ::setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &socket_buffer, sizeof socket_buffer);
  }
  ::shutdown(pair[0], SHUT_WR);
  d.fd = pair[0];
  d.channel = *ch;
  d.bridged = start_task(d.channel->bridge(pair[1]));
  return d;
}

// A download through a bridge whose local reader stops: the bytes the descriptor does not
// take pile up in the bridge until the channel holds the rest back inside libssh; once the
// reader goes on, every byte arrives in order, then the end.
TEST_F(SessionActorTest, ABridgedDownloadWhoseReaderPausesArrivesWholeAndInOrder) {
  auto actor = connect_actor(*sshd_);
  constexpr std::size_t kTotal = 24u << 20;
  PatternSource source(kTotal);
  auto d = bridged_download(actor, source.port);
  ASSERT_GE(d.fd, 0);
  // More than the channel's window and the bridge's buffer together have left the source
  // before the first byte is read here.
  while (source.sent < kChannelWindow + kChannelWindow / 4) std::this_thread::yield();
  std::string got;
  got.reserve(kTotal);
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::read(d.fd, buf.data(), buf.size());
    if (n <= 0) break;
    got.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(d.fd);
  ASSERT_EQ(got.size(), kTotal);
  std::size_t first_bad = kTotal;
  for (std::size_t i = 0; i < kTotal && first_bad == kTotal; ++i)
    if (got[i] != PatternSource::byte_at(i)) first_bad = i;
  EXPECT_EQ(first_bad, kTotal);
  EXPECT_TRUE(d.bridged.get());
}

// Bridged downloads whose source sends everything and closes at once, read by a reader that
// lags behind: each stream ends while the channel keeps taking held-back data out of libssh
// and the bridge's writer keeps meeting a full descriptor. Every byte arrives, in order,
// before the end; none is left behind in libssh when the server's EOF and close come.
TEST_F(SessionActorTest, BridgedDownloadsEndingWhileTheReaderLagsArriveWhole) {
  auto actor = connect_actor(*sshd_);
  struct Case {
    std::size_t total;
    std::size_t read_size;  // what the local reader takes at a time
    int socket_buffer;      // of the local socketpair (0: the system's default)
    std::size_t start_at;   // the reader starts once this much has left the source
    int rounds;
  };
  const Case cases[] = {
      {(3u << 20) + 4321, 4096, 0, (3u << 20) + 4321, 10},
      {(8u << 20) + 4321, 4096, 4096, 3u << 20, 10},
      {(8u << 20) + 777, 65536, 0, 3u << 20, 10},
      {(2u << 20) + 777, 1500, 2048, (2u << 20) + 777, 10},
  };
  for (const auto& k : cases) {
    for (int round = 0; round < k.rounds; ++round) {
      SCOPED_TRACE(testing::Message() << k.total << " bytes in reads of " << k.read_size << ", round " << round);
      PatternSource source(k.total);
      auto d = bridged_download(actor, source.port, k.socket_buffer);
      ASSERT_GE(d.fd, 0);
      // Everything has left the source (it is buffered on the way or held by the channel)
      // before the reader starts: the server's EOF follows the last byte at once.
      while (source.sent < k.start_at) std::this_thread::yield();
      std::string got;
      got.reserve(k.total);
      std::vector<char> buf(k.read_size);
      for (;;) {
        ssize_t n = ::read(d.fd, buf.data(), buf.size());
        if (n <= 0) break;
        got.append(buf.data(), static_cast<std::size_t>(n));
      }
      ::close(d.fd);
      ASSERT_EQ(got.size(), k.total);
      std::size_t first_bad = k.total;
      for (std::size_t i = 0; i < k.total && first_bad == k.total; ++i)
        if (got[i] != PatternSource::byte_at(i)) first_bad = i;
      ASSERT_EQ(first_bad, k.total);
      EXPECT_TRUE(d.bridged.get());
    }
  }
}

// The local reader of a bridged download hangs up half-way: the bridge ends (nothing waits
// for a descriptor that takes nothing more) and the session goes on serving.
TEST_F(SessionActorTest, ABridgedDownloadWhoseReaderHangsUpEndsTheBridgeOnly) {
  auto actor = connect_actor(*sshd_);
  PatternSource source(64u << 20);
  auto d = bridged_download(actor, source.port);
  ASSERT_GE(d.fd, 0);
  std::vector<char> buf(64u << 10);
  for (std::size_t got = 0; got < (4u << 20);) {
    ssize_t n = ::read(d.fd, buf.data(), buf.size());
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  ::close(d.fd);
  EXPECT_TRUE(d.bridged.get());
  auto after = start_task(exec(actor, "echo still here")).get();
  EXPECT_EQ(after.out, "still here\n");
  EXPECT_FALSE(after.error);
}

TEST_F(SessionActorTest, ADirectTcpipTargetThatGreetsAndHangsUpAtOnceKeepsItsGreetingAndEof) {
  auto actor = connect_actor(*sshd_);
  int port = 0;
  int listener = tcp_listen(&port);
  std::thread greeter([listener] {
    int c = ::accept(listener, nullptr, nullptr);
    (void)::write(c, "banner\n", 7);
    ::close(c);
  });
  // As above: the confirmation, the greeting and EOF all come in one poll, before the
  // open has been seen to succeed.
  auto hold = actor->call([](ssh_session) { std::this_thread::sleep_for(100ms); });
  auto ch = actor->open_direct_tcpip("127.0.0.1", static_cast<std::uint16_t>(port), "127.0.0.1", 40001);
  auto nap = actor->poll_until([](ssh_session) -> std::optional<int> {
    std::this_thread::sleep_for(500ms);
    return 1;
  });
  ASSERT_TRUE(run_task(std::move(hold)));
  auto opened = run_task(std::move(ch));
  greeter.join();
  ::close(listener);
  ASSERT_TRUE(opened) << opened.error().debug();
  ASSERT_TRUE(run_task(std::move(nap)));
  std::string out;
  for (;;) {
    auto ev = run_task((*opened)->next(SshClock::now() + 10s));
    ASSERT_TRUE(ev) << "no EOF after " << out;
    if (ev->kind == ChannelEvent::Kind::Stdout) out.append(ev->data.begin(), ev->data.end());
    if (ev->kind == ChannelEvent::Kind::Eof) break;
    ASSERT_NE(ev->kind, ChannelEvent::Kind::Closed);
  }
  EXPECT_EQ(out, "banner\n");
  // The server closes the channel once our side has ended too.
  ASSERT_TRUE(run_task((*opened)->close()));
  EXPECT_EQ(run_task((*opened)->next()).kind, ChannelEvent::Kind::Closed);
}

TEST_F(SessionActorTest, AJumpThroughABridgedChannel) {
  auto jump = connect_actor(*sshd_);
  auto ch = run_task(jump->open_direct_tcpip("127.0.0.1", static_cast<std::uint16_t>(sshd_->port()), "127.0.0.1", 0));
  ASSERT_TRUE(ch) << ch.error().debug();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto bridged = start_task((*ch)->bridge(pair[1]));
  auto target = SessionActor::create(nullptr, "target");
  ASSERT_TRUE(login(target, pair[0], sshd_->private_key_path(), sshd_->user()));
  EXPECT_EQ(run_task(exec(target, "echo through the jump")).out, "through the jump\n");
  target->close();
  (void)run_task(target->wait_closed());
  EXPECT_TRUE(bridged.get());
}

TEST_F(SessionActorTest, UnansweredKeepalivesEndTheSession) {
  // A relay between the actor and sshd that can be frozen, as a dead network would be.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  int up = tcp_connect(sshd_->port());
  ASSERT_GE(up, 0);
  std::atomic<bool> frozen{false}, stop{false};
  std::thread relay([&] {
    char buf[65536];
    while (!stop) {
      pollfd p[2] = {{pair[1], POLLIN, 0}, {up, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0 || frozen) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          stop = true;
          break;
        }
        ::write(i == 0 ? up : pair[1], buf, static_cast<std::size_t>(n));
      }
    }
  });
  auto actor = SessionActor::create(nullptr, "keepalive");
  ASSERT_TRUE(login(actor, pair[0], sshd_->private_key_path(), sshd_->user()));
  actor->set_keepalive(1s, 3);
  // While the server answers, the session stays up over several intervals.
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(actor->is_closed());
  EXPECT_EQ(run_task(exec(actor, "echo alive")).out, "alive\n");
  frozen = true;
  auto why = run_task(actor->wait_closed());
  EXPECT_EQ(why.kind(), AppError::Kind::Ssh);
  EXPECT_NE(why.message().find("Keepalive"), std::string::npos) << why.message();
  stop = true;
  relay.join();
  ::close(up);
  ::close(pair[1]);
}

// A server that allows two sessions per connection refuses the rest of six opens made at
// once. While the two stay open, each refused open is tried again until its deadline and
// then fails with its own refusal (never another channel's); once they have closed, the
// connection serves again.
TEST(SessionActorRefusals, ARefusedOpenNamesItsOwnRefusal) {
  SshdOptions opts;
  opts.config = {"MaxSessions 2"};
  SshdFixture sshd(opts);
  auto actor = connect_actor(sshd);
  std::vector<std::future<AppResult<std::shared_ptr<ActorChannel>>>> opens;
  for (int i = 0; i < 6; ++i) opens.push_back(start_task(actor->open_session(deadline_in(2s))));
  int opened = 0, refused = 0;
  std::vector<std::shared_ptr<ActorChannel>> kept;
  for (auto& f : opens) {
    auto r = f.get();
    if (r) {
      ++opened;
      kept.push_back(*r);
      continue;
    }
    ++refused;
    EXPECT_EQ(r.error().display(),
              "SSH error: The server refused to open another channel on this connection (reason 2: open failed).");
  }
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(refused, 4);
  kept.clear();
  EXPECT_EQ(run_task(exec(actor, "echo still")).out, "still\n");
}

// The same server with commands and opens racing for its two sessions: a refused open waits
// for a channel to close, within its deadline, so every command gets its turn.
TEST(SessionActorRefusals, RefusedOpensGetTheirTurnAsChannelsClose) {
  SshdOptions opts;
  opts.config = {"MaxSessions 2"};
  SshdFixture sshd(opts);
  auto actor = connect_actor(sshd);
  std::vector<std::future<AppResult<CommandOutput>>> runs;
  for (int i = 0; i < 8; ++i)
    runs.push_back(start_task(collect_command_output(actor, "sleep 0.1; echo turn-" + std::to_string(i), deadline_in(60s))));
  for (int i = 0; i < 8; ++i) {
    auto r = runs[i].get();
    ASSERT_TRUE(r) << i << ": " << r.error().display();
    EXPECT_EQ(r->output, "turn-" + std::to_string(i) + "\n");
  }
}

// A wake-up that one of libssh's own polls takes inside the round (every libssh call that
// reads the socket polls the actor's whole event, its wake-up descriptor included) is not
// lost: work posted just before finishes without waiting for the safety tick, here
// lengthened to an hour.
TEST_F(SessionActorTest, WorkPostedDuringARoundDoesNotWaitForTheTick) {
  auto actor = connect_actor(*sshd_);
  actor->set_safety_ticks(std::chrono::hours(1), std::chrono::hours(1));
  ASSERT_TRUE(run_task(actor->call([](ssh_session) {})));  // the ticks are in force

  std::optional<Task<AppResult<int>>> step;
  ASSERT_TRUE(run_task(actor->call([&](ssh_session s) {
    step.emplace(actor->poll_until([](ssh_session) -> std::optional<int> { return 7; }, deadline_in(30s)));
    // A global request driven to its answer right here: its polls take the wake-up that
    // posting the step gave, and the server's reply too, so nothing else is left to wake
    // the actor.
    int bound = 0;
    auto until = std::chrono::steady_clock::now() + 10s;
    while (ssh_channel_listen_forward(s, "127.0.0.1", 0, &bound) == SSH_AGAIN && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
  })));
  auto r = run_task(std::move(*step));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(*r, 7);

  // Whole commands, one after another and several at once, need no tick either: every
  // step is moved on by the packet, job or close that finishes it.
  for (int i = 0; i < 20; ++i) {
    auto one = run_task(collect_command_output(actor, "echo seq-" + std::to_string(i), deadline_in(30s)));
    ASSERT_TRUE(one) << i << ": " << one.error().display();
    EXPECT_EQ(one->output, "seq-" + std::to_string(i) + "\n");
  }
  std::vector<std::future<AppResult<CommandOutput>>> runs;
  for (int i = 0; i < 20; ++i)
    runs.push_back(start_task(collect_command_output(actor, "echo par-" + std::to_string(i), deadline_in(30s))));
  for (int i = 0; i < 20; ++i) {
    auto one = runs[i].get();
    ASSERT_TRUE(one) << i << ": " << one.error().display();
    EXPECT_EQ(one->output, "par-" + std::to_string(i) + "\n");
  }
}

// A stream raises the socket's wake-up mark; its last bytes, a tail after a pause and the
// channel's close are all below it, and must still come with no tick to help.
TEST_F(SessionActorTest, AStreamsTailBelowTheWakeUpMarkStillComes) {
  auto actor = connect_actor(*sshd_);
  actor->set_safety_ticks(std::chrono::hours(1), std::chrono::hours(1));
  ASSERT_TRUE(run_task(actor->call([](ssh_session) {})));  // the ticks are in force
  constexpr std::size_t kStream = 3 * 1048576 + 777;  // below the exec output cap
  for (int i = 0; i < 3; ++i) {
    auto r = run_task(collect_exec_output(
        actor, "head -c " + std::to_string(kStream) + " /dev/zero; sleep 0.2; printf tail", deadline_in(30s)));
    ASSERT_TRUE(r) << i << ": " << r.error().display();
    ASSERT_EQ(r->size(), kStream + 4) << i;
    EXPECT_EQ(r->substr(kStream), "tail") << i;
    auto after = run_task(collect_exec_output(actor, "echo after", deadline_in(30s)));
    ASSERT_TRUE(after) << i << ": " << after.error().display();
    EXPECT_EQ(*after, "after\n");
  }
}

// A stream too slow for its window (here 64 KiB a millisecond at most, as a long path
// would hold a 2 MiB window to) earns windows of 4 and then 8 MiB while its reader keeps up;
// once the reader stops, the channel is back at the window it started with.
TEST_F(SessionActorTest, ASlowStreamEarnsALargerWindowUntilItsReaderLags) {
  auto actor = connect_actor(*sshd_);
  constexpr std::size_t kSlow = 48u << 20;
  const std::string command =
      "python3 -c 'import sys, time\n"
      "out = sys.stdout.buffer\n"
      "for _ in range(" + std::to_string(kSlow >> 16) + "):\n"
      "    out.write(bytes(65536)); out.flush(); time.sleep(0.001)\n'; "
      "sleep 1; head -c 40000000 /dev/zero; sleep 30";
  auto ch = run_task(actor->open_session());
  ASSERT_TRUE(ch) << ch.error().display();
  auto c = *ch;
  auto w0 = run_task(c->receive_window());
  ASSERT_TRUE(w0);
  EXPECT_EQ(*w0, kChannelWindow);
  ASSERT_TRUE(run_task(c->request_exec(command)));
  // The largest window while the stream comes: on a loaded machine this reader can fall
  // 4 MiB behind now and then, which rightly takes the window back for a while.
  std::size_t got = 0, look_at = 0;
  std::uint32_t grown = 0;
  while (got < kSlow) {
    auto ev = run_task(c->next(SshClock::now() + 30s));
    ASSERT_TRUE(ev) << "nothing after " << got << " bytes";
    ASSERT_EQ(ev->kind, ChannelEvent::Kind::Stdout) << "after " << got << " bytes";
    got += ev->data.size();
    if (got >= look_at) {
      auto w = run_task(c->receive_window());
      ASSERT_TRUE(w);
      grown = std::max(grown, *w);
      look_at = got + (1u << 20);
    }
  }
  ASSERT_EQ(got, kSlow);
  EXPECT_EQ(grown, 8u << 20);
  // The fast part is left unread: the channel lags, and its window falls back.
  std::uint32_t w = 0;
  for (auto until = SshClock::now() + 30s; SshClock::now() < until; std::this_thread::sleep_for(20ms)) {
    auto now = run_task(c->receive_window());
    ASSERT_TRUE(now);
    if ((w = *now) == kChannelWindow) break;
  }
  EXPECT_EQ(w, kChannelWindow);
  ASSERT_TRUE(run_task(c->close()));
}

// On a server with one session per connection, back-to-back commands each wait for the
// previous channel's close handshake (and a refusal in between is tried again), with no
// tick to help.
TEST(SessionActorRefusals, OneSessionServesBackToBackCommandsWithoutTheTick) {
  SshdOptions opts;
  opts.config = {"MaxSessions 1"};
  SshdFixture sshd(opts);
  auto actor = connect_actor(sshd);
  actor->set_safety_ticks(std::chrono::hours(1), std::chrono::hours(1));
  for (int i = 0; i < 30; ++i) {
    auto one = run_task(collect_exec_output(actor, "echo one-" + std::to_string(i), deadline_in(30s)));
    ASSERT_TRUE(one) << i << ": " << one.error().display();
    EXPECT_EQ(*one, "one-" + std::to_string(i) + "\n");
  }
}

}  // namespace
}  // namespace hv::test
