#include "sftp/progress.h"

#include <fmt/format.h>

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
  auto slash = remote_path.rfind('/');
  return slash == std::string_view::npos ? remote_path : remote_path.substr(slash + 1);
}

ProgressTracker::ProgressTracker(std::string id, ProgressCallback callback, std::string direction,
                                 std::uint32_t files_total, std::uint64_t total, Now now)
    : id_(std::move(id)),
      callback_(std::move(callback)),
      direction_(std::move(direction)),
      now_(now ? std::move(now) : Now([] { return Clock::now(); })),
      files_total_(files_total),
      total_(total) {
  last_event_ = window_start_ = now_();
}

void ProgressTracker::emit_locked(bool final, std::optional<std::string> error) {
  const auto now = now_();
  if (!final && sent_any_ && now - last_event_ < kEventInterval) return;
  if (finished_) return;  // nothing follows the final event
  const auto in_window = now - window_start_;
  if (in_window >= kRateWindow) {
    rate_ = double(window_bytes_) / std::chrono::duration<double>(in_window).count();
    window_start_ = now;
    window_bytes_ = 0;
  }
  last_event_ = now;
  sent_any_ = true;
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
    p.failures = std::move(failures_);
    failures_.clear();
  } else {
    p.bytes_per_sec = rate_;
  }
  // Called under the lock so that events of files running side by side keep their order.
  if (callback_) callback_(p);
}

void ProgressTracker::emit(bool final, std::optional<std::string> error) {
  std::lock_guard lk(mu_);
  emit_locked(final, std::move(error));
}

void ProgressTracker::update(std::string name, std::uint32_t count) {
  std::lock_guard lk(mu_);
  file_name_ = std::move(name);
  files_total_ = count;
  emit_locked(false, std::nullopt);
}

void ProgressTracker::begin_file(std::string_view remote_path) {
  std::lock_guard lk(mu_);
  file_name_ = std::string(progress_file_name(remote_path));
  emit_locked(false, std::nullopt);
}

void ProgressTracker::add_bytes(std::uint64_t n) {
  std::lock_guard lk(mu_);
  transferred_ += n;
  window_bytes_ += n;
  emit_locked(false, std::nullopt);
}

void ProgressTracker::file_done() {
  std::lock_guard lk(mu_);
  ++files_done_;
  emit_locked(false, std::nullopt);
}

void ProgressTracker::add_failure(std::string_view name, std::string_view error) {
  std::lock_guard lk(mu_);
  ++skipped_;
  if (failures_.size() < kMaxFailureEntries) failures_.push_back(fmt::format("{}: {}", name, error));
  emit_locked(false, std::nullopt);
}

void ProgressTracker::finish_cancelled() {
  forget_cancelled_transfer(id_);
  std::lock_guard lk(mu_);
  cancelled_ = true;
  emit_locked(true, std::nullopt);
}

void ProgressTracker::finish_error(std::optional<std::string> error) {
  forget_cancelled_transfer(id_);
  std::lock_guard lk(mu_);
  emit_locked(true, std::move(error));
}

void ProgressTracker::set_scanning(bool scanning) {
  std::lock_guard lk(mu_);
  scanning_ = scanning;
}

void ProgressTracker::set_totals(std::uint32_t files_total, std::uint64_t total) {
  std::lock_guard lk(mu_);
  files_total_ = files_total;
  total_ = total;
  file_name_.clear();
}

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
