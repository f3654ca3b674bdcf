// One sample of a host's statistics over a connection, and the sampler task that repeats it
// and pushes every record to the web UI as "stats://update".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/app_error.h"
#include "lib/app_handle.h"
#include "lib/runtime.h"
#include "ssh/exec.h"
#include "ssh/ssh_state.h"
#include "stats/host_stats.h"

namespace hv {

constexpr std::string_view kStatsUpdateEvent = "stats://update";

// The longest pause between two samples. A pause near the clock's range would wrap its
// expiry negative, and the timer would fire at once.
inline constexpr std::uint64_t kMaxStatsPauseSecs = 1'000'000'000;

// The pause for an `intervalSecs`: 0 means 1 s, and it is capped at kMaxStatsPauseSecs.
std::chrono::seconds stats_pause(std::uint64_t interval_secs);

// Runs the statistics script once and reads its output against `baseline`. An exec failure
// is returned unchanged and leaves the baseline as it was.
Task<AppResult<HostStats>> sample_host_stats(const SshConnection& conn, const std::string& connection_id,
                                             StatsBaseline& baseline);

// The handle of one sampler task, kept in StatsState. `stop` ends the task at once, also
// in the middle of a sample (its exec channel is closed) or of its pause; once `stop` has
// returned the task emits nothing more.
class StatsSampler : public std::enable_shared_from_this<StatsSampler> {
 public:
  StatsSampler(std::shared_ptr<AppHandle> app, std::weak_ptr<SshConnection> conn, std::string connection_id,
               std::chrono::seconds pause);
  StatsSampler(const StatsSampler&) = delete;
  StatsSampler& operator=(const StatsSampler&) = delete;

  // Starts the task on the runtime (once).
  void start();
  void stop();
  bool stopped() const;
  // Whether the task has ended (stopped, failed or its connection gone).
  bool ended() const;

 private:
  friend Task<void> run_stats_sampler(std::shared_ptr<StatsSampler> self);
  // The current wait's waker; false (and nothing kept) once stopped.
  bool arm(std::function<void()> wake);
  void adopt_channel(const std::shared_ptr<ActorChannel>& channel);
  bool emit_unless_stopped(const HostStats& stats);
  void mark_ended();

  // The connection is held weakly between samples: a strong hold across the pause would
  // keep its jump hosts' sessions and its buffers alive after ssh_disconnect.
  std::weak_ptr<SshConnection> conn_;
  std::string connection_id_;
  std::chrono::seconds pause_;
  mutable std::mutex mu_;
  std::shared_ptr<AppHandle> app_;  // let go when the task ends
  bool stopped_ = false;
  bool ended_ = false;
  std::function<void()> wake_;
  std::shared_ptr<ActorChannel> channel_;
};

// The sampler's loop: sample, emit, pause, until stopped, a sample fails or the connection
// has gone.
Task<void> run_stats_sampler(std::shared_ptr<StatsSampler> self);

}  // namespace hv
