// Progress of one multi-file transfer: the "sftp://progress" record, the tracker a worker
// keeps while it runs (counters, event throttle, rate window, failure list, final event)
// and the callback that turns a record into the event.
//
// Only the chunk-driven and folder-listing events are throttled: bytes written, or a further
// folder of a scan, are sent when 100 ms have passed since the previous event, else held
// back and sent when that interval ends (or just before the final event), so the last state
// never waits unsent while a transfer waits on the network. A file's start and end, a change
// of `scanning`, `skipped` or `failures`, the first event of a transfer and the final one are
// sent at once, and each restarts the interval. Files running side by
// side update the same tracker, so its operations lock it briefly (never across an await).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_handle.h"
#include "lib/json.h"

namespace hv {

struct TransferProgress {
  std::string id;
  std::string direction;  // "upload" or "download"
  std::string file_name;
  std::uint32_t files_done = 0;
  std::uint32_t files_total = 0;
  std::uint64_t transferred = 0;
  std::uint64_t total = 0;
  double bytes_per_sec = 0;
  bool done = false;
  bool cancelled = false;
  std::optional<std::string> error;
  bool scanning = false;
  std::uint32_t skipped = 0;
  std::vector<std::string> failures;
};

OrderedJson to_json(const TransferProgress& p);

using ProgressCallback = std::function<void(const TransferProgress&)>;

// Emits each record as "sftp://progress" to every window; a failed emit is ignored.
ProgressCallback emit_transfer_progress(std::shared_ptr<AppHandle> app);

// The error of a transfer or file stopped by a cancel.
constexpr std::string_view kCancelledText = "cancelled: stopped on request";

inline constexpr std::size_t kMaxFailureEntries = 50;
inline constexpr std::chrono::milliseconds kEventInterval{100};
inline constexpr std::chrono::milliseconds kRateWindow{500};

class ProgressTracker {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  // Calls `fire` once, at `when` or later, on any thread. The default arms a timer on the
  // runtime; a tracker given its own clock but no `Later` never sends held-back state early.
  using Later = std::function<void(Clock::time_point when, std::function<void()> fire)>;

  ProgressTracker(std::string id, ProgressCallback callback, std::string direction, std::uint32_t files_total,
                  std::uint64_t total, Now now = {}, Later later = {});
  ~ProgressTracker();
  ProgressTracker(const ProgressTracker&) = delete;
  ProgressTracker& operator=(const ProgressTracker&) = delete;

  // Builds a record and hands it to the callback at once; a final one is preceded by the
  // held-back state, if any.
  void emit(bool final, std::optional<std::string> error = std::nullopt);
  // A folder being listed: sent at once when no name was shown before, else throttled.
  void update(std::string name, std::uint32_t count);
  // A file's start and end: sent at once.
  void begin_file(std::string_view remote_path);
  // Throttled.
  void add_bytes(std::uint64_t n);
  void file_done();
  void add_failure(std::string_view name, std::string_view error);
  // Forget the id's cancel, then the final event.
  void finish_cancelled();
  void finish_error(std::optional<std::string> error);

  // Sent at once when it changes.
  void set_scanning(bool scanning);
  // The work list is known: counts and expected bytes, and the file name emptied. Sends
  // nothing by itself: the end of the scan that follows does.
  void set_totals(std::uint32_t files_total, std::uint64_t total);

  const std::string& id() const { return id_; }
  std::uint32_t files_done() const;
  std::uint32_t files_total() const;
  std::uint64_t transferred() const;

 private:
  // The timer's way back to the tracker; emptied when the tracker goes.
  struct Owner {
    std::mutex mu;
    ProgressTracker* tracker = nullptr;
  };

  void send_locked(bool final, std::optional<std::string> error);
  void final_locked(std::optional<std::string> error, bool cancelled);
  // Bytes or a scanned folder: sent when the interval allows, else held back until it ends.
  void throttled_locked();
  void arm_flush_locked();
  void flush_held();

  const std::string id_;
  const ProgressCallback callback_;
  const std::string direction_;
  const Now now_;
  const Later later_;
  const std::shared_ptr<Owner> owner_;
  mutable std::mutex mu_;
  std::string file_name_;
  std::uint32_t files_done_ = 0, files_total_ = 0, skipped_ = 0;
  std::uint64_t transferred_ = 0, total_ = 0, window_bytes_ = 0;
  double rate_ = 0;
  Clock::time_point last_event_, window_start_;
  bool cancelled_ = false, scanning_ = false, sent_any_ = false, finished_ = false;
  bool held_ = false, flush_armed_ = false;
  std::vector<std::string> failures_;
};

// The last "/"-separated segment of a remote path (the whole path without one).
std::string_view progress_file_name(std::string_view remote_path);

}  // namespace hv
