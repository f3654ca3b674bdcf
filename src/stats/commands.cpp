// stats_start and stats_stop keep at most one sampler per connectionId in StatsState, and
// the last of several overlapping calls for one connectionId decides whether one runs;
// stats_sample samples once and touches no sampler.
#include "lib/app.h"
#include "ssh/ssh_state.h"
#include "stats/sampler.h"
#include "stats/commands.h"
#include "stats/stats_state.h"

namespace hv {

namespace {

// Stops and forgets the slot's sampler, and forgets the slot once no start is on its way.
void clear_slot(std::unordered_map<std::string, StatsState::Slot>& map,
                std::unordered_map<std::string, StatsState::Slot>::iterator it) {
  if (auto old = std::move(it->second.sampler)) old->stop();
  if (it->second.starts_in_flight == 0) map.erase(it);
}

Task<CommandOutcome> stats_start(CommandContext& ctx) {
  HV_CO_ARG(connection_id, std::string, "connectionId");
  HV_CO_ARG(interval_secs, std::uint64_t, "intervalSecs");
  auto& stats = ctx.app.state<StatsState>();
  std::uint64_t ticket = 0;
  {
    auto map = co_await stats.samplers.write();
    auto& slot = (*map)[connection_id];
    if (auto old = std::move(slot.sampler)) old->stop();
    ticket = ++slot.latest_call;
    ++slot.starts_in_flight;
  }
  auto conn = co_await lookup_connection(ctx.app.state<SshState>(), connection_id);
  std::shared_ptr<StatsSampler> sampler;
  bool won = false;
  if (conn)
    sampler = std::make_shared<StatsSampler>(ctx.app.shared_handle(), *conn, connection_id,
                                             stats_pause(interval_secs));
  {
    auto map = co_await stats.samplers.write();
    auto it = map->find(connection_id);
    --it->second.starts_in_flight;
    won = sampler && it->second.latest_call == ticket;
    if (won) {
      // A displaced sampler can only be one that a start which lost the race put there.
      if (auto displaced = std::exchange(it->second.sampler, sampler)) displaced->stop();
    } else if (!it->second.sampler) {
      clear_slot(*map, it);
    }
  }
  // A stop that comes first marks the sampler stopped, and its task then ends before its
  // first sample.
  if (won) sampler->start();
  if (!conn) co_return answer_error(conn.error());
  co_return OrderedJson(nullptr);
}

Task<CommandOutcome> stats_stop(CommandContext& ctx) {
  HV_CO_ARG(connection_id, std::string, "connectionId");
  auto& stats = ctx.app.state<StatsState>();
  auto map = co_await stats.samplers.write();
  auto it = map->find(connection_id);
  if (it != map->end()) {
    ++it->second.latest_call;
    clear_slot(*map, it);
  }
  co_return OrderedJson(nullptr);
}

Task<CommandOutcome> stats_sample(CommandContext& ctx) {
  HV_CO_ARG(connection_id, std::string, "connectionId");
  auto conn = co_await lookup_connection(ctx.app.state<SshState>(), connection_id);
  if (!conn) co_return answer_error(conn.error());
  StatsBaseline fresh;
  auto stats = co_await sample_host_stats(**conn, connection_id, fresh);
  if (!stats) co_return answer_error(stats.error());
  co_return to_json(*stats);
}

}  // namespace

StatsState::~StatsState() {
  if (auto map = samplers.try_write())
    for (auto& [id, slot] : **map)
      if (slot.sampler) slot.sampler->stop();
}

void register_stats_commands(CommandRegistry& reg) {
  reg.add_async("stats_start", stats_start);
  reg.add_async("stats_stop", stats_stop);
  reg.add_async("stats_sample", stats_sample);
}

}  // namespace hv
