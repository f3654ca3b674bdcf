/*
 * Keeps the counters of one running transfer and turns them into records for a callback, at a
 * limited rate. The mutating methods take mu_, change their counters and then mostly reach
 * send_locked, either directly or through throttled_locked, which may only mark the state as held.
 * Held state leaves with the next record or by a timer that finds the tracker through the shared
 * Owner. Locks are taken in the order Owner's mutex, then mu_. Once the final record has gone out,
 * later calls still change counters but send nothing.
 */
#include "sftp/progress.h"

#include <fmt/format.h>

#include "lib/runtime.h"
#include "sftp/cancelled_transfers.h"

namespace hv {

OrderedJson to_json(const TransferProgress& p) {
  OrderedJson j;
  j["id"] = p.id;
  j["direction"] = p.direction;
  j["fileName"] = p.file_name;
  j["filesDone"] = p.files_done;
  j["filesTotal"] = p.files_total;
  j["transferred"] = p.transferred;
  j["total"] = p.total;
  j["bytesPerSec"] = p.bytes_per_sec;
  j["done"] = p.done;
  j["cancelled"] = p.cancelled;
  // The key is present in every record, as null when there is no error.
  j["error"] = p.error ? OrderedJson(*p.error) : OrderedJson(nullptr);
  j["scanning"] = p.scanning;
  j["skipped"] = p.skipped;
  j["failures"] = p.failures;
  return j;
}

ProgressCallback emit_transfer_progress(std::shared_ptr<AppHandle> app) {
  return [app = std::move(app)](const TransferProgress& p) { (void)app->emit("sftp://progress", to_json(p)); };
}

std::string_view progress_file_name(std::string_view remote_path) {
  // "/srv/a/b.txt" gives "b.txt", and a path ending in "/" gives an empty name. The result points
  // into the argument, so it lives no longer than that text.
  auto slash = remote_path.rfind('/');
  return slash == std::string_view::npos ? remote_path : remote_path.substr(slash + 1);
}

namespace {
// Held-back state goes out when its interval ends, on a timer of the runtime.
void later_on_runtime(ProgressTracker::Clock::time_point when, std::function<void()> fire) {
  // The handler holds the timer it waits on; otherwise the timer would be destroyed on return and
  // the wait aborted. The error code can be ignored because flush_held checks the clock itself.
  auto timer = std::make_shared<asio::steady_timer>(Runtime::global().executor(), when);
  timer->async_wait([timer, fire = std::move(fire)](const boost::system::error_code&) { fire(); });
}
}  // namespace

ProgressTracker::ProgressTracker(std::string id, ProgressCallback callback, std::string direction,
                                 std::uint32_t files_total, std::uint64_t total, Now now, Later later)
    : id_(std::move(id)),
      callback_(std::move(callback)),
      direction_(std::move(direction)),
      now_(now ? std::move(now) : Now([] { return Clock::now(); })),
      // A clock of the caller's own is one the runtime's timers do not keep.
      later_(later ? std::move(later) : now ? Later() : Later(later_on_runtime)),
      owner_(std::make_shared<Owner>()),
      files_total_(files_total),
      total_(total) {
  // Timers get the shared Owner, not `this`, so one that outlives the tracker has something valid
  // to look at.
  owner_->tracker = this;
  last_event_ = window_start_ = now_();
}

ProgressTracker::~ProgressTracker() {
  // Waits for a flush that is running; one that fires later finds no tracker.
  std::lock_guard lk(owner_->mu);
  owner_->tracker = nullptr;
}

// Needs mu_ held. The callback runs under that lock, which is not recursive, so it must not call
// the tracker's locking methods.
void ProgressTracker::send_locked(bool final, std::optional<std::string> error) {
  if (finished_) return;  // nothing follows the final event
  const auto now = now_();
  const auto in_window = now - window_start_;
  // The rate is renewed only when an event goes out at least 500 ms into the window: 400,000 bytes
  // in 0.8 s give 500,000 per second. Earlier events repeat the previous rate, 0 at first.
  if (in_window >= kRateWindow) {
    rate_ = double(window_bytes_) / std::chrono::duration<double>(in_window).count();
    window_start_ = now;
    window_bytes_ = 0;
  }
  last_event_ = now;
  sent_any_ = true;
  // The record carries all current counters, so it covers whatever was held back.
  held_ = false;
  TransferProgress p;
  p.id = id_;
  p.direction = direction_;
  p.file_name = file_name_;
  p.files_done = files_done_;
  p.files_total = files_total_;
  p.transferred = transferred_;
  p.total = total_;
  p.done = final;
  p.cancelled = cancelled_;
  p.error = std::move(error);
  p.scanning = scanning_;
  p.skipped = skipped_;
  if (final) {
    finished_ = true;
    p.bytes_per_sec = 0;
    // The failure texts travel only in the final record; earlier ones show just the `skipped`
    // count.
    p.failures = std::move(failures_);
    failures_.clear();
  } else {
    p.bytes_per_sec = rate_;
  }
  // Called under the lock so that events of files running side by side keep their order.
  if (callback_) callback_(p);
}

void ProgressTracker::final_locked(std::optional<std::string> error, bool cancelled) {
  // The held-back state is an event of its own (a file's end, say), sent before the end.
  if (held_) send_locked(false, std::nullopt);
  // Set after the held-back record, which therefore does not yet say cancelled.
  cancelled_ = cancelled;
  send_locked(true, std::move(error));
}

void ProgressTracker::throttled_locked() {
  if (finished_) return;
  // With an event at 0 ms, bytes at 30 and 60 ms are both held, and one record at about 100 ms
  // reports them together.
  if (!sent_any_ || now_() - last_event_ >= kEventInterval) {
    send_locked(false, std::nullopt);
    return;
  }
  held_ = true;
  arm_flush_locked();
}

void ProgressTracker::arm_flush_locked() {
  // One timer at a time is enough, since the flush sends the state as it is when it fires.
  if (flush_armed_ || !later_ || !callback_) return;
  flush_armed_ = true;
  auto fire = [owner = owner_]() {
    std::lock_guard lk(owner->mu);
    if (owner->tracker) owner->tracker->flush_held();
  };
  // Called with mu_ held, so `later_` may only schedule: running `fire` in place would lock mu_ a
  // second time.
  later_(last_event_ + kEventInterval, std::move(fire));
}

void ProgressTracker::flush_held() {
  std::lock_guard lk(mu_);
  // Cleared first, or arm_flush_locked below would refuse to arm again. If a file ends at 70 ms
  // and bytes are held at 80, the timer set for 100 ms rearms for 170.
  flush_armed_ = false;
  if (!held_ || finished_) return;
  // An event sent since the timer was armed starts a new interval.
  if (now_() - last_event_ >= kEventInterval) send_locked(false, std::nullopt);
  else arm_flush_locked();
}

void ProgressTracker::emit(bool final, std::optional<std::string> error) {
  std::lock_guard lk(mu_);
  if (final) final_locked(std::move(error), cancelled_);
  else send_locked(false, std::move(error));
}

void ProgressTracker::update(std::string name, std::uint32_t count) {
  std::lock_guard lk(mu_);
  const bool first = file_name_.empty();
  file_name_ = std::move(name);
  files_total_ = count;
  if (first) send_locked(false, std::nullopt);
  else throttled_locked();
}

void ProgressTracker::begin_file(std::string_view remote_path) {
  std::lock_guard lk(mu_);
  file_name_ = std::string(progress_file_name(remote_path));
  send_locked(false, std::nullopt);
}

void ProgressTracker::add_bytes(std::uint64_t n) {
  std::lock_guard lk(mu_);
  transferred_ += n;
  window_bytes_ += n;
  throttled_locked();
}

void ProgressTracker::file_done() {
  std::lock_guard lk(mu_);
  ++files_done_;
  send_locked(false, std::nullopt);
}

void ProgressTracker::add_failure(std::string_view name, std::string_view error) {
  std::lock_guard lk(mu_);
  ++skipped_;
  // After 60 failures `skipped` is 60 while the list stays at 50 entries.
  if (failures_.size() < kMaxFailureEntries) failures_.push_back(fmt::format("{}: {}", name, error));
  send_locked(false, std::nullopt);
}

void ProgressTracker::finish_cancelled() {
  forget_cancelled_transfer(id_);
  std::lock_guard lk(mu_);
  final_locked(std::nullopt, true);
}

// An empty error is the successful end: `done` is true, `cancelled` false and `error` null.
void ProgressTracker::finish_error(std::optional<std::string> error) {
  forget_cancelled_transfer(id_);
  std::lock_guard lk(mu_);
  final_locked(std::move(error), false);
}

void ProgressTracker::set_scanning(bool scanning) {
  std::lock_guard lk(mu_);
  if (scanning_ == scanning) return;
  scanning_ = scanning;
  send_locked(false, std::nullopt);
}

void ProgressTracker::set_totals(std::uint32_t files_total, std::uint64_t total) {
  std::lock_guard lk(mu_);
  files_total_ = files_total;
  total_ = total;
  // With the name empty, a following update counts as the first and is sent at once.
  file_name_.clear();
}

// Each getter locks for itself, so two read in turn may straddle a change.
std::uint32_t ProgressTracker::files_done() const {
  std::lock_guard lk(mu_);
  return files_done_;
}
std::uint32_t ProgressTracker::files_total() const {
  std::lock_guard lk(mu_);
  return files_total_;
}
std::uint64_t ProgressTracker::transferred() const {
  std::lock_guard lk(mu_);
  return transferred_;
}

}  // namespace hv
