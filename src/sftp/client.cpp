#include "sftp/client.h"

#include <deque>
#include <mutex>
#include <unordered_map>

#include <boost/asio/redirect_error.hpp>
#include <fmt/format.h>

#include "lib/one_shot.h"

namespace hv {
namespace sftp {

using Pending = OneShot<AppResult<Reply>>;

// The shared state of one session. The public SftpSession owns it; the reader task keeps
// it alive until the stream ends, which closing the client brings about.
class ClientCore {
 public:
  ClientCore(std::unique_ptr<SftpTransport> t, SftpOptions o) : transport_(std::move(t)), opts_(o) {}

  const SftpOptions& options() const { return opts_; }

  bool alive() const {
    std::lock_guard lk(mu_);
    return !dead_;
  }

  // Takes the next id and a reply slot for it. On a dead session the slot already holds
  // the failure, so callers need no separate path for it.
  std::pair<std::uint32_t, std::shared_ptr<Pending>> reserve() {
    auto slot = std::make_shared<Pending>();
    std::lock_guard lk(mu_);
    std::uint32_t id = next_id_++;
    if (dead_) {
      slot->set(unexpected(AppError::sftp(*dead_)));
    } else {
      if (pending_.empty()) heard_at_ = std::chrono::steady_clock::now();
      pending_.emplace(id, slot);
    }
    return {id, slot};
  }

  // Queues a packet for the stream. One caller at a time writes; the others leave their
  // packet in the queue and the writer takes it with its next write, so requests of many
  // tasks go out together.
  Task<AppResult<void>> send(Bytes packet) {
    {
      std::lock_guard lk(mu_);
      if (dead_) co_return unexpected(AppError::sftp(*dead_));
      if (send_buf_.empty()) send_buf_ = std::move(packet);
      else send_buf_.insert(send_buf_.end(), packet.begin(), packet.end());
      if (writing_) co_return AppResult<void>();
      writing_ = true;
    }
    for (;;) {
      Bytes out;
      {
        std::lock_guard lk(mu_);
        if (send_buf_.empty() || dead_) {
          writing_ = false;
          break;
        }
        out.swap(send_buf_);
      }
      auto r = co_await transport_->write(std::move(out));
      if (!r) {
        fail("Connection lost: " + r.error().message());
        std::lock_guard lk(mu_);
        writing_ = false;
        co_return unexpected(AppError::sftp(*dead_));
      }
    }
    co_return AppResult<void>();
  }

  // Sends a request built for its id and returns the slot its reply will land in.
  template <class Build>
  Task<AppResult<std::shared_ptr<Pending>>> issue(Build&& build) {
    auto [id, slot] = reserve();
    if (slot->ready()) co_return slot;
    auto sent = co_await send(build(id));
    if (!sent) co_return unexpected(std::move(sent).error());
    co_return slot;
  }

  template <class Build>
  Task<AppResult<Reply>> call(Build&& build) {
    auto slot = co_await issue(std::forward<Build>(build));
    if (!slot) co_return unexpected(std::move(slot).error());
    co_return co_await wait(**slot);
  }

  static Task<AppResult<Reply>> wait(Pending& slot) {
    auto v = co_await slot.wait();
    co_return std::move(*v);
  }

  // Ends the session: every waiting request and every later one fails with `reason`.
  void fail(std::string reason) {
    std::unordered_map<std::uint32_t, std::shared_ptr<Pending>> orphans;
    std::shared_ptr<OneShot<AppResult<Reply>>> version;
    {
      std::lock_guard lk(mu_);
      if (dead_) return;
      dead_ = std::move(reason);
      orphans.swap(pending_);
      send_buf_.clear();
      version = version_slot_;
    }
    for (auto& [id, slot] : orphans) slot->set(unexpected(AppError::sftp(*dead_)));
    if (version) version->set(unexpected(AppError::sftp(*dead_)));
    transport_->close();
  }

  void heard_from_server() {
    std::lock_guard lk(mu_);
    heard_at_ = std::chrono::steady_clock::now();
  }

  // Fails every waiting request with "Timeout" when the server has been silent for
  // `limit` while requests waited.
  void expire_if_silent(std::chrono::milliseconds limit) {
    std::unordered_map<std::uint32_t, std::shared_ptr<Pending>> expired;
    {
      std::lock_guard lk(mu_);
      if (dead_ || pending_.empty() || std::chrono::steady_clock::now() - heard_at_ < limit) return;
      expired.swap(pending_);
    }
    for (auto& [id, slot] : expired) slot->set(unexpected(AppError::sftp("Timeout")));
  }

  static Task<void> watchdog(std::weak_ptr<ClientCore> weak, std::chrono::milliseconds limit) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    const auto tick = std::max<std::chrono::milliseconds>(limit / 4, std::chrono::milliseconds(10));
    for (;;) {
      timer.expires_after(tick);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      auto self = weak.lock();
      if (!self || !self->alive()) co_return;
      self->expire_if_silent(limit);
    }
  }

  std::shared_ptr<Pending> version_slot() {
    std::lock_guard lk(mu_);
    if (!version_slot_) version_slot_ = std::make_shared<Pending>();
    return version_slot_;
  }

  static Task<void> reader_loop(std::shared_ptr<ClientCore> self) {
    PacketFramer framer;
    for (;;) {
      self->transport_->expect_bytes(framer.needed());
      auto got = co_await self->transport_->read_some();
      if (!got) {
        self->fail("Connection lost: " + got.error().message());
        co_return;
      }
      if (got->empty()) {
        self->fail("Connection lost: the SFTP stream ended");
        co_return;
      }
      self->heard_from_server();
      framer.feed(std::move(*got));
      for (;;) {
        auto packet = framer.next_view();
        if (!packet) {
          self->fail("Connection lost: " + packet.error());
          co_return;
        }
        if (!*packet) break;
        auto reply = decode_reply(**packet);
        if (!reply) {
          // Past a packet we cannot read, the stream's meaning is lost for every request.
          self->fail("Connection lost: " + reply.error());
          co_return;
        }
        self->deliver(std::move(*reply));
      }
    }
  }

  void deliver(Reply reply) {
    auto id = reply_id(reply);
    std::shared_ptr<Pending> slot;
    {
      std::lock_guard lk(mu_);
      if (!id) {
        slot = version_slot_;
      } else if (auto it = pending_.find(*id); it != pending_.end()) {
        slot = std::move(it->second);
        pending_.erase(it);
      }
    }
    // A reply for an id we never sent is ignored; one more VERSION is too.
    if (slot) slot->set(std::move(reply));
  }

  void close_transport() { fail("Connection lost: the SFTP session was closed"); }

  // Filled by start-up before the client is handed out, read-only afterwards.
  std::uint32_t version = 0;
  std::vector<std::pair<std::string, std::string>> extensions;
  std::optional<Limits> limits;

  // Open handles, for the server's announced limit.
  std::atomic<std::uint64_t> open_handles{0};

 private:
  std::unique_ptr<SftpTransport> transport_;
  SftpOptions opts_;
  mutable std::mutex mu_;
  std::uint32_t next_id_ = 1;
  std::unordered_map<std::uint32_t, std::shared_ptr<Pending>> pending_;
  std::shared_ptr<Pending> version_slot_;
  std::optional<std::string> dead_;
  // The last time the server sent anything, or a request began waiting on a quiet session.
  std::chrono::steady_clock::time_point heard_at_ = std::chrono::steady_clock::now();
  Bytes send_buf_;
  bool writing_ = false;
};

namespace {

AppError status_error(const StatusReply& s) {
  // Always the name, ": " and the server's message, even an empty one: the web UI shows the
  // text as it is and the same status reads the same whoever sent it.
  return AppError::sftp(status_name(s.code) + ": " + s.message).with_status(s.code);
}

AppError unexpected_packet() { return AppError::sftp("Unexpected packet"); }

AppResult<void> expect_ok(const Reply& r) {
  if (auto* s = std::get_if<StatusReply>(&r)) {
    if (s->code == kOk) return {};
    return unexpected(status_error(*s));
  }
  return unexpected(unexpected_packet());
}

template <class T>
AppResult<T*> expect(Reply& r) {
  if (auto* v = std::get_if<T>(&r)) return v;
  if (auto* s = std::get_if<StatusReply>(&r)) {
    // A success status where a reply with content belongs is still the wrong answer.
    if (s->code != kOk) return unexpected(status_error(*s));
  }
  return unexpected(unexpected_packet());
}

bool is_eof(const Reply& r) {
  auto* s = std::get_if<StatusReply>(&r);
  return s && s->code == kEof;
}

}  // namespace
}  // namespace sftp

using namespace sftp;

Task<AppResult<std::shared_ptr<SftpSession>>> SftpSession::start(std::unique_ptr<SftpTransport> transport,
                                                               SftpOptions options) {
  auto core = std::make_shared<ClientCore>(std::move(transport), options);
  auto version_slot = core->version_slot();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, ClientCore::reader_loop(core), asio::detached);
  if (options.request_timeout.count() > 0)
    asio::co_spawn(ex, ClientCore::watchdog(core, options.request_timeout), asio::detached);
  // From here on the client owns the core, so every failed return below closes the stream.
  std::shared_ptr<SftpSession> client(new SftpSession(core));

  if (auto sent = co_await core->send(encode_init(3)); !sent) co_return unexpected(std::move(sent).error());
  auto version = co_await version_slot->wait(options.startup_timeout);
  if (!version) {
    core->fail("Timeout");
    co_return unexpected(AppError::sftp("Timeout"));
  }
  if (!*version) co_return unexpected(std::move(*version).error());
  auto* v = std::get_if<VersionReply>(&**version);
  if (!v) co_return unexpected(AppError::sftp("Unexpected packet"));
  if (v->version < 3) co_return unexpected(AppError::sftp(fmt::format("Operation unsupported: server speaks SFTP version {}", v->version)));
  core->version = 3;
  core->extensions = std::move(v->extensions);

  if (client->has_extension(kLimitsExtension)) {
    auto slot = co_await core->issue([](std::uint32_t id) { return encode_limits(id); });
    if (!slot) co_return unexpected(std::move(slot).error());
    auto answer = co_await (*slot)->wait(options.startup_timeout);
    if (!answer) {
      core->fail("Timeout");
      co_return unexpected(AppError::sftp("Timeout"));
    }
    if (!*answer) co_return unexpected(std::move(*answer).error());
    auto ext = expect<ExtendedReply>(**answer);
    if (!ext) co_return unexpected(std::move(ext).error());
    auto limits = decode_limits((*ext)->data);
    if (!limits) co_return unexpected(AppError::sftp(limits.error()));
    core->limits = *limits;
  }
  co_return client;
}

SftpSession::~SftpSession() { core_->close_transport(); }

bool SftpSession::alive() const { return core_->alive(); }
std::uint32_t SftpSession::server_version() const { return core_->version; }
bool SftpSession::has_extension(std::string_view name) const {
  for (const auto& [n, d] : core_->extensions)
    if (n == name) return true;
  return false;
}
std::optional<Limits> SftpSession::limits() const { return core_->limits; }

namespace {
constexpr std::size_t kFirstReads = 8;

std::uint32_t chunk_for(std::uint64_t server_max, const SftpOptions& o) {
  if (server_max == 0) return o.default_chunk;
  return std::uint32_t(std::min<std::uint64_t>(server_max, o.max_chunk));
}

// OpenSSH's sshd takes a session channel's data in packets of at most 32 KiB.
// A write request of 32 KiB of data and its header would end in a second packet of a few
// dozen bytes, which costs the server a decryption and a write to its SFTP process as a
// full one does. A request whose last packet would be under half full is cut to end at a
// packet's end instead.
constexpr std::size_t kChannelPacket = 32768;

std::size_t packet_fitted(std::size_t chunk, std::size_t overhead) {
  const std::size_t whole = (chunk + overhead) / kChannelPacket * kChannelPacket;
  if (whole <= overhead || chunk + overhead - whole >= kChannelPacket / 2) return chunk;
  return whole - overhead;
}
}  // namespace

std::uint32_t SftpSession::read_chunk() const {
  const auto& l = core_->limits;
  return l ? chunk_for(l->max_read_length, core_->options()) : core_->options().default_chunk;
}
std::uint32_t SftpSession::write_chunk() const {
  const auto& o = core_->options();
  const auto& l = core_->limits;
  std::uint32_t server = l ? chunk_for(l->max_write_length, o) : o.default_chunk;
  return std::max<std::uint32_t>(1, std::min(server, o.write_chunk));
}

Task<AppResult<std::string>> SftpSession::realpath(std::string path) {
  auto r = co_await core_->call([&](std::uint32_t id) { return encode_realpath(id, path); });
  if (!r) co_return unexpected(std::move(r).error());
  auto n = expect<NameReply>(*r);
  if (!n) co_return unexpected(std::move(n).error());
  // The canonical path is the first name; a reply without one has nothing to give.
  if ((*n)->entries.empty()) co_return unexpected(AppError::sftp("no file"));
  co_return std::move((*n)->entries[0].filename);
}

namespace {
Task<AppResult<Attrs>> attrs_of(ClientCore& core, std::function<Bytes(std::uint32_t)> build) {
  auto r = co_await core.call(build);
  if (!r) co_return unexpected(std::move(r).error());
  auto a = expect<AttrsReply>(*r);
  if (!a) co_return unexpected(std::move(a).error());
  co_return std::move((*a)->attrs);
}
Task<AppResult<void>> status_of(ClientCore& core, std::function<Bytes(std::uint32_t)> build) {
  auto r = co_await core.call(build);
  if (!r) co_return unexpected(std::move(r).error());
  co_return expect_ok(*r);
}
}  // namespace

Task<AppResult<Attrs>> SftpSession::stat(std::string path) {
  return attrs_of(*core_, [path](std::uint32_t id) { return encode_stat(id, path); });
}
Task<AppResult<Attrs>> SftpSession::lstat(std::string path) {
  return attrs_of(*core_, [path](std::uint32_t id) { return encode_lstat(id, path); });
}
Task<AppResult<Attrs>> SftpSession::fstat(std::string handle) {
  return attrs_of(*core_, [handle](std::uint32_t id) { return encode_fstat(id, handle); });
}
Task<AppResult<void>> SftpSession::setstat(std::string path, Attrs attrs) {
  return status_of(*core_, [path, attrs](std::uint32_t id) { return encode_setstat(id, path, attrs); });
}
Task<AppResult<void>> SftpSession::fsetstat(std::string handle, Attrs attrs) {
  return status_of(*core_, [handle, attrs](std::uint32_t id) { return encode_fsetstat(id, handle, attrs); });
}
Task<AppResult<void>> SftpSession::mkdir(std::string path, Attrs attrs) {
  return status_of(*core_, [path, attrs](std::uint32_t id) { return encode_mkdir(id, path, attrs); });
}
Task<AppResult<void>> SftpSession::rmdir(std::string path) {
  return status_of(*core_, [path](std::uint32_t id) { return encode_rmdir(id, path); });
}
Task<AppResult<void>> SftpSession::remove(std::string path) {
  return status_of(*core_, [path](std::uint32_t id) { return encode_remove(id, path); });
}
Task<AppResult<void>> SftpSession::rename(std::string from, std::string to) {
  return status_of(*core_, [from, to](std::uint32_t id) { return encode_rename(id, from, to); });
}
Task<AppResult<void>> SftpSession::posix_rename(std::string from, std::string to) {
  if (!has_extension(kPosixRenameExtension))
    return []() -> Task<AppResult<void>> { co_return unexpected(AppError::sftp("Operation unsupported: posix-rename")); }();
  return status_of(*core_, [from, to](std::uint32_t id) { return encode_posix_rename(id, from, to); });
}
Task<AppResult<void>> SftpSession::symlink(std::string link_path, std::string target) {
  return status_of(*core_, [link_path, target](std::uint32_t id) { return encode_symlink(id, link_path, target); });
}
Task<AppResult<void>> SftpSession::fsync(std::string handle) {
  if (!has_extension(kFsyncExtension))
    return []() -> Task<AppResult<void>> { co_return unexpected(AppError::sftp("Operation unsupported: fsync")); }();
  return status_of(*core_, [handle](std::uint32_t id) { return encode_fsync(id, handle); });
}

Task<AppResult<std::string>> SftpSession::readlink(std::string path) {
  auto r = co_await core_->call([&](std::uint32_t id) { return encode_readlink(id, path); });
  if (!r) co_return unexpected(std::move(r).error());
  auto n = expect<NameReply>(*r);
  if (!n) co_return unexpected(std::move(n).error());
  if ((*n)->entries.size() != 1) co_return unexpected(AppError::sftp("Bad message: READLINK answered with other than one name"));
  co_return std::move((*n)->entries[0].filename);
}

namespace {
// Opens a file or folder, counting the handle against the server's limit.
Task<AppResult<std::string>> open_handle(ClientCore& core, std::function<Bytes(std::uint32_t)> build) {
  std::uint64_t cap = core.limits ? core.limits->max_open_handles : 0;
  if (cap > 0 && core.open_handles.fetch_add(1) >= cap) {
    core.open_handles.fetch_sub(1);
    co_return unexpected(AppError::sftp("Handle limit reached"));
  }
  if (cap == 0) core.open_handles.fetch_add(1);
  auto r = co_await core.call(build);
  auto h = r ? expect<HandleReply>(*r) : AppResult<HandleReply*>(unexpected(std::move(r).error()));
  if (!h) {
    core.open_handles.fetch_sub(1);
    co_return unexpected(std::move(h).error());
  }
  co_return std::move((*h)->handle);
}
}  // namespace

Task<AppResult<std::string>> SftpSession::open(std::string path, std::uint32_t pflags, Attrs attrs) {
  return open_handle(*core_, [path, pflags, attrs](std::uint32_t id) { return encode_open(id, path, pflags, attrs); });
}
Task<AppResult<std::string>> SftpSession::opendir(std::string path) {
  return open_handle(*core_, [path](std::uint32_t id) { return encode_opendir(id, path); });
}
Task<AppResult<void>> SftpSession::close(std::string handle) {
  auto r = co_await core_->call([&](std::uint32_t id) { return encode_close(id, handle); });
  // The server forgets the handle whatever it answers; so do we.
  core_->open_handles.fetch_sub(1);
  if (!r) co_return unexpected(std::move(r).error());
  co_return expect_ok(*r);
}

Task<AppResult<std::vector<std::uint8_t>>> SftpSession::read(std::string handle, std::uint64_t offset, std::uint32_t len) {
  auto r = co_await core_->call([&](std::uint32_t id) { return encode_read(id, handle, offset, len); });
  if (!r) co_return unexpected(std::move(r).error());
  if (is_eof(*r)) co_return std::vector<std::uint8_t>();
  auto d = expect<DataReply>(*r);
  if (!d) co_return unexpected(std::move(d).error());
  if ((*d)->data.size() > len) co_return unexpected(AppError::sftp("Bad message: more data than asked for"));
  co_return std::move((*d)->data);
}

Task<AppResult<void>> SftpSession::write(std::string handle, std::uint64_t offset, std::span<const std::uint8_t> data) {
  auto r = co_await core_->call([&](std::uint32_t id) { return encode_write(id, handle, offset, data); });
  if (!r) co_return unexpected(std::move(r).error());
  co_return expect_ok(*r);
}

Task<AppResult<std::vector<NameEntry>>> SftpSession::readdir(std::string handle) {
  auto r = co_await core_->call([&](std::uint32_t id) { return encode_readdir(id, handle); });
  if (!r) co_return unexpected(std::move(r).error());
  if (is_eof(*r)) co_return std::vector<NameEntry>();
  auto n = expect<NameReply>(*r);
  if (!n) co_return unexpected(std::move(n).error());
  // A server that answers an empty batch instead of EOF would loop us forever; an empty
  // batch ends the folder just as well.
  co_return std::move((*n)->entries);
}

Task<AppResult<std::vector<NameEntry>>> SftpSession::read_dir(std::string path) {
  auto handle = co_await opendir(path);
  if (!handle) co_return unexpected(std::move(handle).error());
  std::vector<NameEntry> all;
  for (;;) {
    auto batch = co_await readdir(*handle);
    if (!batch) {
      (void)co_await close(*handle);
      co_return unexpected(std::move(batch).error());
    }
    if (batch->empty()) break;
    for (auto& e : *batch) all.push_back(std::move(e));
  }
  auto closed = co_await close(*handle);
  if (!closed) co_return unexpected(std::move(closed).error());
  co_return all;
}

Task<AppResult<std::uint64_t>> SftpSession::read_pipelined(std::string handle, std::uint64_t offset, ReadSink sink) {
  // Not a coroutine itself: the awaitable of the async form is handed back as it is.
  AsyncReadSink async_sink = [sink = std::move(sink)](std::uint64_t off,
                                                      std::span<const std::uint8_t> data) -> Task<AppResult<void>> {
    co_return sink(off, data);
  };
  return read_pipelined_async(std::move(handle), offset, std::move(async_sink));
}

Task<AppResult<std::uint64_t>> SftpSession::read_pipelined_async(std::string handle, std::uint64_t offset,
                                                                 AsyncReadSink sink) {
  struct Flight {
    std::uint64_t offset;
    std::uint32_t len;
    std::shared_ptr<Pending> slot;
  };
  const std::uint32_t chunk = read_chunk();
  const std::size_t depth = std::max<std::size_t>(1, core_->options().pipeline_depth);
  // Starts with a few requests and adds one per answer, so the number in flight doubles
  // each round trip up to `depth`. Sending all at once dumps up to 16 MiB of answers into
  // a path whose TCP windows are still small, which can stall it for seconds.
  std::size_t allowed = std::min<std::size_t>(depth, kFirstReads);
  std::deque<Flight> flights;
  // Remainders of requests the server answered short; they are asked for again.
  std::deque<std::pair<std::uint64_t, std::uint32_t>> gaps;
  std::uint64_t next = offset;
  std::uint64_t total = 0;
  bool eof = false;
  for (;;) {
    while (flights.size() < allowed && (!gaps.empty() || !eof)) {
      std::uint64_t off;
      std::uint32_t len;
      if (!gaps.empty()) {
        std::tie(off, len) = gaps.front();
        gaps.pop_front();
      } else {
        off = next;
        len = chunk;
        next += chunk;
      }
      auto slot = co_await core_->issue([&](std::uint32_t id) { return encode_read(id, handle, off, len); });
      if (!slot) co_return unexpected(std::move(slot).error());
      flights.push_back({off, len, std::move(*slot)});
    }
    if (flights.empty()) break;
    Flight f = std::move(flights.front());
    flights.pop_front();
    auto r = co_await ClientCore::wait(*f.slot);
    if (!r) co_return unexpected(std::move(r).error());
    if (allowed < depth) ++allowed;
    if (is_eof(*r)) {
      eof = true;
      continue;
    }
    auto d = expect<DataReply>(*r);
    if (!d) co_return unexpected(std::move(d).error());
    auto& data = (*d)->data;
    if (data.size() > f.len) co_return unexpected(AppError::sftp("Bad message: more data than asked for"));
    if (data.empty()) {
      eof = true;
      continue;
    }
    if (auto s = co_await sink(f.offset, data); !s) co_return unexpected(std::move(s).error());
    total += data.size();
    if (data.size() < f.len) gaps.emplace_back(f.offset + data.size(), std::uint32_t(f.len - data.size()));
  }
  co_return total;
}

Task<AppResult<std::uint64_t>> SftpSession::write_pipelined(std::string handle, std::uint64_t offset, WriteSource source) {
  AsyncWriteSource async_source = [source = std::move(source)](std::span<std::uint8_t> buffer)
      -> Task<AppResult<std::size_t>> { co_return source(buffer); };
  return write_pipelined_async(std::move(handle), offset, std::move(async_source));
}

Task<AppResult<std::uint64_t>> SftpSession::write_pipelined_async(std::string handle, std::uint64_t offset,
                                                                  AsyncWriteSource source) {
  const std::size_t depth = std::max<std::size_t>(1, core_->options().pipeline_depth);
  std::vector<std::uint8_t> buf(packet_fitted(write_chunk(), encode_write(0, handle, 0, {}).size()));
  std::deque<std::shared_ptr<Pending>> flights;
  std::uint64_t off = offset;
  bool end = false;
  for (;;) {
    while (!end && flights.size() < depth) {
      auto n = co_await source(buf);
      if (!n) co_return unexpected(std::move(n).error());
      if (*n == 0) {
        end = true;
        break;
      }
      std::span<const std::uint8_t> piece(buf.data(), std::min(*n, buf.size()));
      auto slot = co_await core_->issue([&](std::uint32_t id) { return encode_write(id, handle, off, piece); });
      if (!slot) co_return unexpected(std::move(slot).error());
      flights.push_back(std::move(*slot));
      off += piece.size();
    }
    if (flights.empty()) break;
    auto r = co_await ClientCore::wait(*flights.front());
    flights.pop_front();
    if (!r) co_return unexpected(std::move(r).error());
    if (auto ok = expect_ok(*r); !ok) co_return unexpected(std::move(ok).error());
  }
  co_return off - offset;
}

}  // namespace hv
