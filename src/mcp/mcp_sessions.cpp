/*
 * Keeps the sessions and their running calls in one map behind a mutex. A call is entered by
 * begin_call and taken out by end_call; in between, cancel_call or close can cancel it through its
 * shared CallCancel. Recency is a counter raised on each use, and open evicts by it when the table
 * is full.
 */
#include "mcp/mcp_sessions.h"

#include <span>

#include "lib/encoding.h"

namespace hv::mcp {

std::pair<SessionTable::Opened, std::string> SessionTable::open(std::string protocol_version) {
  // 32 random bytes give an id of 43 characters in the URL alphabet, which fits in a header
  // unescaped.
  std::uint8_t raw[32];
  random_bytes(raw);
  std::string id = base64_encode(std::span<const std::uint8_t>(raw, 32), B64::UrlUnpadded);
  std::lock_guard lk(mu_);
  // Looks for the least recently used session without a running call. With last_used 5 (busy), 7
  // and 9, the one at 7 is dropped.
  if (sessions_.size() >= kMaxSessions) {
    auto oldest = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
      if (it->second.calls.empty() && (oldest == sessions_.end() || it->second.last_used < oldest->second.last_used))
        oldest = it;
    if (oldest == sessions_.end()) return {Opened::Full, {}};
    sessions_.erase(oldest);
  }
  McpSession s;
  s.id = id;
  s.protocol_version = std::move(protocol_version);
  s.last_used = ++clock_;
  sessions_.emplace(id, std::move(s));
  return {Opened::Ok, id};
}

bool SessionTable::touch(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  it->second.last_used = ++clock_;
  return true;
}

bool SessionTable::close(const std::string& id) {
  std::unordered_map<std::string, std::shared_ptr<CallCancel>> calls;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    // Taken out of the session so that the calls outlive it and are cancelled after the lock is
    // released.
    calls = std::move(it->second.calls);
    sessions_.erase(it);
  }
  for (auto& [_, call] : calls) call->cancel();
  return true;
}

void CallCancel::cancel() {
  // The flag is set at once and the signal follows later, so a tool that finishes in between is
  // still withheld. Repeated cancels stop here.
  if (cancelled.exchange(true)) return;
  // A cancellation signal is not thread-safe, so it is emitted on the call's executor; self keeps
  // it alive until then.
  asio::post(ex, [self = shared_from_this()] { self->signal.emit(asio::cancellation_type::terminal); });
}

SessionTable::Begun SessionTable::begin_call(const std::string& session, const std::string& call_id,
                                             asio::any_io_executor ex) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return {};
  // A duplicate id leaves the running call's entry untouched; a new one starts null and is filled
  // under the same lock.
  auto [entry, added] = it->second.calls.try_emplace(call_id);
  if (!added) return Begun{nullptr, true};
  entry->second = std::make_shared<CallCancel>(std::move(ex));
  return Begun{entry->second, false};
}

void SessionTable::end_call(const std::string& session, const std::string& call_id, const CallCancel* call) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return;
  auto c = it->second.calls.find(call_id);
  // The pointer is only compared, so that a call removes no entry but its own.
  if (c != it->second.calls.end() && c->second.get() == call) it->second.calls.erase(c);
}

void SessionTable::cancel_call(const std::string& session, const std::string& call_id) {
  std::shared_ptr<CallCancel> call;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    auto c = it->second.calls.find(call_id);
    if (c == it->second.calls.end()) return;
    // The entry stays until end_call, so the id remains taken while the cancelled call winds down.
    call = c->second;
  }
  call->cancel();
}

std::size_t SessionTable::size() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

}  // namespace hv::mcp
