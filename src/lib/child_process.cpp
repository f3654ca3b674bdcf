#include "lib/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "lib/unique_fd.h"

extern char** environ;

namespace hv {

struct ChildProcess::Shared {
  pid_t pid = -1;
  UniqueFd pidfd;  // invalid where the kernel has no pidfd: the wait then polls
  std::mutex mu;
  std::optional<ChildExit> outcome;  // set once reaped
  bool waiting = false;
  bool released = false;  // the handle has gone: whoever sees the child end reaps it
  UniqueFd out, err;      // our ends of the output pipes, until wait_with_output takes them
};

namespace {

using namespace std::chrono_literals;

// The interval of the polling wait, used only without a pidfd.
constexpr auto kPollInterval = 50ms;

ChildExit decode(const siginfo_t& info) {
  ChildExit e;
  if (info.si_code == CLD_EXITED) e.code = info.si_status;
  else e.signal = info.si_status;
  return e;
}

// Reaps the child if it has ended. Nothing while it runs; the errno when it cannot be
// waited for (ECHILD when something else reaped it). The caller holds `mu`.
Expected<std::optional<ChildExit>, int> reap_if_ended(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0) {
      if (info.si_pid == 0) return std::optional<ChildExit>{};
      return std::optional<ChildExit>(decode(info));
    }
    if (errno != EINTR) return unexpected(errno);
  }
}

// Everything runs with default signal handling and an empty mask, whatever this process
// set for itself (the runtime may ignore SIGPIPE); the child leads a new process group.
struct SpawnAttributes {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  // `out` and `err`: the write ends of the output pipes, or -1 to inherit ours.
  SpawnAttributes(bool null_stdin, int out, int err) {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    if (null_stdin) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
    if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
    // Descriptors this process holds open (sockets, files, pipes of other children) are
    // none of the program's business, close-on-exec or not.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// Reaps a child that was killed, on a blocking thread, so that no zombie stays.
void reap_in_background(std::shared_ptr<ChildProcess::Shared> s);

// This process's environment with `extra` set on top, as "NAME=value" texts.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : extra) replaced = replaced || k == name;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

// Reads a pipe to its end, keeping the first `ChildProcess::kOutputKept` bytes.
Task<Expected<std::string, int>> drain(asio::posix::stream_descriptor& pipe) {
  std::string kept;
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    std::size_t room = ChildProcess::kOutputKept - kept.size();
    kept.append(buf.data(), std::min(n, room));
    if (ec == asio::error::eof) co_return kept;
    if (ec == asio::error::operation_aborted) co_return unexpected(ECANCELED);
    if (ec) co_return unexpected(ec.category() == boost::system::system_category() ? ec.value() : EIO);
  }
}

}  // namespace

std::string signal_name(int sig) {
  if (const char* abbrev = ::sigabbrev_np(sig)) return fmt::format("SIG{}", abbrev);
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) return fmt::format("SIGRTMIN+{}", sig - SIGRTMIN);
  return fmt::format("signal {}", sig);
}

Expected<ChildProcess, int> ChildProcess::spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty() || argv[0].empty()) return unexpected(ENOENT);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::vector<std::string> env_texts;
  std::vector<char*> env;
  char** envp = environ;
  if (!options.env.empty()) {
    env_texts = environment_with(options.env);
    for (auto& e : env_texts) env.push_back(e.data());
    env.push_back(nullptr);
    envp = env.data();
  }

  // Both ends close-on-exec: the child gets only the copies placed on 1 and 2.
  UniqueFd out_r, out_w, err_r, err_w;
  if (options.capture_output) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return unexpected(errno);
    out_r.reset(p[0]);
    out_w.reset(p[1]);
    if (::pipe2(p, O_CLOEXEC) != 0) return unexpected(errno);
    err_r.reset(p[0]);
    err_w.reset(p[1]);
  }

  SpawnAttributes setup(options.null_stdin, out_w ? out_w.get() : -1, err_w ? err_w.get() : -1);
  pid_t pid = -1;
  // glibc reports a program that cannot be executed here, not as an exit status later.
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &setup.actions, &setup.attr, args.data(), envp);
  if (rc != 0) return unexpected(rc);

  auto s = std::make_shared<Shared>();
  s->pid = pid;
  s->out = std::move(out_r);
  s->err = std::move(err_r);
  // Our unreaped child: its pid cannot name anyone else yet.
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) s->pidfd.reset(static_cast<int>(fd));
  return ChildProcess(std::move(s));
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::move(o.s_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

pid_t ChildProcess::pid() const { return s_ ? s_->pid : -1; }

bool ChildProcess::running() const {
  if (!s_) return false;
  std::lock_guard lk(s_->mu);
  return !s_->outcome;
}

bool ChildProcess::signal_group(int sig) {
  if (!s_) return false;
  std::lock_guard lk(s_->mu);
  if (s_->outcome) return false;
  return ::kill(-s_->pid, sig) == 0;
}

namespace {

// Marks a wait as over however it ends (an answer, a cancellation, an exception from a
// cancelled co_await), and reaps the child if its handle went meanwhile and nobody did.
struct WaitScope {
  std::shared_ptr<ChildProcess::Shared> s;
  ~WaitScope();
};

}  // namespace

Task<Expected<ChildExit, int>> ChildProcess::wait() {
  auto s = s_;
  if (!s) co_return unexpected(ECHILD);
  {
    std::lock_guard lk(s->mu);
    if (s->outcome) co_return *s->outcome;
    s->waiting = true;
  }
  WaitScope scope{s};
  auto ex = co_await asio::this_coro::executor;
  if (s->pidfd) {
    // A pidfd turns readable when the process ends; the runtime's reactor watches it.
    int fd = ::fcntl(s->pidfd.get(), F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) {
      asio::posix::stream_descriptor watch(ex, fd);
      auto [ec] = co_await watch.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return unexpected(ECANCELED);
    }
  }
  for (;;) {
    {
      std::lock_guard lk(s->mu);
      if (s->outcome) co_return *s->outcome;
      auto r = reap_if_ended(s->pid);
      if (!r) co_return unexpected(r.error());
      if (*r) {
        s->outcome = **r;
        co_return **r;
      }
    }
    // Only without a pidfd (or should it wake early): look again a little later.
    asio::steady_timer later(ex, kPollInterval);
    auto [ec] = co_await later.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return unexpected(ECANCELED);
  }
}

Task<Expected<ChildRun, int>> ChildProcess::wait_with_output() {
  using namespace asio::experimental::awaitable_operators;
  auto s = s_;
  if (!s) co_return unexpected(ECHILD);
  UniqueFd out_fd, err_fd;
  {
    std::lock_guard lk(s->mu);
    out_fd = std::move(s->out);
    err_fd = std::move(s->err);
  }
  if (!out_fd || !err_fd) co_return unexpected(EINVAL);
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(ex, out_fd.release());
  asio::posix::stream_descriptor err(ex, err_fd.release());
  // Named before they are awaited (see run_blocking).
  auto read_out = drain(out);
  auto read_err = drain(err);
  auto ended = wait();
  auto [o, e, x] = co_await (std::move(read_out) && std::move(read_err) && std::move(ended));
  if (!x) co_return unexpected(x.error());
  if (!o) co_return unexpected(o.error());
  if (!e) co_return unexpected(e.error());
  co_return ChildRun{*x, std::move(*o), std::move(*e)};
}

void ChildProcess::release() {
  auto s = std::move(s_);
  if (!s) return;
  std::lock_guard lk(s->mu);
  s->released = true;
  if (s->outcome) return;
  ::kill(-s->pid, SIGKILL);
  // A wait in progress reaps it (or, cancelled, hands it to a blocking thread).
  if (s->waiting) return;
  reap_in_background(s);
}

namespace {

void reap_in_background(std::shared_ptr<ChildProcess::Shared> s) {
  Runtime::global().blocking().submit([s] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(s->pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
    std::lock_guard lk2(s->mu);
    s->outcome = decode(info);
  });
}

WaitScope::~WaitScope() {
  std::lock_guard lk(s->mu);
  s->waiting = false;
  if (s->released && !s->outcome) reap_in_background(s);
}

}  // namespace

}  // namespace hv
