// Inside the session actor: the state its files share. Only the actor's own files include
// this header (session_actor.cpp: the thread, its loop and rounds; actor_channels.cpp:
// opening and adopting channels; actor_requests.cpp: channel requests and operations;
// actor_forwards.cpp: forwarded opens, tcpip-forward requests and the descriptor bridge).
// Everything in `Impl` below the "actor only" line is touched by the actor thread alone; the
// command queue, the end state and each channel's receive queue are shared and guarded by
// their mutexes.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include <libssh/callbacks.h>
#include <libssh/server.h>

#include "ssh/session_actor.h"

namespace hv {

namespace actor_impl {

inline constexpr std::size_t kMergeLimit = 262'144;   // largest data event built by merging packets
// How long output may be held back from a reader that asked for more (wake_at_bytes): the
// reader learns at least this often that bytes are coming (its silence time-outs count on it).
inline constexpr auto kHeldDataLimit = std::chrono::milliseconds(50);
// What is held for such a reader (at most kMergeLimit) must never be what makes the actor
// stop reading for a consumer that lags.
static_assert(2 * kMergeLimit <= kChannelBufferLimit);
inline constexpr std::size_t kWriteSlice = 1'048'576;  // most bytes one channel writes per round
// Most bytes a bridge takes from its descriptor per round. Taking all the window allows at
// once sent an upload in bursts of a whole window adjustment or more: the server then
// consumes, and gives the window back, in steps as coarse, and on a long path that leaves
// part of its window unused (3 % below OpenSSH's client through a 20 ms relay, which reads
// 32 KiB at a time). A slice also keeps one busy bridge from holding the actor's other work
// for a whole window's encryption; the next round follows at once while the descriptor
// has more.
inline constexpr std::size_t kBridgeReadSlice = 65'536;
// On a short path the window comes back within a fraction of a millisecond however coarse
// its steps, and there each round's own cost is what limits an upload: a bridge on a
// channel whose open was answered within kShortPathOpen (an upper bound on the round
// trip: it also holds the server's own connect) takes up to kShortPathSlice per round.
// Through a tunnel on loopback, 256 KiB slices uploaded about a third faster than 64 KiB
// ones (means of 6 interleaved runs: 859 against 628 MB/s); through a 20 ms relay they
// ran 2-3 % slower, so a long path keeps the fine slices.
inline constexpr std::size_t kShortPathSlice = 262'144;
inline constexpr auto kShortPathOpen = std::chrono::milliseconds(2);
// Bytes held for a slow bridged descriptor (gathered by the actor or waiting in the bridge
// writer). Above what one round reads from the socket (kRoundReadBytes), so that a
// descriptor which keeps up never makes the channel hold data back inside libssh, which
// would also stop the window's top-up.
inline constexpr std::size_t kBridgeBuffer = 1'048'576;
// The polls' caps: while steps wait, and with nothing due. Every completion, packet and
// posted job wakes the actor at once; these ticks only bound what a missed wake-up costs.
inline constexpr int kStepTickMs = 20;
// Most bytes one round takes from the socket before it runs the rest of the round (see
// Impl::run): a busy download does not pay a whole round for every read of libssh.
inline constexpr std::uint64_t kRoundReadBytes = 524'288;
// While data streams in (a round read at least kCoalesceAfter), the socket wakes the actor
// only once kCoalesceBytes wait in it (SO_RCVLOWAT; at most a quarter of the socket's
// receive buffer), and the actor's poll waits at most kCoalesceWaitMs. The actor then polls,
// reads and sends per few packets instead of per packet, and the server's sends find it
// busy rather than waiting on the socket. Once nothing has been read for a whole wait (the
// stream paused, or it is slower than the mark per wait) the mark goes off again, so a
// stream's last bytes, and whatever follows them, wait at most about that long, however
// often other work wakes the actor meanwhile. A key exchange turns the mark off, and it
// stays off until kCoalesceRest after the exchange: raised again at once, it made every
// wait run out while the server, its output held back during the exchange, sent one
// packet at a time (its TCP holds each back until the one before is acknowledged).
// A higher mark leaves more of what came unread, and the kernel acknowledges at once only
// when the window it would announce has not shrunk; a server under a congestion control
// that keeps little in flight (BBR, which this machine's loopback runs) then waits, as far
// as we can tell, for acknowledgements the mark has held back.
// Through a tunnel on loopback, 32 KiB downloaded about 12 % faster than 128 KiB and 64 KiB
// (means of 8-10 interleaved runs each), SFTP downloads some 6 % faster; 16 KiB was no
// better, and no mark at all was slower in the one set of 7 that tried it.
inline constexpr std::uint64_t kCoalesceAfter = 32'768;
inline constexpr int kCoalesceBytes = 32'768;
inline constexpr int kCoalesceWaitMs = 1;
inline constexpr auto kCoalesceRest = std::chrono::milliseconds(20);
static_assert(kRoundReadBytes < kBridgeBuffer);
// A channel's receive window grows for a stream that stays slow: over a long path the
// window bounds the speed at window ÷ round trip (2 MiB over 20 ms: 105 MB/s). Each time a
// whole window has come in at under kSlowStream bytes a second (pauses of kStreamPause or
// more left out of its time) with the consumer keeping up, the window doubles, up to
// kStreamWindow. A fast stream keeps its window, and one at kFastStream or more halves a
// grown one again: on loopback an 8 MiB window ran a third slower than 2 MiB (the data in
// flight no longer stays in the caches). A consumer that lags takes the channel back to the
// window it started with, and the growth of all the connection's channels together stays
// within kStreamWindowBudget, so that the many connections of a dynamic tunnel, stalled at
// once, hold at most that much more.
inline constexpr double kSlowStream = 256e6;
inline constexpr double kFastStream = 512e6;
inline constexpr auto kStreamPause = std::chrono::milliseconds(20);
inline constexpr std::uint32_t kStreamWindow = 8'388'608;
inline constexpr std::uint64_t kStreamWindowBudget = 25'165'824;
// libssh hands every packet of a write to the socket on its own; while the round writes
// at least this much, the socket is corked so the kernel sends full segments and the peer
// wakes once per segment instead of once per 32 KiB packet.
inline constexpr std::size_t kCorkBytes = 65'536;
inline constexpr int kIdleTickMs = 500;

// The close handshake of a channel its user has finished with. After the server's EOF the
// channel stays open until the server's exit status and CLOSE have come (a server that
// sees our CLOSE first may mishandle the next channel); without that EOF our CLOSE goes
// at once. Either wait is bounded.
inline constexpr std::chrono::milliseconds kCloseAfterEofWait{3000};
inline constexpr std::chrono::milliseconds kCloseReplyWait{5000};
// A new session channel is opened only once every session channel the server has sent EOF
// on has been closed by both sides: until the server's CLOSE it may still be waiting for
// that command's process to end, and Dropbear closes every session channel that has no
// command yet when it reaps a process, so a channel opened in that moment is closed before
// its request arrives. The wait is bounded, and a channel counts only this long after its
// EOF (one kept open past EOF for long must not hold up every later open).
inline constexpr std::chrono::milliseconds kOpenAfterEndingWait{3000};

// A refused open is tried again while other channels of the connection are open or
// closing: at once when one of them has closed, else after a growing pause (a server may
// release a closed channel a moment after both CLOSEs). A close this recent still counts
// as closing; without a deadline of its own an open keeps trying this long.
inline constexpr std::chrono::milliseconds kRetryFirstPause{10};
inline constexpr std::chrono::milliseconds kRetryLongestPause{500};
inline constexpr std::chrono::milliseconds kRecentClose{2000};
inline constexpr std::chrono::milliseconds kRefusedOpenPatience{10000};

// The largest packet libssh takes, and the payload every SSH peer must accept; a channel
// request is held to the peer's announced maximum packet, or to the latter when that is
// not known.
inline constexpr std::uint32_t kLibsshMaxPacket = 262'144;
inline constexpr std::uint32_t kProtocolMinPacket = 32'768;

inline AppError channel_closed_error() { return AppError::ssh("Channel is closed"); }

inline AppError session_error(ssh_session s, std::string_view fallback) {
  const char* m = s ? ssh_get_error(s) : nullptr;
  if (m && *m) return AppError::ssh(m);
  return AppError::ssh(std::string(fallback));
}

// ---------------------------------------------------------------------------------------
// Actor state.

struct Job {
  std::function<void(ssh_session)> fn;
  std::shared_ptr<detail::CompletionBase> c;
};

struct Step {
  std::function<bool(ssh_session)> fn;
  std::shared_ptr<detail::CompletionBase> c;
  std::function<void(ssh_session)> abandon;
  Deadline deadline;
};

struct Op {
  enum class Kind { Data, Eof, Close } kind;
  std::vector<std::uint8_t> bytes;
  std::size_t off = 0;
  std::shared_ptr<detail::Completion<void>> c;
};

// What the server said when it refused to open a channel (RFC 4254 section 5.1).
struct OpenRefusal {
  std::uint32_t code = 0;
  std::string description;
};

// libssh reports a refused open only through the session's last error and its log. The
// log line names the channel, so each actor thread listens to libssh's log (warnings only)
// and files each refusal under its channel (see session_actor.cpp).
void listen_for_open_refusals(SessionActor::Impl* impl);

// Our local number of a channel, or none when libssh's channel record does not have the
// layout this build knows (its first member is the session it belongs to).
std::optional<std::uint32_t> local_channel_number(ssh_session session, ssh_channel ch);

// The largest packet payload the peer takes on this channel (see kProtocolMinPacket).
std::uint32_t peer_max_packet(ssh_session session, ssh_channel ch);

// Whether a refusal may go away once another channel of the connection has closed: a
// server out of sessions or of resources, not one that will never open such a channel.
bool refusal_may_pass(const OpenRefusal& r, bool session_channel);

// A refused open waiting to be tried again (owned by its step; the actor holds it weakly).
struct OpenRetry {
  bool waiting = false;  // refused; tried again at `retry_at` or when `go` is set
  bool go = false;       // another channel closed: try now
  bool queued = false;   // in the actor's line of waiting opens
  SshClock::time_point retry_at{};
  std::chrono::milliseconds pause = kRetryFirstPause;
  std::optional<SshClock::time_point> give_up;
  // The last refusal, read by the awaiting side when the deadline passes first.
  std::mutex mu;
  std::optional<AppError> refusal;
};

// The sentence for a refused open: the channel's own refusal when it was heard, else the
// session's last error.
AppError open_refused_error(std::optional<OpenRefusal> refusal, ssh_session session);

}  // namespace actor_impl

using namespace actor_impl;

// ---------------------------------------------------------------------------------------
// The receive queue of one channel, shared between the actor (producer) and the one
// consumer.

struct ActorChannel::Shared {
  std::mutex mu;
  std::deque<ChannelEvent> queue;
  std::size_t bytes = 0;
  bool final = false;  // Closed has been queued; nothing follows
  ChannelEvent closed;
  std::shared_ptr<detail::Completion<ChannelEvent>> reader;
  std::atomic<bool> held_back{false};
  std::function<void()> wake;  // tells the actor that the consumer made room
  std::size_t wake_bytes = 1;  // see ActorChannel::wake_at_bytes
  SshClock::time_point held_since{};  // when output began to be held for the waiting reader

  // Actor side: appends an event, or hands it to a waiting reader.
  void push(ChannelEvent ev) {
    std::lock_guard lk(mu);
    if (final) return;
    if (ev.kind == ChannelEvent::Kind::Closed) {
      final = true;
      closed = ev;
    }
    const bool is_stdout = ev.kind == ChannelEvent::Kind::Stdout;
    if (reader && queue.empty()) {
      if (!is_stdout || ev.data.size() >= wake_bytes) return hand_over(std::move(ev));
      held_since = SshClock::now();  // less than the reader asked for (wake_at_bytes)
    }
    append(std::move(ev));
    // Held output goes to the waiting reader once enough has come, anything but output
    // came, or more came after the first held byte had waited kHeldDataLimit.
    if (!reader || (is_stdout && bytes < wake_bytes && SshClock::now() - held_since < kHeldDataLimit)) return;
    ChannelEvent front = std::move(queue.front());
    queue.pop_front();
    bytes -= front.data.size();
    hand_over(std::move(front));
  }

  std::size_t queued_bytes() {
    std::lock_guard lk(mu);
    return bytes;
  }

 private:
  // Offered under the lock (the offer only posts the reader's resumption), so that a
  // reader who gave up meanwhile (a deadline) finds the event still first in line.
  void hand_over(ChannelEvent ev) {
    auto waiting = std::move(reader);
    reader.reset();
    AppResult<ChannelEvent> r(std::move(ev));
    if (waiting->offer(r)) return;
    bytes += r->data.size();
    queue.push_front(std::move(*r));
  }
  void append(ChannelEvent ev) {
    bool is_data = ev.kind == ChannelEvent::Kind::Stdout || ev.kind == ChannelEvent::Kind::Stderr;
    if (is_data) bytes += ev.data.size();
    if (is_data && !queue.empty() && queue.back().kind == ev.kind &&
        queue.back().data.size() + ev.data.size() <= kMergeLimit) {
      auto& d = queue.back().data;
      d.insert(d.end(), ev.data.begin(), ev.data.end());
    } else {
      queue.push_back(std::move(ev));
    }
  }
};

struct ChannelState;

// Sends what bridged channels receive to their descriptors. While a descriptor keeps up,
// the actor sends each round's bytes itself (`push`, non-blocking): handing them to another
// thread would cost a wake-up of it and a second core reading bytes the actor has just
// written, and on a busy machine the second busy core slows the server feeding us. Once a
// descriptor falls behind, what it did not take is queued for the writer's thread, which
// the actor starts with its first bridge, and everything after it goes the same way until
// the queue is empty again. The writer needs no descriptor of its own: it waits on a
// condition variable, and when a descriptor is full the actor watches it for room (it polls
// it anyway) and tells the writer.
class BridgeWriter {
 public:
  // One bridged descriptor. The actor queues whole buffers; the writer sends them in order
  // and, once asked and everything queued has gone, shuts the descriptor's sending side.
  // Once dropped, the writer closes the descriptor.
  struct Stream {
    int fd = -1;
    std::atomic<std::size_t> queued{0};  // bytes queued and not yet sent
    std::atomic<bool> shut{false};       // shutdown(SHUT_WR) done after the last byte
    std::atomic<bool> failed{false};     // the descriptor refused bytes (reset, closed)
    std::atomic<bool> blocked{false};    // the last send met a full descriptor
    // Set by the actor while it waits for the queue to shrink (held back, or releasing the
    // channel once the queue is empty); the writer wakes it and clears the flag.
    std::atomic<bool> notify{false};
    // ---- guarded by the writer's mutex ----
    std::deque<std::vector<std::uint8_t>> chunks;
    std::size_t off = 0;  // sent of chunks.front()
    std::vector<std::uint8_t> spare;  // an emptied buffer handed back for the next round
    bool eof_wanted = false;
    bool dropped = false;
  };

  explicit BridgeWriter(std::function<void()> wake_actor);
  ~BridgeWriter();  // stops the thread and closes every descriptor it still has
  BridgeWriter(const BridgeWriter&) = delete;
  BridgeWriter& operator=(const BridgeWriter&) = delete;

  std::shared_ptr<Stream> open(int fd);
  // Sends `bytes` at once when nothing is queued and the descriptor has room, and queues
  // what it does not take (leaves `bytes` empty, or holding a spare buffer to fill next).
  void push(Stream& s, std::vector<std::uint8_t>& bytes);
  // Shuts the sending side once everything queued so far has gone.
  void finish(Stream& s);
  // The descriptor has room again (it was blocked).
  void unblock(Stream& s);
  // Ends the stream: what is still queued is dropped and the writer closes the descriptor.
  void drop(Stream& s);

 private:
  void run();
  void serve(Stream& s);
  // Runs `change` under the lock and wakes the thread when it sleeps and `change` says
  // there is work.
  template <class F>
  void tell(F&& change);

  std::function<void()> wake_actor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool sleeping_ = false;  // the thread has found nothing to do and waits for work
  std::vector<std::shared_ptr<Stream>> streams_;
  std::thread thread_;
};

struct SessionActor::Impl {
  std::string label;
  ssh_session session = nullptr;
  ssh_event event = nullptr;
  int wake_fd = -1;
  std::thread thread;
  std::atomic<std::thread::id> thread_id{};
  std::weak_ptr<SessionActor> owner;

  std::mutex mu;
  std::deque<Job> jobs;
  bool ended = false;
  bool close_requested = false;
  std::string disconnect_text;
  std::optional<AppError> reason;
  std::vector<std::shared_ptr<detail::Completion<AppError>>> closed_waiters;
  std::atomic<bool> ended_flag{false};
  // Set from any thread and in force from then on, so that a forward requested right after
  // never meets the previous handler; read by the actor.
  std::shared_ptr<const ForwardHandler> forward;
  std::shared_ptr<const std::function<void()>> channel_wanted;  // see set_channel_wanted

  // ---- actor only ----
  std::vector<Step> steps;
  std::map<std::uint64_t, std::unique_ptr<ChannelState>> chans;
  std::vector<ssh_channel> zombies;  // abandoned opens, closed once the server answers
  std::uint64_t next_id = 1;
  ssh_counter_struct scount{};
  ssh_counter_struct rcount{};
  std::chrono::seconds ka_interval{0};
  unsigned ka_max = 3;
  SshClock::time_point ka_next{};
  std::uint64_t ka_last_in = 0;
  unsigned ka_missed = 0;
  int global_users = 0;  // forward requests holding libssh's one global-request slot
  // A channel stopped writing at its share of the round while the window had room: the
  // next round follows at once instead of waiting for the socket or the tick.
  bool write_cut_short = false;
  std::vector<std::uint8_t> scratch;
  std::unique_ptr<BridgeWriter> bridge_writer;  // started with the first bridge
  std::optional<AppError> dead;  // set when the loop found the session gone
  // The server's refusals of channel opens, by our local channel number, as they arrive
  // (libssh keeps only the session's last error, which a later refusal overwrites).
  std::map<std::uint32_t, OpenRefusal> open_refusals;
  // A socket handed over with adopt_socket. libssh closes such a descriptor on some paths
  // (errors, a received disconnect, freeing an unconnected session) but not on its own
  // disconnect, so the actor tracks whether libssh still holds it.
  int adopted_fd = -1;
  bool adopted_in_use = false;
  // Wake-ups: the eventfd is also read by libssh's own polls inside the round (every libssh
  // call that reads the socket polls the whole event), so a wake-up it takes is noted here
  // and the next poll does not wait. The same for packets read during the round and for a
  // step that finished while others wait (it may have made their way free).
  bool woken = false;
  bool again = false;
  std::uint64_t packets_after_poll = 0;
  int idle_tick_ms = kIdleTickMs;
  int step_tick_ms = kStepTickMs;
  int rcvlowat = 1;  // the session socket's SO_RCVLOWAT (above 1: coalescing a stream)
  std::uint64_t bridged_bytes = 0;  // all bytes of stream data handed to descriptor bridges
  SshClock::time_point last_key_exchange{};  // the last round that found one under way
  SshClock::time_point last_read{};          // the last round that read from the socket
  // Raises or resets the session socket's wake-up mark after a round read `got` bytes
  // (`exchanging`: a key exchange is under way).
  void coalesce_reads(std::uint64_t got, bool exchanging);
  // Acknowledges at once what a round read, during a key exchange or when most of it went
  // to descriptor bridges (see session_actor.cpp).
  void ack_now();
  // Whether the session's socket is a TCP socket, looked up once it has one. The wake-up
  // mark and quick acknowledgements are TCP's: the session of a jump host's target runs
  // over a socket pair, as does one through the WireGuard tunnel (see coalesce_reads).
  std::optional<bool> tcp_socket;
  bool on_tcp();
  // Channels whose close handshake has ended (or was given up), and refused opens waiting
  // for one, oldest first.
  SshClock::time_point last_close{};
  std::deque<std::weak_ptr<OpenRetry>> open_retries;

  ~Impl();
  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }
  bool on_actor_thread() const { return std::this_thread::get_id() == thread_id.load(); }

  void post(Job job);
  void run();
  void round_jobs();
  void round_steps();
  void round_channels();
  // The parts of a channel's turn in round_channels, in their order.
  void close_abandoned_opens();
  void pull_held_back(ChannelState& c);
  void top_up_window(ChannelState& c, SshClock::time_point now);
  // Grows or resets a channel's window from its stream's pace (see kSlowStream).
  void pace_window(ChannelState& c, SshClock::time_point now);
  void run_ops(ChannelState& c);
  void pump_bridge(ChannelState& c);
  // Hands bytes read from a bridged descriptor to the channel: how many libssh took, or
  // none when the channel was released.
  std::optional<std::size_t> write_up(ChannelState& c, const std::uint8_t* p, std::size_t n);
  void linger_turn(ChannelState& c);
  void round_keepalive();
  void check_alive();
  void finish();
  int poll_timeout() const;

  ChannelState* chan(std::uint64_t id) {
    auto it = chans.find(id);
    return it == chans.end() ? nullptr : it->second.get();
  }
  // Takes a libssh channel under the actor's care (callbacks installed, receive queue
  // made); null when the actor is going away (the channel is freed then).
  ChannelState* adopt(ssh_channel ch);
  // The handle given to the channel's user.
  std::shared_ptr<ActorChannel> handle(ChannelState& st);
  // Starts the close handshake of a channel whose stream has ended (see kCloseAfterEofWait),
  // or frees it at once when there is nothing to hand-shake.
  void retire(ChannelState& c);
  // Hands the libssh channel back to libssh, which frees it once both CLOSEs are through.
  void free_channel(ChannelState& c);
  // A channel of the connection has closed: the oldest refused open may try again.
  void note_close();
  // A refused session open waits for a channel: tells whoever asked (set_channel_wanted).
  void want_channel();
  // Whether any channel but `except` is open, opening or closing, or one closed lately.
  bool others_busy(std::uint64_t except) const;
  // Whether a session channel has had the server's EOF and is not yet closed on both sides
  // (see kOpenAfterEndingWait).
  bool session_ending() const;
};

struct ChannelState {
  SessionActor::Impl* impl = nullptr;
  std::uint64_t id = 0;
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};
  std::shared_ptr<ActorChannel::Shared> shared;
  bool held = false;                   // data left inside libssh because the consumer lags
  bool refused = false;                // on_data left data inside libssh (see pull_held_back)
  std::vector<ChannelEvent> deferred;  // control events that came while held
  bool remote_closed = false;
  bool gone = false;  // Closed queued; erased at round end once the libssh channel is freed too
  // The stream has ended but the close handshake goes on (`ch` is kept until it is over).
  bool lingering = false;
  bool close_sent = false;
  SshClock::time_point linger_until{};
  // Still waiting for the server's open confirmation: nobody holds a handle yet and the
  // round leaves the channel alone. Its callbacks are already installed, so what a server
  // sends right after confirming (data, EOF, close) is kept.
  bool opening = false;
  SshClock::time_point open_sent{};             // when we asked the server for the channel
  std::size_t read_slice = kBridgeReadSlice;    // most a bridge takes from its descriptor per round
  bool session = false;  // a session channel (shell, command, subsystem), opened by us
  // Channel requests waiting for their answer. A fast command's reply, output, exit status
  // and close can all arrive within one poll; the libssh channel is kept until the request
  // has read its answer, or the request would be told the channel closed before it ran.
  int pending_requests = 0;
  bool topup_due = true;
  std::uint32_t window = kChannelWindow;  // the receive window kept while the channel is busy
  std::uint32_t base_window = kChannelWindow;  // what `window` starts at and falls back to
  // The stream's pace (see kSlowStream): all bytes taken in, the count at the last look and
  // at `window_since` (where the window being timed began), and when data last came; and
  // the count at the last window top-up.
  std::uint64_t taken = 0, taken_seen = 0, paced_from = 0, topped_up_at = 0;
  SshClock::time_point window_since{}, data_at{};
  // Standard output taken from libssh during this round, handed on as one event when the
  // round's reading is done: one wake-up of the consumer per round instead of one per packet.
  std::vector<std::uint8_t> inbox;
  std::deque<Op> ops;
  // Bridge to a descriptor.
  int fd = -1;
  std::shared_ptr<detail::Completion<void>> bridge_done;
  std::vector<std::uint8_t> to_fd;  // gathered this round, handed to the writer at its end
  std::shared_ptr<BridgeWriter::Stream> out;  // the writer's side of the descriptor
  // Read from the descriptor but not yet taken by libssh; nothing more is read, and no EOF
  // is passed on, until it has gone.
  std::vector<std::uint8_t> from_fd;
  std::size_t from_fd_off = 0;
  bool fd_eof = false;      // the descriptor gave end of file; EOF sent on the channel
  bool eof_passed = false;  // the writer was asked to pass the channel's EOF on
  bool fd_shut = false;     // the channel's EOF has been passed on with shutdown(SHUT_WR)
  bool chan_eof = false;    // the peer sent EOF
  SshClock::time_point eof_at{};
  short fd_events = 0;      // what the descriptor is registered for in the event
  short fd_ready = 0;

  void deliver_data(bool is_stderr, const std::uint8_t* p, std::size_t n) {
    if (n == 0) return;
    taken += n;
    if (fd >= 0) {
      impl->bridged_bytes += n;
      if (!is_stderr) to_fd.insert(to_fd.end(), p, p + n);
      return;
    }
    if (!is_stderr) {
      // A round can read more than one event may hold: what came so far goes on first.
      if (!inbox.empty() && inbox.size() + n > kMergeLimit) flush();
      inbox.insert(inbox.end(), p, p + n);
      return;
    }
    flush();
    ChannelEvent ev;
    ev.kind = ChannelEvent::Kind::Stderr;
    ev.data.assign(p, p + n);
    shared->push(std::move(ev));
  }
  // Passes on the data gathered in `inbox`; whatever is pushed after it comes after it.
  void flush() {
    if (inbox.empty()) return;
    ChannelEvent ev;
    ev.kind = ChannelEvent::Kind::Stdout;
    ev.data.swap(inbox);
    shared->push(std::move(ev));
  }
  void control(ChannelEvent ev) {
    if (gone) return;  // the stream has ended; the close handshake may still bring these
    if (held) {
      deferred.push_back(std::move(ev));
    } else {
      flush();
      shared->push(std::move(ev));
    }
  }
  bool lagging() const {
    if (fd >= 0) return to_fd.size() + (out ? out->queued.load() : 0) >= kBridgeBuffer;
    return shared->queued_bytes() + inbox.size() >= kChannelBufferLimit;
  }

  // Ends the event stream. With `hand_shake` the channel then closes the way the protocol
  // intends (see Impl::retire); otherwise the libssh channel is released at once.
  void release(std::optional<AppError> why, bool hand_shake) {
    if (gone) return;
    gone = true;
    if (ch) {
      if (hand_shake) impl->retire(*this);
      else impl->free_channel(*this);
    }
    flush();
    for (auto& ev : deferred) shared->push(std::move(ev));
    deferred.clear();
    AppError err = why ? *why : channel_closed_error();
    for (auto& op : ops) op.c->fail(err);
    ops.clear();
    if (fd >= 0) {
      if (fd_events) ssh_event_remove_fd(impl->event, fd);
      // The writer may be sending on it this moment: it closes the descriptor itself.
      impl->bridge_writer->drop(*out);
      out.reset();
      to_fd.clear();  // nobody takes it any more (and the round would not wait for it)
      from_fd.clear();
      from_fd_off = 0;
      fd = -1;
      if (bridge_done) {
        if (why) bridge_done->fail(*why);
        else bridge_done->complete(AppResult<void>());
      }
    }
    ChannelEvent closed;
    closed.kind = ChannelEvent::Kind::Closed;
    closed.error = why;
    shared->push(std::move(closed));
  }

  static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* ud) {
    auto* c = static_cast<ChannelState*>(ud);
    if (c->gone) return static_cast<int>(len);  // nobody reads any more: dropped
    if (c->held) {
      c->refused = true;
      return 0;
    }
    if (c->lagging()) {
      c->held = true;
      c->refused = true;
      if (c->out) c->out->notify = true;  // the writer wakes the actor once it has sent some
      c->shared->held_back = true;
      return 0;
    }
    c->deliver_data(is_stderr != 0, static_cast<const std::uint8_t*>(data), len);
    return static_cast<int>(len);
  }
  static void on_eof(ssh_session, ssh_channel, void* ud) {
    auto* c = static_cast<ChannelState*>(ud);
    c->chan_eof = true;
    c->eof_at = SshClock::now();
    ChannelEvent ev;
    ev.kind = ChannelEvent::Kind::Eof;
    c->control(std::move(ev));
  }
  static void on_close(ssh_session, ssh_channel, void* ud) {
    auto* c = static_cast<ChannelState*>(ud);
    c->remote_closed = true;  // the round releases the channel once its data is out
  }
  static void on_exit_status(ssh_session, ssh_channel, int status, void* ud) {
    auto* c = static_cast<ChannelState*>(ud);
    ChannelEvent ev;
    ev.kind = ChannelEvent::Kind::ExitStatus;
    ev.exit_status = static_cast<std::uint32_t>(status);
    c->control(std::move(ev));
  }
  static void on_exit_signal(ssh_session, ssh_channel, const char* signal, int core, const char* errmsg,
                             const char*, void* ud) {
    auto* c = static_cast<ChannelState*>(ud);
    ChannelEvent ev;
    ev.kind = ChannelEvent::Kind::ExitSignal;
    ev.signal = signal ? signal : "";
    ev.core_dumped = core != 0;
    ev.message = errmsg ? errmsg : "";
    c->control(std::move(ev));
  }
};

// libssh callbacks installed by the actor's files.
int on_forwarded_open(ssh_session, ssh_message msg, void* ud);  // actor_forwards.cpp
int on_bridge_fd(socket_t, int revents, void* ud);               // actor_forwards.cpp

}  // namespace hv
