#include "mcp/approvals.h"

#include <fmt/format.h>

#include "lib/json.h"
#include "mcp/grave.h"

namespace hv::mcp {

namespace {

std::shared_ptr<PendingApproval> take(McpState& state, std::uint64_t id) {
  std::lock_guard lk(state.approvals.mu);
  auto it = state.approvals.waiting.find(id);
  if (it == state.approvals.waiting.end()) return nullptr;
  auto entry = std::move(it->second);
  state.approvals.waiting.erase(it);
  return entry;
}

// Takes out every entry that `which` picks and refuses it, the answers sent outside the lock.
template <class Pick>
void refuse_where(McpState& state, Pick which) {
  std::vector<std::shared_ptr<PendingApproval>> entries;
  {
    std::lock_guard lk(state.approvals.mu);
    for (auto it = state.approvals.waiting.begin(); it != state.approvals.waiting.end();) {
      if (which(*it->second)) {
        entries.push_back(std::move(it->second));
        it = state.approvals.waiting.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& e : entries) e->answer.send(false);
}

AppError refused_text(const std::string& detail) {
  return AppError::other(fmt::format("Refused by the user: {}", detail));
}

}  // namespace

Task<AppResult<void>> request_approval(McpState& state, std::string connection_id, std::string session,
                                       std::string host, std::string tool, std::string detail,
                                       std::vector<std::string> context, std::chrono::steady_clock::duration wait,
                                       std::shared_ptr<const std::atomic<bool>> server_stopped) {
  auto app = state.app_handle.get();
  if (!app) co_return unexpected(AppError::other(std::string(kCannotAskText)));
  const std::uint64_t id = state.approval_counter.fetch_add(1);
  auto slot = std::make_shared<OneShot<bool>>();
  {
    auto entry = std::make_shared<PendingApproval>();
    entry->connection_id = std::move(connection_id);
    entry->answer = OneShot<bool>::Sender(slot);
    // Looked at under the lock the stop's refusal takes after setting the flag: a request
    // is either refused by the stop or sees the flag, never neither.
    std::lock_guard lk(state.approvals.mu);
    if (server_stopped && server_stopped->load()) co_return unexpected(refused_text(detail));
    state.approvals.waiting[id] = std::move(entry);
  }
  // Whatever ends the wait (an answer, the time-out, a failed emit, the call's
  // cancellation), the entry is gone afterwards; ids are never reused, so a late forget
  // cannot touch another request.
  struct Forget {
    McpState& state;
    std::uint64_t id;
    ~Forget() { forget_approval(state, id); }
  } forget{state, id};

  OrderedJson request = OrderedJson::object();
  request["id"] = id;
  request["session"] = session;
  request["host"] = std::move(host);
  request["tool"] = tool;
  request["detail"] = detail;
  request["context"] = std::move(context);
  request["grave"] = is_grave_command(detail);
  if (!app->emit(kApprovalEvent, request)) co_return unexpected(AppError::other(std::string(kCannotShowText)));
  app.reset();

  auto answer = co_await slot->wait(wait);
  if (answer && *answer) co_return AppResult<void>{};
  if (answer) co_return unexpected(refused_text(detail));
  co_return unexpected(
      AppError::other(fmt::format("Nobody answered the request to {} on {}, so it was not carried out.", tool, session)));
}

void forget_approval(McpState& state, std::uint64_t id) {
  // Dropped outside the lock: the waiter it wakes may run at once on another thread.
  auto entry = take(state, id);
  entry.reset();
}

bool decide_approval(McpState& state, std::uint64_t id, bool allowed) {
  auto entry = take(state, id);
  if (!entry) return false;
  entry->answer.send(allowed);
  return true;
}

void refuse_approvals_for(McpState& state, const std::string& connection_id) {
  refuse_where(state, [&](const PendingApproval& e) { return e.connection_id == connection_id; });
}

void refuse_every_approval(McpState& state) {
  refuse_where(state, [](const PendingApproval&) { return true; });
}

}  // namespace hv::mcp
