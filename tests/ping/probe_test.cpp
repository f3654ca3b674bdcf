// ping_once end to end. The real iputils ping and TCP connects run through halvaran-invoke
// inside a namespace the test makes, joined by a veth to a second one that holds the peer;
// a fake `ping` first on PATH shows what the program is given and how its outcomes read;
// names are answered in-process through the resolver seam.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "app/application.h"
#include "fixtures/netns.h"
#include "fixtures/subprocess.h"
#include "lib/json_reader.h"
#include "lib/resolver.h"
#include "lib/unique_fd.h"
#include "support/invoke.h"
#include "support/recording_shell.h"

namespace hv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A TCP listener on every IPv4 address of the calling thread's namespace.
UniqueFd listen_on(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd.get(), 16) != 0)
    throw std::runtime_error("cannot listen on port " + std::to_string(port));
  return fd;
}

std::uint16_t bound_port(const UniqueFd& fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

struct Probe {
  std::string host;
  std::uint64_t timeout = 5;
  Json mode;  // null: the key is left out
  Json port;  // null: the key is left out
};

struct DriverRun {
  test::ProcessResult process;
  std::map<int, Json> answers;  // by id: {"ok": ...} or {"err": ...}
};

// Runs halvaran-invoke (through `wrap`, e.g. a namespace) with one ping_once line per probe,
// ids counting from 1.
DriverRun run_probes(const std::vector<Probe>& probes, std::map<std::string, std::optional<std::string>> env = {},
                     const std::function<std::vector<std::string>(std::vector<std::string>)>& wrap = nullptr) {
  test::TempDir home("halvaran-ping-home");
  test::ProcessOptions opts;
  opts.env = std::move(env);
  opts.env["HOME"] = home.path().string();
  opts.env["XDG_DATA_HOME"] = (home / "data").string();
  int id = 0;
  for (const auto& p : probes) {
    Json args{{"host", p.host}, {"timeoutSecs", p.timeout}};
    if (!p.mode.is_null()) args["mode"] = p.mode;
    if (!p.port.is_null()) args["port"] = p.port;
    opts.stdin_data += Json{{"id", ++id}, {"cmd", "ping_once"}, {"args", args}}.dump() + "\n";
  }
  std::vector<std::string> argv{HALVARAN_INVOKE};
  if (wrap) argv = wrap(argv);
  DriverRun run;
  run.process = test::run_process(argv, opts);
  std::size_t at = 0;
  const std::string& out = run.process.out;
  while (at < out.size()) {
    auto nl = out.find('\n', at);
    auto line = out.substr(at, nl - at);
    at = nl == std::string::npos ? out.size() : nl + 1;
    auto j = jr::parse(line);
    if (j && j->contains("id") && (*j)["id"].is_number()) run.answers[(*j)["id"].get<int>()] = *j;
  }
  return run;
}

// The PingResult of answer `id`, or a description of what came instead.
Json result_of(const DriverRun& run, int id) {
  auto it = run.answers.find(id);
  if (it == run.answers.end() || !it->second.contains("ok")) return Json("no result: " + run.process.out + run.process.err);
  return it->second["ok"];
}

TEST(PingInNamespace, LoopbackAndPeerAnswerAndTheOthersSayWhyNot) {
  test::NetNamespace near("hvping");
  test::NetNamespace far("hvpingpeer");
  test::link_namespaces(near, "10.99.0.1/24", far, "10.99.0.2/24");
  UniqueFd ssh_port, open_port;
  {
    test::InNamespace in(far);
    ssh_port = listen_on(22);
    open_port = listen_on(8022);
  }
  // 10.99.0.3 lies on the link but nobody holds it; 10.98.0.1 has no route at all, and
  // neither has anything beyond 10.99.0.0/24.
  const std::vector<Probe> probes{
      {"127.0.0.1"},
      {"::1", 5, "icmp"},
      {"10.99.0.2", 5, nullptr, 1},  // a port means nothing to an echo
      {"10.99.0.3", 1},
      {"10.98.0.1", 1},
      {"10.99.0.2", 5, "tcp", 8022},
      {"10.99.0.2", 5, "tcp"},  // port 22
      {"10.99.0.2", 5, "tcp", 23},
      {"10.99.0.3", 1, "tcp", 22},
      {"::1", 5, "tcp", 1},
      // A host that looks like an option is still a host (its look-up has no route out of
      // the namespace either).
      {"-f", 1},
  };
  auto run = run_probes(probes, {}, [&](std::vector<std::string> argv) { return near.exec(std::move(argv)); });
  ASSERT_TRUE(run.process.ok()) << run.process.describe();

  for (int id : {1, 2, 3, 6, 7}) {
    auto r = result_of(run, id);
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r["ok"], true);
    EXPECT_TRUE(r["rttMs"].is_number());
    EXPECT_GE(r["rttMs"].get<double>(), 0.0);
    EXPECT_EQ(r["measured"], false);
    EXPECT_EQ(r["message"], "");
  }
  struct Failure {
    int id;
    std::string message_start;
  };
  const Failure failures[] = {
      {4, "PING 10.99.0.3 (10.99.0.3) 56(84) bytes of data."},
      {5, "ping: connect: Network is unreachable"},
      {8, "Connection refused"},
      {9, "timed out"},
      {10, "Connection refused"},
      {11, "ping: -f: "},
  };
  for (const auto& f : failures) {
    auto r = result_of(run, f.id);
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r["ok"], false);
    EXPECT_TRUE(r["rttMs"].is_null());
    EXPECT_EQ(r["measured"], false);
    ASSERT_TRUE(r["message"].is_string());
    EXPECT_TRUE(r["message"].get<std::string>().starts_with(f.message_start));
  }
  EXPECT_EQ(result_of(run, 4)["message"], "PING 10.99.0.3 (10.99.0.3) 56(84) bytes of data.");
  EXPECT_EQ(result_of(run, 9)["message"], "timed out");
}

// A stand-in for ping that tells what it was given (arguments one a line, environment, what
// its standard input is, its pid and its background child's) and acts by the host it was
// asked for.
constexpr std::string_view kFakePing = R"(#!/bin/sh
for a; do host=$a; done
d=$FAKE_PING_DIR
printf '%s\n' "$@" > "$d/args-$host"
env > "$d/env-$host"
readlink /proc/$$/fd/0 > "$d/stdin-$host"
case "$host" in
  exit3) exit 3 ;;
  time14) echo "64 bytes from time14: icmp_seq=1 ttl=57 time=14ms"; exit 0 ;;
  notime) echo "PING notime"; exit 0 ;;
  errout) printf '\n\n' ; echo "ping: errout: Name or service not known" >&2; exit 2 ;;
  flood) head -c 200000 /dev/zero | tr '\0' 'a'; exit 1 ;;
  sleep) sleep 300 & echo "$$ $!" > "$d/pids-$host"; wait; exit 0 ;;
  *) echo "time=1 ms"; exit 0 ;;
esac
)";

struct FakePing : ::testing::Test {
  test::TempDir dir{"halvaran-fake-ping"};
  fs::path bin = dir / "bin";
  fs::path records = dir / "records";
  FakePing() {
    fs::create_directories(bin);
    fs::create_directories(records);
    test::write_text_file(bin / "ping", std::string(kFakePing), 0755);
  }
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"PATH", bin.string() + ":" + std::getenv("PATH")},
            {"FAKE_PING_DIR", records.string()},
            {"LC_ALL", "de_DE.UTF-8"}};
  }
  std::vector<std::string> lines(const std::string& file) const {
    std::vector<std::string> out;
    std::istringstream in(test::read_text_file(records / file));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

TEST_F(FakePing, TheProgramGetsTheClampedWaitTheHostAfterDoubleDashTheCLocaleAndNoInput) {
  auto run = run_probes({{"args0", 0}, {"args300", 300}, {"-f", 2}}, env());
  ASSERT_TRUE(run.process.ok()) << run.process.describe();
  using Args = std::vector<std::string>;
  EXPECT_EQ(lines("args-args0"), (Args{"-n", "-c", "1", "-W", "1", "--", "args0"}));
  EXPECT_EQ(lines("args-args300"), (Args{"-n", "-c", "1", "-W", "60", "--", "args300"}));
  EXPECT_EQ(lines("args--f"), (Args{"-n", "-c", "1", "-W", "2", "--", "-f"}));
  auto environment = lines("env-args0");
  EXPECT_EQ(std::count(environment.begin(), environment.end(), "LC_ALL=C"), 1) << test::read_text_file(records / "env-args0");
  EXPECT_EQ(std::count_if(environment.begin(), environment.end(), [](const std::string& l) { return l.starts_with("LC_ALL="); }), 1);
  EXPECT_EQ(lines("stdin-args0"), Args{"/dev/null"});
  for (int id : {1, 2, 3}) EXPECT_EQ(result_of(run, id)["rttMs"], 1.0) << result_of(run, id).dump();
}

TEST_F(FakePing, OutcomesReadAsTheExitCodeAndOutputSay) {
  auto run = run_probes({{"exit3"}, {"time14"}, {"notime"}, {"errout"}, {"flood"}}, env());
  ASSERT_TRUE(run.process.ok()) << run.process.describe();
  EXPECT_EQ(result_of(run, 1), (Json{{"ok", false}, {"rttMs", nullptr}, {"measured", false}, {"message", "no answer"}}));
  EXPECT_EQ(result_of(run, 2), (Json{{"ok", true}, {"rttMs", 14.0}, {"measured", false}, {"message", ""}}));
  auto measured = result_of(run, 3);
  EXPECT_EQ(measured["ok"], true) << measured.dump();
  EXPECT_EQ(measured["measured"], true);
  EXPECT_GT(measured["rttMs"].get<double>(), 0.0);
  // Standard output (two empty lines) comes before standard error.
  EXPECT_EQ(result_of(run, 4)["message"], "ping: errout: Name or service not known");
  // The output beyond what is kept is read and dropped, so the program ends normally.
  EXPECT_EQ(result_of(run, 5)["message"], std::string(64 * 1024, 'a'));
}

TEST_F(FakePing, AProgramThatOutstaysItsWaitIsKilledWithItsGroup) {
  auto run = run_probes({{"sleep", 1}}, env());
  ASSERT_TRUE(run.process.ok()) << run.process.describe();
  EXPECT_EQ(result_of(run, 1), (Json{{"ok", false}, {"rttMs", nullptr}, {"measured", false}, {"message", "timed out"}}));
  auto pids = lines("pids-sleep");
  ASSERT_EQ(pids.size(), 1u);
  std::istringstream in(pids[0]);
  pid_t shell = 0, background = 0;
  in >> shell >> background;
  ASSERT_GT(shell, 0);
  ASSERT_GT(background, 0);
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = test::process_gone(shell) && test::process_gone(background);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(FakePing, WithoutAPingProgramTheProbeSaysItCouldNotStart) {
  auto run = run_probes({{"h"}}, {{"PATH", bin.string() + "/none"}});
  ASSERT_TRUE(run.process.ok()) << run.process.describe();
  auto r = result_of(run, 1);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["message"], "ping could not be started: No such file or directory (os error 2)");
}

// Names through the resolver seam, in-process.
struct TcpNames : ::testing::Test {
  std::shared_ptr<test::RecordingShell> shell = std::make_shared<test::RecordingShell>();
  Application app;
  TcpNames() { app.set_handle(shell); }
  ~TcpNames() override { set_resolver_for_tests(nullptr); }
};

ResolvedAddress loopback(std::uint16_t port) {
  ResolvedAddress a;
  auto* sa = reinterpret_cast<sockaddr_in*>(&a.addr);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(port);
  sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.len = sizeof(sockaddr_in);
  return a;
}

TEST_F(TcpNames, FailingEmptyAndSlowLookUpsAreResultsAndTheFirstAddressIsTheOneTried) {
  UniqueFd listener = listen_on(0);
  std::uint16_t open = bound_port(listener);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<std::pair<std::string, std::uint16_t>> asked;
  set_resolver_for_tests([&, released, open](const std::string& host, std::uint16_t port) {
    {
      std::lock_guard lk(mu);
      asked.emplace_back(host, port);
    }
    ResolveOutcome out;
    if (host == "nowhere") out.gai_error = EAI_NONAME;
    if (host == "slow") released.wait();
    // The listener first; a second address that would refuse is never tried.
    if (host == "listener") out.addrs = {loopback(open), loopback(static_cast<std::uint16_t>(test::free_tcp_port()))};
    return out;
  });
  struct Case {
    std::string host;
    Json port;
    std::string message;
  };
  const Case cases[] = {
      {"nowhere", 22, "nowhere did not resolve: failed to lookup address information: Name or service not known"},
      {"empty", nullptr, "empty resolved to no address"},
      {"slow", 22, "timed out resolving the name"},
  };
  for (const auto& c : cases) {
    Json args{{"host", c.host}, {"timeoutSecs", 1}, {"mode", "tcp"}, {"port", c.port}};
    auto a = test::invoke(app, "ping_once", args);
    ASSERT_TRUE(a.ok) << a.error();
    EXPECT_EQ(a.value.dump(), OrderedJson({{"ok", false}, {"rttMs", nullptr}, {"measured", false}, {"message", c.message}}).dump());
  }
  release.set_value();
  auto a = test::invoke(app, "ping_once", Json{{"host", "listener"}, {"timeoutSecs", 1}, {"mode", "tcp"}});
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value["ok"], true) << a.value.dump();
  EXPECT_EQ(a.value["measured"], false);
  std::lock_guard lk(mu);
  // An absent or null port is 22.
  EXPECT_EQ(asked[1], (std::pair<std::string, std::uint16_t>{"empty", 22}));
  EXPECT_EQ(asked[3], (std::pair<std::string, std::uint16_t>{"listener", 22}));
}

TEST_F(TcpNames, AModeOtherThanIcmpOrTcpFailsTheArgument) {
  auto a = test::invoke(app, "ping_once", Json{{"host", "h"}, {"timeoutSecs", 1}, {"mode", "udp"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error(), "invalid args `mode` for command `ping_once`: unknown variant `udp`, expected `icmp` or `tcp`");
}

}  // namespace
}  // namespace hv
