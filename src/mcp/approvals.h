// Asking the user before the assistant acts: a pending entry in McpState, the event
// "mcp://approval" that the web UI shows as the approval window, and the wait for the
// answer that `mcp_decide` delivers. No lock is held while the user decides.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_error.h"
#include "lib/one_shot.h"
#include "lib/runtime.h"
#include "mcp/mcp_state.h"

namespace hv {

// One waiting request: the share it was asked for and the way to its answer (true:
// allowed). Dropping the sender unanswered tells the waiter nobody will answer.
struct PendingApproval {
  std::string connection_id;
  OneShot<bool>::Sender answer;
};

namespace mcp {

inline constexpr std::chrono::seconds kApprovalWait{300};
inline constexpr std::string_view kApprovalEvent = "mcp://approval";
inline constexpr std::string_view kCannotAskText = "Halvaran cannot ask for approval right now.";
inline constexpr std::string_view kCannotShowText = "Halvaran could not show the approval window.";

// Asks the user and waits, at most `wait` (300 s; the parameter is for tests). Succeeds only
// when the user allowed the action. `connection_id` is the share's connection, so that the
// end of the share refuses the request; `session` is the name it was shared under. A
// cancelled wait forgets its entry and ends with the cancellation. `server_stopped` is the
// flag of the server the request is made for: once it is set, the request is refused at
// once, as the stop refused those that waited, and no window shows.
Task<AppResult<void>> request_approval(McpState& state, std::string connection_id, std::string session,
                                       std::string host, std::string tool, std::string detail,
                                       std::vector<std::string> context,
                                       std::chrono::steady_clock::duration wait = kApprovalWait,
                                       std::shared_ptr<const std::atomic<bool>> server_stopped = nullptr);

// Drops a request that will not be answered; an absent id changes nothing.
void forget_approval(McpState& state, std::uint64_t id);

// Delivers the user's answer; false when no request waits under `id`.
bool decide_approval(McpState& state, std::uint64_t id, bool allowed);

// Refuses, at once, every request asked for the share of `connection_id`: it was withdrawn,
// made read-only, or its connection ended.
void refuse_approvals_for(McpState& state, const std::string& connection_id);

// Refuses every waiting request (the server stops, after setting its flag: a request made
// for it afterwards is refused by `request_approval` itself).
void refuse_every_approval(McpState& state);

}  // namespace mcp

using mcp::forget_approval;
using mcp::refuse_approvals_for;
using mcp::request_approval;

}  // namespace hv
