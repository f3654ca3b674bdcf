// The MCP sessions of one server: opened by initialize, with the tool calls each has in
// progress, so that notifications/cancelled and DELETE can reach them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "lib/runtime.h"

namespace hv::mcp {

inline constexpr std::size_t kMaxSessions = 64;

// The cancellation of one tool call in progress. The signal is emitted on the call's own
// executor, where its operations wait: that executor must be a strand (or one thread), since
// Asio's cancellation signals are not thread-safe and an emit from another worker races the
// call's own use of its slot.
struct CallCancel : std::enable_shared_from_this<CallCancel> {
  explicit CallCancel(asio::any_io_executor e) : ex(std::move(e)) {}
  asio::any_io_executor ex;
  asio::cancellation_signal signal;
  std::atomic<bool> cancelled{false};
  void cancel();
};

// One MCP session: its calls in progress, cancelled by notifications/cancelled or DELETE.
struct McpSession {
  std::string id;
  std::string protocol_version;
  std::uint64_t last_used = 0;
  std::unordered_map<std::string, std::shared_ptr<CallCancel>> calls;  // by the request id's JSON text
};

// The sessions of one server, least recently used first to go.
class SessionTable {
 public:
  enum class Opened { Ok, Full };
  // Opens a session; at the limit the least recently used one without calls in progress
  // ends, and when every one is busy nothing is opened.
  std::pair<Opened, std::string> open(std::string protocol_version);
  bool touch(const std::string& id);
  // Ends a session and cancels its calls; false when there was none.
  bool close(const std::string& id);
  // A call of the session begins; nothing when the session has gone, or when a call of
  // the session still in progress has the same id (`duplicate` says which).
  struct Begun {
    std::shared_ptr<CallCancel> call;
    bool duplicate = false;
    explicit operator bool() const { return call != nullptr; }
    CallCancel* operator->() const { return call.get(); }
  };
  Begun begin_call(const std::string& session, const std::string& call_id, asio::any_io_executor ex);
  // The call ends: its own entry goes, never another's.
  void end_call(const std::string& session, const std::string& call_id, const CallCancel* call);
  // Cancels one call in progress; unknown ids are ignored.
  void cancel_call(const std::string& session, const std::string& call_id);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, McpSession> sessions_;
  std::uint64_t clock_ = 0;
};

}  // namespace hv::mcp
