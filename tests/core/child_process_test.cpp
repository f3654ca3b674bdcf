// The child-process helper: arguments reach the program as given, only descriptors 0-2
// are inherited, the child leads its own process group, start failures come at once, a
// wait reaps nothing but its own child, and a dropped handle kills the child's group.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "fixtures/subprocess.h"
#include "lib/child_process.h"
#include "lib/json.h"
#include "lib/json_reader.h"
#include "support/run_task.h"

namespace hv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Waits (at most a minute) until `file` has content.
std::string wait_for_file(const fs::path& file) {
  // 6000 rounds of 10 ms make the minute. An existing but still empty file does not count, since
  // its writer may only just have opened it.
  for (int i = 0; i < 6000; ++i) {
    std::error_code ec;
    if (fs::exists(file, ec) && fs::file_size(file, ec) > 0) return test::read_text_file(file);
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

// A killed process takes a moment to disappear, so this polls for up to a minute instead of
// checking once.
bool wait_gone(pid_t pid) {
  for (int i = 0; i < 6000; ++i) {
    if (test::process_gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Failures to start and failures to wait come back as the same kind of error number, so callers
// need a single check.
Expected<ChildExit, int> run_to_end(const std::vector<std::string>& argv) {
  auto child = ChildProcess::spawn(argv);
  if (!child) return unexpected(child.error());
  return test::run_task(child->wait());
}

// A Python one-liner that writes what it sees of itself as JSON to argv[1].
constexpr const char* kReport = R"(
import json, os, sys
fds = []
for name in os.listdir('/proc/self/fd'):
    try:
        os.readlink('/proc/self/fd/' + name)
    except OSError:
        continue
    fds.append(int(name))
with open(sys.argv[1], 'w') as f:
    json.dump({'args': sys.argv[2:], 'fds': sorted(fds), 'pid': os.getpid(), 'pgid': os.getpgrp()}, f)
)";

TEST(ChildProcess, ArgumentsReachTheProgramAsGivenAndOnlyTheStandardStreamsAreInherited) {
  test::TempDir dir("halvaran-child");
  auto out = dir / "report.json";
  // Descriptors this process holds without close-on-exec must not reach the child.
  int stray = ::open("/dev/null", O_RDONLY);
  // Were one of the standard streams closed in this process, the open would take its number, and
  // the descriptor check below would prove nothing.
  ASSERT_GE(stray, 3);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Each entry would change if a shell or a careless join handled it: split at the space, run as a
  // command (creating `ran`), expanded to file names, or lost because it is empty.
  const std::vector<std::string> odd{"two words", "$(touch " + (dir / "ran").string() + ")", ";", "*", "", "-x"};
  // With -c, Python sets sys.argv[0] to "-c", so the output path is argv[1] and the odd arguments
  // start at argv[2].
  std::vector<std::string> argv{"python3", "-c", kReport, out.string()};
  argv.insert(argv.end(), odd.begin(), odd.end());
  auto ended = run_to_end(argv);
  ::close(stray);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_TRUE(ended->success());
  auto report = jr::parse(test::read_text_file(out));
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["args"].get<std::vector<std::string>>(), odd);
  // Listing /proc/self/fd opens a descriptor of its own, but that one is closed again when the
  // script tries readlink on it and is skipped. What is left was inherited.
  EXPECT_EQ((*report)["fds"], Json::array({0, 1, 2}));
  EXPECT_EQ((*report)["pgid"], (*report)["pid"]) << "the child leads a process group of its own";
  EXPECT_NE((*report)["pgid"].get<int>(), ::getpgrp());
  EXPECT_FALSE(fs::exists(dir / "ran")) << "no shell expanded the arguments";
}

// Each case sets exactly one of `code` and `signal`; the test compares both, so the other must
// come back absent.
struct EndCase {
  std::string name;
  std::string script;
  std::optional<int> code;
  std::optional<int> signal;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class ChildEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(ChildEnd, TheWaitTellsHowTheChildEnded) {
  const auto& c = GetParam();
  auto ended = run_to_end({"/bin/sh", "-c", c.script});
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->code, c.code);
  EXPECT_EQ(ended->signal, c.signal);
}

// `$$` is the shell itself, so the direct child dies of the signal and no shell turns it into an
// exit code such as 139 (128 + 11). The ulimit keeps it from leaving a core file.
INSTANTIATE_TEST_SUITE_P(ChildProcess, ChildEnd,
                         ::testing::Values(EndCase{"ExitZero", "exit 0", 0, std::nullopt},
                                           EndCase{"ExitThree", "exit 3", 3, std::nullopt},
                                           EndCase{"KilledBySignal", "ulimit -c 0; kill -SEGV $$", std::nullopt, SIGSEGV}),
                         [](const auto& info) { return info.param.name; });

TEST(ChildProcess, AProgramThatCannotStartFailsAtOnceWithTheSystemsReason) {
  test::TempDir dir("halvaran-child");
  // Mode 0644 has no execute bit, so running the file is refused with EACCES even for root.
  test::write_text_file(dir / "not-executable", "#!/bin/sh\n", 0644);
  struct Row {
    std::string program;
    int err;
  };
  for (const auto& r : {Row{"halvaran-no-such-program", ENOENT}, Row{(dir / "missing").string(), ENOENT},
                        Row{(dir / "not-executable").string(), EACCES}}) {
    // The reason must come from the spawn itself. A program started through a shell would instead
    // seem to start and then exit with 126 or 127.
    auto child = ChildProcess::spawn({r.program});
    ASSERT_FALSE(child) << r.program;
    EXPECT_EQ(child.error(), r.err) << r.program;
  }
}

TEST(ChildProcess, TheWaitReapsOnlyItsOwnChild) {
  // Another child of this process that has ended but is not reaped yet.
  pid_t other = ::fork();
  ASSERT_GE(other, 0);
  // `_exit` skips the exit handlers and stream buffers copied from the test process, which would
  // otherwise run or be flushed twice.
  if (other == 0) ::_exit(7);
  siginfo_t info{};
  // WNOWAIT waits for the end but leaves the child a zombie, so its status is still there for a
  // wait for any child to take by mistake.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(other), &info, WEXITED | WNOWAIT), 0);

  auto ended = run_to_end({"/bin/sh", "-c", "exit 0"});
  ASSERT_TRUE(ended) << ended.error();
  int status = 0;
  // Had the helper reaped this child, waitpid would return -1 with ECHILD instead of the pid.
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), other) << "the other child was reaped behind its owner's back";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
}

TEST(ChildProcess, DroppedWhileRunningItsWholeGroupIsKilled) {
  test::TempDir dir("halvaran-child");
  auto pid_file = dir / "grandchild";
  pid_t leader = -1;
  {
    // "sh" becomes $0 and the path $1. The pid is written to a temporary name and then renamed, so
    // the awaited file never shows up half written; the final `wait` keeps the leader alive beside
    // its background sleep.
    auto child = ChildProcess::spawn(
        {"/bin/sh", "-c", "sleep 1000 & echo $! > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; wait", "sh", pid_file.string()});
    ASSERT_TRUE(child) << child.error();
    leader = child->pid();
    // The handle may only be dropped once the grandchild exists, or the test would not show that
    // the kill reaches the whole group.
    ASSERT_FALSE(wait_for_file(pid_file).empty());
    EXPECT_TRUE(child->running());
  }
  pid_t grandchild = std::stoi(test::read_text_file(pid_file));
  EXPECT_TRUE(wait_gone(grandchild)) << "the wrapper's child outlived it";
  EXPECT_TRUE(wait_gone(leader));
}

TEST(ChildProcess, NoSignalGoesOutOnceTheChildIsReaped) {
  auto child = ChildProcess::spawn({"/bin/sh", "-c", "exit 0"});
  ASSERT_TRUE(child);
  auto ended = test::run_task(child->wait());
  ASSERT_TRUE(ended);
  EXPECT_FALSE(child->running());
  // Once reaped, the pid is free for the system to give to another process, so a late signal could
  // hit a stranger. The handle therefore refuses to send it.
  EXPECT_FALSE(child->signal_group(SIGKILL));
  // A second wait has no child left to collect and must answer with the remembered exit.
  auto again = test::run_task(child->wait());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->code, 0);
}

TEST(ChildProcess, OptionsGiveNullInputCapturedOutputAndEnvironmentEntriesOfItsOwn) {
  SpawnOptions options;
  options.null_stdin = true;
  options.capture_output = true;
  options.env = {{"HOME", "/replaced"}, {"HV_CHILD_EXTRA", "added"}};
  // The pointer is kept, not the text: the same address afterwards shows that this process's own
  // entry was not replaced.
  const char* home_before = std::getenv("HOME");
  // Standard error carries more than is kept: the rest must be read and dropped, or the
  // child would block on a full pipe and never end.
  auto child = ChildProcess::spawn(
      {"/bin/sh", "-c",
       "readlink /proc/$$/fd/0; env | grep -c '^HOME='; echo \"$HOME|$HV_CHILD_EXTRA\";"
       "echo err >&2; head -c 100000 /dev/zero >&2; exit 4"},
      options);
  ASSERT_TRUE(child) << child.error();
  auto run = test::run_task(child->wait_with_output());
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit.code, 4);
  // The 1 is the number of HOME entries the child sees: the given value replaces the inherited one
  // and is not added beside it.
  EXPECT_EQ(run->out, "/dev/null\n1\n/replaced|added\n");
  // The child writes 100,004 bytes to standard error. The size shows the cut, and the next check
  // shows that the beginning is what is kept.
  EXPECT_EQ(run->err.size(), ChildProcess::kOutputKept);
  EXPECT_TRUE(run->err.starts_with("err\n")) << run->err.substr(0, 10);
  // Ours stays as it was.
  EXPECT_EQ(std::getenv("HOME"), home_before);
  EXPECT_EQ(std::getenv("HV_CHILD_EXTRA"), nullptr);
  // Only once: the pipes went with the first.
  EXPECT_EQ(test::run_task(child->wait_with_output()).error(), EINVAL);
}

// True when the 1 ms timer finishes before the child does. The `||` cancels the losing branch, so
// the wait is abandoned midway; index 1 is the timer, the second operand.
Task<bool> outwaited(ChildProcess& child) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer soon(co_await asio::this_coro::executor, 1ms);
  auto run = child.wait_with_output();
  auto expiry = soon.async_wait(asio::as_tuple(asio::use_awaitable));
  auto raced = co_await (std::move(run) || std::move(expiry));
  co_return raced.index() == 1;
}

TEST(ChildProcess, AWaitGivenUpLeavesTheChildRunningAndItsHandleStillReapsIt) {
  SpawnOptions options;
  options.capture_output = true;
  pid_t pid = -1;
  {
    auto child = ChildProcess::spawn({"sleep", "1000"}, options);
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
    EXPECT_TRUE(test::run_task(outwaited(*child)));
    EXPECT_TRUE(child->running());
    EXPECT_FALSE(test::process_gone(pid));
  }
  // Killed and reaped: the pid is no child of ours any more.
  bool reaped = false;
  // The handle's destructor need not have reaped the child yet, so this polls. ECHILD means the
  // pid is no longer ours to wait for; WNOWAIT keeps the poll from reaping the child itself and so
  // passing by its own doing.
  for (int i = 0; i < 6000 && !reaped; ++i) {
    siginfo_t info{};
    reaped = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
    if (!reaped) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(reaped);
}

// Real-time signals are named by their distance from SIGRTMIN, since the C library decides at run
// time where that range begins.
TEST(ChildProcess, SignalNames) {
  EXPECT_EQ(signal_name(SIGSEGV), "SIGSEGV");
  EXPECT_EQ(signal_name(SIGKILL), "SIGKILL");
  EXPECT_EQ(signal_name(SIGRTMIN + 2), "SIGRTMIN+2");
}

}  // namespace
}  // namespace hv
