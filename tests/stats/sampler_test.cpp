// The statistics commands against real servers: a sample matches this machine's own /proc
// (the sshd fixture runs here), a sampler's second event is computed against its first,
// stops end a sampler also in the middle of a sample, overlapping starts leave one, the
// pause's extremes, the connection going under a sleeping sampler, Dropbear, and canned
// outputs from a server whose only command prints a file.
#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "app/application.h"
#include "fixtures/dropbear_fixture.h"
#include "fixtures/sshd_fixture.h"
#include "ssh/ssh_state.h"
#include "ssh/ssh_test_support.h"
#include "stats/sampler.h"
#include "stats/stats_state.h"
#include "support/connect_params.h"
#include "support/invoke.h"
#include "support/recording_shell.h"
#include "support/run_task.h"

namespace hv {
namespace {

using namespace std::chrono_literals;
using test::SshdFixture;
using test::SshdOptions;

using Events = std::vector<test::RecordingShell::Event>;

// Drives the statistics commands through the application's own dispatch against real SSH servers,
// then checks both the answers and the events a recording shell collected. A test connects, starts
// a sampler or takes a single sample, waits for update events and stops. The recorded events build
// up over a whole test, so waits are given a total count, not a number of new events. The sampler
// itself is read out of the application's state, so a test can still ask whether it stopped or
// ended after its entry has gone.
class StatsCommands : public ::testing::Test {
 protected:
  void SetUp() override { app_->set_handle(shell_); }
  void TearDown() override {
    // The answers are ignored because a test may already have disconnected an id or taken its
    // record out of the registry.
    for (const auto& id : opened_) test::invoke(*app_, "ssh_disconnect", {{"connectionId", id}});
  }

  // Returns an empty id when the connection fails, since EXPECT only records the failure and goes
  // on; callers must assert that the id is not empty. Successful ids are remembered for TearDown.
  std::string connect(Json params, bool shell = false) {
    params["shell"] = shell;
    auto a = test::invoke(*app_, "ssh_connect", {{"params", params}});
    EXPECT_TRUE(a.ok) << a.error();
    if (!a.ok) return {};
    auto id = a.value.at("connectionId").get<std::string>();
    opened_.push_back(id);
    return id;
  }
  test::Answer start(const std::string& id, std::uint64_t interval) {
    return test::invoke(*app_, "stats_start", {{"connectionId", id}, {"intervalSecs", interval}});
  }
  test::Answer stop(const std::string& id) { return test::invoke(*app_, "stats_stop", {{"connectionId", id}}); }
  test::Answer sample(const std::string& id) { return test::invoke(*app_, "stats_sample", {{"connectionId", id}}); }

  // Copies the payloads in the order they were recorded, from all connections of the test
  // together, so index 0 is the test's first event and not the latest start's.
  std::vector<OrderedJson> updates() const {
    std::vector<OrderedJson> out;
    for (const auto& e : shell_->events_named(kStatsUpdateEvent)) out.push_back(e.payload);
    return out;
  }
  // Counts every update event since the test began, so waiting for a new one means passing the
  // number already seen plus one. An expected false takes the whole `limit`, which is how tests
  // show that no event came.
  bool wait_updates(std::size_t n, std::chrono::milliseconds limit = 20s) const {
    return shell_->wait_events(
        [n](const Events& ev) {
          return static_cast<std::size_t>(std::count_if(ev.begin(), ev.end(), [](const auto& e) {
                   return e.name == kStatsUpdateEvent;
                 })) >= n;
        },
        limit);
  }
  // The running sampler of a connection, if any.
  std::shared_ptr<StatsSampler> sampler_of(const std::string& id) {
    // The lambda captures nothing and takes the state and the key as parameters: a coroutine's
    // frame keeps its parameters, but not the captures of a temporary lambda. The returned shared
    // pointer keeps the sampler readable after a stop has erased its entry.
    return test::run_task([](StatsState& s, std::string key) -> Task<std::shared_ptr<StatsSampler>> {
      auto map = co_await s.samplers.read();
      auto it = map->find(key);
      co_return it == map->end() ? nullptr : it->second.sampler;
    }(app_->state<StatsState>(), id));
  }

  // A connection to `server` whose sampler, started at `interval`, has sent its first event.
  std::pair<std::string, std::shared_ptr<StatsSampler>> sampling(const SshdFixture& server, std::uint64_t interval) {
    // ASSERT cannot be used in a function that returns a value, so failures here are only recorded
    // and the caller must check the sampler for null before going on.
    auto id = connect(test::key_login_params(server));
    EXPECT_FALSE(id.empty());
    EXPECT_TRUE(start(id, interval).ok);
    EXPECT_TRUE(wait_updates(1));
    auto sampler = sampler_of(id);
    EXPECT_TRUE(sampler);
    return {id, sampler};
  }

  // Members are destroyed in reverse order, so the application goes first and the shell and home
  // folder it was given outlive it.
  test::TempHome home_{"stats"};
  std::shared_ptr<test::RecordingShell> shell_ = std::make_shared<test::RecordingShell>();
  std::unique_ptr<Application> app_ = std::make_unique<Application>();
  std::vector<std::string> opened_;
};

std::uint64_t meminfo_total_kb() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t value = 0;
  // For "MemTotal: 16384 kB" this reads the key "MemTotal:" and the value 16384, then skips the
  // unit up to the line's end so the next read starts on a key. Without that key the result is 0.
  while (in >> key >> value) {
    if (key == "MemTotal:") return value;
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

double proc_uptime() {
  std::ifstream in("/proc/uptime");
  double v = 0;
  in >> v;
  return v;
}

// A server whose every command is `command` (run by the account's shell).
SshdOptions forced(const std::string& command) {
  // sshd runs a ForceCommand in place of whatever the client asks for and passes the client's own
  // command in SSH_ORIGINAL_COMMAND, which some tests use to let chosen commands through.
  SshdOptions o;
  o.config = {"ForceCommand " + command};
  return o;
}

// Waits (bounded) until exactly `want` processes named `comm` serve the server's connections.
bool count_stays(const SshdFixture& server, const std::string& comm, std::size_t want,
                 std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::size_t n = 0;
    for (pid_t pid : server.connection_pids())
      if (test::read_process_file(pid, "comm") == comm + "\n") ++n;
    // Returns at the first matching count and does not watch whether it lasts. The deadline is
    // checked after the count, so a limit of 0ms still takes one look.
    if (n == want) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

TEST_F(StatsCommands, SampleMatchesThisMachine) {
  SshdFixture server;
  auto id = connect(test::key_login_params(server));
  ASSERT_FALSE(id.empty());
  // The uptime is read on both sides of the sample, because the clock moves on while the command
  // runs. With 100.7 before and 101.2 after, the whole seconds 100 and 101 are both accepted.
  double up_before = proc_uptime();
  auto a = sample(id);
  double up_after = proc_uptime();
  ASSERT_TRUE(a.ok) << a.error();
  const auto& s = a.value;
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  // The answer keeps its members in the order written, so this comparison checks the order of the
  // keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"connectionId", "cpuPercent", "memUsedKb", "memTotalKb", "netRxRate",
                                            "netTxRate", "uptimeSecs", "diskUsedKb", "diskTotalKb", "loadAvg",
                                            "hostname", "username"}));
  EXPECT_EQ(s.at("connectionId"), id);
  // CPU use and network rates come from the difference between two samples; a single sample has
  // nothing before it and reports zero.
  EXPECT_EQ(s.at("cpuPercent"), 0.0);
  EXPECT_EQ(s.at("netRxRate"), 0.0);
  EXPECT_EQ(s.at("netTxRate"), 0.0);
  EXPECT_EQ(s.at("memTotalKb").get<std::uint64_t>(), meminfo_total_kb());
  EXPECT_GT(s.at("memUsedKb").get<std::uint64_t>(), 0u);
  EXPECT_LE(s.at("memUsedKb").get<std::uint64_t>(), meminfo_total_kb());
  auto up = s.at("uptimeSecs").get<std::uint64_t>();
  EXPECT_GE(up, static_cast<std::uint64_t>(up_before));
  EXPECT_LE(up, static_cast<std::uint64_t>(up_after));
  // df's own line for "/": 1024-blocks and used.
  std::istringstream df(test::run("df -Pk / | tail -1").out);
  std::string source;
  std::uint64_t total = 0, used = 0;
  df >> source >> total >> used;
  EXPECT_EQ(s.at("diskTotalKb").get<std::uint64_t>(), total);
  auto used_seen = s.at("diskUsedKb").get<std::uint64_t>();
  EXPECT_NEAR(static_cast<double>(used_seen), static_cast<double>(used), 65536.0);  // other tests write meanwhile
  // The zeroed buffer and the one byte held back keep the name terminated even if it fills the
  // rest.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(s.at("hostname"), std::string(host));
  EXPECT_EQ(s.at("username"), server.user());
  ASSERT_EQ(s.at("loadAvg").size(), 3u);
  // On a quiet machine one of the averages may well round to 0.00, so only their sum has to be
  // positive.
  EXPECT_GT(s.at("loadAvg")[0].get<double>() + s.at("loadAvg")[1].get<double>() + s.at("loadAvg")[2].get<double>(),
            0.0);

  // An unknown id is an error for a sample or a start, but a stop resolves with null, so stopping
  // twice or too late does no harm.
  EXPECT_EQ(sample("nope").error(), "Connection nope not found");
  EXPECT_EQ(start("nope", 1).error(), "Connection nope not found");
  EXPECT_TRUE(stop("nope").ok);
  EXPECT_TRUE(stop("nope").value.is_null());
}

TEST_F(StatsCommands, SecondEventIsComputedAgainstTheFirst) {
  SshdFixture server;
  auto id = connect(test::key_login_params(server), true);
  ASSERT_FALSE(id.empty());
  auto a = start(id, 1);
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_TRUE(a.value.is_null());
  ASSERT_TRUE(wait_updates(2)) << server.log();
  ASSERT_TRUE(stop(id).ok);
  auto u = updates();
  EXPECT_EQ(u[0].at("connectionId"), id);
  EXPECT_EQ(u[0].at("cpuPercent"), 0.0);
  EXPECT_EQ(u[0].at("netRxRate"), 0.0);
  EXPECT_EQ(u[0].at("netTxRate"), 0.0);
  // A machine running sshd and a login for over a second has been busy some of it.
  double cpu = u[1].at("cpuPercent").get<double>();
  EXPECT_GT(cpu, 0.0);
  EXPECT_LE(cpu, 100.0);
  // At least a second passes between the two samples, so even whole seconds grow by one: 10.9 is
  // sent as 10, and 11.9 or later as at least 11.
  EXPECT_GE(u[1].at("uptimeSecs").get<std::uint64_t>(), u[0].at("uptimeSecs").get<std::uint64_t>() + 1);
}

TEST_F(StatsCommands, StopEndsTheSamplerAlsoDuringASample) {
  // The statistics script waits for input that never comes (it ends when its channel
  // closes, as sshd then closes its input); every other command runs.
  SshdFixture server(forced(
      "case \"$SSH_ORIGINAL_COMMAND\" in *proc/stat*) exec cat;; *) eval \"$SSH_ORIGINAL_COMMAND\";; esac"));
  auto id = connect(test::key_login_params(server));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(start(id, 1).ok);
  // A running `cat` proves that the sampler is inside a sample; without this wait the stop could
  // come before the remote command had begun.
  ASSERT_TRUE(count_stays(server, "cat", 1, 10s)) << server.log();
  auto sampler = sampler_of(id);
  ASSERT_TRUE(sampler);
  ASSERT_TRUE(stop(id).ok);
  EXPECT_TRUE(sampler->stopped());
  EXPECT_FALSE(sampler_of(id));
  // The sampler ended at once, and its channel was closed: the remote command has gone.
  for (int i = 0; i < 50 && !sampler->ended(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(sampler->ended());
  EXPECT_TRUE(count_stays(server, "cat", 0, 10s)) << "the sampler's remote command still runs";
  // The interrupted sample must not be sent as an event, not even with partial values.
  EXPECT_TRUE(updates().empty());
  // The connection has to outlive its sampler. This command does not contain "proc/stat", so the
  // server evaluates it, and 42 in the answer shows that the remote shell really ran it.
  auto e = test::invoke(*app_, "ssh_exec", {{"connectionId", id}, {"command", "echo still-$((6*7))"}});
  ASSERT_TRUE(e.ok) << e.error();
  EXPECT_EQ(e.value, "still-42\n");
}

TEST_F(StatsCommands, StopEndsEventsBetweenSamples) {
  SshdFixture server;
  auto [id, sampler] = sampling(server, 1);
  ASSERT_TRUE(sampler);
  ASSERT_TRUE(stop(id).ok);
  // Counted after the stop has answered, so an event sent just before that is already included and
  // only a later one can fail the test. The wait of 2500ms covers two pauses of a second.
  auto seen = updates().size();
  EXPECT_FALSE(wait_updates(seen + 1, 2500ms)) << "an event came after the stop had answered";
  EXPECT_TRUE(sampler->ended());
}

TEST_F(StatsCommands, OverlappingStartsLeaveOneSampler) {
  // Each running sampler holds one exec channel whose command waits for input, which ends
  // with the channel: the server's waiting commands count the samplers.
  SshdFixture server(forced("exec cat"));
  auto id = connect(test::key_login_params(server));
  ASSERT_FALSE(id.empty());
  std::vector<std::future<test::Answer>> calls;
  for (int i = 0; i < 6; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return start(id, 3600); }));
  for (auto& c : calls) EXPECT_TRUE(c.get().ok);
  EXPECT_TRUE(sampler_of(id));
  ASSERT_TRUE(count_stays(server, "cat", 1, 10s));
  // The first count may have matched while other starts were still opening their channels, so a
  // second look follows once they have had time to show up.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(count_stays(server, "cat", 1, 0ms)) << "more than one sampler runs";
  ASSERT_TRUE(stop(id).ok);
  EXPECT_TRUE(count_stays(server, "cat", 0, 10s));
}

TEST_F(StatsCommands, StopBetweenTheStartsStepsIsNotUndone) {
  SshdFixture server;
  auto id = connect(test::key_login_params(server));
  ASSERT_FALSE(id.empty());
  // Holding the registry's lock keeps the start in its connection look-up, after it has
  // cleared the old sampler and before it installs its own.
  auto registry = app_->state<SshState>().connections.try_write();
  ASSERT_TRUE(registry);
  auto started = std::async(std::launch::async, [&] { return start(id, 1); });
  // True once the start has registered itself in the connection's entry, which is the sign that it
  // has begun and now waits for the registry.
  auto in_flight = [&] {
    return test::run_task([](StatsState& s, std::string key) -> Task<bool> {
      auto map = co_await s.samplers.read();
      auto it = map->find(key);
      co_return it != map->end() && it->second.starts_in_flight == 1;
    }(app_->state<StatsState>(), id));
  };
  for (int i = 0; i < 500 && !in_flight(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(in_flight());
  // The stop has to answer while the registry is still locked; if it needed that lock, the 10s
  // limit would turn the wait into a failed answer.
  auto stopped = test::invoke(*app_, "stats_stop", {{"connectionId", id}}, 10s);
  EXPECT_TRUE(stopped.ok) << stopped.error();
  // Must come before `started.get()`, because the start cannot finish while the test holds the
  // lock. It then answers ok, yet installs no sampler, since a stop came in between.
  registry.reset();
  EXPECT_TRUE(started.get().ok);
  EXPECT_FALSE(sampler_of(id)) << "the start undid the later stop";
  EXPECT_FALSE(wait_updates(1, 2500ms));
}

TEST_F(StatsCommands, StartOnAGoneConnectionStopsTheOldSampler) {
  SshdFixture server;
  auto [id, old] = sampling(server, 1);
  ASSERT_TRUE(old);
  // The record leaves the registry while something else still holds it, so the old
  // sampler could go on sampling if nobody stopped it.
  std::shared_ptr<SshConnection> held;
  test::run_task([](SshState& s, std::string key, std::shared_ptr<SshConnection>& out) -> Task<void> {
    auto map = co_await s.connections.write();
    out = map->at(key);
    map->erase(key);
  }(app_->state<SshState>(), id, held));
  // The start fails, but it clears the old sampler before looking up the connection, so the
  // failure still leaves nothing running for this id.
  EXPECT_EQ(start(id, 1).error(), "Connection " + id + " not found");
  EXPECT_TRUE(old->stopped());
  EXPECT_FALSE(sampler_of(id));
  auto seen = updates().size();
  EXPECT_FALSE(wait_updates(seen + 1, 2500ms));
}

TEST_F(StatsCommands, PauseOfZeroIsOneSecondAndHugePausesDoNotWrap) {
  SshdFixture server;
  auto id = connect(test::key_login_params(server));
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(stats_pause(0), 1s);
  EXPECT_EQ(stats_pause(5), 5s);
  // 9'223'372'037 seconds are about 9.223372037e18 nanoseconds, just over the largest signed
  // 64-bit value of 9.223372036854775807e18. The cap of 1'000'000'000 seconds is 1e18 nanoseconds
  // and fits.
  EXPECT_EQ(stats_pause(9'223'372'037ull), std::chrono::seconds(1'000'000'000));
  EXPECT_EQ(stats_pause(~0ull), std::chrono::seconds(1'000'000'000));

  ASSERT_TRUE(start(id, 0).ok);
  EXPECT_TRUE(wait_updates(2)) << "no second sample a second after the first";
  ASSERT_TRUE(stop(id).ok);
  for (std::uint64_t interval : {9'223'372'037ull, ~0ull}) {
    SCOPED_TRACE(interval);
    auto seen = updates().size();
    ASSERT_TRUE(start(id, interval).ok);
    ASSERT_TRUE(wait_updates(seen + 1));
    // The first event of each start comes without a pause and is number `seen + 1`; another one
    // within 2500ms would mean the huge pause had become a short one.
    EXPECT_FALSE(wait_updates(seen + 2, 2500ms)) << "the pause wrapped and samples ran back to back";
    ASSERT_TRUE(stop(id).ok);
  }
}

TEST_F(StatsCommands, DisconnectUnderASleepingSamplerLetsTheJumpHostGo) {
  SshdFixture hop, target;
  auto p = test::key_login_params(target);
  p["jumpHosts"] = Json::array({Json{{"host", hop.host()},
                                     {"port", hop.port()},
                                     {"username", hop.user()},
                                     {"privateKeyPath", hop.private_key_path().string()}}});
  auto id = connect(p);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(start(id, 3600).ok);
  ASSERT_TRUE(wait_updates(1));
  // Shows that the jump host really carries the connection; otherwise the wait for it to become
  // empty would pass without testing anything.
  ASSERT_FALSE(hop.connection_pids().empty());
  ASSERT_TRUE(test::invoke(*app_, "ssh_disconnect", {{"connectionId", id}}).ok);
  // The limit of 5s is far below the sampler's pause of 3600s, so the session has to be released
  // by the disconnect and not by the pause running out.
  EXPECT_TRUE(hop.wait_for_no_connections(5s)) << "the sampler kept the jump host's session";
  EXPECT_TRUE(target.wait_for_no_connections(5s));
}

TEST_F(StatsCommands, DropbearIsSampledToo) {
  test::DropbearFixture dropbear;
  Json p{{"host", dropbear.host()},  {"port", dropbear.port()}, {"username", dropbear.user()},
         {"authMethod", "key"},      {"privateKeyPath", dropbear.private_key_path().string()},
         {"keepAliveSecs", 0},       {"cols", 80},              {"rows", 24}};
  auto id = connect(p);
  ASSERT_FALSE(id.empty());
  // The second round shows that the server accepts another command on the same connection after
  // the first one has finished.
  for (int i = 0; i < 2; ++i) {
    auto a = sample(id);
    ASSERT_TRUE(a.ok) << a.error() << "\n" << dropbear.log();
    EXPECT_EQ(a.value.at("memTotalKb").get<std::uint64_t>(), meminfo_total_kb());
    EXPECT_EQ(a.value.at("username"), dropbear.user());
  }
  ASSERT_TRUE(start(id, 1).ok);
  EXPECT_TRUE(wait_updates(2)) << dropbear.log();
  ASSERT_TRUE(stop(id).ok);
}

TEST_F(StatsCommands, CannedOutputThroughTheSampler) {
  // The server's only command prints a file that the test rewrites between samples.
  auto dir = test::fresh_dir("stats-canned");
  std::filesystem::permissions(dir, std::filesystem::perms(0755));
  auto file = dir / "output";
  test::spit(file, "");
  SshdFixture canned(forced("cat " + file.string()));
  auto id = connect(test::key_login_params(canned));
  ASSERT_FALSE(id.empty());
  const std::string first =
      "cpu  1000 0 0 1000\n---\nMemTotal: 100 kB\nMemAvailable: 40 kB\n---\neth0: 5000 0 0 0 0 0 0 0 5000 0 0 0 0 0 0 "
      "0\n---\n10.5\n---\nfs 10 5 5 50% /\n---\nnan 1 1\n---\ncanned\nuser\n";
  const std::string backwards =
      "cpu  10 0 0 10\n---\nMemTotal: 100 kB\nMemAvailable: 40 kB\n---\neth0: 10 0 0 0 0 0 0 0 9000 0 0 0 0 0 0 "
      "0\n---\n11.5\n---\nfs 10 5 5 50% /\n---\n1e999 1 1\n---\ncanned\nuser\n";
  test::spit(file, first);
  ASSERT_TRUE(start(id, 1).ok);
  ASSERT_TRUE(wait_updates(1)) << canned.log();
  // Rewritten only after the first event, so that event is known to come from `first`. Waiting for
  // three events in all leaves room for one more sample of the old text before the new one is
  // read.
  test::spit(file, backwards);
  auto u0 = updates()[0];
  ASSERT_TRUE(wait_updates(3));
  ASSERT_TRUE(stop(id).ok);
  auto u = updates();
  // The load line "nan 1 1" gives three zeros: one value that is not a finite number discards the
  // whole triple, as does "1e999" in the second text.
  EXPECT_EQ(u0.at("loadAvg"), OrderedJson::array({0.0, 0.0, 0.0}));
  // Used memory is the total less what is available: 100 - 40 = 60.
  EXPECT_EQ(u0.at("memUsedKb"), 60);
  EXPECT_EQ(u0.at("hostname"), "canned");
  // The first sample after the rewrite (whichever event it was) has counters going back.
  bool saw_backwards = false;
  for (std::size_t i = 1; i < u.size(); ++i) {
    // The uptime tells which text a sample read: 10.5 is sent as 10 and 11.5 as 11.
    if (u[i].at("uptimeSecs") != 11) continue;
    saw_backwards = true;
    EXPECT_EQ(u[i].at("cpuPercent"), 0.0);
    EXPECT_EQ(u[i].at("netRxRate"), 0.0);
    EXPECT_EQ(u[i].at("loadAvg"), OrderedJson::array({0.0, 0.0, 0.0}));
    // Received bytes fall from 5000 to 10 and give a rate of zero, while sent bytes rise from 5000
    // to 9000 in the same sample. Each direction is therefore judged on its own, and one going
    // back does not clear the other.
    if (u[i - 1].at("uptimeSecs") == 10) EXPECT_GT(u[i].at("netTxRate").get<double>(), 0.0);
    else EXPECT_EQ(u[i].at("netTxRate"), 0.0);  // two identical samples in a row
    EXPECT_NO_THROW((void)u[i].dump());
  }
  EXPECT_TRUE(saw_backwards);
}

TEST_F(StatsCommands, BusyBoxRunsTheScriptAsThePlainShellDoes) {
  // BusyBox's shell with BusyBox's applets first on PATH, as on a small embedded host.
  auto dir = test::fresh_dir("stats-busybox");
  std::filesystem::permissions(dir, std::filesystem::perms(0755));
  // BusyBox picks the applet from the name it is called by, so links with these names are enough.
  for (const char* applet : {"cat", "head", "tail", "df", "hostname", "id", "echo"})
    std::filesystem::create_symlink("/usr/bin/busybox", dir / applet);
  // PATH is this folder alone, so a tool the script calls by name comes from one of the links or
  // from BusyBox's own shell, not from the system's folders.
  SshdFixture busybox(forced("PATH=" + dir.string() + " exec /usr/bin/busybox sh -c \"$SSH_ORIGINAL_COMMAND\""));
  SshdFixture plain;
  auto via_busybox = connect(test::key_login_params(busybox));
  auto via_plain = connect(test::key_login_params(plain));
  ASSERT_FALSE(via_busybox.empty());
  ASSERT_FALSE(via_plain.empty());
  auto a = sample(via_busybox);
  auto b = sample(via_plain);
  ASSERT_TRUE(a.ok) << a.error();
  ASSERT_TRUE(b.ok) << b.error();
  // These values stay the same between the two samples and must match exactly; uptime, disk and
  // memory use move on in the meantime and get a tolerance below.
  for (const char* key : {"memTotalKb", "diskTotalKb", "hostname", "username"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(a.value.at(key), b.value.at(key));
  }
  EXPECT_NEAR(a.value.at("uptimeSecs").get<double>(), b.value.at("uptimeSecs").get<double>(), 5.0);
  EXPECT_NEAR(a.value.at("diskUsedKb").get<double>(), b.value.at("diskUsedKb").get<double>(), 65536.0);
  EXPECT_NEAR(a.value.at("memUsedKb").get<double>(), b.value.at("memUsedKb").get<double>(),
              b.value.at("memTotalKb").get<double>() / 10);
  EXPECT_GT(a.value.at("loadAvg")[0].get<double>() + a.value.at("loadAvg")[2].get<double>(), 0.0);
  // The sampler's second sample reads the CPU and network lines BusyBox's tools passed on.
  ASSERT_TRUE(start(via_busybox, 1).ok);
  ASSERT_TRUE(wait_updates(2));
  ASSERT_TRUE(stop(via_busybox).ok);
  EXPECT_GT(updates()[1].at("cpuPercent").get<double>(), 0.0);
  std::filesystem::remove_all(dir);
}

TEST_F(StatsCommands, OutputBeyondTheCapFailsTheSampleAndEndsTheSamplerSilently) {
  // 4194305 is 4 * 1024 * 1024 + 1, one byte more than 4 MiB.
  SshdFixture server(forced("head -c 4194305 /dev/zero"));
  auto id = connect(test::key_login_params(server));
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(sample(id).error(), "The server sent more output than this command can hold.");
  // The start answers ok although its first sample is bound to fail: it does not report the
  // sample's outcome, so the failure shows only in the sampler's state.
  ASSERT_TRUE(start(id, 1).ok);
  auto sampler = sampler_of(id);
  ASSERT_TRUE(sampler);
  for (int i = 0; i < 100 && !sampler->ended(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(sampler->ended());
  // Ended but not stopped is how a sampler that gave up by itself differs from one that a stop
  // ended.
  EXPECT_FALSE(sampler->stopped());
  EXPECT_TRUE(updates().empty());
  // Its entry stays until a stop removes it.
  EXPECT_EQ(sampler_of(id), sampler);
  ASSERT_TRUE(stop(id).ok);
  EXPECT_FALSE(sampler_of(id));
}

}  // namespace
}  // namespace hv
