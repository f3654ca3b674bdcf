/*
 * Answers SFTP requests inside the process from tables that a test fills in. Bytes the client
 * writes are cut into packets, decoded, answered and encoded within the same write call, then
 * queued until the client reads. The tables and the request log live in one shared State, so
 * streams started from the same peer see the same answers, while each stream has its own framer
 * and queue. Answers are looked up at the moment a request arrives, so entries have to be set
 * before the request they are meant for.
 */
#include "support/scripted_sftp_peer.h"

#include "lib/one_shot.h"
#include "lib/wire.h"
#include "sftp/packet.h"
#include "ssh/ssh_state.h"
#include "support/run_task.h"

namespace hv::test {

using namespace hv::sftp;

// Held jointly by the peer and its transports, so a session may outlive the peer object. `mu`
// guards every member.
struct ScriptedSftpPeer::State {
  mutable std::mutex mu;
  std::map<std::pair<std::uint8_t, std::string>, Reply> table;
  std::map<std::string, std::vector<NameEntry>> folders;
  std::map<std::string, bool> listed;  // by handle: the batch went out
  struct File {
    std::string data;
    std::optional<std::uint64_t> fail_after;
  };
  std::map<std::string, File> files;
  std::vector<SftpRequest> requests;
};

namespace {

// Fails only when the type or the id is missing; other absent fields keep their defaults. Fields
// must be read in wire order.
std::optional<SftpRequest> decode_request(std::span<const std::uint8_t> packet) {
  WireReader r(packet);
  SftpRequest q;
  auto type = r.u8();
  auto id = r.u32();
  if (!type || !id) return std::nullopt;
  q.type = *type;
  q.id = *id;
  // INIT carries the protocol version where other requests have their id, and no path follows.
  if (q.type == kInit) return q;
  if (auto first = r.text()) q.path = std::move(*first);
  if (q.type == kRename) q.target = r.text().value_or("");
  if (q.type == kRead) {
    q.offset = r.u64().value_or(0);
    q.length = r.u32().value_or(0);
  }
  if (q.type == kSetstat || q.type == kMkdir) {
    // The attribute block is laid out as in an ATTRS reply, so the reply decoder reads it.
    WireWriter w;
    w.u8(kAttrs).u32(q.id).raw(r.rest());
    auto reply = decode_reply(w.bytes());
    if (reply && std::holds_alternative<AttrsReply>(*reply)) q.attrs = std::get<AttrsReply>(*reply).attrs;
  }
  return q;
}

// Stored replies cannot know the id of the request they will answer, so it is filled in here, on a
// copy that leaves the table entry as it was. A version reply has no id.
Reply with_id(Reply reply, std::uint32_t id) {
  std::visit(
      [id](auto& v) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, VersionReply>) v.id = id;
      },
      reply);
  return reply;
}

Reply answer(ScriptedSftpPeer::State& s, const SftpRequest& q) {
  std::lock_guard lk(s.mu);
  if (q.type == kInit) return VersionReply{3, {}};
  s.requests.push_back(q);
  // The table comes before folders and files, so one request can be overridden on a path that is
  // otherwise served. For READ, READDIR and CLOSE the key is the handle: "file:/a", not "/a".
  if (auto it = s.table.find({q.type, q.path}); it != s.table.end()) return with_id(it->second, q.id);
  const std::string handle_prefix = "dir:";
  if (q.type == kOpendir && s.folders.contains(q.path)) {
    // The handle is derived from the path, so opening the folder again starts its listing afresh.
    s.listed[handle_prefix + q.path] = false;
    return HandleReply{q.id, handle_prefix + q.path};
  }
  if (q.type == kReaddir && s.listed.contains(q.path)) {
    // The first READDIR finds false, sets the flag and sends the entries; the second finds true
    // and gets EOF.
    if (s.listed[q.path]) return StatusReply{q.id, kEof, "End of file", ""};
    s.listed[q.path] = true;
    return NameReply{q.id, s.folders[q.path.substr(handle_prefix.size())]};
  }
  const std::string file_prefix = "file:";
  if (q.type == kStat && s.files.contains(q.path)) {
    Attrs a;
    a.permissions = 0100644;
    a.size = s.files[q.path].data.size();
    return AttrsReply{q.id, a};
  }
  if (q.type == kOpen && s.files.contains(q.path)) return HandleReply{q.id, file_prefix + q.path};
  if (q.type == kRead && q.path.starts_with(file_prefix) && s.files.contains(q.path.substr(file_prefix.size()))) {
    const auto& f = s.files[q.path.substr(file_prefix.size())];
    // The end is cut to the data: with 10 bytes, offset 8 and length 4 it is min(12, 10) = 10, so
    // two bytes go out. With `fail_after` 8, a read of 4 bytes at offset 4 ends at 8 and succeeds,
    // while the next one fails.
    std::uint64_t end = std::min<std::uint64_t>(q.offset + q.length, f.data.size());
    if (f.fail_after && end > *f.fail_after) return StatusReply{q.id, kFailure, "Failure", ""};
    // Must precede the subtraction below, which is unsigned and would wrap for an offset past the
    // end.
    if (q.offset >= f.data.size()) return StatusReply{q.id, kEof, "End of file", ""};
    auto first = f.data.begin() + std::ptrdiff_t(q.offset);
    return DataReply{q.id, Bytes(first, first + std::ptrdiff_t(end - q.offset))};
  }
  if (q.type == kClose) return StatusReply{q.id, kOk, "", ""};
  return StatusReply{q.id, kNoSuchFile, "No such file", ""};
}

// The stream: what the client writes is answered at once and queued for its reads.
class PeerTransport : public SftpTransport {
 public:
  explicit PeerTransport(std::shared_ptr<ScriptedSftpPeer::State> s) : state_(std::move(s)) {}

  Task<AppResult<void>> write(std::vector<std::uint8_t> bytes) override {
    // A write may hold part of a packet or several; the framer keeps an unfinished rest for the
    // next write.
    framer_.feed(std::move(bytes));
    Bytes out;
    for (;;) {
      auto packet = framer_.next();
      if (!packet || !*packet) break;
      auto q = decode_request(**packet);
      if (!q) continue;
      auto reply = encode_reply(answer(*state_, *q));
      out.insert(out.end(), reply.begin(), reply.end());
    }
    push(std::move(out), false);
    co_return AppResult<void>();
  }

  Task<AppResult<std::vector<std::uint8_t>>> read_some() override {
    for (;;) {
      std::shared_ptr<OneShot<int>> wake;
      {
        std::lock_guard lk(mu_);
        // Queued bytes go before the closed flag, so replies sent before close() are still
        // delivered. The empty vector after them means end of stream.
        if (!pending_.empty()) co_return std::exchange(pending_, {});
        if (closed_) co_return std::vector<std::uint8_t>();
        // Created under the same lock as the checks above, so a push cannot slip in between
        // unnoticed: it either came first and was seen, or it finds this object to set.
        wake_ = std::make_shared<OneShot<int>>();
        wake = wake_;
      }
      co_await wake->wait();
    }
  }

  void close() override { push({}, true); }

 private:
  void push(Bytes bytes, bool close) {
    std::shared_ptr<OneShot<int>> wake;
    {
      std::lock_guard lk(mu_);
      pending_.insert(pending_.end(), bytes.begin(), bytes.end());
      closed_ = closed_ || close;
      // Moved out, so each wake object is set at most once.
      wake = std::move(wake_);
    }
    if (wake) wake->set(1);
  }

  std::shared_ptr<ScriptedSftpPeer::State> state_;
  PacketFramer framer_;
  std::mutex mu_;
  Bytes pending_;
  bool closed_ = false;
  std::shared_ptr<OneShot<int>> wake_;
};

}  // namespace

ScriptedSftpPeer::ScriptedSftpPeer() : state_(std::make_shared<State>()) {}

void ScriptedSftpPeer::on(std::uint8_t type, std::string path, Reply reply) {
  std::lock_guard lk(state_->mu);
  state_->table.insert_or_assign({type, std::move(path)}, std::move(reply));
}

void ScriptedSftpPeer::folder(std::string path, std::vector<NameEntry> entries) {
  std::lock_guard lk(state_->mu);
  state_->folders[std::move(path)] = std::move(entries);
}

void ScriptedSftpPeer::file(std::string path, std::string data, std::optional<std::uint64_t> fail_after) {
  std::lock_guard lk(state_->mu);
  state_->files[std::move(path)] = {std::move(data), fail_after};
}

AppResult<std::shared_ptr<SftpSession>> ScriptedSftpPeer::start_session() {
  return run_task(SftpSession::start(std::make_unique<PeerTransport>(state_)));
}

std::vector<SftpRequest> ScriptedSftpPeer::requests() const {
  std::lock_guard lk(state_->mu);
  return state_->requests;
}

std::vector<std::uint8_t> ScriptedSftpPeer::request_types() const {
  std::vector<std::uint8_t> out;
  for (const auto& q : requests()) out.push_back(q.type);
  return out;
}

void add_sftp_connection(App& app, const std::string& connection_id, std::shared_ptr<SftpSession> session) {
  auto conn = std::make_shared<SshConnection>();
  // The lambda captures nothing: its arguments are parameters, which live in the coroutine frame.
  // The reference to the app stays valid because run_task waits for the end.
  run_task([](App& a, std::string id, std::shared_ptr<SshConnection> c, std::shared_ptr<SftpSession> s) -> Task<int> {
    {
      auto slot = co_await c->sftp_session.lock();
      *slot = std::move(s);
    }
    // The slot's lock is released by now, so the two locks are not held together.
    auto map = co_await a.state<SshState>().connections.write();
    (*map)[id] = std::move(c);
    co_return 0;
  }(app, connection_id, std::move(conn), std::move(session)));
}

NameEntry name_entry(std::string name, std::optional<std::uint32_t> mode, std::optional<std::uint64_t> size) {
  NameEntry e;
  e.filename = std::move(name);
  e.longname = e.filename;
  e.attrs.permissions = mode;
  e.attrs.size = size;
  return e;
}

}  // namespace hv::test
