/*
 * Samples a host once on request, or repeatedly in a task that a StatsSampler handle controls. In
 * each round the task takes the connection, registers a waker, runs the script in a separate task,
 * emits the record and pauses. The handle and the task share the stop flag, waker and channel
 * under one mutex, and a stop works by waking whichever wait is current. A waker must therefore be
 * registered before its wait begins.
 */
#include "stats/sampler.h"

#include <algorithm>

#include "lib/one_shot.h"
#include "ssh/exec.h"

namespace hv {

namespace {

HostStats read_sample(const SshConnection& conn, const std::string& connection_id, std::string_view output,
                      StatsBaseline& baseline) {
  return parse_host_stats(output, baseline, StatsClock::now(), connection_id, {conn.host, conn.username});
}

// Takes the pointer by value so that the coroutine keeps the channel alive until the close is
// done.
Task<void> close_exec_channel(std::shared_ptr<ActorChannel> channel) { (void)co_await channel->close(); }

}  // namespace

std::chrono::seconds stats_pause(std::uint64_t interval_secs) {
  auto secs = std::clamp<std::uint64_t>(interval_secs, 1, kMaxStatsPauseSecs);
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
}

Task<AppResult<HostStats>> sample_host_stats(const SshConnection& conn, const std::string& connection_id,
                                             StatsBaseline& baseline) {
  std::string script(kStatsScript);
  auto out = co_await exec_with_timeout(conn, std::move(script));
  if (!out) co_return unexpected(out.error());
  co_return read_sample(conn, connection_id, *out, baseline);
}

StatsSampler::StatsSampler(std::shared_ptr<AppHandle> app, std::weak_ptr<SshConnection> conn,
                           std::string connection_id, std::chrono::seconds pause)
    : conn_(std::move(conn)), connection_id_(std::move(connection_id)), pause_(pause), app_(std::move(app)) {}

// The task holds a shared pointer to the sampler, so the object must already be owned by one, and
// dropping the handle does not end the task.
void StatsSampler::start() { Runtime::global().spawn(run_stats_sampler(shared_from_this())); }

void StatsSampler::stop() {
  std::function<void()> wake;
  std::shared_ptr<ActorChannel> channel;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Both are moved out and used after the lock is released, since the woken task needs the same
    // non-recursive mutex.
    wake = std::move(wake_);
    channel = std::move(channel_);
  }
  if (wake) wake();
  if (channel) Runtime::global().spawn(close_exec_channel(std::move(channel)));
}

bool StatsSampler::stopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

bool StatsSampler::ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

// The check and the store happen under one lock, so a stop either finds this waker or makes this
// call return false; no stop falls between them.
bool StatsSampler::arm(std::function<void()> wake) {
  std::lock_guard lk(mu_);
  if (stopped_) return false;
  wake_ = std::move(wake);
  channel_ = nullptr;
  return true;
}

void StatsSampler::adopt_channel(const std::shared_ptr<ActorChannel>& channel) {
  {
    std::lock_guard lk(mu_);
    if (!stopped_) {
      channel_ = channel;
      return;
    }
  }
  // The stop came before the channel existed and had nothing to close, so it is closed here.
  Runtime::global().spawn(close_exec_channel(channel));
}

bool StatsSampler::emit_unless_stopped(const HostStats& stats) {
  // Under the lock, so that a stop that has returned has seen every emission that began.
  std::lock_guard lk(mu_);
  if (stopped_) return false;
  // Runs with the mutex held, so nothing called from emit on this thread may call back into the
  // sampler.
  if (app_) (void)app_->emit(kStatsUpdateEvent, to_json(stats));
  return true;
}

void StatsSampler::mark_ended() {
  // Declared before the lock so that it is destroyed after it: the reference to the app is dropped
  // with the mutex free.
  std::shared_ptr<AppHandle> app;
  std::lock_guard lk(mu_);
  ended_ = true;
  wake_ = nullptr;
  channel_ = nullptr;
  app = std::move(app_);
}

namespace {

using ExecSlot = OneShot<AppResult<std::string>>;

// The exec of one sample, in a task of its own: a stop ends the sampler at once even while
// the channel is still opening, and closes the channel once there is one.
Task<void> run_sample_exec(std::shared_ptr<SshConnection> conn, std::shared_ptr<ExecSlot> slot,
                           ExecChannelWatch watch) {
  std::string script(kStatsScript);
  auto out = co_await exec_with_timeout(*conn, std::move(script), kExecTimeout, std::move(watch));
  slot->set(std::move(out));
}

}  // namespace

Task<void> run_stats_sampler(std::shared_ptr<StatsSampler> self) {
  // Kept across rounds, which is what gives the second and later samples their rates.
  StatsBaseline baseline;
  for (;;) {
    auto conn = self->conn_.lock();
    if (!conn) break;
    auto slot = std::make_shared<ExecSlot>();
    // Must come before the exec is spawned: arm clears the stored channel and would otherwise drop
    // one just adopted.
    if (!self->arm([slot] { slot->close(); })) break;
    // Weak, so that a pending exec does not keep the sampler alive; if it is gone, the watch
    // closes the channel itself.
    std::weak_ptr<StatsSampler> owner = self;
    ExecChannelWatch watch = [owner](const std::shared_ptr<ActorChannel>& channel) {
      if (auto s = owner.lock()) s->adopt_channel(channel);
      else Runtime::global().spawn(close_exec_channel(channel));
    };
    Runtime::global().spawn(run_sample_exec(conn, slot, std::move(watch)));
    auto out = co_await slot->wait();
    // A stop closed the slot, or the exec failed: the sampler ends silently.
    if (!out || !*out) break;
    auto stats = read_sample(*conn, self->connection_id_, **out, baseline);
    // Drops the strong hold before the pause.
    conn.reset();
    if (!self->emit_unless_stopped(stats)) break;
    auto pause = std::make_shared<OneShot<bool>>();
    if (!self->arm([pause] { pause->close(); })) break;
    // The wait ends at the limit or when a stop closes it. The result is not needed, because the
    // next arm fails after a stop.
    std::optional<std::chrono::steady_clock::duration> limit = self->pause_;
    (void)co_await pause->wait(limit);
  }
  self->mark_ended();
}

}  // namespace hv
